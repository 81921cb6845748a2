// The cross-correlated rate and vector-angle terms in process: worked values, the flat bottom and the
// weight, the gradient against central differences (the weight's derivative included), the invariants of
// a restraint, the undefined geometries, and the statements' switches, reset, seam and inserts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "nmr/paramagnetic/xangle.hpp"
#include "nmr/paramagnetic/xccr.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

// Positions of a few atoms with a gradient beside them.
struct Atoms {
  // One array per axis, the form the energy routines take. Atom number n of a restraint table is
  // index n - 1 here.
  std::vector<double> x, y, z;
  void add(TorsionVec p) { x.push_back(p.x), y.push_back(p.y), z.push_back(p.z); }
  Positions pos() const { return {x, y, z}; }
  std::vector<double> g = {};
  // Zeroes g and hands out three views into it, x derivatives first, then y, then z: the entry of
  // axis d and 0-based atom k is g[d * n + k]. The views point into g, so they hold until g is
  // next resized.
  Gradient grad() {
    g.assign(3 * x.size(), 0.0);
    const std::size_t n = x.size();
    return {std::span<double>(g.data(), n), std::span<double>(g.data() + n, n),
            std::span<double>(g.data() + 2 * n, n)};
  }
};

// An XCCR table of one class holding one restraint per triple of atoms 3n+1 .. 3n+3.
struct CcrCase {
  // The triples are given in the order metal, coupled nucleus, detected nucleus.
  XccrStore s;
  Atoms a;
  CcrCase(const std::vector<std::array<TorsionVec, 3>>& rs, double k, double coef, double obs, double err,
          bool weip) {
    // The table gets its defaults and its slots before anything is stored, and the class values
    // are set after the defaults that would overwrite them.
    s.table.defaults();
    s.table.reallocate(PARA_DEFAULT_NRES);
    s.COEF.fill(1.0f);
    s.table.runs.default_current();
    s.table.FORCE[1] = static_cast<float>(k);
    // Force and coefficient are kept as float. The values used in these tests, such as 40 or -1.5,
    // are exact in float, so the tolerances of 1e-12 are not spoiled by rounding.
    s.COEF[1] = static_cast<float>(coef);
    s.WEIP = weip;
    std::int64_t base = 0;
    // Positions and atom numbers advance together: the first triple is atoms 1 to 3, the second 4
    // to 6.
    for (const auto& r : rs) {
      for (const TorsionVec& p : r) a.add(p);
      s.table.store({base + 1, base + 2, base + 3}, {obs, err});
      base += 3;
    }
  }
  // Evaluates all restraints without a gradient and returns the computed rate of restraint n,
  // counted from 1.
  double calc(std::int64_t n = 1) {
    std::vector<double> c(static_cast<std::size_t>(s.table.runs.COUNT));
    xccr_energy(s, a.pos(), nullptr, c);
    return c[static_cast<std::size_t>(n - 1)];
  }
  double energy() { return xccr_energy(s, a.pos(), nullptr, {}).energy; }
  // grad() zeroes the array first, so repeated calls do not add up. The result is a copy and
  // outlives later evaluations.
  std::vector<double> gradient() {
    Gradient g = a.grad();
    xccr_energy(s, a.pos(), &g, {});
    return a.g;
  }
};

