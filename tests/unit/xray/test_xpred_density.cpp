// The model density of PREDict MODE=REAL on asymmetric units built here (P1; P-1 in 3al1's cell with its special points) against a plain sum over all symmetry and lattice copies within the cut-off.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/constants.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/fft/xpred.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;

struct Model {
  std::array<double, 9> cell{20.544, 20.859, 26.055, 101.16, 97.03, 118.06, 0, 0, 0};
  CellMatrix o2f{}, f2o{};
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(static_cast<std::size_t>(XRMSYM * 12), 0);
  std::int64_t nsym = 1;
  ScatCoef sc;
  std::vector<std::int64_t> list, classes;
  std::vector<double> x, y, z, b, q, w;
  Model() {
    double v = 0;
    xrfrac_compute(cell, o2f, f2o, v);
    for (std::int64_t i = 1; i <= 3; ++i) op(1, i, i) = 1;
    // Two classes; the second with a negative constant term.
    const double a[2][4] = {{2.31, 1.02, 1.5886, 0.865}, {3.0485, 2.2868, 1.5463, 0.867}};
    const double bb[2][4] = {{20.8439, 10.2075, 0.5687, 51.6512}, {13.2771, 5.7011, 0.3239, 32.9089}};
    for (std::int64_t c = 1; c <= 2; ++c) {
      for (std::size_t j = 0; j < 4; ++j) {
        sc.a[j](c) = a[c - 1][j];
        sc.b[j](c) = bb[c - 1][j];
      }
      sc.c(c) = c == 1 ? 0.2156 : -0.3;
      sc.fp(c) = c == 1 ? 0.1 : 0.0;
    }
  }
  std::int64_t& op(std::int64_t s, std::int64_t i, std::int64_t k) {
    return symmop[static_cast<std::size_t>((s - 1) + XRMSYM * ((i - 1) + 3 * (k - 1)))];
  }
  void add_atom(const std::array<double, 3>& frac, double bf, double occ, double weight, std::int64_t cls) {
    list.push_back(static_cast<std::int64_t>(list.size()) + 1);
    classes.push_back(cls);
    x.push_back(f2o[0] * frac[0] + f2o[3] * frac[1] + f2o[6] * frac[2]);
    y.push_back(f2o[1] * frac[0] + f2o[4] * frac[1] + f2o[7] * frac[2]);
    z.push_back(f2o[2] * frac[0] + f2o[5] * frac[1] + f2o[8] * frac[2]);
    b.push_back(bf);
    q.push_back(occ);
    w.push_back(weight);
  }
  PredModel pred(bool lookup) const {
    PredModel m;
    m.list = list;
    m.classes = classes;
    m.b = b;
    m.q = q;
    m.weight = w;
    m.scat = &sc;
    m.symmop = symmop;
    m.nsym = nsym;
    m.cell = cell;
    m.o2f = o2f;
    m.f2o = f2o;
    m.lookup = lookup;
    m.elimit = 7.0;
    return m;
  }
  // The density at fractional point p: every operator, lattice copies -2..2,
  // each term within the atom's cut-off (strictly), as the kernel defines it.
  double direct(const std::array<double, 3>& p) const {
    double sum = 0.0;
    for (std::size_t a = 0; a < list.size(); ++a) {
      const std::array<double, 3> xf{o2f[0] * x[a] + o2f[3] * y[a] + o2f[6] * z[a],
                                     o2f[1] * x[a] + o2f[4] * y[a] + o2f[7] * z[a],
                                     o2f[2] * x[a] + o2f[5] * y[a] + o2f[8] * z[a]};
      std::array<double, 5> A{}, al{};
      const double fourpi2 = 39.47841760435761;
      A[0] = std::pow(FOURPI / b[a], 1.5) * (sc.c(classes[a]) + sc.fp(classes[a])) * w[a] * q[a];
      al[0] = fourpi2 / b[a];
      for (std::size_t k = 1; k < 5; ++k) {
        A[k] = std::pow(FOURPI / (sc.b[k - 1](classes[a]) + b[a]), 1.5) * sc.a[k - 1](classes[a]) * w[a] * q[a];
        al[k] = fourpi2 / (sc.b[k - 1](classes[a]) + b[a]);
      }
      double r2 = 0.0;
      for (std::size_t k = 0; k < 5; ++k) r2 = std::max(r2, (std::log(std::max(std::abs(A[k]), 1e-10)) + 7.0) / al[k]);
      for (std::int64_t s = 1; s <= nsym; ++s) {
        std::array<double, 3> img{};
        for (std::int64_t i = 1; i <= 3; ++i) {
          double v = static_cast<double>(const_cast<Model*>(this)->op(s, i, 4)) / 24.0;
          for (std::int64_t j = 1; j <= 3; ++j) v += static_cast<double>(const_cast<Model*>(this)->op(s, i, j)) * xf[j - 1];
          img[i - 1] = v;
        }
        for (int la = -2; la <= 2; ++la)
          for (int lb = -2; lb <= 2; ++lb)
            for (int lc = -2; lc <= 2; ++lc) {
              const double d[3] = {p[0] - img[0] + la, p[1] - img[1] + lb, p[2] - img[2] + lc};
              double o[3];
              for (std::size_t i = 0; i < 3; ++i) o[i] = f2o[i] * d[0] + f2o[i + 3] * d[1] + f2o[i + 6] * d[2];
              const double dd = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
              if (!(dd < r2)) continue;
              for (std::size_t k = 0; k < 5; ++k) sum += A[k] * std::exp(-al[k] * dd);
            }
      }
    }
    return sum;
  }
};

