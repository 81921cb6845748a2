// Every build of the direct summation's atom loops against sums in long double on random atoms and reflections.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "unit/common/cpu_units.hpp"
#include "xray/database/sfsum.hpp"

namespace {

using namespace zeb;
using zeb::test::CpuUnitScope;
using L = long double;

const L kTwoPi = 6.283185307179586476925286766559005768L;

// Atoms side by side as the loops take them; coordinates of images may lie
// outside the cell, factors of either sign.
struct Atoms {
  std::vector<double> x, y, z, fr, fi, s, c;
  Atoms(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> pos(-1.5, 2.5), f(-3.0, 9.0), fd(-0.5, 2.0), unit(-1.0, 1.0);
    for (std::size_t p = 0; p < n; ++p) {
      x.push_back(pos(rng)), y.push_back(pos(rng)), z.push_back(pos(rng));
      fr.push_back(f(rng)), fi.push_back(fd(rng));
      const double a = kTwoPi * unit(rng);
      s.push_back(std::sin(a)), c.push_back(std::cos(a));
    }
  }
};

// Counts below, at and above the four-atom groups and the eight partial sums.
constexpr std::size_t kCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 203};

class SfLoops : public ::testing::TestWithParam<CpuUnit> {};

// The phases of integer indices up to 60 (turns of several hundred), each
// quarter of the circle and its boundaries.
TEST_P(SfLoops, PhasesAreSineAndCosineOfTheTurns) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> index(-60, 60);
  for (const std::size_t n : kCounts) {
    Atoms a(n, rng);
    // Exact quarter turns at the front: 0, 1/4, 1/2, 3/4 and -1/4 of a turn.
    const double quarters[] = {0.0, 0.25, 0.5, 0.75, -0.25};
    for (std::size_t p = 0; p < n && p < 5; ++p) a.x[p] = quarters[p], a.y[p] = a.z[p] = 0.0;
    const double h = index(rng), k = index(rng), l = index(rng);
    std::vector<double> s(n + 1, 7.0), c(n + 1, 7.0);
    sf_phases(h, k, l, a.x.data(), a.y.data(), a.z.data(), n, s.data(), c.data());
    for (std::size_t p = 0; p < n; ++p) {
      // The turns as the loop forms them in double; the rest in long double.
      const L t = static_cast<L>(h) * a.x[p] + static_cast<L>(k) * a.y[p] + static_cast<L>(l) * a.z[p];
      const L phi = kTwoPi * (t - std::round(t));
      // Rounding of the sum of turns, a few units of its terms' last place.
      const double tol = 2e-15 + 4 * kTwoPi * 1.2e-16 * (std::abs(h * a.x[p]) + std::abs(k * a.y[p]) + std::abs(l * a.z[p]));
      EXPECT_NEAR(s[p], static_cast<double>(std::sin(phi)), tol) << "n " << n << " atom " << p << " t " << static_cast<double>(t);
      EXPECT_NEAR(c[p], static_cast<double>(std::cos(phi)), tol) << "n " << n << " atom " << p << " t " << static_cast<double>(t);
    }
    EXPECT_EQ(s[n], 7.0) << "wrote past the atoms, n " << n;
    EXPECT_EQ(c[n], 7.0) << "wrote past the atoms, n " << n;
  }
}

// The partner operator of a centric pair: exp(i psi) conj(exp(i phi)).
TEST_P(SfLoops, PartnerPhasesTurnTheConjugate) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  std::mt19937_64 rng(12);
  for (const std::size_t n : kCounts) {
    const Atoms a(n, rng);
    const double psi = 0.37 * static_cast<double>(n), cpsi = std::cos(psi), spsi = std::sin(psi);
    std::vector<double> s2(n + 1, 7.0), c2(n + 1, 7.0);
    sf_partner_phases(cpsi, spsi, a.s.data(), a.c.data(), n, s2.data(), c2.data());
    for (std::size_t p = 0; p < n; ++p) {
      EXPECT_NEAR(c2[p], static_cast<double>(static_cast<L>(cpsi) * a.c[p] + static_cast<L>(spsi) * a.s[p]), 4e-16);
      EXPECT_NEAR(s2[p], static_cast<double>(static_cast<L>(spsi) * a.c[p] - static_cast<L>(cpsi) * a.s[p]), 4e-16);
    }
    EXPECT_EQ(s2[n], 7.0);
    EXPECT_EQ(c2[n], 7.0);
  }
}

