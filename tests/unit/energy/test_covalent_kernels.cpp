// The bond, angle and torsion kernels against plain reference energies and finite-difference gradients.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "energy/eangle.hpp"
#include "energy/ebond.hpp"
#include "energy/etor.hpp"
#include "kernel_fixture.hpp"
#include "unit/common/cpu_units.hpp"

namespace zeb::test {
namespace {

// ---- term lists ----

struct Bonds {
  std::vector<std::int64_t> I, J;
  std::vector<double> kb, b0;
  BondTerms terms() const { return {I, J, kb, b0}; }
};
struct Angles {
  std::vector<std::int64_t> I, J, K;
  std::vector<double> kt, t0;
  AngleTerms terms() const { return {I, J, K, kt, t0}; }
};
struct Torsions {
  std::vector<std::int64_t> I, J, K, L, n, e;
  std::vector<double> k, ph, range;
  TorsionTerms terms() const { return {I, J, K, L, k, n, ph, range, e}; }
  void add(std::int64_t i, std::int64_t j, std::int64_t kk, std::int64_t l, double kp, std::int64_t per,
           double phase, double rng = 0.0, std::int64_t ex = 2) {
    I.push_back(i), J.push_back(j), K.push_back(kk), L.push_back(l);
    k.push_back(kp), n.push_back(per), ph.push_back(phase), range.push_back(rng), e.push_back(ex);
  }
};

Bonds random_bonds(std::size_t natom, std::size_t n, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<std::int64_t> atom(1, static_cast<std::int64_t>(natom));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Bonds b;
  while (b.I.size() < n) {
    const std::int64_t i = atom(g), j = atom(g);
    if (i == j) continue;
    b.I.push_back(i), b.J.push_back(j), b.kb.push_back(100 + 400 * u(g)), b.b0.push_back(1.0 + u(g));
  }
  return b;
}

Angles random_angles(std::size_t natom, std::size_t n, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<std::int64_t> atom(1, static_cast<std::int64_t>(natom));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Angles a;
  while (a.I.size() < n) {
    const std::int64_t i = atom(g), j = atom(g), k = atom(g);
    if (i == j || j == k || i == k) continue;
    a.I.push_back(i), a.J.push_back(j), a.K.push_back(k), a.kt.push_back(20 + 80 * u(g)),
        a.t0.push_back((100 + 20 * u(g)) * kDeg);
  }
  return a;
}

Torsions random_torsions(std::size_t natom, std::size_t n, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<std::int64_t> atom(1, static_cast<std::int64_t>(natom));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Torsions t;
  while (t.I.size() < n) {
    const std::int64_t i = atom(g), j = atom(g), k = atom(g), l = atom(g);
    if (i == j || i == k || i == l || j == k || j == l || k == l) continue;
    const std::int64_t per = static_cast<std::int64_t>(t.I.size() % 5);  // 0 (harmonic) to 4
    t.add(i, j, k, l, 0.2 + 3 * u(g), per, (per == 0 ? -30 + 60 * u(g) : 180 * (t.I.size() % 2)) * kDeg);
  }
  return t;
}

// ---- reference energies ----

double ref_bonds(const System& s, const Bonds& b, const std::vector<std::int64_t>& m, double w) {
  double e = 0;
  for (std::size_t t = 0; t < b.I.size(); ++t) {
    if (std::abs(m[static_cast<std::size_t>(b.I[t] - 1)] + m[static_cast<std::size_t>(b.J[t] - 1)]) > 1) continue;
    const double d = ref_distance(s, b.I[t], b.J[t]) - b.b0[t];
    e += b.kb[t] * d * d;
  }
  return w * e;
}

double ref_angles(const System& s, const Angles& a, const std::vector<std::int64_t>& m, double w) {
  double e = 0;
  for (std::size_t t = 0; t < a.I.size(); ++t) {
    const std::int64_t sum = m[static_cast<std::size_t>(a.I[t] - 1)] + m[static_cast<std::size_t>(a.J[t] - 1)] +
                             m[static_cast<std::size_t>(a.K[t] - 1)];
    if (std::abs(sum) > 2) continue;
    const double d = ref_angle(s, a.I[t], a.J[t], a.K[t]) - a.t0[t];
    e += a.kt[t] * d * d;
  }
  return w * e;
}

double ref_torsions(const System& s, const Torsions& t, const std::vector<std::int64_t>& m, bool general, double w) {
  double e = 0;
  for (std::size_t q = 0; q < t.I.size(); ++q) {
    const std::int64_t sum = m[static_cast<std::size_t>(t.I[q] - 1)] + m[static_cast<std::size_t>(t.J[q] - 1)] +
                             m[static_cast<std::size_t>(t.K[q] - 1)] + m[static_cast<std::size_t>(t.L[q] - 1)];
    if (std::abs(sum) > 3) continue;
    const double phi = ref_dihedral(s, t.I[q], t.J[q], t.K[q], t.L[q]);
    if (t.n[q] != 0) {
      e += t.k[q] * (1 + std::cos(static_cast<double>(t.n[q]) * phi + t.ph[q]));
    } else {
      const double r = general ? t.range[q] : 0.0;
      const double ex = general ? static_cast<double>(t.e[q]) : 2.0;
      const double wdev = wrap(phi - t.ph[q]);
      const double D = std::max(0.0, wdev - r) + std::min(0.0, wdev + r);
      e += t.k[q] * std::pow(std::abs(D), ex);
    }
  }
  return w * e;
}

// The kernel's gradient must equal the finite differences of the reference energy.
void expect_gradient(System s, const std::function<double(System&)>& kernel,
                     const std::function<double(const System&)>& reference, double tol) {
  s.clear_gradient();
  kernel(s);
  const std::vector<double> fd = fd_gradient(s, reference);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double scale = std::max(1.0, std::abs(fd[3 * i]) + std::abs(fd[3 * i + 1]) + std::abs(fd[3 * i + 2]));
    EXPECT_NEAR(s.dx[i], fd[3 * i], tol * scale) << "atom " << i + 1 << " x";
    EXPECT_NEAR(s.dy[i], fd[3 * i + 1], tol * scale) << "atom " << i + 1 << " y";
    EXPECT_NEAR(s.dz[i], fd[3 * i + 2], tol * scale) << "atom " << i + 1 << " z";
  }
}

// Random rotation about a random point.
System rotated(const System& s, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  double q[4] = {n(g), n(g), n(g), n(g)};
  const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& v : q) v /= l;
  const double a = q[0], b = q[1], c = q[2], d = q[3];
  const double R[3][3] = {{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
                          {2 * (b * c + a * d), a * a - b * b + c * c - d * d, 2 * (c * d - a * b)},
                          {2 * (b * d - a * c), 2 * (c * d + a * b), a * a - b * b - c * c + d * d}};
  System r = s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double p[3] = {s.x[i] + 3.0, s.y[i] - 1.0, s.z[i] + 0.5};
    r.x[i] = R[0][0] * p[0] + R[0][1] * p[1] + R[0][2] * p[2];
    r.y[i] = R[1][0] * p[0] + R[1][1] * p[1] + R[1][2] * p[2];
    r.z[i] = R[2][0] * p[0] + R[2][1] * p[1] + R[2][2] * p[2];
  }
  return r;
}

