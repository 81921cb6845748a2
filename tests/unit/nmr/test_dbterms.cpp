// The conformational database terms in process: the cells and the interpolation of the torsion-angle
// grids at their edges (and never off the grid), the grid positions and the slopes of the angle
// database, the radius of gyration at its degenerate cases, the invariants of the three energies
// (translation, rotation, analysis), SORT, and the report of restraints that are not finite.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "energy/etor.hpp"
#include "nmr/conformation/angledb.hpp"
#include "nmr/conformation/collapse_rgyr.hpp"
#include "nmr/conformation/rama.hpp"
#include "services/constants.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

constexpr double kDeg = PI / 180.0;  // the program's degree

// ---- Torsion-angle grids: corrections, cells, interpolation ----

TEST(RamaGrid, RangeAndCorrection) {
  struct Range {
    double pcut, pshift, want;
  };
  for (const Range& c : {Range{0.0, 0.0, TWOPI}, Range{PI / 2, 0.0, TWOPI}, Range{0.0, 4.0, 4.0},
                         Range{1.0, 3.0, PI + 1.0}})
    EXPECT_DOUBLE_EQ(rama_range(c.pcut, c.pshift), c.want) << c.pcut << " " << c.pshift;
  struct Corr {
    double theta, pcut, pshift, poffset, want;
  };
  for (const Corr& c : {
           Corr{-10 * kDeg, 0, 0, 0, -10 * kDeg + TWOPI},  // -10 degrees is looked up at 350
           Corr{-0.5, 0.0, TWOPI, 0.0, -0.5 + TWOPI},        // shifted below the cut
           Corr{3.0, 0.0, 0.0, 4.0, 7.0 - TWOPI},            // one turn off after the offset
           Corr{-3.0, 0.0, 0.0, -4.0, -7.0 + TWOPI},         // still negative: one wrap only
           Corr{1.0, 2.0, 0.5, 0.0, 1.5},
       })
    EXPECT_DOUBLE_EQ(rama_corrected(c.theta, c.pcut, c.pshift, c.poffset), c.want) << c.theta;
}

TEST(RamaGrid, Cells) {
  const double w36 = TWOPI / 36.0, w4 = PI / 4.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double theta;
    std::int64_t n;
    double w, range;
    bool found;
    std::int64_t lo, hi;
    double t, after;
  };
  const Case cases[] = {
      {"first point", 0.0, 36, w36, TWOPI, true, 0, 1, 0.0, 0.0},
      {"on a point: the cell that starts there", w36, 36, w36, TWOPI, true, 1, 2, 0.0, w36},
      {"between the last and the first point", TWOPI - 5 * kDeg, 36, w36, TWOPI, true, 35, 0, 0.5, TWOPI - 5 * kDeg},
      {"2 pi after the single wrap", TWOPI, 36, w36, TWOPI, true, 0, 1, 0.0, 0.0},
      {"negative after the wrap: reduced", -0.1, 36, w36, TWOPI, true, 35, 0, (TWOPI - 0.1 - 35 * w36) / w36,
       TWOPI - 0.1},
      {"several turns", 3 * TWOPI + 0.2, 36, w36, TWOPI, true, 1, 2, (std::fmod(3 * TWOPI + 0.2, TWOPI) - w36) / w36,
       std::fmod(3 * TWOPI + 0.2, TWOPI)},
      {"short range, last cell to the first", 3.0, 4, w4, PI, true, 3, 0, (3.0 - 3 * w4) / w4, 3.0},
      {"beyond a short range", 4.0, 4, w4, PI, false, 0, 0, 0.0, 4.0},
      {"reduced, still beyond the range", 3.5 + 2 * TWOPI, 4, w4, PI, false, 0, 0, 0.0, std::fmod(3.5 + 2 * TWOPI, TWOPI)},
      {"one point", 1.0, 1, TWOPI, TWOPI, true, 0, 0, 1.0 / TWOPI, 1.0},
      {"no spacing", 1.0, 4, 0.0, 0.0, false, 0, 0, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    double theta = c.theta;
    const RamaCell cell = rama_cell(theta, c.n, c.w, c.range);
    EXPECT_EQ(cell.found, c.found) << c.what;
    EXPECT_NEAR(theta, c.after, 1e-15) << c.what;
    if (!c.found || !cell.found) continue;
    EXPECT_EQ(cell.lo, c.lo) << c.what;
    EXPECT_EQ(cell.hi, c.hi) << c.what;
    EXPECT_NEAR(cell.t, c.t, 1e-12) << c.what;
  }
  double theta = nan;
  EXPECT_FALSE(rama_cell(theta, 36, w36, TWOPI).found);
}

