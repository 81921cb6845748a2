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
#include "unit/search/tsmap_crystal.hpp"
#include "xray/database/xutil.hpp"

namespace {

using namespace zeb;
using namespace zeb::test;

constexpr std::int64_t kN = 4;  // grid points along each axis

// The target of a translated model: squared distance to the crystal at t0.
struct Scoring {
  const Data* d = nullptr;
  std::vector<cd> obs;
  // Returns 0 when the model equals obs at the selected reflections, which gives the map its top
  // value of 1. Reflections with flag 0 do not count. trf and the flags must be at least as long
  // as obs.
  double operator()(std::span<const cd> trf) const {
    double e = 0;
    for (std::size_t j = 0; j < obs.size(); ++j)
      if (d->flags[j] != 0) e += std::norm(trf[j] - obs[j]) * 1e-3;
    return e;
  }
};

// One crystal and the way convts is run on it. shared makes the input and the working structure
// factors one array, and special brings in the factor of special positions.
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
    // Kept for the shared case, where the search writes its translated structure factors over p1
    // and has to leave the array as it found it.
    const std::vector<cd> p1_before = d.p1;
    // With four points per axis this shift is the grid point (1, 2, 3), at map index 1 + 4 * (2 +
    // 4 * 3) = 57. The search therefore meets it exactly.
    const double t0[3] = {0.25, 0.5, 0.75};
    Scoring sc{&d, {}};
    for (std::size_t j = 0; j < d.h.size(); ++j) sc.obs.push_back(cr.fcalc(d.h[j], d.k[j], d.l[j], t0));
    // The fill of -7 marks points that the search did not write.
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
    // One point is dependent, so 63 of the 64 are independent. The count has to agree with the
    // flags set in flagmap.
    in.nind = static_cast<std::int64_t>(map.size()) - 1;
    in.special = c.special;
    in.lessmemory = c.lessmemory;
    in.wa = wa;
    // The target reads in.trf when it is called, so it sees the model at the current shift. It
    // carries the factor wa while the expected map is 1 minus the bare score, which checks that
    // convts divides wa out.
    in.target = [&] { return wa * sc(in.trf); };
    {
      test::Silence quiet;
      convts(in);
    }
    // Ends as the last grid point visited other than 5, here (3/4, 3/4, 3/4), for the check of the
    // structure factors left in trf.
    double last[3] = {};
    for (std::int64_t z = 0; z < kN; ++z)
      for (std::int64_t y = 0; y < kN; ++y)
        for (std::int64_t x = 0; x < kN; ++x) {
          const std::size_t p = static_cast<std::size_t>(x + kN * (y + kN * z));
          const double t[3] = {double(x) / kN, double(y) / kN, double(z) / kN};
          // The factor from xspfac scales the atom sum at shifts where symmetry copies coincide.
          // Without special it stays 1.
          const double m = c.special ? static_cast<double>(xspfac(t, cr.ops, FMMAXSYM, cr.nsym, SYMDENOM)) : 1.0;
          std::vector<cd> f;
          for (std::size_t j = 0; j < d.h.size(); ++j) f.push_back(cr.fcalc(d.h[j], d.k[j], d.l[j], t, m));
          const float want = static_cast<float>(1.0 - sc(f));
          if (p != 5) {
            EXPECT_NEAR(map[p], want, 1e-5 * (1 + std::abs(want))) << "point " << x << " " << y << " " << z;
            last[0] = t[0], last[1] = t[1], last[2] = t[2];
          }
        }
    // The entry 1 in flagmap counts from 1, so it names map[0]. The value is copied, hence the
    // exact comparison.
    EXPECT_EQ(map[5], map[0]);
    // The crystal at the true shift scores highest.
    EXPECT_FLOAT_EQ(map[3 * kN * kN + 2 * kN + 1], 1.0f);
    if (c.shared) {
      for (std::size_t j = 0; j < d.p1.size(); ++j) EXPECT_EQ(d.p1[j], p1_before[j]);
    } else {
      // The search leaves the model at its last shift in trf. That shift is a general position in
      // the P2 case too, so no special factor is needed here.
      for (std::size_t j = 0; j < d.h.size(); ++j)
        EXPECT_LT(std::abs(d.trf[j] - cr.fcalc(d.h[j], d.k[j], d.l[j], last)), 1e-10);
    }
  }
}

TEST(DirectTranslation, SpecialPositionsAfterTheFftMapRecomputeOnlySpecialPoints) {
  const Crystal cr({"-X,Y,-Z"});
  Data d = reflections(true, cr);
  // Here -7 stands for the result of an earlier FFT map, which must survive at general positions.
  std::vector<float> map(kN * kN * kN, -7.0f);
  std::vector<std::int64_t> flagmap(map.size(), 0);
  ConvtsInput in;
  in.h = d.h, in.k = d.k, in.l = d.l, in.flags = d.flags, in.p1 = d.p1, in.trf = d.trf;
  in.ops = cr.ops, in.nsym = cr.nsym, in.na = in.nb = in.nc = kN, in.map = map, in.flagmap = flagmap;
  in.special = true, in.fft = true;
  // A constant target makes a recomputed point 1 - 0.25 = 0.75, whatever the structure factors
  // are.
  in.target = [] { return 0.25; };
  {
    test::Silence quiet;
    convts(in);
  }
  for (std::int64_t z = 0; z < kN; ++z)
    for (std::int64_t y = 0; y < kN; ++y)
      for (std::int64_t x = 0; x < kN; ++x) {
        // The 2-fold sends (x, z) to (-x, -z), which is the same place when 2x and 2z are whole.
        // On four points that means 0 or 2, with y free: 16 of the 64 points.
        const bool special = (x % 2 == 0) && (z % 2 == 0);  // x, z in {0, 1/2}
        EXPECT_EQ(map[static_cast<std::size_t>(x + kN * (y + kN * z))], special ? 0.75f : -7.0f);
      }
}

TEST(DirectTranslation, SelectionCuttingAnOrbitStopsTheRun) {
  const Crystal cr({"-X,Y+1/2,-Z"});
  // Either member may be the one missing: drop 0 clears (1 -1 1) and drop 1 clears (1 1 1). The
  // operator sends (1 1 1) to (-1 1 -1), whose Friedel mate is (1 -1 1).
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
    // The target is harmless, so the cut selection is what has to stop the run.
    in.target = [] { return 0.0; };
    test::Silence quiet;
    EXPECT_THROW(convts(in), RunAborted) << "drop " << drop;
  }
}

}  // namespace