// An XANG table of one class; one restraint per pair of atoms 2n+1, 2n+2.
struct AngCase {
  // The pair is given as J, K, and the vector under test runs from K to J. Theta and phi are the
  // direction's polar angles in degrees; err is a tolerance on the squared cosine, not an angle.
  XangleStore s;
  Atoms a;
  AngCase(const std::vector<std::array<TorsionVec, 2>>& rs, double k, double theta, double phi, double err) {
    s.table.defaults();
    s.table.reallocate(PARA_DEFAULT_NRES);
    s.table.runs.default_current();
    s.table.FORCE[1] = static_cast<float>(k);
    std::int64_t base = 0;
    for (const auto& r : rs) {
      for (const TorsionVec& p : r) a.add(p);
      s.table.store({base + 1, base + 2}, {theta, phi, err});
      base += 2;
    }
  }
  // Returns the squared cosine of the first restraint, the angle being that between its vector and
  // the given direction.
  double calc() {
    std::vector<double> c(static_cast<std::size_t>(s.table.runs.COUNT));
    xangle_energy(s, a.pos(), nullptr, c);
    return c[0];
  }
  double energy() { return xangle_energy(s, a.pos(), nullptr, {}).energy; }
  std::vector<double> gradient() {
    Gradient g = a.grad();
    xangle_energy(s, a.pos(), &g, {});
    return a.g;
  }
};

class XccrXangle : public test::SettingsTest {
 protected:
  void SetUp() override { zeb_fresh_start(); }
};

// The expected rates follow coef * (3 cos^2 - 1) / r^3, with r from metal to coupled nucleus and
// the angle at the coupled nucleus. Here r = 2, so collinear atoms give 2 / 8 and a right angle -1
// / 8. The squared cosine makes both collinear rows equal.
TEST_F(XccrXangle, WorkedRates) {
  // The angle at which 3 cos^2 - 1 vanishes, about 54.7 degrees.
  const double third = std::acos(1.0 / std::sqrt(3.0));
  struct Row {
    const char* what;
    TorsionVec k;  // the detected nucleus; metal at the origin, coupled nucleus at (2, 0, 0)
    double coef, want;
  };
  const Row rows[] = {
      {"collinear, K beyond J", {3, 0, 0}, 1.0, 2.0 / 8.0},
      {"collinear, K between", {1, 0, 0}, 1.0, 2.0 / 8.0},
      {"perpendicular", {2, 1.5, 0}, 1.0, -1.0 / 8.0},
      {"magic angle", {2 - std::cos(third), std::sin(third), 0}, 1.0, 0.0},
      {"coefficient doubled", {2, 0, 3}, 2.0, -2.0 / 8.0},
      {"coefficient negative", {3, 0, 0}, -1.5, -1.5 * 2.0 / 8.0},
  };
  for (const Row& r : rows) {
    CcrCase c({{{{0, 0, 0}, {2, 0, 0}, r.k}}}, 1.0, r.coef, 0.0, 0.0, false);
    EXPECT_NEAR(c.calc(), r.want, 1e-12) << r.what;
  }
  // the energies with the weight off and on: r = 2 weighs 8 times
  for (bool weip : {false, true}) {
    // The rate 0.25 misses the observed 0 by 0.2 beyond the error of 0.05. With force 4 the energy
    // is 4 * 0.04 = 0.16, or 1.28 when weighted by r^3 = 8.
    CcrCase c({{{{0, 0, 0}, {2, 0, 0}, {3, 0, 0}}}}, 4.0, 1.0, 0.0, 0.05, weip);
    EXPECT_NEAR(c.energy(), (weip ? 8.0 : 1.0) * 4.0 * 0.2 * 0.2, 1e-12) << weip;
  }
  // inside the flat bottom (|d| = error included): nothing, the rate still stored
  CcrCase in({{{{0, 0, 0}, {2, 0, 0}, {3, 0, 0}}}}, 4.0, 1.0, 0.3, 0.05, true);
  EXPECT_EQ(in.energy(), 0.0);
  // Exact zeros are asked for, since nothing at all may be added inside the flat bottom.
  for (double g : in.gradient()) EXPECT_EQ(g, 0.0);
  EXPECT_NEAR(in.calc(), 0.25, 1e-15);
}