TEST(RamaGrid, RandomAnglesNeverLeaveTheGrid) {
  std::mt19937 g(91);
  std::uniform_real_distribution<double> angle(-60.0, 60.0), phase(-12.0, 12.0);
  std::uniform_int_distribution<std::int64_t> steps(1, 40);
  for (int k = 0; k < 200000; ++k) {
    const double pcut = phase(g), pshift = phase(g), poffset = phase(g);
    const std::int64_t n = steps(g);
    const double range = rama_range(pcut, pshift), w = range / static_cast<double>(n);
    double theta = rama_corrected(angle(g), pcut, pshift, poffset);
    const RamaCell c = rama_cell(theta, n, w, range);
    if (!c.found) continue;
    ASSERT_TRUE(c.lo >= 0 && c.lo < n && c.hi >= 0 && c.hi < n) << theta << " " << n << " " << w;
    ASSERT_TRUE(c.t >= 0.0 && c.t <= 1.0 + 1e-12) << c.t;
    ASSERT_TRUE(theta >= 0.0 && theta < range) << theta;
  }
}

RamaCell cell_at(std::int64_t lo, std::int64_t hi, double t) {
  RamaCell c;
  c.lo = lo, c.hi = hi, c.t = t, c.found = true;
  return c;
}

TEST(RamaGrid, InterpolationOneAndTwoDimensions) {
  const double s = 1.7;
  // 1-D: E = s (t V(hi) + (1 - t) V(lo)), g = s (V(hi) - V(lo)) / w.
  const std::vector<double> line{2.0, 5.0, -1.0};
  const RamaValue v1 = rama_interpolate(line, 1, {3, 1, 1, 1}, {cell_at(2, 0, 0.25)}, {0.3, 0, 0, 0}, s);
  EXPECT_DOUBLE_EQ(v1.e, s * (0.25 * 2.0 + 0.75 * -1.0));
  EXPECT_DOUBLE_EQ(v1.g[0], s * (2.0 - -1.0) / 0.3);
  EXPECT_FALSE(v1.unset);
  // 2-D: the nested form of the statement, first index fastest in storage.
  const std::array<std::int64_t, 4> n{3, 2, 1, 1};
  std::vector<double> grid(6);
  for (int k = 0; k < 6; ++k) grid[static_cast<std::size_t>(k)] = 1.0 + k * k * 0.5;
  const double t1 = 0.3, t2 = 0.8, w1 = 0.7, w2 = 1.1;
  const RamaValue v2 = rama_interpolate(grid, 2, n, {cell_at(1, 2, t1), cell_at(1, 0, t2)}, {w1, w2, 0, 0}, s);
  auto V = [&](std::int64_t i1, std::int64_t i2) { return s * grid[static_cast<std::size_t>(i1 + 3 * i2)]; };
  const double ll = V(1, 1), hl = V(2, 1), lh = V(1, 0), hh = V(2, 0);
  EXPECT_DOUBLE_EQ(v2.e, t1 * (t2 * hh + (1 - t2) * hl) + (1 - t1) * (t2 * lh + (1 - t2) * ll));
  EXPECT_DOUBLE_EQ(v2.g[0], (t2 * (hh - lh) + (1 - t2) * (hl - ll)) / w1);
  EXPECT_DOUBLE_EQ(v2.g[1], (t1 * (hh - hl) + (1 - t1) * (lh - ll)) / w2);
}

TEST(RamaGrid, InterpolationIsExactOnLinearGridsAndFlagsMissingCorners) {
  // A linear function of the indices is reproduced inside every non-wrapping
  // cell in four dimensions, with its slopes.
  const std::array<std::int64_t, 4> n{5, 4, 3, 3};
  const std::array<double, 4> c{0.7, -1.3, 2.1, 0.4}, w{0.2, 0.5, 0.9, 1.3};
  std::vector<double> grid(5 * 4 * 3 * 3);
  for (std::int64_t i = 0; i < 5; ++i)
    for (std::int64_t j = 0; j < 4; ++j)
      for (std::int64_t k = 0; k < 3; ++k)
        for (std::int64_t l = 0; l < 3; ++l)
          grid[static_cast<std::size_t>(i + 5 * (j + 4 * (k + 3 * l)))] = 3.0 + c[0] * i + c[1] * j + c[2] * k + c[3] * l;
  std::mt19937 g(5);
  std::uniform_real_distribution<double> frac(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    std::array<RamaCell, 4> cells;
    double want = 3.0;
    for (std::size_t d = 0; d < 4; ++d) {
      const auto lo = static_cast<std::int64_t>(frac(g) * static_cast<double>(n[d] - 1) * 0.999);
      cells[d] = cell_at(lo, lo + 1, frac(g));
      want += c[d] * (static_cast<double>(lo) + cells[d].t);
    }
    const RamaValue v = rama_interpolate(grid, 4, n, cells, w, 2.0);
    EXPECT_NEAR(v.e, 2.0 * want, 1e-12);
    for (std::size_t d = 0; d < 4; ++d) EXPECT_NEAR(v.g[d], 2.0 * c[d] / w[d], 1e-12);
    EXPECT_FALSE(v.unset || v.outside);
  }
  // A corner without data counts even with weight 0; a corner off the grid is reported.
  grid[1] = GRID_UNSET;
  EXPECT_TRUE(rama_interpolate(grid, 1, n, {cell_at(0, 1, 0.0)}, w, 1.0).unset);
  EXPECT_FALSE(rama_interpolate(grid, 1, n, {cell_at(2, 3, 0.0)}, w, 1.0).unset);
  EXPECT_TRUE(rama_interpolate(grid, 1, n, {cell_at(2, 400, 0.5)}, w, 1.0).outside);
}