// Runs the kernel on a brick of the whole cell with `mask` and compares
// every asymmetric-unit point with the direct sum (densities below 0 are
// not carried into the map, so such points are compared as max(0, .)
// only where no other point folds onto them: here the models keep the
// density positive).
void compare(Model& m, const std::array<std::int64_t, 3>& n, const std::vector<std::int64_t>& mask, double tol,
             int& special_seen) {
  MapBrick g;
  g.n = n;
  g.lo = {0, 0, 0};
  g.hi = {n[0] - 1, n[1] - 1, n[2] - 1};
  g.mask = mask;
  std::vector<float> map(static_cast<std::size_t>(g.points()), 0.0f);
  std::vector<double> x = m.x, y = m.y, z = m.z;
  ASSERT_TRUE(xpredx(g, map, m.pred(false), x, y, z));
  double worst = 0.0, largest = 0.0;
  for (std::int64_t c = 0; c < n[2]; ++c)
    for (std::int64_t b = 0; b < n[1]; ++b)
      for (std::int64_t a = 0; a < n[0]; ++a) {
        const auto e = static_cast<std::size_t>(a + n[0] * (b + n[1] * c));
        if (mask[e] <= 0) {
          EXPECT_EQ(map[e], 0.0f);
          continue;
        }
        if (mask[e] > 1) ++special_seen;
        const double want = m.direct({static_cast<double>(a) / n[0], static_cast<double>(b) / n[1],
                                      static_cast<double>(c) / n[2]});
        largest = std::max(largest, std::abs(want));
        // The map is single precision.
        const double err = std::abs(static_cast<double>(map[e]) - want) / std::max(1.0, std::abs(want));
        worst = std::max(worst, err);
        EXPECT_LT(err, tol) << a << " " << b << " " << c << " mask " << mask[e] << ": " << map[e] << " vs " << want;
      }
  EXPECT_GT(largest, 0.1);
}

TEST(XpredDensity, P1EveryPointIsTheSumOfLatticeCopies) {
  Model m;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int k = 0; k < 6; ++k) m.add_atom({u(rng), u(rng), u(rng)}, 8.0 + 20.0 * u(rng), 0.5 + 0.5 * u(rng), 1.0, 1 + k % 2);
  m.add_atom({0.999, 0.001, 0.5}, 12.0, 1.0, 1.0, 1);  // across a cell edge
  const std::array<std::int64_t, 3> n{20, 20, 24};
  std::vector<std::int64_t> mask(static_cast<std::size_t>(n[0] * n[1] * n[2]), 1);
  int special = 0;
  compare(m, n, mask, 1e-6, special);
}