// The sum over atoms, with and without f'' terms, against long double
// relative to sum |f| (what rounding can reach).
TEST_P(SfLoops, OperatorSumIsTheSumOverAtoms) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  std::mt19937_64 rng(13);
  for (const bool anom : {false, true})
    for (const std::size_t n : kCounts) {
      const Atoms a(n, rng);
      double out[2];
      sf_operator_sum(a.fr.data(), anom ? a.fi.data() : nullptr, a.s.data(), a.c.data(), n, out);
      L re = 0, im = 0, scale = 0;
      for (std::size_t p = 0; p < n; ++p) {
        const L fi = anom ? a.fi[p] : 0.0;
        re += static_cast<L>(a.fr[p]) * a.c[p] - fi * a.s[p];
        im += static_cast<L>(a.fr[p]) * a.s[p] + fi * a.c[p];
        scale += std::abs(static_cast<L>(a.fr[p])) + std::abs(fi);
      }
      const double tol = 4e-16 * static_cast<double>(scale);
      EXPECT_NEAR(out[0], static_cast<double>(re), tol) << "n " << n << " anom " << anom;
      EXPECT_NEAR(out[1], static_cast<double>(im), tol) << "n " << n << " anom " << anom;
    }
}

// Derivatives are added to what the arrays hold, atom by atom.
TEST_P(SfLoops, CoordinateDerivativesAddEachAtomsTerm) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  std::mt19937_64 rng(14);
  const double da = 1.7, db = -0.6, gx = 31.0, gy = -12.5, gz = 4.25;
  for (const bool anom : {false, true})
    for (const std::size_t n : kCounts) {
      const Atoms a(n, rng);
      std::vector<double> ax(n + 1), ay(n + 1), az(n + 1);
      for (std::size_t p = 0; p <= n; ++p) ax[p] = 0.5 * p, ay[p] = -1.0 * p, az[p] = 3.0;
      const std::vector<double> x0 = ax, y0 = ay, z0 = az;
      sf_coordinate_derivs(a.fr.data(), anom ? a.fi.data() : nullptr, a.s.data(), a.c.data(), n, da, db, gx, gy, gz,
                           ax.data(), ay.data(), az.data());
      for (std::size_t p = 0; p < n; ++p) {
        const L fi = anom ? a.fi[p] : 0.0;
        const L A = static_cast<L>(a.fr[p]) * a.c[p] - fi * a.s[p], B = static_cast<L>(a.fr[p]) * a.s[p] + fi * a.c[p];
        const L g = db * A - da * B;
        // A few units of the last place of the largest term and of the sum.
        const double big = (std::abs(da) + std::abs(db)) * (std::abs(a.fr[p]) + std::abs(a.fi[p]));
        auto tol = [&](double gv, double v0) { return 8e-16 * (std::abs(gv) * big + std::abs(v0)); };
        EXPECT_NEAR(ax[p], static_cast<double>(x0[p] + gx * g), tol(gx, x0[p])) << "n " << n;
        EXPECT_NEAR(ay[p], static_cast<double>(y0[p] + gy * g), tol(gy, y0[p])) << "n " << n;
        EXPECT_NEAR(az[p], static_cast<double>(z0[p] + gz * g), tol(gz, z0[p])) << "n " << n;
      }
      EXPECT_EQ(ax[n], x0[n]);
      EXPECT_EQ(ay[n], y0[n]);
      EXPECT_EQ(az[n], z0[n]);
    }
}

INSTANTIATE_TEST_SUITE_P(Units, SfLoops, ::testing::ValuesIn(zeb::test::kCpuUnits), zeb::test::cpu_unit_param_name);

}  // namespace