// ---- Angle database: positions, the bond angle ----

TEST(AngleDbGrid, Positions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double phi, pcut, pshift, poffset;
    std::int64_t n, want;
  };
  const Case cases[] = {
      {"-0.5 cells truncates to position 1", -5 * kDeg, 0, 0, 0, 36, 1},
      {"-1.5 cells: 0, wrapped to 36", -15 * kDeg, 0, 0, 0, 36, 36},
      {"moved into [0, 360): 355 degrees", -5 * kDeg, 0, TWOPI, 0, 36, 36},
      {"moved into [0, 360): 5 degrees", 5 * kDeg, 0, TWOPI, 0, 36, 1},
      {"179 degrees", 179 * kDeg, 0, TWOPI, 0, 36, 18},
      {"three turns on: the same cell", 5 * kDeg, 0, TWOPI, 3 * TWOPI, 36, 1},
      {"three turns back: as one turn back", 5 * kDeg, 0, TWOPI, -3 * TWOPI, 36, 2},
      {"one turn back", 5 * kDeg, 0, TWOPI, -TWOPI, 36, 2},
      {"a huge offset stays on the grid", 0.3, 0, 0, 1e30, 36, -1},
      {"one position", 2.0, 0, 0, 0, 1, 1},
      {"not finite", nan, 0, 0, 0, 36, 0},
  };
  for (const Case& c : cases) {
    const std::int64_t a = angledb_position(c.phi, c.pcut, c.pshift, c.poffset, c.n);
    if (c.want < 0) {
      EXPECT_TRUE(a >= 1 && a <= c.n) << c.what << ": " << a;
    } else {
      EXPECT_EQ(a, c.want) << c.what;
    }
  }
  std::mt19937 g(17);
  std::uniform_real_distribution<double> u(-1e4, 1e4);
  for (int k = 0; k < 100000; ++k) {
    const std::int64_t n = 1 + k % 50;
    const std::int64_t a = angledb_position(u(g), u(g), u(g), u(g), n);
    ASSERT_TRUE(a >= 1 && a <= n) << a << " of " << n;
  }
}

TEST(AngleDbGrid, BondAngleAndItsGradient) {
  std::mt19937 g(23);
  std::normal_distribution<double> u(0.0, 1.5);
  auto angle = [](TorsionVec r, TorsionVec s, TorsionVec t) { return bond_angle(r, s, t).theta; };
  for (int k = 0; k < 50; ++k) {
    TorsionVec p[3];
    for (TorsionVec& v : p) v = {u(g), u(g), u(g)};
    const TorsionVec a = p[0] - p[1], b = p[2] - p[1];
    const double want = std::atan2(std::sqrt(dot(cross(a, b), cross(a, b))), dot(a, b));
    const BondAngle ba = bond_angle(p[0], p[1], p[2]);
    EXPECT_NEAR(ba.theta, want, 1e-12);
    const double h = 1e-6;
    for (int atom : {0, 2})
      for (int axis = 0; axis < 3; ++axis) {
        TorsionVec q[3] = {p[0], p[1], p[2]};
        double* c = axis == 0 ? &q[atom].x : axis == 1 ? &q[atom].y : &q[atom].z;
        *c += h;
        const double ep = angle(q[0], q[1], q[2]);
        *c -= 2 * h;
        const double em = angle(q[0], q[1], q[2]);
        const TorsionVec& an = atom == 0 ? ba.dr : ba.dt;
        EXPECT_NEAR(axis == 0 ? an.x : axis == 1 ? an.y : an.z, (ep - em) / (2 * h), 1e-6);
      }
  }
  // Collinear atoms: the sine floor keeps the gradient finite.
  const BondAngle flat = bond_angle({1, 0, 0}, {0, 0, 0}, {-2, 0, 0});
  EXPECT_DOUBLE_EQ(flat.theta, std::acos(-1.0));
  EXPECT_TRUE(std::isfinite(flat.dr.x + flat.dr.y + flat.dr.z + flat.dt.x + flat.dt.y + flat.dt.z));
}