TEST(XpredDensity, PMinus1SpecialPointsCountTheirMates) {
  Model m;
  m.nsym = 2;
  for (std::int64_t i = 1; i <= 3; ++i) m.op(2, i, i) = -1;
  // Atoms near and on inversion centres (weight 1/2 on a centre), and general ones.
  m.add_atom({0.0, 0.0, 0.0}, 10.0, 1.0, 0.5, 1);
  m.add_atom({0.5, 0.5, 0.5}, 15.0, 1.0, 0.5, 2);
  m.add_atom({0.52, 0.01, 0.49}, 9.0, 1.0, 1.0, 1);
  m.add_atom({0.03, 0.47, 0.02}, 11.0, 0.8, 1.0, 1);
  m.add_atom({0.3, 0.7, 0.2}, 20.0, 1.0, 1.0, 2);
  const std::array<std::int64_t, 3> n{20, 20, 24};
  // The asymmetric unit: of each pair p, -p the first in storage order;
  // the eight points with p = -p (modulo the grid) get site symmetry 2.
  std::vector<std::int64_t> mask(static_cast<std::size_t>(n[0] * n[1] * n[2]), 0);
  for (std::int64_t c = 0; c < n[2]; ++c)
    for (std::int64_t b = 0; b < n[1]; ++b)
      for (std::int64_t a = 0; a < n[0]; ++a) {
        const std::int64_t e = a + n[0] * (b + n[1] * c);
        const std::int64_t f = (n[0] - a) % n[0] + n[0] * ((n[1] - b) % n[1] + n[1] * ((n[2] - c) % n[2]));
        if (e == f) mask[static_cast<std::size_t>(e)] = 2;
        else if (e < f) mask[static_cast<std::size_t>(e)] = 1;
      }
  int special = 0;
  compare(m, n, mask, 1e-6, special);
  EXPECT_EQ(special, 8);
}

TEST(XpredDensity, RefusesBZero) {
  Model m;
  m.add_atom({0.2, 0.2, 0.2}, 0.0, 1.0, 1.0, 1);
  timer().ABORT_LEVEL = -6;
  MapBrick g;
  g.n = {8, 8, 8};
  g.hi = {7, 7, 7};
  std::vector<std::int64_t> mask(512, 1);
  g.mask = mask;
  std::vector<float> map(512, 0.0f);
  std::vector<double> x = m.x, y = m.y, z = m.z;
  const std::string out = test::capture_stdout([&] { EXPECT_FALSE(xpredx(g, map, m.pred(true), x, y, z)); });
  timer().ABORT_LEVEL = 0;
  EXPECT_NE(out.find(" %XPREDX-ERR: the B-factor is less or equal to zero for"), std::string::npos) << out;
  EXPECT_NE(out.find("B <=0 for some atoms."), std::string::npos) << out;
  for (float v : map) EXPECT_EQ(v, 0.0f);
}

// P1 on a unit of half the cell (a < n_a / 2): an atom whose grid point has
// no image (placement) or whose sphere reaches past the unit's face (fold)
// refuses the call once, naming the point, not once per point.
TEST(XpredDensity, RefusesAUnitThatDoesNotFitTheOperators) {
  const std::array<std::int64_t, 3> n{20, 20, 24};
  std::vector<std::int64_t> mask(static_cast<std::size_t>(n[0] * n[1] * n[2]), 0);
  for (std::size_t e = 0; e < mask.size(); ++e) mask[e] = static_cast<std::int64_t>(e) % n[0] < n[0] / 2 ? 1 : 0;
  MapBrick g;
  g.n = n;
  g.hi = {n[0] - 1, n[1] - 1, n[2] - 1};
  g.mask = mask;
  struct Case {
    const char* name;
    std::array<double, 3> frac;
    const char* report;
  } cases[] = {
      {"placement", {0.75, 0.5, 0.5}, "grid point (15, 10, 12) has no image in the map asymmetric unit"},
      {"fold", {0.45, 0.5, 0.5}, "grid point (10, 10, 10) has no image in the map asymmetric unit"},
  };
  timer().ABORT_LEVEL = -6;
  for (const Case& c : cases) {
    Model m;
    m.add_atom(c.frac, 10.0, 1.0, 1.0, 1);
    std::vector<float> map(mask.size(), 0.0f);
    std::vector<double> x = m.x, y = m.y, z = m.z;
    bool done = true;
    const std::string out = test::capture_stdout([&] { done = xpredx(g, map, m.pred(false), x, y, z); });
    EXPECT_FALSE(done) << c.name;
    std::size_t reports = 0;
    for (std::size_t at = out.find("error encountered"); at != std::string::npos; at = out.find("error encountered", at + 1))
      ++reports;
    EXPECT_EQ(reports, 1u) << c.name << ": " << out;
    EXPECT_NE(out.find(c.report), std::string::npos) << c.name << ": " << out;
  }
  timer().ABORT_LEVEL = 0;
}

}  // namespace