// The expected energy is force * (1 - cos^2 - err), cut off at 0 and linear in the squared cosine.
// At 45 degrees with err 0.2 that is 4 * (1 - 0.5 - 0.2) = 1.2. Reversing the vector changes
// nothing, as the antiparallel row shows.
TEST_F(XccrXangle, WorkedAngles) {
  struct Row {
    const char* what;
    TorsionVec j;  // K at (1, 1, 1)
    double theta, phi, err, want;
  };
  const Row rows[] = {
      {"perpendicular to z", {2, 1, 1}, 0, 0, 0.25, 4.0 * 0.75},
      {"parallel to z", {1, 1, 3}, 0, 0, 0.25, 0.0},
      {"antiparallel to z", {1, 1, -2}, 0, 0, 0.25, 0.0},
      {"theta 0 is z whatever phi", {1, 1, 3}, 0, 77, 0.0, 0.0},
      {"theta 90 phi 0 is x", {3, 1, 1}, 90, 0, 0.0, 0.0},
      {"theta 90 phi 90 is y, x perpendicular", {3, 1, 1}, 90, 90, 0.0, 4.0},
      {"error of 1 switches it off", {2, 1, 1}, 0, 0, 1.0, 0.0},
      {"45 degrees inside the error", {2, 1, 2}, 0, 0, 0.5, 0.0},
      {"45 degrees beyond it", {2, 1, 2}, 0, 0, 0.2, 4.0 * 0.3},
  };
  for (const Row& r : rows) {
    AngCase c({{{r.j, {1, 1, 1}}}}, 4.0, r.theta, r.phi, r.err);
    EXPECT_NEAR(c.energy(), r.want, 1e-12) << r.what;
  }
  // With no tolerance the value itself is checked: 45 degrees to the z axis gives a squared cosine
  // of 0.5.
  AngCase half({{{{2, 1, 2}, {1, 1, 1}}}}, 4.0, 0, 0, 0.0);
  EXPECT_NEAR(half.calc(), 0.5, 1e-12);
}

// Central differences of the energy against the gradient, every coordinate.
template <class Case>
void check_gradient(Case& c, double tol) {
  // The analytic gradient is taken first, at the unmoved positions. The comparison holds only if
  // no flat-bottom edge lies within the step h, because the slope jumps there.
  const std::vector<double> g = c.gradient();
  const std::size_t n = c.a.x.size();
  std::vector<double>* axes[3] = {&c.a.x, &c.a.y, &c.a.z};
  for (int d = 0; d < 3; ++d)
    for (std::size_t k = 0; k < n; ++k) {
      // A reference into the case's own coordinates, so energy() sees the shifted value without
      // rebuilding the table.
      double& q = (*axes[d])[k];
      const double keep = q, h = 1e-6;
      q = keep + h;
      const double ep = c.energy();
      q = keep - h;
      const double em = c.energy();
      // Restores the saved value itself; adding h back could leave a rounding error for the
      // coordinates that follow.
      q = keep;
      EXPECT_NEAR(g[d * n + k], (ep - em) / (2 * h), tol * std::max(1.0, std::abs(g[d * n + k])))
          << "axis " << d << " atom " << k;
    }
}

// Rodrigues' rotation formula, which needs a unit axis: the squared length of (1, 2, 3) is 14.
TorsionVec rotate(TorsionVec p) {
  // about (1, 2, 3) / |.| by 0.7 rad
  const double len = std::sqrt(14.0), c = std::cos(0.7), s = std::sin(0.7);
  const TorsionVec k{1 / len, 2 / len, 3 / len};
  return c * p + s * cross(k, p) + ((1 - c) * dot(k, p)) * k;
}

// The offsets keep the atoms apart whatever is drawn: j lies 3 to 5 beyond i along x, and k 0.5 to
// 1.1 beyond j along y. No distance can come near zero, where the rate is undefined.
std::array<TorsionVec, 3> random_triple(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto vec = [&](double s) { return TorsionVec{s * u(rng), s * u(rng), s * u(rng)}; };
  const TorsionVec i = vec(3.0);
  const TorsionVec j = i + TorsionVec{4.0, 1.0, -1.0} + vec(1.0);
  const TorsionVec k = j + TorsionVec{0.3, 0.8, 0.5} + vec(0.3);
  return {i, j, k};
}