// ---- The terms on a structure ----

// The peptide's 107 heavy atoms (segment E), with the three terms alone.
class DbTerms : public test::SettingsTest {
 protected:
  void SetUp() override {
    zeb_fresh_start();
    const std::string data = ZEB_TEST_DATA;
    run("structure @" + data + "/coor/pept.mtf end\ncoor @" + data +
        "/pdb/pept.pdb\nflags exclude * include rama andb coll end\nset message=off echo=off end\n");
    const Coord& c = coord();
    const auto n = static_cast<std::size_t>(mtf().NATOM);
    x.assign(c.X.data(), c.X.data() + n), y.assign(c.Y.data(), c.Y.data() + n), z.assign(c.Z.data(), c.Z.data() + n);
    clear();
  }
  static ZebRun run(const std::string& script) {
    Silence quiet;
    ZebRun r = zeb_run(script);
    EXPECT_FALSE(r.aborted);
    return r;
  }
  static std::string grids() { return std::string(ZEB_TEST_DATA) + "/nmr/"; }
  void clear() {
    const std::size_t n = x.size();
    dx.assign(n, 0.0), dy.assign(n, 0.0), dz.assign(n, 0.0);
  }
  Positions r() const { return {x, y, z}; }
  Gradient g() { return {dx, dy, dz}; }
  void set(std::int64_t a, double px, double py, double pz) {
    const auto k = static_cast<std::size_t>(a - 1);
    x[k] = px, y[k] = py, z[k] = pz;
  }
  // Atoms a-b-c-d at the dihedral theta: d turns about the z axis at radius rho.
  void place(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, double theta, double ox,
             double rho = 1.4) {
    set(b, ox, 0.0, 0.0);
    set(c, ox, 0.0, 1.5);
    set(a, ox + 1.4, 0.0, -0.5);
    set(d, ox + rho * std::cos(theta), rho * std::sin(theta), 2.0);
  }
  double rama(bool analyze = false) {
    clear();
    LeftOut lo;
    std::int64_t outside = 0;
    const double e = erama2(rama_store(), r(), g(), analyze, rama_store().RAMA_CALC.span(), lo, outside);
    EXPECT_EQ(outside, 0);
    left = lo.count;
    return e;
  }
  double andb(bool analyze = false) {
    clear();
    LeftOut lo;
    std::int64_t outside = 0;
    const double e = eangledb2(angledb_store(), r(), g(), analyze, angledb_store().ANGLEDB_VALUES.span(), lo, outside);
    EXPECT_EQ(outside, 0);
    left = lo.count;
    return e;
  }
  // The gradient sums to zero and has no torque about the origin.
  void expect_free_of_net_force(const char* what) {
    double f[3] = {0, 0, 0}, t[3] = {0, 0, 0}, scale = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
      f[0] += dx[k], f[1] += dy[k], f[2] += dz[k];
      t[0] += y[k] * dz[k] - z[k] * dy[k], t[1] += z[k] * dx[k] - x[k] * dz[k], t[2] += x[k] * dy[k] - y[k] * dx[k];
      scale = std::max({scale, std::abs(dx[k]), std::abs(dy[k]), std::abs(dz[k])});
    }
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(f[a], 0.0, 1e-11 * std::max(1.0, scale)) << what;
      EXPECT_NEAR(t[a], 0.0, 1e-9 * std::max(1.0, scale)) << what;
    }
  }
  std::vector<double> x, y, z, dx, dy, dz;
  std::int64_t left = 0;
};

