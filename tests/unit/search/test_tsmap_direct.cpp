// The direct translation function against structure factors summed from the atoms of the whole crystal at each translation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/flagmap.hpp"
#include "search/tsmap.hpp"
#include "services/report.hpp"
#include "unit/common/silence.hpp"
#include "xray/xutil.hpp"

namespace {

using namespace zeb;
using cd = std::complex<double>;

struct Atom {
  double x, y, z, f;
};
const std::vector<Atom> kModel = {{0.11, 0.23, 0.37, 1.0}, {0.41, 0.07, 0.19, 0.7}, {0.29, 0.31, 0.05, 1.3}};

struct Crystal {
  std::vector<std::int64_t> ops = std::vector<std::int64_t>(FMMAXSYM * 12, 0), it = std::vector<std::int64_t>(FMMAXSYM * 9, 0);
  std::int64_t nsym = 0;
  explicit Crystal(const std::vector<std::string>& texts) {
    initsym(ops, it, FMMAXSYM, nsym, SYMDENOM);
    for (const std::string& t : texts) xrsypa("(" + t + ")", FMMAXSYM, nsym, ops, it, SYMDENOM);
  }
  std::int64_t op(std::int64_t s, std::int64_t i, std::int64_t k) const {
    return ops[static_cast<std::size_t>((s - 1) + FMMAXSYM * ((i - 1) + 3 * (k - 1)))];
  }
  // The whole crystal with the model moved by t, summed over atoms and
  // operators; the sum over operators divided by m (special positions).
  cd fcalc(std::int64_t h, std::int64_t k, std::int64_t l, const double t[3], double m = 1) const {
    cd f{};
    for (std::int64_t s = 1; s <= nsym; ++s)
      for (const Atom& a : kModel) {
        const double r[3] = {a.x + t[0], a.y + t[1], a.z + t[2]};
        double y[3];
        for (int i = 0; i < 3; ++i) {
          y[i] = static_cast<double>(op(s, i + 1, 4)) / SYMDENOM;
          for (int c = 0; c < 3; ++c) y[i] += static_cast<double>(op(s, i + 1, c + 1)) * r[c];
        }
        const double ph = 2 * M_PI * (static_cast<double>(h) * y[0] + static_cast<double>(k) * y[1] + static_cast<double>(l) * y[2]);
        f += a.f * cd(std::cos(ph), std::sin(ph));
      }
    return f / m;
  }
};

struct Data {
  std::vector<std::int64_t> h, k, l, flags;
  std::vector<cd> p1, trf;
};
// The indices whose images under every operator stay in the box |h| <= 3:
// a set closed under the group.
Data reflections(bool hermitian, const Crystal& cr) {
  Data d;
  for (std::int64_t l = -3; l <= 3; ++l)
    for (std::int64_t k = -3; k <= 3; ++k)
      for (std::int64_t h = -3; h <= 3; ++h) {
        if (hermitian && rechem(h, k, l) == -1) continue;
        bool inside = true;
        for (std::int64_t s = 1; s <= cr.nsym; ++s) {
          const HklTurned t = hmulmt(h, k, l, cr.ops, FMMAXSYM, s, SYMDENOM);
          inside = inside && std::abs(t.h) <= 3 && std::abs(t.k) <= 3 && std::abs(t.l) <= 3;
        }
        if (!inside) continue;
        d.h.push_back(h);
        d.k.push_back(k);
        d.l.push_back(l);
        d.flags.push_back(d.h.size() % 5 == 0 ? -1 : 1);  // test-set reflections take part too
      }
  const double zero[3] = {0, 0, 0};
  const Crystal p1({});
  for (std::size_t j = 0; j < d.h.size(); ++j) d.p1.push_back(p1.fcalc(d.h[j], d.k[j], d.l[j], zero));
  d.trf.assign(d.h.size(), cd{});
  return d;
}

constexpr std::int64_t kN = 4;  // grid points along each axis

// The target of a translated model: squared distance to the crystal at t0.
struct Scoring {
  const Data* d = nullptr;
  std::vector<cd> obs;
  double operator()(std::span<const cd> trf) const {
    double e = 0;
    for (std::size_t j = 0; j < obs.size(); ++j)
      if (d->flags[j] != 0) e += std::norm(trf[j] - obs[j]) * 1e-3;
    return e;
  }
};

struct Case {
  const char* name;
  std::vector<std::string> ops;
  bool hermitian, lessmemory, shared, special;
};

TEST(DirectTranslation, MapAndStructureFactorsMatchTheAtomSum) {
  const std::vector<Case> cases = {
      {"P21 hermitian", {"-X,Y+1/2,-Z"}, true, false, false, false},
      {"P21 hermitian, linear search", {"-X,Y+1/2,-Z"}, true, true, false, false},
      {"P21 anomalous, one shared object", {"-X,Y+1/2,-Z"}, false, false, true, false},
      {"P212121 hermitian", {"-X+1/2,-Y,Z+1/2", "-X,Y+1/2,-Z+1/2", "X+1/2,-Y+1/2,-Z"}, true, false, false, false},
      {"P41 anomalous (quarter translations)", {"-Y,X,Z+1/4", "-X,-Y,Z+1/2", "Y,-X,Z+3/4"}, false, false, false, false},
      {"P31 hermitian (third translations)", {"-Y,X-Y,Z+1/3", "-X+Y,-X,Z+2/3"}, true, false, false, false},
      {"P2 special positions", {"-X,Y,-Z"}, true, false, false, true},
      {"P1", {}, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Crystal cr(c.ops);
    Data d = reflections(c.hermitian, cr);
    const std::vector<cd> p1_before = d.p1;
    const double t0[3] = {0.25, 0.5, 0.75};
    Scoring sc{&d, {}};
    for (std::size_t j = 0; j < d.h.size(); ++j) sc.obs.push_back(cr.fcalc(d.h[j], d.k[j], d.l[j], t0));
    std::vector<float> map(kN * kN * kN, -7.0f);
    std::vector<std::int64_t> flagmap(map.size(), 0);
    flagmap[5] = 1;  // a dependent point takes its class point's value
    const double wa = 2.0;
    ConvtsInput in;
    in.h = d.h;
    in.k = d.k;
    in.l = d.l;
    in.flags = d.flags;
    in.hermitian = c.hermitian;
    in.p1 = d.p1;
    in.trf = c.shared ? std::span<cd>(d.p1) : std::span<cd>(d.trf);
    in.ops = cr.ops;
    in.nsym = cr.nsym;
    in.na = in.nb = in.nc = kN;
    in.map = map;
    in.flagmap = flagmap;
    in.nind = static_cast<std::int64_t>(map.size()) - 1;
    in.special = c.special;
    in.lessmemory = c.lessmemory;
    in.wa = wa;
    in.target = [&] { return wa * sc(in.trf); };
    {
      test::Silence quiet;
      convts(in);
    }
    double last[3] = {};
    for (std::int64_t z = 0; z < kN; ++z)
      for (std::int64_t y = 0; y < kN; ++y)
        for (std::int64_t x = 0; x < kN; ++x) {
          const std::size_t p = static_cast<std::size_t>(x + kN * (y + kN * z));
          const double t[3] = {double(x) / kN, double(y) / kN, double(z) / kN};
          const double m = c.special ? static_cast<double>(xspfac(t, cr.ops, FMMAXSYM, cr.nsym, SYMDENOM)) : 1.0;
          std::vector<cd> f;
          for (std::size_t j = 0; j < d.h.size(); ++j) f.push_back(cr.fcalc(d.h[j], d.k[j], d.l[j], t, m));
          const float want = static_cast<float>(1.0 - sc(f));
          if (p != 5) {
            EXPECT_NEAR(map[p], want, 1e-5 * (1 + std::abs(want))) << "point " << x << " " << y << " " << z;
            last[0] = t[0], last[1] = t[1], last[2] = t[2];
          }
        }
    EXPECT_EQ(map[5], map[0]);
    // The crystal at the true shift scores highest.
    EXPECT_FLOAT_EQ(map[3 * kN * kN + 2 * kN + 1], 1.0f);
    if (c.shared) {
      for (std::size_t j = 0; j < d.p1.size(); ++j) EXPECT_EQ(d.p1[j], p1_before[j]);
    } else {
      for (std::size_t j = 0; j < d.h.size(); ++j)
        EXPECT_LT(std::abs(d.trf[j] - cr.fcalc(d.h[j], d.k[j], d.l[j], last)), 1e-10);
    }
  }
}

TEST(DirectTranslation, SpecialPositionsAfterTheFftMapRecomputeOnlySpecialPoints) {
  const Crystal cr({"-X,Y,-Z"});
  Data d = reflections(true, cr);
  std::vector<float> map(kN * kN * kN, -7.0f);
  std::vector<std::int64_t> flagmap(map.size(), 0);
  ConvtsInput in;
  in.h = d.h, in.k = d.k, in.l = d.l, in.flags = d.flags, in.p1 = d.p1, in.trf = d.trf;
  in.ops = cr.ops, in.nsym = cr.nsym, in.na = in.nb = in.nc = kN, in.map = map, in.flagmap = flagmap;
  in.special = true, in.fft = true;
  in.target = [] { return 0.25; };
  {
    test::Silence quiet;
    convts(in);
  }
  for (std::int64_t z = 0; z < kN; ++z)
    for (std::int64_t y = 0; y < kN; ++y)
      for (std::int64_t x = 0; x < kN; ++x) {
        const bool special = (x % 2 == 0) && (z % 2 == 0);  // x, z in {0, 1/2}
        EXPECT_EQ(map[static_cast<std::size_t>(x + kN * (y + kN * z))], special ? 0.75f : -7.0f);
      }
}

TEST(DirectTranslation, SelectionCuttingAnOrbitStopsTheRun) {
  const Crystal cr({"-X,Y+1/2,-Z"});
  for (int drop : {0, 1}) {
    Data d = reflections(true, cr);
    // Of the orbit {(1 1 1), (1 -1 1)} under HERMitian, one left out.
    for (std::size_t j = 0; j < d.h.size(); ++j)
      if (d.h[j] == 1 && d.l[j] == 1 && d.k[j] == (drop ? 1 : -1)) d.flags[j] = 0;
    std::vector<float> map(kN * kN * kN, 0.0f);
    std::vector<std::int64_t> flagmap(map.size(), 0);
    ConvtsInput in;
    in.h = d.h, in.k = d.k, in.l = d.l, in.flags = d.flags, in.p1 = d.p1, in.trf = d.trf;
    in.ops = cr.ops, in.nsym = cr.nsym, in.na = in.nb = in.nc = kN, in.map = map, in.flagmap = flagmap;
    in.target = [] { return 0.0; };
    test::Silence quiet;
    EXPECT_THROW(convts(in), RunAborted) << "drop " << drop;
  }
}

}  // namespace