// Every invariant of a restraint, on random geometries, for both terms.
TEST_F(XccrXangle, GradientAndInvariants) {
  // A fixed seed gives the same geometries on each run, and the trace names the trial that failed.
  std::mt19937 rng(41);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const std::array<TorsionVec, 3> t = random_triple(rng);
    for (bool weip : {false, true}) {
      SCOPED_TRACE(weip ? "weighted" : "unweighted");
      // far from the observed rate, so no difference crosses the flat-bottom edge
      CcrCase c({t}, 3.0, 40.0, 20.0, 0.1, weip);
      check_gradient(c, 1e-6);
      const std::vector<double> g = c.gradient();
      // Moving all three atoms together cannot change the energy, so the derivatives along an axis
      // sum to zero.
      for (int d = 0; d < 3; ++d) EXPECT_NEAR(g[3 * d] + g[3 * d + 1] + g[3 * d + 2], 0.0, 1e-9);
      const double rate = c.calc(), e = c.energy();
      // The same triple turned and then shifted as a rigid body; the rate depends on a distance
      // and an angle, which both survive.
      CcrCase turned({{rotate(t[0]) + TorsionVec{5, -2, 7}, rotate(t[1]) + TorsionVec{5, -2, 7},
                       rotate(t[2]) + TorsionVec{5, -2, 7}}},
                     3.0, 40.0, 20.0, 0.1, weip);
      EXPECT_NEAR(turned.calc(), rate, 1e-12 * std::max(1.0, std::abs(rate)));
      EXPECT_NEAR(turned.energy(), e, 1e-9 * std::max(1.0, e));
    }
    // XANG on the nucleus pair, the direction tilted; tolerance away from the squared sine
    AngCase a({{{t[1], t[2]}}}, 3.0, 35.0, 120.0, 0.0);
    // The case has no tolerance, so this is the squared sine of the angle to the direction.
    const double s2 = 1.0 - a.calc();
    // A tolerance of 0.1 is used only where the squared sine exceeds 0.2, which leaves at least
    // 0.1 to the edge. Below that the tolerance is 0.
    AngCase ok({{{t[1], t[2]}}}, 3.0, 35.0, 120.0, s2 > 0.2 ? 0.1 : 0.0);
    if (s2 > 0.01) check_gradient(ok, 1e-6);
    const std::vector<double> g = ok.gradient();
    // The two atoms must get exactly opposite forces, not merely close ones, so no tolerance is
    // given.
    for (int d = 0; d < 3; ++d) EXPECT_EQ(g[2 * d] + g[2 * d + 1], 0.0);
    // d reversed keeps C
    AngCase rev({{{t[2], t[1]}}}, 3.0, 35.0, 120.0, 0.0);
    EXPECT_NEAR(rev.calc(), a.calc(), 1e-12);
    // both atoms moved and turned about z by 40 degrees, the azimuth with them
    auto turn = [](TorsionVec p) {
      const double c = std::cos(40.0 * M_PI / 180.0), s = std::sin(40.0 * M_PI / 180.0);
      return TorsionVec{c * p.x - s * p.y + 3.0, s * p.x + c * p.y - 1.0, p.z + 2.0};
    };
    AngCase turned({{{turn(t[1]), turn(t[2])}}}, 3.0, 35.0, 160.0, 0.0);
    EXPECT_NEAR(turned.calc(), a.calc(), 1e-9);
  }
}