TEST_F(DbTerms, FirstStatementLoadsTheDefaults) {
  run("rama end\nangle end\n");
  const RamaStore& s = rama_store();
  EXPECT_EQ(s.classes.NCLASSES, 0);
  EXPECT_EQ(s.RAMA_CAPACITY, 2);
  EXPECT_EQ(s.RAMA_POTENTIAL, rama_code::HARMONIC);
  for (std::size_t c : {std::size_t{1}, std::size_t{500}, std::size_t{1000}}) {
    EXPECT_EQ(s.classes.NAME[c], "DEFAULT");
    ASSERT_EQ(s.RAMA_EXPECTED[c].size(), 1);
    EXPECT_EQ(s.RAMA_EXPECTED[c][0], GRID_UNSET);
  }
  EXPECT_EQ(GRID_UNSET, 1.0000000200408773e20);
  EXPECT_EQ(GRID_NO_DATA, 9.999999843067494e16);
  const AngleDbStore& a = angledb_store();
  EXPECT_EQ(a.runs.NCLASSES, 0);
  EXPECT_EQ(a.ANGLEDB_CAPACITY, 5000);
  for (std::size_t c : {std::size_t{1}, std::size_t{200}}) {
    EXPECT_EQ(a.ANGLEDB_CLASS_TYPE[c], angledb_code::ANGLE);
    ASSERT_EQ(a.ANGLEDB_GRID[c].size(), 36 * 36);
    EXPECT_EQ(a.ANGLEDB_GRID[c][36 * 36 - 1], GRID_UNSET);
  }
}

TEST_F(DbTerms, SortGathersClassesBySwaps) {
  // Records of classes 2, 1, 2, 1 become 1, 1, 2, 2; of 2, 2, 1 become 1, 2, 2
  // with the two records of class 2 swapped.  The first atom tells the records apart.
  auto sorted = [&](const std::vector<int>& classes) {
    std::string s = "rama reset nrestraints 4 class one class two\n";
    for (std::size_t k = 0; k < classes.size(); ++k)
      s += std::string(" class ") + (classes[k] == 1 ? "one" : "two") + " assign (id " + std::to_string(k + 1) +
           ") (id 20) (id 21) (id 22)\n";
    run(s + " sort\nend\n");
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const RamaStore& st = rama_store();
    for (std::int64_t r = 0; r < st.RAMA_NRESTRAINTS; ++r)
      out.emplace_back(st.RAMA_RESTRAINTS[RAMA_RECORD * r], st.RAMA_RESTRAINTS[RAMA_RECORD * r + 1]);
    return out;
  };
  using P = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(sorted({2, 1, 2, 1}), (P{{1, 2}, {1, 4}, {2, 3}, {2, 1}}));
  EXPECT_EQ(sorted({2, 2, 1}), (P{{1, 3}, {2, 2}, {2, 1}}));
}

TEST_F(DbTerms, EveryRestraintIsFreeOfNetForceAndAnalysisLeavesTheGradient) {
  run("rama nrestraints 40 @" + grids() + "rama_grids.tbl @" + grids() + "pept_rama.tbl potential harmonic end\n" +
      "angle @" + grids() + "angledb_grids.tbl @" + grids() + "pept_angledb.tbl class omega derivatives on end\n");
  RamaStore& s = rama_store();
  AngleDbStore& a = angledb_store();
  std::mt19937 gen(3);
  std::normal_distribution<double> jitter(0.0, 0.3);
  for (double& v : x) v += jitter(gen);
  for (double& v : y) v += jitter(gen);
  // Each torsion restraint alone: its record moved to the front, the count 1.
  const std::int64_t n = s.RAMA_NRESTRAINTS;
  std::vector<std::int64_t> keep(s.RAMA_RESTRAINTS.data(), s.RAMA_RESTRAINTS.data() + RAMA_RECORD * n);
  int evaluated = 0;
  for (std::int64_t r = 0; r < n; ++r) {
    std::copy(keep.begin() + RAMA_RECORD * r, keep.begin() + RAMA_RECORD * (r + 1), s.RAMA_RESTRAINTS.data());
    s.RAMA_NRESTRAINTS = 1;
    if (rama() != 0.0) ++evaluated;
    expect_free_of_net_force(("RAMA restraint " + std::to_string(r + 1)).c_str());
  }
  EXPECT_GT(evaluated, n / 2);
  std::copy(keep.begin(), keep.end(), s.RAMA_RESTRAINTS.data());
  s.RAMA_NRESTRAINTS = n;
  // Each angle database restraint alone: the class ends cut down to it.
  const std::vector<std::int64_t> ends = a.runs.END;
  const std::int64_t count = a.runs.COUNT;
  for (std::int64_t c = 1; c <= a.runs.NCLASSES; ++c)
    for (std::int64_t i = ends[static_cast<std::size_t>(c - 1)] + 1; i <= ends[static_cast<std::size_t>(c)]; ++i) {
      std::fill(a.runs.END.begin(), a.runs.END.end(), i);
      for (std::int64_t k = 0; k < c; ++k) a.runs.END[static_cast<std::size_t>(k)] = i - 1;
      a.runs.COUNT = i;
      andb();
      expect_free_of_net_force(("ANGLe restraint " + std::to_string(i)).c_str());
    }
  a.runs.END = ends;
  a.runs.COUNT = count;
  // The analysis of both terms leaves a gradient bit for bit as it was, and the torsion slot at 0.
  Coord& co = coord();
  for (std::size_t k = 0; k < x.size(); ++k) co.X.data()[k] = x[k], co.Y.data()[k] = y[k];
  Deriv& d = deriv();
  for (std::size_t k = 0; k < x.size(); ++k) d.DX.data()[k] = 0.1 * k, d.DY.data()[k] = -0.2, d.DZ.data()[k] = 1e-3 * k;
  const std::vector<double> before(d.DX.data(), d.DX.data() + x.size());
  double e = 7.0;
  erama(e, "ANALYZE");
  EXPECT_EQ(e, 0.0);
  eangledb(e, "ANALYZE");
  EXPECT_GT(e, 0.0);  // the angle database counts its energy in both modes
  for (std::size_t k = 0; k < x.size(); ++k) {
    EXPECT_EQ(d.DX.data()[k], before[k]);
    EXPECT_EQ(d.DY.data()[k], -0.2);
    EXPECT_EQ(d.DZ.data()[k], 1e-3 * static_cast<double>(k));
  }
}