// Summed gradient of a translation-invariant term is zero; a rigid motion keeps the energy.
void expect_invariants(const System& s, const std::function<double(System&)>& kernel) {
  System a = s;
  a.clear_gradient();
  const double e = kernel(a);
  double sx = 0, sy = 0, sz = 0, mag = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sx += a.dx[i], sy += a.dy[i], sz += a.dz[i], mag += std::abs(a.dx[i]);
  EXPECT_NEAR(sx, 0.0, 1e-9 * std::max(1.0, mag));
  EXPECT_NEAR(sy, 0.0, 1e-9 * std::max(1.0, mag));
  EXPECT_NEAR(sz, 0.0, 1e-9 * std::max(1.0, mag));
  System r = rotated(s, 7);
  r.clear_gradient();
  EXPECT_NEAR(kernel(r), e, 1e-9 * std::max(1.0, std::abs(e)));
}

// ---- bonds ----

TEST(BondKernel, EnergyAndGradientMatchReferenceAcrossBlocks) {
  const System s = System::random(40, 1);
  const Bonds b = random_bonds(40, 150, 2);  // three blocks
  std::vector<std::int64_t> m(40);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::array<std::int64_t, 4>{1, -1, 0, 9999}[i % 4];
  auto kernel = [&](System& x) { return ebond2(b.terms(), m, 0.7, x.pos(), x.grad()); };
  System a = s;
  EXPECT_NEAR(kernel(a), ref_bonds(s, b, m, 0.7), 1e-10 * ref_bonds(s, b, m, 0.7));
  expect_gradient(s, kernel, [&](const System& x) { return ref_bonds(x, b, m, 0.7); }, 1e-7);
  expect_invariants(s, kernel);
}

TEST(BondKernel, ReversedAtomsGiveTheSameEnergyAndGradient) {
  const System s = System::random(20, 3);
  Bonds b = random_bonds(20, 30, 4);
  const std::vector<std::int64_t> m = all_both(20);
  System a = s, r = s;
  const double e = ebond2(b.terms(), m, 1.0, a.pos(), a.grad());
  std::swap(b.I, b.J);
  EXPECT_NEAR(ebond2(b.terms(), m, 1.0, r.pos(), r.grad()), e, 1e-12 * e);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(r.dx[i], a.dx[i], 1e-10);
}