TEST_F(XccrXangle, UndefinedGeometriesAddNothing) {
  struct Row {
    const char* what;
    std::array<TorsionVec, 3> at;
  };
  const Row rows[] = {
      {"metal on the coupled nucleus", {{{1, 2, 3}, {1, 2, 3}, {2, 2, 3}}}},
      {"the two nuclei at one place", {{{0, 0, 0}, {1, 2, 3}, {1, 2, 3}}}},
  };
  for (const Row& r : rows) {
    for (bool weip : {false, true}) {
      // The undefined triple comes first and a sound one second, so the loop must skip a restraint
      // and still go on. An observed rate of 5 makes the difference visible: counted with a rate
      // of 0, the first would add 4 * 25 = 100 even without the weight.
      CcrCase c({r.at, {{{0, 0, 0}, {2, 0, 0}, {3, 0, 0}}}}, 4.0, 1.0, 5.0, 0.0, weip);
      // only the second, well-defined restraint counts
      EXPECT_NEAR(c.energy(), (weip ? 8.0 : 1.0) * 4.0 * 4.75 * 4.75, 1e-9) << r.what;
      const std::vector<double> g = c.gradient();
      const std::size_t n = c.a.x.size();
      // Atoms 0 to 2 belong to the undefined restraint and must get no force; the second restraint
      // does have a gradient.
      for (int d = 0; d < 3; ++d)
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(g[d * n + k], 0.0) << r.what;
      EXPECT_EQ(c.calc(1), 0.0);
    }
  }
  AngCase zero({{{{1, 2, 3}, {1, 2, 3}}}}, 4.0, 30.0, 10.0, 0.0);
  EXPECT_EQ(zero.energy(), 0.0);
  for (double g : zero.gradient()) EXPECT_EQ(g, 0.0);
  // Two atoms at one place have no direction. The value reported is 1, a perfect match, which
  // agrees with the zero energy.
  EXPECT_EQ(zero.calc(), 1.0);
}

// A role holding other than one atom is a fault of the table: nothing is evaluated.
TEST_F(XccrXangle, ARoleOfTwoAtomsStopsTheEvaluation) {
  CcrCase c({{{{0, 0, 0}, {2, 0, 0}, {3, 0, 0}}}, {{{0, 0, 0}, {2, 0, 0}, {3, 0, 0}}}}, 4.0, 1.0, 0.0, 0.0, false);
  // Raising the offsets from 1, 2 to 2, 3 gives the first restraint two K atoms. The fault is
  // reported through layout_ok, with no exception.
  std::int64_t* p = c.s.table.PTR[xccr_role::K].data();
  p[1] = 2, p[2] = 3;
  EXPECT_FALSE(xccr_energy(c.s, c.a.pos(), nullptr, {}).layout_ok);
  AngCase a({{{{0, 0, 0}, {2, 0, 0}}}, {{{0, 0, 0}, {2, 0, 0}}}}, 4.0, 0.0, 0.0, 0.0);
  std::int64_t* q = a.s.table.PTR[xangle_role::J].data();
  q[1] = 2, q[2] = 3;
  EXPECT_FALSE(xangle_energy(a.s, a.a.pos(), nullptr, {}).layout_ok);
}

// Statement words through the real loop.
class XccrXangleStatements : public test::SettingsTest {
 protected:
  void SetUp() override {
    zeb_fresh_start();
    // Five atoms in the plane z = 0: OO at the origin, N1 at (2, 0, 0), H1 at (3, 0, 0), N2 at (2,
    // 1.5, 0) and H2 at (2, 0, 0). N1-H1 thus runs along x and N2-H2 along y, which the expected
    // values further down rely on.
    run("topology mass C 12.0 residue TNS\n"
        "  atom OO type=C end atom N1 type=C end atom H1 type=C end atom N2 type=C end atom H2 type=C end\n"
        "end end\n"
        "segment name=M chain sequence TNS end end end\n"
        "do (x=0) (all) do (y=0) (all) do (z=0) (all)\n"
        "do (x=2) (name N1) do (x=3) (name H1) do (x=2) (name N2) do (y=1.5) (name N2) do (x=2) (name H2)\n");
  }
  static ZebRun run(const std::string& script) {
    Silence quiet;
    return zeb_run(script);
  }
};