TEST_F(DbTerms, SquareWellAndCellsWithoutData) {
  // One 1-D class of four points (90 degree cells) on atoms 1-4 at 30 degrees.
  run("rama nrestraints 2 class w size oned 4 compressed 1.0 3.0 5.0 7.0 force 2.0\n"
      " assign (id 1) (id 2) (id 3) (id 4) end\n");
  place(1, 2, 3, 4, 30 * kDeg, 0.0);
  RamaStore& s = rama_store();
  const double er = 2.0 * (1.0 + (30.0 / 90.0) * 2.0);
  EXPECT_NEAR(rama(true), 0.0, 0.0);
  EXPECT_NEAR(s.RAMA_CALC[0], er, 1e-12);
  EXPECT_NEAR(s.RAMA_CALC[1], 30 * kDeg, 1e-12);
  EXPECT_EQ(s.RAMA_CALC[2], 0.0);
  auto gradient_size = [&] { return std::abs(dx[3]) + std::abs(dy[3]) + std::abs(dz[3]); };
  EXPECT_NEAR(rama(), er, 1e-12);
  EXPECT_GT(gradient_size(), 1.0);
  s.RAMA_POTENTIAL = rama_code::SQUARE;
  s.RAMA_ERROR[1] = er + 1e-9;  // below the error: the energy, no gradient
  EXPECT_NEAR(rama(), er, 1e-12);
  EXPECT_EQ(gradient_size(), 0.0);
  s.RAMA_ERROR[1] = 0.0;  // at or above the error: the gradient too
  EXPECT_NEAR(rama(), er, 1e-12);
  EXPECT_GT(gradient_size(), 1.0);
  // A corner without data: nothing, also when the angle sits exactly on the
  // other corner (cis, built exactly: the cosine is 1).
  set(1, 1, 0, 0), set(2, 0, 0, 0), set(3, 0, 0, 1), set(4, 1, 0, 1);
  s.RAMA_EXPECTED[1][1] = GRID_UNSET;
  EXPECT_EQ(rama(), 0.0);
  EXPECT_EQ(gradient_size(), 0.0);
  rama(true);
  EXPECT_NEAR(s.RAMA_CALC[0], 2.0, 1e-12);  // the analysis stores the weighted value
  // Phase corrections that make the range 180 degrees: -100 degrees, wrapped
  // to 260, lies beyond it and is unset.
  s.RAMA_PHASE[1] = {-PI, PI, 0.0};
  EXPECT_DOUBLE_EQ(rama_range(-PI, PI), PI);
  place(1, 2, 3, 4, -100 * kDeg, 0.0);
  EXPECT_EQ(rama(), 0.0);
  rama(true);
  EXPECT_EQ(s.RAMA_CALC[0], GRID_UNSET);
}

