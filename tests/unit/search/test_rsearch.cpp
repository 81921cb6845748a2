// Rotation grids, the P1 vector selection, the periodic P2 array, the scan, the rotation-function file, the clustering and the rotation-space asymmetric unit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "search/cluster.hpp"
#include "search/rsearch.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "interpreter/util.hpp"
#include "unit/common/cpu_units.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/interpreter/script_fixture.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "unit/model/symbol_fixture.hpp"
#include "xray/database/xtarg.hpp"

namespace zeb {
namespace {

using test::captured;

struct Grid {
  std::int64_t nr = 0, nouter = 0;
  std::vector<double> a1, a2, a3;
  std::vector<std::int64_t> rowlen, rowcnt;
  std::array<double, 6> lim{};
};

Grid grid(std::string_view mode, std::array<double, 6> lim, double delta) {
  Grid g;
  g.lim = lim;
  double* l = g.lim.data();
  makthe("SCAN", g.nr, 0, mode, l[0], l[1], l[2], l[3], l[4], l[5], delta, {}, {}, {}, {}, g.nouter, {});
  g.a1.assign(static_cast<std::size_t>(g.nr), -1.0);
  g.a2 = g.a3 = g.a1;
  g.rowlen.assign(static_cast<std::size_t>(g.nouter), 0);
  g.rowcnt = g.rowlen;
  const std::int64_t counted = g.nr;
  makthe("STOR", g.nr, counted, mode, l[0], l[1], l[2], l[3], l[4], l[5], delta, g.a1, g.a2, g.a3, g.rowlen,
         g.nouter, g.rowcnt);
  EXPECT_EQ(g.nr, counted);
  return g;
}

class SearchTest : public test::SettingsTest {
 protected:
  void SetUp() override { test::zeb_fresh_start(); }  // P1, no cell: the crystal of an earlier test is gone
};

TEST_F(SearchTest, AngleGridCounts) {
  struct Case {
    const char* mode;
    std::array<double, 6> lim;
    double delta;
    std::int64_t nr, nouter;
  } cases[] = {
      {"LATT", {0, 360, 0, 90, 0, 720}, 30, 393, 4},
      {"EULE", {0, 360, 0, 180, 0, 360}, 10, 26011, 19},
      {"SPHE", {0, 90, 0, 360, 180, 180}, 15, 175, 25},
      {"LATT", {0, 360, 0, 0, 0, 720}, 30, 13, 1},
      {"LATT", {0, 360, 180, 180, 0, 720}, 30, 25, 1},
      {"EULE", {360, 0, 180, 0, 360, 0}, 10, 26011, 19},  // limits exchanged
      {"EULE", {0, 360, 0, 180, 0, 360}, 0, 1, 1},        // no step: the minima
      {"XXXX", {5, 9, 0, 3, 1, 2}, 10, 1, 1},             // ranges shorter than the step
  };
  for (const Case& c : cases) {
    const Grid g = grid(c.mode, c.lim, c.delta);
    EXPECT_EQ(g.nr, c.nr) << c.mode << " " << c.lim[3];
    EXPECT_EQ(g.nouter, c.nouter) << c.mode;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < g.rowlen.size(); ++i) sum += g.rowlen[i] * g.rowcnt[i];
    EXPECT_EQ(sum, g.nr);
    for (int k = 0; k < 6; k += 2) EXPECT_LE(g.lim[static_cast<std::size_t>(k)], g.lim[static_cast<std::size_t>(k + 1)]);
  }
  const Grid latt = grid("LATT", {0, 360, 0, 90, 0, 720}, 30);
  EXPECT_EQ(latt.rowlen, (std::vector<std::int64_t>{13, 12, 11, 9}));
  EXPECT_EQ(latt.rowcnt, (std::vector<std::int64_t>{1, 7, 13, 17}));
  const Grid e = grid("EULE", {0, 360, 0, 180, 0, 360}, 10);
  EXPECT_EQ(e.a1[1], 10.0);
  EXPECT_EQ(e.a1[36], 360.0);
  EXPECT_EQ(e.a2[36], 0.0);
  EXPECT_EQ(e.a1[37], 0.0);
  EXPECT_EQ(e.a3[37], 10.0);
  EXPECT_EQ(e.a2[37 * 37], 10.0);  // the second angle slowest
  const Grid s = grid("EULE", {0, 100, 0, 0, 0, 0}, 30);
  ASSERT_EQ(s.nr, 4);
  EXPECT_NEAR(s.a1[1], 33.333333333333, 1e-9);
  EXPECT_EQ(s.a1[3], 100.0);
  const Grid f = grid("EULE", {0, 360, 0, 0, 0, 0}, 7);
  EXPECT_EQ(f.nr, 52);
  EXPECT_NEAR(f.a1[1], 360.0 / 51.0, 1e-12);
}

TEST_F(SearchTest, StartUpSelfTestCountsTheGrid) {
  bool stopped = false;
  const std::string out = captured([&] {
    try {
      vfynum();
    } catch (const RunAborted&) {
      stopped = true;
    }
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(out, "");
}

TEST_F(SearchTest, StoringPastTheCapacityStops) {
  double l[6] = {0, 360, 0, 0, 0, 0};
  std::vector<double> a(10);
  std::vector<std::int64_t> n(1);
  std::int64_t nr = 0, nouter = 0;
  timer().ABORT_LEVEL = -6;  // even with ABORT=OFF: an internal error stops
  bool stopped = false;
  const std::string out = captured([&] {
    try {
      makthe("STOR", nr, 3, "EULE", l[0], l[1], l[2], l[3], l[4], l[5], 90.0, a, a, a, n, nouter, n);
    } catch (const RunAborted&) {
      stopped = true;
    }
  });
  EXPECT_TRUE(stopped);
  EXPECT_NE(out.find("NR > MAXNR fatal coding error"), std::string::npos) << out;
}

// A cubic P1 cell of edge a on an n^3 grid, matrices in grid-index units.
struct CubicCell {
  std::array<double, 9> cell{};
  Mat3 tr{}, intr{};
  CubicCell(double a, std::int64_t n) {
    cell = {a, a, a, 90, 90, 90, 0, 0, 0};
    double v = 0;
    xrfrac_compute(cell, tr, intr, v);
    conind(tr, intr, n, n, n);
  }
};

TEST_F(SearchTest, VectorSelectionShellThresholdAndTies) {
  // A 10 A cell on a 10-point grid: one grid step is 1 A.
  const CubicCell c(10.0, 10);
  EXPECT_NEAR(m3(c.tr, 1, 1), 1.0, 1e-12);
  MapBrick box{10, -5, 5, 10, -5, 5, 10, -5, 5};
  std::vector<double> brick(static_cast<std::size_t>(box.points()), 0.0);
  auto at = [&](int i, int j, int k) -> double& { return brick[static_cast<std::size_t>(box.offset(i, j, k))]; };
  // Scan order z, y, x: (1,0,-2) 7 comes before (2,0,0) 7, then (0,3,0) 7.
  at(2, 0, 0) = 7.0;
  at(0, 3, 0) = 7.0 + 5e-7;  // within 1e-6: still in scan order
  at(1, 0, -2) = 7.0;
  at(0, 0, 4) = 9.0;       // exactly at the upper cutoff: in the shell
  at(1, 0, 0) = 100.0;     // exactly at the lower cutoff 1: in the shell
  at(0, -1, 0) = 5.0;      // equal to the threshold: not selected
  at(5, 5, 5) = 50.0;      // outside the shell
  std::vector<double> p(3), x(3), y(3), z(3);
  std::int64_t k = 3;
  std::string out = captured([&] {
    const VectorCounts n = selpek(1.0, 4.0, 5.0, k, c.cell, box, brick, c.tr, c.intr, {p, x, y, z}, false);
    EXPECT_EQ(n.above, 5);
  });
  ASSERT_EQ(k, 3);
  EXPECT_EQ(p[0], 100.0);
  EXPECT_EQ(p[1], 9.0);
  EXPECT_EQ(p[2], 7.0);
  EXPECT_NEAR(x[2], 1.0, 1e-12);  // the first seven of the scan
  EXPECT_NEAR(z[2], -2.0, 1e-12);
  EXPECT_NE(out.find(" XPATRT: of those        5 peaks have values that are above"), std::string::npos) << out;
  EXPECT_NE(out.find(" XPATRT: of those the        3 highest peaks will be used"), std::string::npos);
  // A brick from 0: no vector with a negative component.
  MapBrick half{10, 0, 9, 10, 0, 9, 10, 0, 9};
  std::vector<double> hb(static_cast<std::size_t>(half.points()), 20.0);
  std::vector<double> p2(2000), x2(2000), y2(2000), z2(2000);
  std::int64_t k2 = 2000;
  captured([&] { selpek(0.0, 3.0, 5.0, k2, c.cell, half, hb, c.tr, c.intr, {p2, x2, y2, z2}, false); });
  EXPECT_GT(k2, 0);
  for (std::int64_t v = 0; v < k2; ++v) {
    const auto s = static_cast<std::size_t>(v);
    EXPECT_GE(std::min({x2[s], y2[s], z2[s]}), -1e-12);
  }
}

// E of an n^3 cell from a brick, by mapshf.
std::vector<double> shuffled(const MapBrick& box, const std::vector<double>& brick) {
  std::vector<double> e(static_cast<std::size_t>((box.na + 1) * (box.nb + 1) * (box.nc + 1)));
  std::vector<std::int64_t> ia(static_cast<std::size_t>(box.nx())), ib(static_cast<std::size_t>(box.ny()));
  mapshf(box, brick, e, ia, ib, false);
  return e;
}

TEST_F(SearchTest, ShuffledP2WrapsCoversAndKeepsTheLastValue) {
  // A 4 x 3 x 2 cell stored over -2..3 in a (the cell and half of it again), 1..1 in b, 0..1 in c.
  MapBrick box{4, -2, 3, 3, 1, 1, 2, 0, 1};
  std::vector<double> brick(static_cast<std::size_t>(box.points()));
  for (std::size_t i = 0; i < brick.size(); ++i) brick[i] = static_cast<double>(i + 1);
  const std::vector<double> e = shuffled(box, brick);
  auto E = [&](int i, int j, int k) { return e[static_cast<std::size_t>(i + 5 * (j + 4 * k))]; };
  // a = 2 is met as index -2 (value 1) and again as 2 (value 5): the later read wins.
  EXPECT_EQ(E(2, 1, 0), 5.0);
  EXPECT_EQ(E(3, 1, 0), 6.0);  // index 3
  EXPECT_EQ(E(0, 1, 0), 3.0);  // index 0
  EXPECT_EQ(E(0, 0, 0), 0.0);  // b = 0 is not stored: zero
  EXPECT_EQ(E(4, 1, 1), E(0, 1, 1));  // the wrap layer
  EXPECT_EQ(E(1, 3, 2), E(1, 0, 0));
  EXPECT_EQ(E(4, 3, 2), E(0, 0, 0));
  EXPECT_EQ(E(4, 1, 2), E(0, 1, 0));
}

TEST_F(SearchTest, ScanSingleVectorAndTheWrapLayer) {
  // A 40 A cubic cell on 40 points: vector (-0.25, 0, 0) reads index 39 at fraction 0.75.
  const CubicCell c(40.0, 40);
  MapBrick box{40, 0, 40, 40, 0, 40, 40, 0, 40};
  std::vector<double> e(static_cast<std::size_t>(box.points()), 0.0);
  auto E = [&](int i, int j, int k) -> double& { return e[static_cast<std::size_t>(box.offset(i, j, k))]; };
  E(39, 0, 0) = 4.0;
  E(40, 0, 0) = 8.0;  // the wrap layer: the value of index 0
  E(0, 0, 0) = 8.0;
  const std::vector<double> a{0.0}, p{3.0}, x{-0.25}, y{0.0}, z{0.0};
  std::vector<double> rf(1);
  RfStats st;
  xpatr2(1, a, a, a, rf, 1, p, x, y, z, 40, 40, 40, e, c.tr, st, false, "EULE");
  EXPECT_NEAR(-rf[0], 3.0 * (4.0 * 0.25 + 8.0 * 0.75), 1e-12);  // PRODuct: p q
  EXPECT_NEAR(st.rmax, 21.0, 1e-12);
  EXPECT_EQ(st.rmin, 1.0);  // the running minimum starts at +1
  xpatr2(1, a, a, a, rf, 1, p, x, y, z, 40, 40, 40, e, c.tr, st, true, "EULE");
  EXPECT_EQ(rf[0], 0.0);  // one vector: no correlation
  // No vector: the initial statistics, the list untouched.
  rf[0] = 7.0;
  xpatr2(1, a, a, a, rf, 0, p, x, y, z, 40, 40, 40, e, c.tr, st, false, "EULE");
  EXPECT_EQ(rf[0], 7.0);
  EXPECT_EQ(st.rave, 0.0);
  EXPECT_EQ(st.rmax, -1.0);
}

// Every build of the scan against the trilinear look-up written out, on a
// skewed grid of odd and even lengths, vector counts that leave a remainder
// past the groups of four and vectors that reach several cells away.
class RotationScanUnits : public ::testing::TestWithParam<CpuUnit> {
 protected:
  void SetUp() override { test::zeb_fresh_start(); }
};

TEST_P(RotationScanUnits, EqualsTheLookUpWrittenOut) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const test::CpuUnitScope unit(GetParam());
  const std::int64_t na = 13, nb = 10, nc = 7;
  const std::int64_t sx = na + 1, sxy = (na + 1) * (nb + 1);
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // The periodic array: the layer past each axis repeats index 0.
  std::vector<double> e(static_cast<std::size_t>(sxy * (nc + 1)));
  auto at = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
    return e[static_cast<std::size_t>(i % na + sx * (j % nb) + sxy * (k % nc))];
  };
  for (std::int64_t k = 0; k < nc; ++k)
    for (std::int64_t j = 0; j < nb; ++j)
      for (std::int64_t i = 0; i < na; ++i) e[static_cast<std::size_t>(i + sx * j + sxy * k)] = u(rng);
  for (std::int64_t k = 0; k <= nc; ++k)
    for (std::int64_t j = 0; j <= nb; ++j)
      for (std::int64_t i = 0; i <= na; ++i) e[static_cast<std::size_t>(i + sx * j + sxy * k)] = at(i, j, k);
  const Mat3 p2tr{0.61, 0.0, 0.0, 0.13, 0.47, 0.0, -0.08, 0.21, 0.33};  // grid units per A
  const Grid g = grid("EULE", {0, 120, 0, 75, 0, 120}, 37.0);
  for (const std::int64_t k : {1, 4, 7, 103}) {
    std::vector<double> p, x, y, z;
    for (std::int64_t v = 0; v < k; ++v) {
      const double r = v % 5 == 0 ? 60.0 : 15.0;  // some reach past three cells
      p.push_back(u(rng));
      x.push_back(r * u(rng));
      y.push_back(r * u(rng));
      z.push_back(r * u(rng));
    }
    for (const bool corr : {false, true}) {
      std::vector<double> rf(static_cast<std::size_t>(g.nr));
      RfStats st;
      xpatr2(g.nr, g.a1, g.a2, g.a3, rf, k, p, x, y, z, na, nb, nc, e, p2tr, st, corr, "EULE");
      for (std::int64_t i = 0; i < g.nr; ++i) {
        const auto ii = static_cast<std::size_t>(i);
        Mat3 rot = mat3_identity();
        double t1 = g.a1[ii], t2 = g.a2[ii], t3 = g.a3[ii];
        Quat q{};
        Vec3 axis{};
        rotmat(rot, t1, t2, t3, q, axis, "EULE");
        const Mat3 m = mat3_product(p2tr, rot);
        double sp = 0, spp = 0, sq = 0, sqq = 0, spq = 0;
        for (std::size_t v = 0; v < static_cast<std::size_t>(k); ++v) {
          std::array<std::int64_t, 3> c{};
          std::array<double, 3> f{};
          const std::array<std::int64_t, 3> n{na, nb, nc};
          for (int a = 0; a < 3; ++a) {
            const double gv = m3(m, a + 1, 1) * x[v] + m3(m, a + 1, 2) * y[v] + m3(m, a + 1, 3) * z[v];
            const auto ix = static_cast<std::int64_t>(gv + 10000.0000000001) - 10000;
            f[static_cast<std::size_t>(a)] = gv - static_cast<double>(ix);
            c[static_cast<std::size_t>(a)] = ((ix % n[static_cast<std::size_t>(a)]) + n[static_cast<std::size_t>(a)]) %
                                             n[static_cast<std::size_t>(a)];
          }
          double val = 0;
          for (int corner = 0; corner < 8; ++corner) {
            double w = 1;
            for (int a = 0; a < 3; ++a) w *= (corner >> a) & 1 ? f[static_cast<std::size_t>(a)] : 1 - f[static_cast<std::size_t>(a)];
            val += w * at(c[0] + (corner & 1), c[1] + ((corner >> 1) & 1), c[2] + ((corner >> 2) & 1));
          }
          sp += p[v];
          spp += p[v] * p[v];
          sq += val;
          sqq += val * val;
          spq += p[v] * val;
        }
        const double dk = static_cast<double>(k), d = (spp - sp * sp / dk) * (sqq - sq * sq / dk);
        const double want = corr ? (d > 1e-10 ? (spq - sq * sp / dk) / std::sqrt(d) : 0.0) : spq / dk;
        EXPECT_NEAR(-rf[ii], want, 1e-11) << k << " vectors, rotation " << i << (corr ? " CORR" : " PROD");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, RotationScanUnits, ::testing::ValuesIn(test::kCpuUnits), test::cpu_unit_param_name);

// The text a unit received, after closing it.
std::string written(std::int64_t unit, const std::string& path) {
  bool err = false;
  vclose(unit, "KEEP", err);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SearchTest, RotationFunctionFileLayout) {
  const std::string path = test::temp_name(".rf");
  std::int64_t unit = 0;
  bool err = false;
  std::string out = captured([&] { assfil(path, unit, "WRITE", "FORMATTED", err); });
  ASSERT_FALSE(err);
  // Two second-angle values: rows of 7 (two lines) and of 6 (one line), one row each.
  std::vector<double> rf(13);
  for (std::size_t i = 0; i < rf.size(); ++i) rf[i] = -0.25;
  rf[0] = -1.0;
  const std::vector<std::int64_t> len{7, 6}, cnt{1, 1};
  RfStats st{0.5, 0.25, -0.25, 1.0};
  out = captured([&] { rfwrit(unit, 13, rf, st, "LATT", {0, 360, 0, 90, 10, 720}, len, 2, cnt); });
  const std::string text = written(unit, path);
  const std::string want =
      " (* Rotation Function *)\n"
      "   rnumber=     13;\n"
      "   rave=  0.5000;\n"
      "   rsigma=  0.2500;\n"
      "   rmax=  1.0000;\n"
      "   rmin= -0.2500;\n"
      " var={ \"theta2\", \"theta-\", \"theta+\" };\n"
      " min={    0.00000 ,   10.00000 ,    0.00000 };\n"
      " max={   90.00000 ,  720.00000 ,  360.00000 };\n"
      " rf={\n"
      " {\n"
      " {\n"
      "     1.0000,     0.2500,     0.2500,     0.2500,     0.2500,     0.2500,\n"
      "     0.2500\n"
      " }\n"
      " },\n"
      " {\n"
      " {\n"
      "     0.2500,     0.2500,     0.2500,     0.2500,     0.2500,     0.2500\n"
      " }\n"
      " }\n"
      " };\n";
  EXPECT_EQ(text, want);
  EXPECT_EQ(out,
            " Summary of rotation search:\n"
            "   number of grid points=    13\n"
            "   mean of R-function=  0.500\n"
            "   sigma of R-function=  0.250\n"
            "   maximum of R-function=  1.000\n"
            "   minimum of R-function= -0.250\n");
  // No file: the summary alone; counts that do not add up: the coding error.
  timer().ABORT_LEVEL = -6;
  out = captured([&] { rfwrit(0, 13, rf, st, "EULE", {}, len, 2, cnt); });
  EXPECT_EQ(out.find("rnumber"), std::string::npos);
  const std::string path2 = test::temp_name(".rf");
  captured([&] { assfil(path2, unit, "WRITE", "FORMATTED", err); });
  out = captured([&] { rfwrit(unit, 12, rf, st, "EULE", {}, len, 2, cnt); });
  EXPECT_NE(out.find("Fatal Coding Error"), std::string::npos);
  EXPECT_NE(out.find(" Summary of rotation search:"), std::string::npos);  // ABORT=OFF goes on
  EXPECT_NE(written(unit, path2).find(" };"), std::string::npos);
}

TEST_F(SearchTest, AsymmetricUnitOfRotationSpace) {
  struct Case {
    std::array<double, 3> in;
    AngleLimits lim;
    std::array<double, 3> out;
  } cases[] = {
      {{10, 200, 30}, {0, 360, 0, 360, 0, 360}, {190, 160, 210}},
      {{10, 20, 30}, {0, 360, 0, 180, 0, 360}, {10, 20, 30}},
      {{10, 20, 30}, {0, 0, 0, 0, 0, 0}, {10, 20, 30}},        // the bounds of SEARch CLUSter
      {{500, 20, 30}, {0, 360, 0, 90, 0, 90}, {140, 20, 30}},  // the equivalent inside the ranges
  };
  for (const Case& c : cases) {
    double a = c.in[0], b = c.in[1], d = c.in[2];
    rotasy(false, "EULE", a, b, d, c.lim);
    EXPECT_NEAR(a, c.out[0], 1e-6);
    EXPECT_NEAR(b, c.out[1], 1e-6);
    EXPECT_NEAR(d, c.out[2], 1e-6);
  }
  // Outside the ranges and no inside equivalent: unchanged.
  double a = 100, b = 100, d = 100;
  rotasy(false, "EULE", a, b, d, {0, 10, 0, 10, 0, 10});
  EXPECT_EQ(a, 100.0);
  EXPECT_EQ(b, 100.0);
  EXPECT_EQ(d, 100.0);
}

// A clustering of a small table in P1 (no LIST file, prefix T).
std::string cluster(std::vector<double> a1, std::vector<double> a2, std::vector<double> a3, std::vector<double> rf,
                    std::int64_t nlist, double eps, const char* mode = "EULE") {
  std::vector<double> score(rf.size());
  for (std::size_t i = 0; i < rf.size(); ++i) score[i] = -rf[i];
  ClusterTable t;
  t.eps = eps;
  t.nrot = static_cast<std::int64_t>(rf.size());
  t.ang1 = a1;
  t.ang2 = a2;
  t.ang3 = a3;
  t.score = score;
  t.nlist = nlist;
  t.mode = mode;
  t.limits = {0, 720, 0, 180, 0, 720};
  t.prefix = "T";
  return captured([&] { rfclus(t); });
}

TEST_F(SearchTest, ClusteringListings) {
  // Ranks: 0.9 (rotation 2), 0.5 and 0.5 (1 before 3 by number), 0.1.
  std::string out = cluster({0, 100, 1, 0}, {0, 50, 0, 0}, {0, 0, 0, 2}, {0.5, 0.9, 0.5, 0.1}, 4, 0.1);
  EXPECT_NE(out.find(" Clustered list (EPSIlon= 0.10) of first      4 highest peaks\n"
                     " (the [] indicate a symmetry operation)\n"
                     "     no.  priority     theta1, theta2, theta3          RF\n"
                     " ===========================================================\n"
                     "      1      1           ( 100.000  50.000   0.000)      0.9000\n"
                     " \n"
                     "      2      2           (   0.000   0.000   0.000)      0.5000\n"
                     "      3      2           (   1.000   0.000   0.000)      0.5000\n"
                     "      4      2           (   0.000   0.000   2.000)      0.1000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("      2      2       (   0.000   0.000   0.000)      0.5000\n"), std::string::npos);
  EXPECT_EQ(test::symbol("RESULT"), 0.9);
  EXPECT_EQ(test::symbol("T_NLIST"), 2.0);
  EXPECT_EQ(test::symbol("T_THETA1_1"), 100.0);
  // EPSIlon 0: each its own cluster; a peak within 0.01 of a higher one is a duplicate: no row.
  out = cluster({0, 0.1}, {0, 0}, {0, 0}, {0.9, 0.8}, 2, 0.0);
  EXPECT_NE(out.find("      1      1           (   0.000   0.000   0.000)      0.9000\n \n List of"), std::string::npos)
      << out;
  EXPECT_EQ(test::symbol("T_NLIST"), 2.0);
  // NLISt 0: headers only; the symbol count 0.
  out = cluster({0}, {0}, {0}, {0.3}, 0, 0.2);
  EXPECT_NE(out.find(" ===========================================================\n List of"), std::string::npos);
  EXPECT_EQ(test::symbol("T_NLIST"), 0.0);
  EXPECT_EQ(test::symbol("RESULT"), 0.3);
  // LATT angles theta+ 10, theta- 30 are listed as Eulerian 20 and 350; an RF past F8.4 warns once.
  out = cluster({10}, {0}, {30}, {1234.5}, 1, 0.2, "LATT");
  EXPECT_NE(out.find("(  20.000   0.000 350.000)    ********"), std::string::npos) << out;
  EXPECT_NE(out.find("%RFCLUS-WRN"), std::string::npos);
  EXPECT_EQ(test::symbol("T_RFVALUE_1"), 1234.5);
}

TEST_F(SearchTest, ClusteringUnderCrystalSymmetry) {
  // P2 (twofold along b) in a monoclinic cell: a rotation and its image under the operator join one cluster.
  XCrystD& d = dxcryst();
  d.CELL = {30, 40, 50, 90, 100, 90, 0, 0, 0};
  set_cell_matrices();
  XCrystI& x = ixcryst();
  captured([&] { xrsypa("(-X,Y,-Z)", XRMSYM, x.NSYMOP, x.SYMMOP, x.SYMMROTIT, SYMMDEN); });
  ASSERT_EQ(x.NSYMOP, 2);
  const std::vector<OrthOperator> ops = proper_orthogonal_operators();
  ASSERT_EQ(ops.size(), 2u);
  Mat3 r = mat3_identity();
  double t1 = 30, t2 = 40, t3 = 50;
  Quat q{};
  Vec3 ax{};
  rotmat(r, t1, t2, t3, q, ax, "EULE");
  const Mat3 img = mat3_product(ops[1].m, r);
  double e1 = 0, e2 = 0, e3 = 0;
  matrot(img, e1, e2, e3, q, ax, "EULE");
  const std::string out = cluster({30, e1}, {40, e2}, {50, e3}, {0.9, 0.8}, 2, 0.1);
  EXPECT_NE(out.find("      2      1 [  1,  2] ("), std::string::npos) << out;
  EXPECT_EQ(test::symbol("T_NLIST"), 1.0);
  // Both descriptions reduce to the same angles.
  double b1 = e1, b2 = e2, b3 = e3, c1 = 30, c2 = 40, c3 = 50;
  rotasy(false, "EULE", b1, b2, b3, {0, 360, 0, 180, 0, 360});
  rotasy(false, "EULE", c1, c2, c3, {0, 360, 0, 180, 0, 360});
  EXPECT_NEAR(b1, c1, 1e-3);
  EXPECT_NEAR(b2, c2, 1e-3);
  EXPECT_NEAR(b3, c3, 1e-3);
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

TEST(SearchStatement, SymmetryKeywordSetsTheCrystalFlags) {
  test::zeb_fresh_start();
  lxcryst().REDUCEPEND = false;
  xtarg().TARGSTALE = false;
  const test::ZebRun run = test::zeb_run("xray\n search rotation symmetry=(-x,-y,z) end\nend");
  EXPECT_FALSE(run.aborted) << run.out;
  EXPECT_EQ(ixcryst().NSYMOP, 2);
  EXPECT_TRUE(lxcryst().REDUCEPEND);
  EXPECT_TRUE(xtarg().TARGSTALE);
}

}  // namespace
}  // namespace zeb