TEST_F(XccrXangleStatements, WeightSwitchAndReset) {
  struct Row {
    const char* words;
    bool want;
  };
  // Each row first switches the weight on, so that a false result proves the later word switched
  // it off. A value such as 7 counts as off.
  const Row rows[] = {{"weip 1", true}, {"weip 1 weip 0", false}, {"weip 1 weip 7", false}, {"weip 1 reset", false}};
  for (const Row& r : rows) {
    // Returns the store to its defaults, so that a row does not inherit the switch from the one
    // before.
    xccrinit();
    run(std::string("xccr ") + r.words + " end");
    EXPECT_EQ(xccr_store().WEIP, r.want) << r.words;
  }
  run("xccr nrestraints 1000 class A force 3 coefficient 4\n"
      "  assign (name OO) (name N1) (name H1) 1 0.1 reset end");
  // Every value was moved away from its default before the reset: 1000 slots go back to 200,
  // coefficient 4 to 1, force 3 to 5, and the stored restraint and its class disappear.
  const XccrStore& s = xccr_store();
  EXPECT_EQ(s.table.NRES, 200);
  EXPECT_EQ(s.table.runs.COUNT, 0);
  EXPECT_EQ(s.table.runs.NCLASSES, 0);
  EXPECT_EQ(s.COEF[1], 1.0f);
  EXPECT_EQ(s.table.FORCE[1], 5.0f);
  run("xangle nrestraints 1000 force 2 assign (name H1) (name N1) 0 0 0.1 reset end");
  EXPECT_EQ(xangle_store().table.NRES, 200);
  EXPECT_EQ(xangle_store().table.runs.COUNT, 0);
  EXPECT_EQ(xangle_store().table.FORCE[1], 5.0f);
}

TEST_F(XccrXangleStatements, TheFitSeamGetsClassAndFile) {
  std::vector<std::string> calls;
  // A copy, not a reference, so the original driver survives the replacement. It must be put back
  // before calls goes out of scope, since the new hook holds a reference to it.
  const XccrFitHooks fit = xccr_fit_hooks();  // the driver, put back after the test
  xccr_fit_hooks().run = [&](std::int64_t c, const std::string& file) {
    calls.push_back(std::to_string(c) + " " + file);
  };
  run("xccr class A class B frun 2 frun 0 frun 3 frun -1 frun 1 end");
  xccr_fit_hooks() = fit;
  // Two classes exist, so the requests for 0, 3 and -1 make no call. The accepted ones arrive in
  // the order of the statements.
  const std::vector<std::string> want = {"2 XCCR.OUT", "1 XCCR.OUT"};
  EXPECT_EQ(calls, want);
}