// The pair filter, kernel by kernel: a term joins the pair's two selections
// unless an atom is in neither or all atoms are on the same side only.
TEST(PairFilter, TableOfMembershipCodes) {
  struct Case {
    std::vector<std::int64_t> codes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{1, 1}, false},       {{1, -1}, true},        {{0, 1}, true},           {{0, 0}, true},
      {{1, 9999}, false},    {{-1, -1}, false},      {{1, 1, 1}, false},       {{-1, -1, -1}, false},
      {{1, 0, 1}, true},     {{1, 1, -1}, true},     {{0, 9999, 0}, false},    {{1, 1, 1, 1}, false},
      {{1, 1, 1, 0}, true},  {{-1, -1, -1, 1}, true}, {{-1, -1, -1, -1}, false}, {{0, 0, 0, 9999}, false},
  };
  System s(4);
  s.set(1, 0, 0, 0), s.set(2, 1.5, 0, 0), s.set(3, 2.0, 1.4, 0), s.set(4, 3.2, 1.6, 1.0);
  for (const Case& c : cases) {
    s.clear_gradient();
    double e = 0;
    if (c.codes.size() == 2) {
      const std::vector<std::int64_t> I{1}, J{2};
      const std::vector<double> kb{100}, b0{1.0};
      e = ebond2({I, J, kb, b0}, c.codes, 1.0, s.pos(), s.grad());
    } else if (c.codes.size() == 3) {
      const std::vector<std::int64_t> I{1}, J{2}, K{3};
      const std::vector<double> kt{50}, t0{1.0};
      e = eangle2({I, J, K, kt, t0}, c.codes, 1.0, s.pos(), s.grad());
    } else {
      Torsions t;
      t.add(1, 2, 3, 4, 2.0, 0, 0.3);
      e = etor(t.terms(), c.codes, false, 1.0, s.pos(), s.grad());
    }
    EXPECT_EQ(e != 0.0, c.accepted) << "codes of size " << c.codes.size() << " first " << c.codes[0];
    EXPECT_EQ(s.dx[0] != 0.0 || s.dy[0] != 0.0 || s.dz[0] != 0.0, c.accepted);
  }
}

TEST(BondKernel, AnalysisIgnoresTheFilterAndFillsPickc) {
  System s(2);
  s.set(1, 0, 0, 0), s.set(2, 1.2, 0, 0);
  const std::vector<std::int64_t> I{1}, J{2};
  const std::vector<double> kb{300}, b0{1.1};
  Pickc p;
  const double e = ebond2({I, J, kb, b0}, {}, 2.0, s.pos(), s.grad(), &p);
  EXPECT_NEAR(e, 2.0 * 300 * 0.01, 1e-12);
  EXPECT_NEAR(p(1), 1.2, 1e-14);
  EXPECT_NEAR(p(2), e, 1e-14);
  EXPECT_EQ(p(3), 1.1);
  EXPECT_EQ(p(4), 300);
  EXPECT_NEAR(p(5), 0.1, 1e-14);
}

TEST(BondKernel, CoincidentAtomsStayFinite) {
  System s(2);
  const std::vector<std::int64_t> I{1}, J{2};
  const std::vector<double> kb{300}, b0{1.5};
  const double e = ebond2({I, J, kb, b0}, all_both(2), 1.0, s.pos(), s.grad());
  EXPECT_NEAR(e, 300 * std::pow(1e-5 - 1.5, 2), 1e-9);
  EXPECT_TRUE(std::isfinite(s.dx[0]));
  EXPECT_EQ(s.dx[0], 0.0);  // no direction to push along
}

// ---- angles ----

TEST(AngleKernel, EnergyAndGradientMatchReferenceAcrossBlocks) {
  const System s = System::random(30, 5);
  const Angles a = random_angles(30, 140, 6);
  std::vector<std::int64_t> m(30);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::array<std::int64_t, 5>{0, 1, -1, 0, 9999}[i % 5];
  auto kernel = [&](System& x) { return eangle2(a.terms(), m, 1.3, x.pos(), x.grad()); };
  System c = s;
  const double ref = ref_angles(s, a, m, 1.3);
  EXPECT_NEAR(kernel(c), ref, 1e-10 * ref);
  expect_gradient(s, kernel, [&](const System& x) { return ref_angles(x, a, m, 1.3); }, 1e-6);
  expect_invariants(s, kernel);
}

TEST(AngleKernel, StraightAndNearlyStraightAngles) {
  const std::vector<std::int64_t> I{1}, J{2}, K{3};
  const std::vector<double> kt{60}, t0{120 * kDeg};
  // Exactly straight: exact energy, finite force.
  System s(3);
  s.set(1, -1.4, 0, 0), s.set(2, 0, 0, 0), s.set(3, 1.5, 0, 0);
  const double e = eangle2({I, J, K, kt, t0}, all_both(3), 1.0, s.pos(), s.grad());
  EXPECT_NEAR(e, 60 * std::pow(kPi / 3, 2), 1e-9);
  for (double v : s.dx) EXPECT_TRUE(std::isfinite(v));
  // 178 degrees: the force is the true derivative.
  for (double deg : {178.0, 179.5, 2.0}) {
    System n(3);
    const double th = deg * kDeg;
    n.set(1, 1.4 * std::cos(th), 1.4 * std::sin(th), 0.1), n.set(2, 0, 0, 0.1), n.set(3, 1.5, 0, 0.1);
    expect_gradient(
        n, [&](System& x) { return eangle2({I, J, K, kt, t0}, all_both(3), 1.0, x.pos(), x.grad()); },
        [&](const System& x) {
          const double d = ref_angle(x, 1, 2, 3) - t0[0];
          return kt[0] * d * d;
        },
        1e-6);
  }
}