TEST_F(DbTerms, TableSlopesOfTheAngleDatabase) {
  // An angle class of 4 x 4 cells (90 degrees, both dihedrals in [0, 360)) with
  // its three groups of atoms apart: phi1 on 1-4 at 45 degrees (position 1),
  // phi2 on 5-8 at 135 degrees (position 2), the angle 9-10-11 at 90 degrees.
  run("angle class a size angle 4 4 phase 0 360 0 0 360 0 force 1.5 derivatives on\n"
      " assign (id 1) (id 2) (id 3) (id 4) (id 5) (id 6) (id 7) (id 8) (id 9) (id 10) (id 11) end\n");
  place(1, 2, 3, 4, 45 * kDeg, 0.0);
  place(5, 6, 7, 8, 135 * kDeg, 10.0);
  set(10, -5.0, 0.0, 0.0), set(9, -5.0, 1.2, 0.0), set(11, -3.5, 0.0, 0.0);
  AngleDbStore& s = angledb_store();
  HeapArray<double>& grid = s.ANGLEDB_GRID[1];
  auto at = [&](std::int64_t a, std::int64_t b) -> double& { return grid[(b - 1) * 4 + (a - 1)]; };
  const double q = 4.0 / TWOPI, u = GRID_UNSET;
  struct Case {
    const char* what;
    double right, left, up, down;  // e(2,2), e(4,2), e(1,3), e(1,1); e(1,2) = 100 degrees
    bool well;
    double s1, s2;  // slopes (radians per radian) the case must give
  };
  const double e0 = 100 * kDeg;
  const Case cases[] = {
      {"central differences", 104, 98, 103, 99, false, (104 - 98) * kDeg * q * 0.5, (103 - 99) * kDeg * q * 0.5},
      {"only the right neighbour", 104, u, 103, u, false, (104 * kDeg - e0) * 4.0 / TWOPI, (103 * kDeg - e0) * 4.0 / TWOPI},
      {"only the left neighbour", u, 98, u, 99, false, (e0 - 98 * kDeg) * 4.0 / TWOPI, (e0 - 99 * kDeg) * 4.0 / TWOPI},
      {"no neighbour", u, u, u, u, false, 0.0, 0.0},
      // The square well lowers the psi neighbours by the error (0.05 rad), not below 0.
      {"square well", 104, 98, 103, 1.0, true, (104 - 98) * kDeg * q * 0.5,
       (std::max(103 * kDeg - 0.05, 0.0) - std::max(1.0 * kDeg - 0.05, 0.0)) * q * 0.5},
  };
  for (const Case& c : cases) {
    std::fill(grid.data(), grid.data() + 16, 50 * kDeg);
    at(1, 2) = e0;
    auto val = [](double v) { return v == GRID_UNSET ? v : v * kDeg; };
    at(2, 2) = val(c.right), at(4, 2) = val(c.left), at(1, 3) = val(c.up), at(1, 1) = val(c.down);
    s.ANGLEDB_POTENTIAL = c.well ? angledb_code::SQUARE : angledb_code::HARMONIC;
    s.ANGLEDB_ERROR[1] = 0.05;
    const double theta = 90 * kDeg, f = 2.0 * 1.5 * (theta - e0);
    EXPECT_NEAR(andb(), 1.5 * (theta - e0) * (theta - e0), 1e-12) << c.what;
    // The fourth atom of each dihedral turns about z at radius 1.4: d(phi)/d(r4) = (-sin, cos, 0) / 1.4.
    const double a1 = 45 * kDeg, a2 = 135 * kDeg;
    EXPECT_NEAR(dx[3], -f * c.s1 * -std::sin(a1) / 1.4, 1e-10) << c.what;
    EXPECT_NEAR(dy[3], -f * c.s1 * std::cos(a1) / 1.4, 1e-10) << c.what;
    EXPECT_NEAR(dx[7], -f * c.s2 * -std::sin(a2) / 1.4, 1e-10) << c.what;
    EXPECT_NEAR(dy[7], -f * c.s2 * std::cos(a2) / 1.4, 1e-10) << c.what;
  }
  // Position 1's left neighbour is position PHISTEPS: at 45 degrees a is 1, so
  // "left" above was e(4, 2).  A point without data adds nothing at all, and
  // the analysis marks its record.
  at(1, 2) = GRID_UNSET;
  EXPECT_EQ(andb(), 0.0);
  for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(std::abs(dx[k]) + std::abs(dy[k]) + std::abs(dz[k]), 0.0);
  andb(true);
  EXPECT_EQ(s.ANGLEDB_VALUES[0], GRID_UNSET);
  EXPECT_NEAR(s.ANGLEDB_VALUES[1], 90 * kDeg, 1e-12);
  EXPECT_EQ(s.ANGLEDB_VALUES[5], 0.0);
}

TEST_F(DbTerms, NonFiniteRestraintsAreLeftOut) {
  run("rama nrestraints 2 class w size oned 4 compressed 1 3 5 7\n assign (id 1) (id 2) (id 3) (id 4)\n"
      " assign (id 5) (id 6) (id 7) (id 8) end\n"
      "angle class a size angle 1 1 expected 1 1 100.0\n"
      " assign (id 1) (id 2) (id 3) (id 4) (id 5) (id 6) (id 7) (id 8) (id 9) (id 10) (id 11) end\n");
  place(1, 2, 3, 4, 30 * kDeg, 0.0);
  place(5, 6, 7, 8, 30 * kDeg, 5.0);
  rama_store().RAMA_EXPECTED[1][1] = 1e16;  // data, but an overflowing energy with the force below
  rama_store().RAMA_FORCE[1] = 1e300;
  const double e = rama();
  EXPECT_EQ(left, 2);
  EXPECT_EQ(e, 0.0);
  for (double v : dx) EXPECT_EQ(v, 0.0);
  set(10, std::numeric_limits<double>::infinity(), 0.0, 0.0);
  EXPECT_EQ(andb(), 0.0);
  EXPECT_EQ(left, 1);
}