// Inserts into an earlier class and dropped restraints keep every role and value in step.
TEST_F(XccrXangleStatements, InsertsAndDrops) {
  // The third assign returns to class A after B has a restraint, so its data must be inserted
  // ahead of B's. The fourth selects no atom for one role and is dropped, which leaves three.
  run("xccr class A assign (name OO) (name N1) (name H1) 1 0.1\n"
      "  class B assign (name OO) (name N2) (name H2) 2 0.1\n"
      "  class A assign (name OO) (name N2) (name H*) 3 0.1\n"
      "  assign (name OO) (name NONE) (name H1) 4 0.1\n"
      "  nrestraints 2\n"
      "end\n"
      "xangle class A assign (name H1) (name N1) 10 20 0.1\n"
      "  class B assign (name H2) (name N2) 30 40 0.2\n"
      "  class A assign (name H*) (name N2) 50 60 0.3\n"
      "  assign (name H1) (name NONE) 70 80 0.4\n"
      "end");
  const XccrTable& t = xccr_store().table;
  EXPECT_EQ(t.NRES, 200);  // fewer slots than restraints: refused
  EXPECT_EQ(t.runs.COUNT, 3);
  // END holds the running last restraint of a class: A covers 1 and 2, B covers 3. The observed
  // values therefore read 1, 3, 2.
  EXPECT_EQ(t.runs.END[1], 2);
  EXPECT_EQ(t.runs.END[2], 3);
  const double obs[] = {1, 3, 2};
  const char* k_atom[] = {"H1", "H1", "H2"};  // H* gives the lowest-numbered
  for (std::int64_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(t.value(xccr_role::OBS, n), obs[n - 1]);
    EXPECT_EQ(mtf().NAME(t.atom(xccr_role::K, n)), k_atom[n - 1]);
    // One atom per role is the rule the evaluation depends on; it must hold even for H*, which
    // matches more than one.
    for (std::size_t a = 0; a < 3; ++a) EXPECT_EQ(t.atoms(a, n), 1);
  }
  const XangleTable& x = xangle_store().table;
  EXPECT_EQ(x.runs.COUNT, 3);
  // Same order of insertion as above. Phi was given as theta + 10 throughout, so a column shifted
  // against another would show.
  const double theta[] = {10, 50, 30}, err[] = {0.1, 0.3, 0.2};
  for (std::int64_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(x.value(xangle_role::THETA, n), theta[n - 1]);
    EXPECT_EQ(x.value(xangle_role::PHI, n), theta[n - 1] + 10);
    EXPECT_EQ(x.value(xangle_role::ERR, n), err[n - 1]);
  }
  EXPECT_EQ(mtf().NAME(x.atom(xangle_role::J, 2)), "H1");
}

TEST_F(XccrXangleStatements, AnalysisLeavesTheGradientAlone) {
  // Both terms are chosen to be violated: the rate is 0.5 against 1 with error 0.1, and N2-H2
  // stands at right angles to z. Energies and gradients of zero could not show whether the print
  // statements alter them.
  run("xccr coefficient 2 assign (name OO) (name N1) (name H1) 1 0.1 weip 1 end\n"
      "xangle assign (name H2) (name N2) 0 0 0.1 end\n"
      "flags exclude * include xccr xang end\n"
      "energy end\n");
  Deriv& d = deriv();
  const std::int64_t n = mtf().NATOM;
  // A copy of the gradient left by the energy statement, axis by axis; the loop after the print
  // statements walks it in the same order.
  std::vector<double> before;
  for (auto* axis : {&d.DX, &d.DY, &d.DZ})
    for (std::int64_t a = 0; a < n; ++a) before.push_back(axis->span(n)[a]);
  const double eccr = xccr_store().ENERGY, eang = xangle_store().ENERGY;
  EXPECT_GT(eccr, 0.0);
  EXPECT_GT(eang, 0.0);
  // A threshold of 0 prints the violated restraints and fills in their computed values. The
  // comparisons that follow are exact, because analysis may not touch the gradient or the stored
  // energies.
  run("xccr print threshold 0 all end xangle print threshold 0 all end");
  std::size_t k = 0;
  for (auto* axis : {&d.DX, &d.DY, &d.DZ})
    for (std::int64_t a = 0; a < n; ++a) EXPECT_EQ(axis->span(n)[a], before[k++]);
  EXPECT_EQ(xccr_store().ENERGY, eccr);
  EXPECT_EQ(xangle_store().ENERGY, eang);
  // Coefficient 2 on a collinear triple with r = 2 gives 2 * 2 / 8 = 0.5. The weight switched on
  // above enters the energy, not the rate.
  EXPECT_NEAR(xccr_store().table.value(xccr_role::CALC, 1), 2.0 * 2.0 / 8.0, 1e-12);
  EXPECT_NEAR(xangle_store().table.value(xangle_role::CALC, 1), 0.0, 1e-12);
}

}  // namespace
}  // namespace zeb::test