// The kernel's own arc cosine: within one unit in the last place of the
// library's over [-1, 1], on both sides of the switch at |x| = 1/2 and at the
// ends, exact where the value is.
TEST(AngleKernel, ArcCosineWithinOneUnitInTheLastPlace) {
  auto units_apart = [](double a, double b) {
    const auto ia = std::bit_cast<std::int64_t>(a), ib = std::bit_cast<std::int64_t>(b);
    return ia > ib ? ia - ib : ib - ia;
  };
  std::vector<double> xs = {-1.0, -0.9999999999999999, -0.999, -0.75, -0.5000000000000001, -0.5,
                            -0.49999999999999994, -0.25, -1e-300, 0.0, 1e-17, 0.3, 0.49999999999999994, 0.5,
                            0.5000000000000001, 0.8660254037844386, 0.99999, 0.9999999999999999, 1.0};
  std::mt19937 g(41);
  std::uniform_real_distribution<double> u(-1.0, 1.0), near_end(0.999, 1.0);
  for (int k = 0; k < 20000; ++k) xs.push_back(u(g)), xs.push_back(near_end(g)), xs.push_back(-near_end(g));
  for (double x : xs) EXPECT_LE(units_apart(angle_arc_cosine(x), std::acos(x)), 1) << x;
  EXPECT_EQ(angle_arc_cosine(1.0), 0.0);
  EXPECT_EQ(angle_arc_cosine(-1.0), std::acos(-1.0));
  EXPECT_EQ(angle_arc_cosine(0.0), std::acos(0.0));
  EXPECT_TRUE(std::isnan(angle_arc_cosine(std::numeric_limits<double>::quiet_NaN())));
}

TEST(AngleKernel, AnalysisReportsDegrees) {
  System s(3);
  s.set(1, 1, 0, 0), s.set(2, 0, 0, 0), s.set(3, 0, 1, 0);
  const std::vector<std::int64_t> I{1}, J{2}, K{3};
  const std::vector<double> kt{50}, t0{100 * kDeg};
  Pickc p;
  eangle2({I, J, K, kt, t0}, {}, 1.0, s.pos(), s.grad(), &p);
  EXPECT_NEAR(p(1), 90.0, 1e-10);
  EXPECT_NEAR(p(3), 100.0, 1e-10);
  EXPECT_NEAR(p(5), -10.0, 1e-10);
  EXPECT_NEAR(p(2), 50 * std::pow(10 * kDeg, 2), 1e-10);
}

TEST(UreyBradley, PassRunsOnlyWhenSomeAngleHasBothValues) {
  EXPECT_FALSE(has_urey_bradley(std::vector<double>{5.0, 0.0}, std::vector<double>{0.0, 2.2}));
  EXPECT_TRUE(has_urey_bradley(std::vector<double>{5.0, 3.0}, std::vector<double>{0.0, 2.2}));
  EXPECT_FALSE(has_urey_bradley(std::vector<double>{}, std::vector<double>{}));
}

// ---- torsions ----

// Four atoms with the dihedral phi (degrees) about the x axis.
System torsion_at(double phi_deg, double bend_deg = 110.0) {
  System s(4);
  const double b = bend_deg * kDeg, p = phi_deg * kDeg;
  s.set(1, -1.5 * std::cos(b) + 0.0, 1.5 * std::sin(b), 0.0);
  s.set(2, 0.0, 0.0, 0.0);
  s.set(3, 1.5, 0.0, 0.0);
  // l: rotated by phi about the j-k axis from the eclipsed position.
  const double ry = 1.5 * std::sin(b);
  s.set(4, 1.5 + 1.5 * std::cos(b), ry * std::cos(p), ry * std::sin(p));
  return s;
}

TEST(TorsionKernel, SignConventionAndAngleRange) {
  for (double deg : {-179.0, -120.0, -60.0, -5.0, 0.0, 5.0, 60.0, 120.0, 179.0, 180.0}) {
    const System s = torsion_at(deg);
    const double phi = dihedral_angle(s.pos(), 1, 2, 3, 4);
    EXPECT_NEAR(wrap(phi - ref_dihedral(s, 1, 2, 3, 4) + 1.0) - 1.0, 0.0, 1e-9) << deg;
    EXPECT_NEAR(std::cos(phi), std::cos(deg * kDeg), 1e-9) << deg;
    if (std::abs(deg) > 1 && std::abs(deg) < 179.5) { EXPECT_NEAR(phi / kDeg, deg, 1e-7) << deg; }
  }
}

