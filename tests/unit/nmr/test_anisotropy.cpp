// The orientation restraints in process: where ASSIgn puts a restraint of a class chosen again, what
// NREStraints keeps, refused DANI coefficients; the DANI ratio at isotropy and with the defaults, the SANI
// value at its special directions and its symmetries, the VEAN rules region by region; the potentials at
// the well's edge; the gradient of all three against central differences, its zero sum and torque, the
// values under a rotation of everything, analysis leaving the gradient alone, the class walk over an empty
// class, and restraints that are not finite or name atoms beyond the structure.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "energy/energy.hpp"
#include "nmr/orientation/diff_anis.hpp"
#include "nmr/orientation/susc_anis.hpp"
#include "nmr/orientation/vectangl.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

using V = std::array<double, 3>;
constexpr double kPi = 3.14159265358979323846;

V operator+(V a, V b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V operator-(V a, V b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V operator*(double f, V a) { return {f * a[0], f * a[1], f * a[2]}; }
double dot(V a, V b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V cross(V a, V b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }

using Mat = std::array<V, 3>;  // rows
V apply(const Mat& m, V v) { return {dot(m[0], v), dot(m[1], v), dot(m[2], v)}; }
Mat random_rotation(std::mt19937& g) {
  std::normal_distribution<double> n;
  double w = n(g), x = n(g), y = n(g), z = n(g);
  const double s = std::sqrt(w * w + x * x + y * y + z * z);
  w /= s, x /= s, y /= s, z /= s;
  return {V{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
          V{2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
          V{2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
}

// The peptide's 107 heavy atoms, of which the kernels use the first few at
// positions the tests set.
class Anisotropy : public test::SettingsTest {
 public:
  void SetUp() override {
    zeb_fresh_start();
    const std::string data = ZEB_TEST_DATA;
    run("structure @" + data + "/coor/pept.mtf end\ncoor @" + data +
        "/pdb/pept.pdb\nflags exclude * include dani sani vean end\nset message=off end\n");
    const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
    x.assign(n, 0.0), y.assign(n, 0.0), z.assign(n, 0.0);
    clear();
  }
  static ZebRun run(const std::string& script) {
    ZebRun r = zeb_run(script);
    EXPECT_FALSE(r.aborted) << r.out;
    return r;
  }

  std::vector<double> x, y, z, dx, dy, dz;
  Positions r() const { return {x, y, z}; }
  Gradient g() { return {dx, dy, dz}; }
  void clear() {
    const std::size_t n = x.size();
    dx.assign(n, 0.0), dy.assign(n, 0.0), dz.assign(n, 0.0);
  }
  void set(std::int64_t a, V p) {
    const auto k = static_cast<std::size_t>(a - 1);
    x[k] = p[0], y[k] = p[1], z[k] = p[2];
  }
  V pos(std::int64_t a) const {
    const auto k = static_cast<std::size_t>(a - 1);
    return {x[k], y[k], z[k]};
  }
  V grad(std::int64_t a) const {
    const auto k = static_cast<std::size_t>(a - 1);
    return {dx[k], dy[k], dz[k]};
  }

  // The energy of one term on the test's positions; calc of every restraint into `calc`.
  enum Term { DANI, SANI, VEAN };
  double energy(Term t, bool analyze = false, std::vector<double>* calc = nullptr, LeftOut* lo = nullptr) {
    clear();
    LeftOut own;
    LeftOut& l = lo ? *lo : own;
    std::vector<double> c(2000, 0.0);
    double e = 0.0;
    if (t == DANI) e = edani2(dani_store(), r(), g(), analyze, c, l);
    else if (t == SANI) e = esani2(sani_store(), r(), g(), analyze, c, l);
    else {
      VeanBeyond b;
      e = evean2(vean_store(), r(), g(), analyze, c, l, b);
    }
    if (!lo) {
      EXPECT_EQ(own.count, 0) << "a restraint was left out";
    }
    if (calc) *calc = c;
    return e;
  }
  double calc_of(Term t, std::size_t k = 0) {
    std::vector<double> c;
    energy(t, true, &c);
    return c[t == VEAN ? 2 * k : k];
  }

  // The analytic gradient of the term against central differences of its
  // energy over every coordinate of the atoms.
  void expect_gradient(Term t, const std::vector<std::int64_t>& atoms, double tol, const std::string& what) {
    energy(t);
    const std::vector<double> gx = dx, gy = dy, gz = dz;
    const double h = 1e-6;
    for (std::int64_t a : atoms) {
      const auto k = static_cast<std::size_t>(a - 1);
      for (std::vector<double>* c : {&x, &y, &z}) {
        const double keep = (*c)[k];
        (*c)[k] = keep + h;
        const double ep = energy(t);
        (*c)[k] = keep - h;
        const double em = energy(t);
        (*c)[k] = keep;
        const double fd = (ep - em) / (2 * h);
        const double an = (c == &x ? gx : c == &y ? gy : gz)[k];
        EXPECT_NEAR(an, fd, tol * std::max(1.0, std::abs(fd))) << what << ": atom " << a << " axis " << c - &x;
      }
    }
    energy(t);
  }
  // The gradient of the atoms sums to zero and has no torque.
  void expect_balanced(const std::vector<std::int64_t>& atoms, double tol, const std::string& what) {
    V f{}, m{};
    double scale = 1.0;
    for (std::int64_t a : atoms) {
      f = f + grad(a);
      m = m + cross(pos(a), grad(a));
      scale = std::max(scale, std::sqrt(dot(grad(a), grad(a))) * std::sqrt(dot(pos(a), pos(a))));
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(f[k], 0.0, tol * scale) << what;
      EXPECT_NEAR(m[k], 0.0, tol * scale) << what;
    }
  }
};

// Atoms 1-6 hold a frame and a bond: origin, z, x, y, bond tail and head.
constexpr std::int64_t O = 1, AZ = 2, AX = 3, AY = 4, B1 = 5, B2 = 6;
const std::vector<std::int64_t> kSix = {O, AZ, AX, AY, B1, B2};
std::string six(int first = 1) {
  std::string s;
  for (int k = 0; k < 6; ++k) s += " (id " + std::to_string(first + k) + ")";
  return s;
}

// A frame at origin o with axes along the rows of rot, of the given lengths;
// skew bends the x axis toward z (0: orthogonal).
void place_frame(Anisotropy& t, V o, const Mat& rot, V lengths, double skew = 0.0) {
  const V ez = apply(rot, V{0, 0, 1}), ex = apply(rot, V{1, 0, skew}), ey = apply(rot, V{0, 1, 0});
  t.set(O, o);
  t.set(AZ, o + lengths[0] * ez);
  t.set(AX, o + lengths[1] * ex);
  t.set(AY, o + lengths[2] * ey);
}
// The bond at tail p along the frame's direction d (frame coordinates).
void place_bond(Anisotropy& t, V p, const Mat& rot, V d, double length = 1.02) {
  const double n = std::sqrt(dot(d, d));
  t.set(B1, p);
  t.set(B2, p + (length / n) * apply(rot, d));
}

// ---- Statements ----

struct Statement {
  const char* name;
  Anisotropy::Term term;
  const char* tail;  // the words after the selections of an ASSIgn
};
const Statement kStatements[] = {
    {"danisotropy", Anisotropy::DANI, " 0.5"},
    {"sanisotropy", Anisotropy::SANI, " 0.5"},
    {"vean", Anisotropy::VEAN, " 0.5 30 40"},
};

const ClassRuns& runs_of(Anisotropy::Term t) {
  return t == Anisotropy::DANI ? dani_store().runs : t == Anisotropy::SANI ? sani_store().runs : vean_store().runs;
}
// The observed values (VEAN: first angles) and the last atoms of the stored restraints, in order.
std::vector<double> observed(Anisotropy::Term t) {
  std::vector<double> v;
  for (std::int64_t q = 0; q < runs_of(t).COUNT; ++q)
    v.push_back(t == Anisotropy::DANI ? dani_store().OBS[q]
                : t == Anisotropy::SANI ? sani_store().OBS[q]
                                        : vean_store().VEAN_OBSERVED[2 * q]);
  return v;
}
std::vector<std::int64_t> last_atoms(Anisotropy::Term t) {
  std::vector<std::int64_t> v;
  for (std::int64_t q = 0; q < runs_of(t).COUNT; ++q)
    v.push_back(t == Anisotropy::DANI ? dani_store().BOND_ATOM2[q]
                : t == Anisotropy::SANI ? sani_store().BOND_ATOM2[q]
                                        : vean_store().VEAN_ATOM_L[q]);
  return v;
}

TEST_F(Anisotropy, AssignPlacesByClassAndAFailedOneKeepsNothing) {
  for (const Statement& st : kStatements) {
    const bool vean = st.term == VEAN;
    // Restraint v is observed as v and ends on atom 10 + v.
    auto assign = [&](int v) {
      std::string sel;
      for (int k = 0; k < (vean ? 3 : 5); ++k) sel += " (id " + std::to_string(k + 1) + ")";
      sel += " (id " + std::to_string(10 + v) + ")";
      return " assign" + sel + " " + std::to_string(v) + st.tail + "\n";
    };
    // A: 1 2, B: 3, C empty; A again (before its last), C (after B), B again.
    run(std::string(st.name) + " reset\n class a" + assign(1) + assign(2) + " class b" + assign(3) +
        " class c\n class a" + assign(4) + " class c" + assign(5) + " class b" + assign(6) + "end");
    const ClassRuns& runs = runs_of(st.term);
    EXPECT_EQ(observed(st.term), (std::vector<double>{1, 4, 2, 6, 3, 5})) << st.name;
    EXPECT_EQ(last_atoms(st.term), (std::vector<std::int64_t>{11, 14, 12, 16, 13, 15})) << st.name;
    EXPECT_EQ((std::vector<std::int64_t>{runs.END[1], runs.END[2], runs.END[3]}), (std::vector<std::int64_t>{3, 5, 6}));
    // A selection of no atom drops the restraint, and nothing moves.
    const std::string empty = vean ? " (id 1) (id 2) (id 3) (name XXXX) 7 0.5 30 40" : " (id 1) (id 2) (id 3) (id 4) (name XXXX) (id 6) 7 0.5";
    const ZebRun r = zeb_run(std::string(st.name) + " class a assign" + empty + " end");
    EXPECT_NE(r.out.find("-ERR: Error with atom selection"), std::string::npos) << r.out;
    EXPECT_EQ(observed(st.term), (std::vector<double>{1, 4, 2, 6, 3, 5})) << st.name;
    EXPECT_EQ(runs.END[1], 3);
  }
  // VEAN moves the partitions along and gives a new restraint none: C's
  // restraint (5, atom 15) moves up behind the new one.
  run("vean partition 3 class c assign (id 1) (id 2) (id 3) (id 20) 9 0.5 30 40 end");
  const VeanStore& v = vean_store();
  EXPECT_EQ(observed(VEAN), (std::vector<double>{1, 4, 2, 6, 3, 9, 5}));
  EXPECT_EQ(v.VEAN_PARTITION[5], -1);
  EXPECT_GE(v.VEAN_PARTITION[6], 1);
  EXPECT_EQ(v.VEAN_ATOM_L[6], 15);
}

TEST_F(Anisotropy, NrestraintsKeepsTheRestraintsOrChangesNothing) {
  for (const Statement& st : kStatements) {
    const bool vean = st.term == VEAN;
    const std::string a = " assign" + std::string(vean ? " (id 1) (id 2) (id 3) (id 4)" : six()) + " 2" + st.tail;
    auto capacity = [&] {
      return st.term == DANI ? dani_store().NRES : st.term == SANI ? sani_store().NRES : vean_store().VEAN_SLOTS;
    };
    run(std::string(st.name) + " reset nrestraints 0 end");
    run(std::string(st.name) + " nrestraints 3" + a + a + " nrestraints 5 end");
    EXPECT_EQ(capacity(), 5) << st.name;
    EXPECT_EQ(observed(st.term), (std::vector<double>{2, 2})) << st.name;
    for (const char* n : {"1", "-4"}) {
      const ZebRun r = run(std::string(st.name) + " nrestraints " + n + " end");
      EXPECT_NE(r.out.find(n[0] == '-' ? "negative number of slots" : "fewer slots than restraints"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(capacity(), 5) << st.name << " " << n;
      EXPECT_EQ(runs_of(st.term).COUNT, 2);
    }
    // Zero slots for an empty store leave no arrays; the next statement starts from the defaults.
    run(std::string(st.name) + " reset force 3 " + (vean ? "3 " : "") + "nrestraints 0 end");
    const bool allocated = st.term == DANI   ? dani_store().allocated()
                           : st.term == SANI ? sani_store().allocated()
                                             : vean_store().allocated();
    EXPECT_FALSE(allocated) << st.name;
    run(std::string(st.name) + " end");
    EXPECT_EQ(capacity(), vean ? 1000 : 200) << st.name;
    EXPECT_EQ(runs_of(st.term).NCLASSES, 0) << st.name;
  }
  EXPECT_EQ(dani_store().FORCE_CONSTANT[1], 50.0f);
  EXPECT_EQ(vean_store().VEAN_BORDER_CONSTANT[1], 200.0);
}

TEST_F(Anisotropy, DaniRefusesCoefficientsThatDivideByZero) {
  run("danisotropy class a coefficient 8 1.5 0.2 500 50 end");
  const FrameStore& s = dani_store();
  const char* refused[] = {"0 1.5 0.2 500 50", "8 2 3 500 50", "8 4 1 500 50", "8 -2 0 500 50"};
  for (const char* c : refused) {
    const ZebRun r = run(std::string("danisotropy coefficient ") + c + " end");
    EXPECT_NE(r.out.find("%DANI-ERR:"), std::string::npos) << c << "\n" << r.out;
    EXPECT_EQ(r.out.find("Setting coefficients"), std::string::npos) << c;
    EXPECT_EQ(s.COEF[0][1], 8.0f) << c;
    EXPECT_EQ(s.COEF[1][1], 1.5f) << c;
    EXPECT_EQ(s.COEF[2][1], 0.2f) << c;
  }
  // Values next to the refused ones are taken.
  run("danisotropy coefficient 1e-3 2.0000002 3 500 50 end");
  EXPECT_EQ(s.COEF[0][1], 1e-3f);
  EXPECT_EQ(s.COEF[1][1], 2.0000002f);
}

TEST_F(Anisotropy, ListingsCountTheFlaggedClasses) {
  // Class A: two restraints, B: one; PRINt of B alone.  DANI divides by every
  // restraint and counts them all in $NUMBER, SANI only those listed.
  for (Term t : {DANI, SANI}) {
    const std::string stmt = t == DANI ? "danisotropy" : "sanisotropy";
    const ZebRun r = run(stmt + " reset class a assign" + six() + " 1 0.1 assign" + six() + " 2 0.1 class b assign" +
                         six() + " 5 0.1 print threshold 0 class b end\n"
                         "display LIST $number $violations $" + (t == DANI ? "rms" : "result") + "[E25.16]");
    const FrameStore& s = t == DANI ? dani_store() : sani_store();
    const double d = s.CALC[2] - 5.0;
    const std::size_t at = r.out.find("\nLIST ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream w(r.out.substr(at + 6));
    double number = 0, violations = 0, rms = 0;
    w >> number >> violations >> rms;
    EXPECT_EQ(number, t == DANI ? 3 : 1) << stmt;
    EXPECT_EQ(violations, 1) << stmt;
    EXPECT_NEAR(rms, t == DANI ? std::abs(d) / std::sqrt(3.0) : std::abs(d), 1e-14 * std::abs(d)) << stmt;
    // One violation line, under B's heading only.
    EXPECT_EQ(r.out.find("class A"), std::string::npos);
    EXPECT_NE(r.out.find("class B"), std::string::npos);
  }
  // RESEt returns the capacity to 200 and keeps the print flags.
  run("danisotropy nrestraints 500 reset end");
  EXPECT_EQ(dani_store().NRES, 200);
  EXPECT_TRUE(dani_store().PRINT_CLASS[2]);
  EXPECT_FALSE(dani_store().PRINT_CLASS[1]);
}

// ---- Values ----

TEST_F(Anisotropy, DaniIsotropyIgnoresTheBondAndTheDefaultsGiveAboutOne) {
  run("danisotropy class iso coefficient 7.5 1.0 0.3 600 60.8 assign" + six() +
      " 5 0.1\n class isob coefficient 7.5 1.0 4.0 600 60.8 assign" + six() +
      " 5 0.1\n class dflt assign" + six() + " 1 0.1 end");
  std::mt19937 g(5);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> first;
  for (int trial = 0; trial < 40; ++trial) {
    const Mat rot = random_rotation(g);
    place_frame(*this, V{u(g), u(g), u(g)}, rot, V{2.0, 1.0, 0.7});
    place_bond(*this, V{3, 1, 0}, rot, V{u(g), u(g), u(g)});
    std::vector<double> c;
    energy(DANI, true, &c);
    if (first.empty()) first = c;
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(std::isfinite(c[k]));
      EXPECT_NEAR(c[k], first[k], 1e-7 * first[k]) << "class " << k + 1 << " trial " << trial;
    }
  }
  EXPECT_NEAR(first[0], first[1], 1e-7 * first[0]);  // the rhombicity does not count
  EXPECT_NEAR(first[2], 1.0, 0.05);                  // 1 ns, 1 MHz
}

TEST_F(Anisotropy, SaniAtItsSpecialDirectionsAndUnderItsSymmetries) {
  const double c0 = 0.25, c1 = 1.75, c2 = 0.5;  // exact in single precision
  run("sanisotropy coefficient 0.25 1.75 0.5 assign" + six() + " 1 0.1 end");
  std::mt19937 g(9);
  std::uniform_real_distribution<double> u(-1, 1);
  const Mat id = {V{1, 0, 0}, V{0, 1, 0}, V{0, 0, 1}};
  struct Case {
    V dir;
    double want;
  };
  const Case cases[] = {
      {{0, 0, 1}, 2 * c1 + c0},
      {{0, 0, -1}, 2 * c1 + c0},
      {{1, 0, 0}, c0 - c1 + 1.5 * c1 * c2},
      {{0, 1, 0}, c0 - c1 - 1.5 * c1 * c2},
      {{1, 1, 0}, c0 - c1},  // phi = 45 degrees
      {{0, 1, 1}, c1 * 0.5 + c0 - 1.5 * c1 * c2 * 0.5},  // r . x = 0
  };
  for (int rotated = 0; rotated < 2; ++rotated) {
    const Mat rot = rotated ? random_rotation(g) : id;
    place_frame(*this, V{1, 2, 3}, rot, V{2.0, 1.5, 0.5});
    for (const Case& c : cases) {
      place_bond(*this, V{-2, 0, 1}, rot, c.dir);
      EXPECT_NEAR(calc_of(SANI), c.want, 1e-12) << c.dir[0] << c.dir[1] << c.dir[2] << " rotated " << rotated;
    }
  }
  // Swapping the bond atoms, and moving a pseudo-atom along its own axis, change nothing.
  for (int trial = 0; trial < 20; ++trial) {
    const Mat rot = random_rotation(g);
    place_frame(*this, V{u(g), u(g), u(g)}, rot, V{2.0, 1.5, 0.5}, 0.3 * u(g));
    place_bond(*this, V{u(g), 3, u(g)}, rot, V{u(g), u(g), u(g)});
    const double want = calc_of(SANI);
    const V b1 = pos(B1), b2 = pos(B2);
    set(B1, b2), set(B2, b1);
    EXPECT_NEAR(calc_of(SANI), want, 1e-12 * std::abs(want));
    for (std::int64_t a : {AZ, AX, AY}) {
      const V keep = pos(a);
      set(a, pos(O) + 2.7 * (keep - pos(O)));
      EXPECT_NEAR(calc_of(SANI), want, 1e-12 * std::max(1.0, std::abs(want))) << "axis atom " << a;
      set(a, keep);
    }
  }
}

TEST_F(Anisotropy, VeanRulesRegionByRegion) {
  const double kb = 200.0, kc = 50.0;
  auto rad = [](double d) { return d * 3.1415926535898 / 180.0; };
  // 40 +- 10 and 140 +- 10: (theta in degrees, energy).
  const double A = rad(30), B = rad(50), C = rad(130), D = rad(150);
  struct Case {
    double theta, e;
  };
  const Case cases[] = {
      {10, kb * (rad(10) - A) * (rad(10) - A)}, {29.9, kb * (rad(29.9) - A) * (rad(29.9) - A)},
      {30, 0},  {40, 0},  {49.99, 0},
      {50, 0},  // the hump starts at 0
      {90, kc}, {70, 0.5 * kc * (std::cos(2 * kPi * (rad(70) - B) / (C - B) - kPi) + 1)},
      {130, 0}, {149.9, 0}, {150, 0},
      {170, kb * (rad(170) - D) * (rad(170) - D)},
  };
  for (const Case& c : cases) {
    const VeanRule r = vean_rule(rad(c.theta), A, B, C, D, kb, kc);
    EXPECT_NEAR(r.e, c.e, 1e-9 * std::max(1.0, c.e)) << c.theta;
  }
  // The hump is flat at both ends and highest half-way.
  EXPECT_NEAR(vean_rule(B + 1e-9, A, B, C, D, kb, kc).slope, 0.0, 1e-6);
  EXPECT_NEAR(vean_rule(C - 1e-9, A, B, C, D, kb, kc).slope, 0.0, 1e-6);
  EXPECT_NEAR(vean_rule(rad(90), A, B, C, D, kb, kc).slope, 0.0, 1e-9);
  // Touching ranges: no hump.
  for (double t : {55.0, 60.0, 70.0, 80.0, 89.0})
    EXPECT_EQ(vean_rule(rad(t), rad(50), rad(70), rad(70), rad(90), kb, kc).e, 0.0) << t;
}

// ---- Potentials and the class walk ----

TEST_F(Anisotropy, SquareWellEdgeAndHarmonic) {
  for (Term t : {DANI, SANI}) {
    const char* stmt = t == DANI ? "danisotropy" : "sanisotropy";
    run(std::string(stmt) + " reset force 3 assign" + six() + " 1 0.1 end");
    std::mt19937 g(3);
    const Mat rot = random_rotation(g);
    place_frame(*this, V{0, 0, 0}, rot, V{1, 1, 1});
    place_bond(*this, V{1, 1, 1}, rot, V{0.3, 0.5, 0.8});
    const double calc = calc_of(t);
    FrameStore& s = t == DANI ? dani_store() : sani_store();
    s.OBS[0] = calc + 0.25;
    const double d = std::abs(calc - s.OBS[0]);
    s.ERR[0] = std::nextafter(d, 1e9);  // just above |delta|: inside
    EXPECT_EQ(energy(t), 0.0);
    EXPECT_EQ(grad(B2)[0], 0.0);
    s.ERR[0] = d;  // at the edge: the whole k delta^2
    EXPECT_EQ(energy(t), 3.0 * d * d);
    EXPECT_NE(grad(B2)[0], 0.0);
    run(std::string(stmt) + " potential harmonic end");
    s.ERR[0] = 100.0;
    EXPECT_EQ(energy(t), 3.0 * d * d);
  }
}

TEST_F(Anisotropy, EachRestraintTakesItsOwnClassAcrossAnEmptyOne) {
  std::mt19937 g(21);
  const Mat rot = random_rotation(g);
  place_frame(*this, V{0, 0, 0}, rot, V{2, 1, 1});
  place_bond(*this, V{1, 1, 1}, rot, V{0.3, 0.5, 0.8});
  // Restraint of class A, an empty class B, a restraint of class C: each alone, then together.
  struct Setup {
    Term t;
    std::string head, a, c, assign;
  };
  const Setup setups[] = {
      {DANI, "danisotropy reset potential harmonic", " force 2 coefficient 6 1.4 0.2 600 60", " force 7 coefficient 9 0.8 0.5 500 50", " assign" + six() + " 4 0.1"},
      {SANI, "sanisotropy reset potential harmonic", " force 2 coefficient 0.1 2 0.3", " force 7 coefficient -0.4 1.1 0.9", " assign" + six() + " 4 0.1"},
      {VEAN, "vean reset", " force 20 5", " force 70 9", " assign (id 5) (id 6) (id 2) (id 1) 100 5 150 5"},
  };
  for (const Setup& s : setups) {
    run(s.head + " class a" + s.a + s.assign + " end");
    const double ea = energy(s.t);
    run(s.head + " class c" + s.c + s.assign + " end");
    const double ec = energy(s.t);
    run(s.head + " class a" + s.a + s.assign + " class b force 1000 " + (s.t == VEAN ? "1000 " : "") +
        " class c" + s.c + s.assign + " end");
    EXPECT_GT(std::abs(ea - ec), 1e-3 * ea);
    EXPECT_NEAR(energy(s.t), ea + ec, 1e-12 * (ea + ec)) << s.head;
  }
  // FORCe 0 0: VEAN adds nothing.
  run("vean reset force 0 0 assign (id 5) (id 6) (id 2) (id 1) 100 5 150 5 end");
  EXPECT_EQ(energy(VEAN), 0.0);
  EXPECT_EQ(grad(5)[0], 0.0);
}

// ---- Gradient and invariants ----

TEST_F(Anisotropy, GradientsAgreeWithDifferencesAndBalance) {
  std::mt19937 g(77);
  std::uniform_real_distribution<double> u(-1, 1);
  run("danisotropy reset potential harmonic force 2 coefficient 9 1.4 0.3 600 60.8 assign" + six() +
      " 4 0.1\n class rhom coefficient 4 0.7 -0.9 800 81 assign" + six() + " 6 0.1 end");
  run("sanisotropy reset potential harmonic force 2 coefficient 0.2 2.5 0.6 assign" + six() + " 4 0.1 end");
  for (int trial = 0; trial < 6; ++trial) {
    const Mat rot = random_rotation(g);
    // Non-orthogonal, non-unit axes from trial 3 on.
    place_frame(*this, V{u(g), u(g), u(g)}, rot, V{1 + u(g) * 0.5, 1.5, 0.8}, trial >= 3 ? 0.4 * u(g) : 0.0);
    place_bond(*this, V{2 * u(g), 2 * u(g), 2 * u(g)}, rot, V{u(g), u(g), u(g)});
    for (Term t : {DANI, SANI}) {
      const std::string what = std::string(t == DANI ? "DANI" : "SANI") + " trial " + std::to_string(trial);
      expect_gradient(t, kSix, 1e-6, what);
      expect_balanced(kSix, 1e-10, what);
    }
  }
  // SANI near its degenerate directions: a bond almost along z, and across x (r . x = 0).
  const Mat id = {V{1, 0, 0}, V{0, 1, 0}, V{0, 0, 1}};
  place_frame(*this, V{0, 0, 0}, id, V{1, 1, 1});
  for (V d : {V{1e-3, 2e-3, 1}, V{0, 0.6, 0.8}, V{0, 0, 1}}) {
    place_bond(*this, V{0.5, 0.2, 0.1}, id, d);
    expect_gradient(SANI, kSix, 1e-6, "SANI direction " + std::to_string(d[0]) + " " + std::to_string(d[1]));
    for (std::int64_t a : kSix)
      for (double c : grad(a)) EXPECT_TRUE(std::isfinite(c));
  }
}

TEST_F(Anisotropy, VeanGradientInEveryRegion) {
  // theta of the vectors 6->5 and 1->2 set directly; ranges 40 +- 10 and 140 +- 10, overlapping 80 +- 20 and 100 +- 20.
  run("vean reset force 150 40 assign (id 5) (id 6) (id 2) (id 1) 40 10 140 10\n"
      " class over assign (id 11) (id 12) (id 8) (id 7) 80 20 100 20 end");
  auto place = [&](std::int64_t first, double theta_deg, V shift) {
    const double t = theta_deg * kPi / 180.0;
    set(first, shift + V{0.1, -0.2, 0.3});
    set(first + 1, shift + V{0.1, -0.2, 1.8});
    set(first + 5, shift + V{2, 1, 0});
    set(first + 4, shift + V{2, 1, 0} + 1.3 * V{std::sin(t) * 0.6, std::sin(t) * 0.8, std::cos(t)});
  };
  for (double theta : {12.0, 35.0, 62.0, 90.0, 118.0, 137.0, 165.0}) {
    place(1, theta, V{0, 0, 0});
    place(7, theta, V{5, 5, 5});
    const std::string what = "theta " + std::to_string(theta);
    EXPECT_NEAR(calc_of(VEAN) * 180 / kPi, theta, 1e-9) << what;
    expect_gradient(VEAN, {1, 2, 5, 6, 7, 8, 11, 12}, 1e-6, what);
    expect_balanced({1, 2, 5, 6, 7, 8, 11, 12}, 1e-10, what);
  }
  // Straight and coincident vectors stay finite.
  for (double theta : {0.0, 180.0}) {
    place(1, theta, V{0, 0, 0});
    energy(VEAN);
    for (std::int64_t a : {1, 2, 5, 6})
      for (double c : grad(a)) EXPECT_TRUE(std::isfinite(c)) << theta;
  }
  set(6, pos(5));
  EXPECT_TRUE(std::isfinite(energy(VEAN)));
}

TEST_F(Anisotropy, ValuesStayUnderARotationOfEverything) {
  run("danisotropy reset coefficient 9 1.4 0.3 600 60.8 assign" + six() + " 4 0.1 end");
  run("sanisotropy reset coefficient 0.2 2.5 0.6 assign" + six() + " 4 0.1 end");
  run("vean reset assign (id 5) (id 6) (id 2) (id 1) 40 10 140 10 end");
  std::mt19937 g(13);
  std::uniform_real_distribution<double> u(-3, 3);
  for (std::int64_t a : kSix) set(a, V{u(g), u(g), u(g)});
  const double want[3] = {calc_of(DANI), calc_of(SANI), calc_of(VEAN)};
  const Mat rot = random_rotation(g);
  const V shift{u(g), u(g), u(g)};
  for (std::int64_t a : kSix) set(a, apply(rot, pos(a)) + shift);
  const double got[3] = {calc_of(DANI), calc_of(SANI), calc_of(VEAN)};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-12 * std::max(1.0, std::abs(want[k]))) << k;
}

TEST_F(Anisotropy, AnalysisLeavesTheGradientAndSetsTheSlot) {
  const std::string frame = " (id 1) (id 2) (id 3) (id 4)";
  run("danisotropy reset potential harmonic coefficient 9 1.4 0.3 600 60.8 assign" + frame +
      " (name N and resid 3) (name CA and resid 3) 4 0.1 end");
  run("sanisotropy reset potential harmonic assign" + frame + " (name N and resid 3) (name CA and resid 3) 4 0.1 end");
  run("vean reset assign (name N and resid 3) (name CA and resid 3) (name N and resid 5) (name CA and resid 5) 10 1 20 1 end");
  Deriv& d = deriv();
  const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
  std::mt19937 g(1);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t k = 0; k < n; ++k) d.DX.data()[k] = u(g), d.DY.data()[k] = u(g), d.DZ.data()[k] = u(g);
  const std::vector<double> keep_x(d.DX.data(), d.DX.data() + n), keep_z(d.DZ.data(), d.DZ.data() + n);
  using Fn = void (*)(double&, std::string_view);
  for (Fn f : {Fn(edani), Fn(esani), Fn(evean)}) {
    double analysed = -1.0, evaluated = -1.0;
    f(analysed, "ANALYZE");
    EXPECT_EQ(std::memcmp(d.DX.data(), keep_x.data(), n * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(d.DZ.data(), keep_z.data(), n * sizeof(double)), 0);
    f(evaluated, "ENERGY ");
    EXPECT_GT(analysed, 0.0);
    EXPECT_EQ(analysed, evaluated);
    std::copy(keep_x.begin(), keep_x.end(), d.DX.data());
    std::copy(keep_z.begin(), keep_z.end(), d.DZ.data());
  }
  // Without arrays DANI and SANI leave the slot alone; VEAN without restraints sets it to 0.
  run("danisotropy reset nrestraints 0 end sanisotropy reset nrestraints 0 end vean reset end");
  for (Fn f : {Fn(edani), Fn(esani)}) {
    double e = 7.0;
    f(e, "ENERGY ");
    EXPECT_EQ(e, 7.0);
  }
  double e = 7.0;
  evean(e, "ENERGY ");
  EXPECT_EQ(e, 0.0);
}

// ---- Restraints left out ----

TEST_F(Anisotropy, NonFiniteRestraintsAreLeftOutAndAtomsBeyondTheStructureSkipped) {
  std::mt19937 rng(2);
  const Mat rot = random_rotation(rng);
  place_frame(*this, V{0, 0, 0}, rot, V{1, 1, 1});
  place_bond(*this, V{1, 1, 1}, rot, V{0.3, 0.5, 0.8});
  set(7, pos(O));  // atom 7 on the origin: an axis of no length
  // The analysis leaves out what the energy pass leaves out, whichever axis has no length.
  const struct {
    const char* axis;
    const char* atoms;
  } bad[] = {{"z", " (id 1) (id 7) (id 3) (id 4) (id 5) (id 6)"}, {"x", " (id 1) (id 2) (id 7) (id 4) (id 5) (id 6)"}};
  for (Term t : {DANI, SANI})
    for (const auto& b : bad) {
      run(std::string(t == DANI ? "danisotropy" : "sanisotropy") + " reset potential harmonic assign" + six() +
          " 4 0.1 assign" + b.atoms + " 4 0.1 end");
      for (bool analyze : {false, true}) {
        const std::string what = std::string(t == DANI ? "DANI" : "SANI") + ", " + b.axis + " axis" +
                                 (analyze ? ", analysis" : "");
        LeftOut lo;
        const double both = energy(t, analyze, nullptr, &lo);
        EXPECT_EQ(lo.count, 1) << what;
        EXPECT_EQ(lo.first, 2) << what;
        EXPECT_TRUE(std::isfinite(both)) << what;
        for (double c : grad(O)) EXPECT_TRUE(std::isfinite(c)) << what;
      }
    }
  // VEAN keeps atom numbers beyond the structure and leaves such restraints out.
  run("vean reset assign (id 5) (id 6) (id 2) (id 1) 40 10 140 10 end");
  VeanStore& v = vean_store();
  const double alone = energy(VEAN);
  run("vean assign (id 5) (id 6) (id 2) (id 1) 40 10 140 10 end");
  v.VEAN_ATOM_K[1] = mtf().NATOM + 5;
  VeanBeyond beyond;
  LeftOut lo;
  std::vector<double> c(2000);
  clear();
  EXPECT_EQ(evean2(v, r(), g(), false, c, lo, beyond), alone);
  EXPECT_EQ(beyond.count, 1);
  EXPECT_EQ(beyond.first, 2);
  // Through the term: one warning in the run.
  v.BEYOND_WARNED = false;
  const ZebRun first = run("danisotropy reset end sanisotropy reset end energy end energy end");
  std::size_t at = first.out.find("EVEAN-warning");
  ASSERT_NE(at, std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("EVEAN-warning", at + 1), std::string::npos) << first.out;
}

}  // namespace
}  // namespace zeb::test