// ---- Radius of gyration ----

TEST(Collapse, DegenerateSelectionsAndTheGradient) {
  struct Case {
    const char* what;
    std::vector<double> x, y, z;
    std::vector<std::int64_t> list;
    double k, t, e, rg;
    std::int64_t skipped;
  };
  const Case cases[] = {
      {"no atom", {0, 4}, {0, 0}, {0, 0}, {}, 1.0, 1.0, 0.0, 0.0, 0},
      {"one atom: k t^2", {0, 4}, {0, 0}, {0, 0}, {2}, 2.0, 1.5, 4.5, 0.0, 0},
      {"all at one point", {1, 1}, {2, 2}, {3, 3}, {1, 2}, 2.0, 1.5, 4.5, 0.0, 0},
      {"two atoms 4 A apart", {0, 4}, {0, 0}, {0, 0}, {1, 2}, 1.0, 1.0, 1.0, 2.0, 0},
      {"an atom beyond the positions", {0, 4}, {0, 0}, {0, 0}, {1, 2, 3}, 1.0, 1.0, 1.0, 2.0, 1},
      {"at the target", {0, 4}, {0, 0}, {0, 0}, {1, 2}, 3.0, 2.0, 0.0, 2.0, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> dx(c.x.size(), 0.0), dy = dx, dz = dx;
    double rg = -1.0;
    std::int64_t skipped = 0;
    const double e = ecollapse2(c.k, c.t, c.list, {c.x, c.y, c.z}, {dx, dy, dz}, rg, skipped);
    EXPECT_DOUBLE_EQ(e, c.e) << c.what;
    EXPECT_DOUBLE_EQ(rg, c.rg) << c.what;
    EXPECT_EQ(skipped, c.skipped) << c.what;
    if (c.rg != 0.0 && c.e != 0.0) continue;
    for (std::size_t k = 0; k < dx.size(); ++k) EXPECT_EQ(dx[k] * dx[k] + dy[k] * dy[k] + dz[k] * dz[k], 0.0) << c.what;
  }
  // Two atoms 4 A apart: gradient 1 along the axis, away from the centre.
  std::vector<double> x{0, 4}, y{0, 0}, z{0, 0}, dx(2, 0.0), dy(2, 0.0), dz(2, 0.0);
  double rg = 0;
  std::int64_t skipped = 0;
  ecollapse2(1.0, 1.0, std::vector<std::int64_t>{1, 2}, {x, y, z}, {dx, dy, dz}, rg, skipped);
  EXPECT_DOUBLE_EQ(dx[0], -1.0);
  EXPECT_DOUBLE_EQ(dx[1], 1.0);
  // Central differences on a random cloud.
  std::mt19937 g(7);
  std::normal_distribution<double> u(0.0, 3.0);
  std::vector<double> px(12), py(12), pz(12);
  for (std::size_t k = 0; k < 12; ++k) px[k] = u(g), py[k] = u(g), pz[k] = u(g);
  const std::vector<std::int64_t> list{1, 3, 4, 5, 8, 9, 12};
  auto energy = [&] {
    std::vector<double> a(12, 0.0), b = a, c = a;
    double r = 0;
    std::int64_t s = 0;
    return ecollapse2(0.7, 1.2, list, {px, py, pz}, {a, b, c}, r, s);
  };
  std::vector<double> gx(12, 0.0), gy = gx, gz = gx;
  ecollapse2(0.7, 1.2, list, {px, py, pz}, {gx, gy, gz}, rg, skipped);
  for (std::size_t k = 0; k < 12; ++k)
    for (int axis = 0; axis < 3; ++axis) {
      std::vector<double>& p = axis == 0 ? px : axis == 1 ? py : pz;
      const double keep = p[k], h = 1e-6;
      p[k] = keep + h;
      const double ep = energy();
      p[k] = keep - h;
      const double em = energy();
      p[k] = keep;
      EXPECT_NEAR(axis == 0 ? gx[k] : axis == 1 ? gy[k] : gz[k], (ep - em) / (2 * h), 1e-7);
    }
}

}  // namespace
}  // namespace zeb::test