TEST(TorsionKernel, EnergiesOfSingleTerms) {
  struct Case {
    double phi_deg, K;
    std::int64_t n;
    double delta_deg, energy;
  };
  const std::vector<Case> cases = {
      {180, 1.6, 3, 0, 0.0},                                  // trans butane
      {60, 1.6, 3, 0, 0.0},                                   // gauche minimum
      {0, 1.6, 3, 0, 3.2},                                    // eclipsed
      {0, 1.0, 2, 180, 0.0},                                  // delta 180: minima where cos(n phi) = 1
      {10, 100, 0, 0, 100 * std::pow(10 * kDeg, 2)},          // harmonic improper
      {179, 100, 0, -179, 100 * std::pow(2 * kDeg, 2)},       // deviation wraps to -2, not 358
      {-170, 50, 0, 175, 50 * std::pow(15 * kDeg, 2)},        // across -180/180
      {40, 1.0, 9, 0, 2.0},                                   // periodicities beyond the recurrence
      {20, 1.0, -9, 0, 0.0},
      {30, 0.5, 12, 0, 1.0},
      {40, 1.0, 999, 0, 2.0},
  };
  for (const Case& c : cases) {
    System s = torsion_at(c.phi_deg);
    Torsions t;
    t.add(1, 2, 3, 4, c.K, c.n, c.delta_deg * kDeg);
    EXPECT_NEAR(etor(t.terms(), all_both(4), false, 1.0, s.pos(), s.grad()), c.energy, 1e-9) << c.phi_deg;
  }
}

TEST(TorsionKernel, GeneralKindRangeAndExponent) {
  struct Case {
    double dev_deg, range_deg;
    std::int64_t ex;
    double energy;  // with K = 10
  };
  const std::vector<Case> cases = {
      {8, 10, 2, 0.0},
      {15, 10, 2, 10 * std::pow(5 * kDeg, 2)},
      {-15, 10, 2, 10 * std::pow(5 * kDeg, 2)},
      {5, 10, 1, 0.0},
      {20, 10, 1, 10 * 10 * kDeg},
      {-20, 10, 1, 10 * 10 * kDeg},   // odd exponents restrain on both sides
      {-30, 0, 3, 10 * std::pow(30 * kDeg, 3)},
      {30, 0, 3, 10 * std::pow(30 * kDeg, 3)},
  };
  for (const Case& c : cases) {
    const double target = 40.0;
    System s = torsion_at(target + c.dev_deg);
    Torsions t;
    t.add(1, 2, 3, 4, 10.0, 0, target * kDeg, c.range_deg * kDeg, c.ex);
    const double e = etor(t.terms(), all_both(4), true, 1.0, s.pos(), s.grad());
    EXPECT_NEAR(e, c.energy, 1e-9) << c.dev_deg << " " << c.ex;
    if (c.energy == 0.0) EXPECT_EQ(s.dx[0], 0.0);
    else
      expect_gradient(
          torsion_at(target + c.dev_deg),
          [&](System& x) { return etor(t.terms(), all_both(4), true, 1.0, x.pos(), x.grad()); },
          [&](const System& x) { return ref_torsions(x, t, all_both(4), true, 1.0); }, 1e-6);
  }
  // "NORMAL" ignores range and exponent.
  System s = torsion_at(48);
  Torsions t;
  t.add(1, 2, 3, 4, 10.0, 0, 40 * kDeg, 10 * kDeg, 5);
  EXPECT_NEAR(etor(t.terms(), all_both(4), false, 1.0, s.pos(), s.grad()), 10 * std::pow(8 * kDeg, 2), 1e-9);
}

TEST(TorsionKernel, IllDefinedHarmonicTermsContributeNothing) {
  Torsions t;
  t.add(1, 2, 3, 4, 100, 0, 30 * kDeg);
  t.add(1, 2, 3, 4, 2, 3, 0.0);  // a periodic term is evaluated as computed
  System coincident = torsion_at(60);
  coincident.set(3, 0, 0, 0);  // j and k on top of each other
  System straight = torsion_at(60, 179.0);
  for (System* s : {&coincident, &straight}) {
    Torsions h;
    h.add(1, 2, 3, 4, 100, 0, 30 * kDeg);
    EXPECT_EQ(etor(h.terms(), all_both(4), false, 1.0, s->pos(), s->grad()), 0.0);
    for (double v : s->dx) EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(std::isfinite(etor(t.terms(), all_both(4), false, 1.0, s->pos(), s->grad())));
    for (double v : s->dx) EXPECT_TRUE(std::isfinite(v));
  }
}

// A periodicity costs the same whatever its size (no loop over n), and the
// extreme integers neither overflow nor leave the energy's range.
TEST(TorsionKernel, AnyPeriodicityInConstantTime) {
  for (std::int64_t n : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                         std::int64_t{1} << 40}) {
    System s = torsion_at(37);
    Torsions t;
    t.add(1, 2, 3, 4, 1.5, n, 0.3);
    const double e = etor(t.terms(), all_both(4), false, 1.0, s.pos(), s.grad());
    EXPECT_TRUE(std::isfinite(e) && e >= 0.0 && e <= 3.0) << n << " " << e;
  }
}

// The torsion kernel in each build the processor runs (four terms at a time
// where it has AVX2, each lane operation for operation the plain code).
class TorsionBuilds : public ::testing::TestWithParam<CpuUnit> {};

// The energy and gradient of the base build, to the last bit.
void expect_base_build(const std::function<double(System&)>& kernel, const System& s) {
  System a = s, b = s;
  const double e = kernel(a);
  const CpuUnitScope base(CpuUnit::Base);
  EXPECT_EQ(kernel(b), e);
  EXPECT_EQ(a.dx, b.dx);
  EXPECT_EQ(a.dy, b.dy);
  EXPECT_EQ(a.dz, b.dz);
}

// Both gradient routes: |sin phi| >= 0.1 through c, below through s.
TEST_P(TorsionBuilds, GradientOnBothRoutes) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  for (double deg : {0.0, 2.0, -3.0, 5.0, 60.0, -95.0, 150.0, 175.0, -177.0, 179.9, 180.0}) {
    Torsions t;
    t.add(1, 2, 3, 4, 1.3, 3, 0.0);
    t.add(1, 2, 3, 4, 0.8, 2, kPi);
    t.add(1, 2, 3, 4, 0.5, 1, 0.4);
    t.add(1, 2, 3, 4, 0.05, 11, 0.2);  // beyond the recurrence
    t.add(1, 2, 3, 4, 40, 0, (deg > 90 || deg < -90 ? 180.0 : 0.0) * kDeg);  // harmonic, deviation small
    const System s = torsion_at(deg);
    auto kernel = [&](System& x) { return etor(t.terms(), all_both(4), false, 0.9, x.pos(), x.grad()); };
    expect_gradient(s, kernel, [&](const System& x) { return ref_torsions(x, t, all_both(4), false, 0.9); }, 1e-6);
    expect_base_build(kernel, s);
  }
}

TEST_P(TorsionBuilds, RandomListsMatchReferenceAcrossBlocks) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  const System s = System::random(30, 8);
  const Torsions t = random_torsions(30, 200, 9);
  std::vector<std::int64_t> m(30);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::array<std::int64_t, 6>{0, 1, -1, 0, 0, 9999}[i % 6];
  auto kernel = [&](System& x) { return etor(t.terms(), m, false, 1.1, x.pos(), x.grad()); };
  System c = s;
  const double ref = ref_torsions(s, t, m, false, 1.1);
  EXPECT_NEAR(kernel(c), ref, 1e-9 * std::abs(ref));
  expect_gradient(s, kernel, [&](const System& x) { return ref_torsions(x, t, m, false, 1.1); }, 1e-5);
  expect_invariants(s, kernel);
  expect_base_build(kernel, s);
  // The reversed atom order describes the same dihedral.
  Torsions r = t;
  std::swap(r.I, r.L), std::swap(r.J, r.K);
  System d = s;
  EXPECT_NEAR(etor(r.terms(), m, false, 1.1, d.pos(), d.grad()), ref, 1e-9 * std::abs(ref));
}

// Lists as multiple-term parameters give them: runs of one to four terms on
// the same four atoms (periodic, harmonic, beyond the recurrence, constant
// zero), runs across block ends and a dihedral that comes back later.  The
// dihedrals are well defined and the harmonic terms' deviations small, away
// from the wrap at 180 degrees, so that the reference applies.
Torsions multiple_term_torsions(const System& s, std::size_t ndihedral, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<std::int64_t> atom(1, static_cast<std::int64_t>(s.size()));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Torsions t;
  std::size_t made = 0;
  while (made < ndihedral) {
    const std::int64_t i = atom(g), j = atom(g), k = atom(g), l = atom(g);
    if (i == j || i == k || i == l || j == k || j == l || k == l) continue;
    auto bent = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
      return std::abs(std::cos(ref_angle(s, a, b, c))) < 0.95;
    };
    if (!bent(i, j, k) || !bent(j, k, l)) continue;
    const std::size_t terms = 1 + made % 4;
    for (std::size_t q = 0; q < terms; ++q) {
      const std::size_t c = (made + 3 * q) % 7;
      const std::int64_t per = std::array<std::int64_t, 7>{3, 2, 1, 0, 3, 11, 2}[c];
      const double kp = c == 4 ? 0.0 : 0.2 + 3 * u(g);  // a term of constant zero
      const double phase = per == 0 ? ref_dihedral(s, i, j, k, l) + (-30 + 60 * u(g)) * kDeg : kPi * (q % 2);
      t.add(i, j, k, l, kp, per, phase);
    }
    if (made % 9 == 5) t.add(t.I[0], t.J[0], t.K[0], t.L[0], 0.7, 2, 0.0);  // the first dihedral again
    ++made;
  }
  return t;
}

// The terms of a dihedral are evaluated together: energy and gradient equal
// those of every term on its own to rounding.
TEST_P(TorsionBuilds, TermsOfOneDihedralMatchEachTermAlone) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  const System s = System::random(24, 21);
  const Torsions t = multiple_term_torsions(s, 90, 22);
  for (const bool filtered : {false, true}) {
    std::vector<std::int64_t> m = all_both(24);
    if (filtered)
      for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::array<std::int64_t, 5>{0, 1, -1, 0, 9999}[i % 5];
    System together = s, alone = s;
    const double e = etor(t.terms(), m, false, 1.1, together.pos(), together.grad());
    double e_alone = 0.0, scale = 0.0;
    for (std::size_t q = 0; q < t.I.size(); ++q) {
      Torsions one;
      one.add(t.I[q], t.J[q], t.K[q], t.L[q], t.k[q], t.n[q], t.ph[q]);
      e_alone += etor(one.terms(), m, false, 1.1, alone.pos(), alone.grad());
    }
    EXPECT_NEAR(e, e_alone, 1e-12 * std::abs(e_alone)) << filtered;
    for (std::size_t i = 0; i < s.size(); ++i)
      scale = std::max({scale, std::abs(alone.dx[i]), std::abs(alone.dy[i]), std::abs(alone.dz[i])});
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_NEAR(together.dx[i], alone.dx[i], 1e-12 * scale) << "atom " << i + 1 << " " << filtered;
      EXPECT_NEAR(together.dy[i], alone.dy[i], 1e-12 * scale) << "atom " << i + 1 << " " << filtered;
      EXPECT_NEAR(together.dz[i], alone.dz[i], 1e-12 * scale) << "atom " << i + 1 << " " << filtered;
    }
    auto kernel = [&](System& x) { return etor(t.terms(), m, false, 1.1, x.pos(), x.grad()); };
    expect_gradient(s, kernel, [&](const System& x) { return ref_torsions(x, t, m, false, 1.1); }, 1e-5);
    expect_base_build(kernel, s);
  }
}

// A term of constant zero adds nothing, whether it stands alone, between
// terms of one dihedral or on atoms that are not where a dihedral is defined;
// the analysis still reports it.
TEST_P(TorsionBuilds, TermsOfConstantZeroAddNothing) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  System s = System::random(12, 31);
  s.set(12, s.x[10], s.y[10], s.z[10]);  // 11 and 12 on top of each other
  Torsions with, without;
  auto both = [&](std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l, double kp, std::int64_t per,
                  double ph) {
    with.add(i, j, k, l, kp, per, ph);
    if (kp != 0.0) without.add(i, j, k, l, kp, per, ph);
  };
  both(1, 2, 3, 4, 0.0, 0, 0.0);
  both(1, 2, 3, 4, 1.4, 3, 0.0);
  both(1, 2, 3, 4, 0.0, 2, kPi);
  both(1, 2, 3, 4, 0.6, 1, kPi);
  both(5, 6, 7, 8, 0.0, 3, 0.0);
  both(2, 3, 4, 5, 20.0, 0, 0.5);
  both(9, 10, 11, 12, 0.0, 0, 0.3);
  both(6, 7, 8, 9, 0.0, 11, 0.0);
  both(3, 4, 5, 6, 0.3, 2, 0.0);
  for (double w : {1.0, 0.4}) {
    System a = s, b = s;
    EXPECT_EQ(etor(with.terms(), all_both(12), false, w, a.pos(), a.grad()),
              etor(without.terms(), all_both(12), false, w, b.pos(), b.grad()));
    EXPECT_EQ(a.dx, b.dx);
    EXPECT_EQ(a.dy, b.dy);
    EXPECT_EQ(a.dz, b.dz);
  }
  Torsions zero;
  zero.add(1, 2, 3, 4, 0.0, 3, 0.0);
  Pickc p;
  System c = s;
  EXPECT_EQ(etor(zero.terms(), {}, false, 1.0, c.pos(), c.grad(), &p), 0.0);
  EXPECT_NEAR(p(1), ref_dihedral(s, 1, 2, 3, 4) / kDeg, 1e-7);
  EXPECT_EQ(p(6), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Units, TorsionBuilds, ::testing::ValuesIn(kCpuUnits), cpu_unit_param_name);

// The bond kernel in each build the processor runs (four terms at a time
// where it has AVX2, each lane the plain code's operations): lists of one to
// three blocks and a tail, with and without the pair filter, and bonds at
// and below the length floor.
class BondBuilds : public ::testing::TestWithParam<CpuUnit> {};

TEST_P(BondBuilds, RandomListsAndShortBondsMatchReference) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  System s = System::random(30, 14);
  s.set(30, s.x[28], s.y[28], s.z[28]);            // 29 and 30 on top of each other
  s.set(28, s.x[26] + 2e-6, s.y[26], s.z[26]);     // 27 and 28 closer than the floor's 1e-5 A
  std::vector<std::int64_t> m(30);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::array<std::int64_t, 5>{0, 1, -1, 0, 9999}[i % 5];
  for (std::size_t n : {3, 4, 9, 64, 131, 197}) {
    Bonds b = random_bonds(30, n, static_cast<std::uint32_t>(n));
    b.I.push_back(29), b.J.push_back(30), b.kb.push_back(250), b.b0.push_back(1.0);
    b.I.push_back(27), b.J.push_back(28), b.kb.push_back(250), b.b0.push_back(1.0);
    for (const bool filtered : {false, true}) {
      const std::vector<std::int64_t> codes = filtered ? m : all_both(30);
      auto kernel = [&](System& x) { return ebond2(b.terms(), codes, 0.8, x.pos(), x.grad()); };
      System c = s;
      const double e = kernel(c);
      EXPECT_TRUE(std::isfinite(e));
      for (std::size_t i = 0; i < c.size(); ++i) EXPECT_TRUE(std::isfinite(c.dx[i] + c.dy[i] + c.dz[i])) << i;
      expect_base_build(kernel, s);
    }
    const Bonds proper = random_bonds(26, n, static_cast<std::uint32_t>(n) + 1);  // away from 27 to 30
    auto kernel = [&](System& x) { return ebond2(proper.terms(), m, 0.8, x.pos(), x.grad()); };
    System c = s;
    const double ref = ref_bonds(s, proper, m, 0.8);
    EXPECT_NEAR(kernel(c), ref, 1e-10 * ref) << n;
    expect_gradient(s, kernel, [&](const System& x) { return ref_bonds(x, proper, m, 0.8); }, 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(Units, BondBuilds, ::testing::ValuesIn(kCpuUnits), cpu_unit_param_name);

// The angle kernel in each build the processor runs (four terms at a time
// where it has AVX2, each lane the plain code's operations and its arc cosine).
class AngleBuilds : public ::testing::TestWithParam<CpuUnit> {};

// Random lists of one to three blocks and a tail, with the pair filter.
TEST_P(AngleBuilds, RandomListsMatchReferenceAcrossBlocks) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  const System s = System::random(30, 12);
  std::vector<std::int64_t> m(30);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::array<std::int64_t, 5>{0, 1, -1, 0, 9999}[i % 5];
  for (std::size_t n : {3, 4, 7, 64, 141, 203}) {
    const Angles a = random_angles(30, n, static_cast<std::uint32_t>(n));
    auto kernel = [&](System& x) { return eangle2(a.terms(), m, 0.7, x.pos(), x.grad()); };
    System c = s;
    const double ref = ref_angles(s, a, m, 0.7);
    EXPECT_NEAR(kernel(c), ref, 1e-10 * ref) << n;
    expect_base_build(kernel, s);
  }
}

// Angles where the clamps and floors act, side by side in groups of four
// (every vertex at the origin): straight and closed arms whose cosine rounds
// beyond -1 and 1, exactly straight, a sine below its floor, arms below
// theirs, and an atom on the vertex.
TEST_P(AngleBuilds, ClampsAndFloorsInTheWidePath) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  struct Case {
    double ix, iy, iz, kx, ky, kz;  // atoms I and K, the vertex at the origin
  };
  const Case cases[] = {{-0.6, 1.5, 1.6, 0.9, -2.25, -2.4}, {-0.6, 1.5, 1.6, -0.9, 2.25, 2.4},
                        {-1.4, 0, 0, 1.5, 0, 0},          {1.2, 5e-5, 0, 1.5, 0, 0},
                        {0.004, 0.003, 0, 1.5, 0, 0},     {0, 0, 0, 1.1, 0.3, 0},
                        {-0.002, 0, 0.001, 0, 0.003, 0},  {1.0, 1.0, 0.0, -0.5, 1.2, 0.3}};
  const std::size_t n = std::size(cases);
  System s(3 * n);
  Angles a;
  for (std::size_t q = 0; q < n; ++q) {
    const std::int64_t i = static_cast<std::int64_t>(3 * q + 1);
    s.set(i, cases[q].ix, cases[q].iy, cases[q].iz), s.set(i + 1, 0, 0, 0),
        s.set(i + 2, cases[q].kx, cases[q].ky, cases[q].kz);
    a.I.push_back(i), a.J.push_back(i + 1), a.K.push_back(i + 2), a.kt.push_back(50.0 + static_cast<double>(q)),
        a.t0.push_back((110.0 + 5.0 * static_cast<double>(q)) * kDeg);
  }
  auto kernel = [&](System& x) { return eangle2(a.terms(), all_both(3 * n), 1.2, x.pos(), x.grad()); };
  System c = s;
  EXPECT_TRUE(std::isfinite(kernel(c)));
  for (std::size_t i = 0; i < c.dx.size(); ++i) EXPECT_TRUE(std::isfinite(c.dx[i]) && std::isfinite(c.dy[i])) << i;
  expect_base_build(kernel, s);
}

INSTANTIATE_TEST_SUITE_P(Units, AngleBuilds, ::testing::ValuesIn(kCpuUnits), cpu_unit_param_name);

TEST(TorsionKernel, AnalysisReportsTheNearestMinimum) {
  struct Case {
    double phi_deg;
    std::int64_t n;
    double delta_deg, equil, dev;
  };
  const std::vector<Case> cases = {
      {70, 3, 0, 60, -10},
      {-70, 3, 0, -60, 10},
      {170, 2, 180, 180, 10},
      {10, 0, 30, 30, 20},     // harmonic: equilibrium is the phase, deviation -D
      {179, 0, -179, -179, 2},
  };
  for (const Case& c : cases) {
    System s = torsion_at(c.phi_deg);
    Torsions t;
    t.add(1, 2, 3, 4, 2.0, c.n, c.delta_deg * kDeg);
    Pickc p;
    etor(t.terms(), {}, false, 1.0, s.pos(), s.grad(), &p);
    EXPECT_NEAR(p(1), c.phi_deg, 1e-7);
    EXPECT_NEAR(p(3), c.equil, 1e-7) << c.phi_deg;
    EXPECT_NEAR(p(5), c.dev, 1e-7) << c.phi_deg;
    EXPECT_EQ(p(6), static_cast<double>(c.n));
    EXPECT_EQ(p(4), 2.0);
  }
}

}  // namespace
}  // namespace zeb::test
