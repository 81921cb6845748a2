// Restraint kernels alone: positional and z-window restraints, planarity groups, NCS restraint groups and
// the composition of strict NCS operators with a skew frame.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "energy/cstran.hpp"
#include "energy/ncs.hpp"
#include "energy/plane.hpp"
#include "interpreter/parser.hpp"
#include "model/rotlsq.hpp"
#include "store/coord.hpp"
#include "unit/energy/kernel_fixture.hpp"

namespace zeb::test {
namespace {

// Checks restraint energies and gradients against values worked out by hand, against symmetry and
// against finite differences of the energy. Kernels read positions and write derivatives into the
// arrays of a System, so a test that needs the coordinates again, or a fresh gradient, works on a
// copy. The planarity and NCS group tests also use rigid motions, which must leave the energy
// unchanged. The last tests compose NCS operators and apply them to coordinates, the final one
// through the shared ncs() state, which it sets up and resets itself.
struct Reference {
  std::vector<double> x, y, z;
  Positions pos() const { return {x, y, z}; }
};

// The finite differences are stored as x, y, z per atom, so the third atom's values are at indices
// 6 to 8.
void expect_gradient(const System& s, const std::vector<double>& fd, double tol) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_NEAR(s.dx[i], fd[3 * i], tol) << "atom " << i + 1;
    EXPECT_NEAR(s.dy[i], fd[3 * i + 1], tol) << "atom " << i + 1;
    EXPECT_NEAR(s.dz[i], fd[3 * i + 2], tol) << "atom " << i + 1;
  }
}

// ---- Positional restraints ----

struct HarmCase {
  const char* what;
  double k;
  std::int64_t n;
  // Selects planar treatment for atoms with a negative k; those with a positive k stay isotropic.
  bool planar;
  std::array<double, 3> d;  // displacement from the reference
  double energy;
  std::array<double, 3> grad;
};

// Isotropic energy is k * |d|^n with gradient n * k * |d|^(n-2) * d: for k 10, n 2 and d (0.3,
// 0.4, 0) that is 10 * 0.25 = 2.5 and (6, 8, 0). Planar energy is |k| * p^n, with p the signed
// displacement along the normal. An odd n can therefore give a negative energy, as 10 * -0.5 = -5
// does below the plane.
TEST(PositionalRestraint, TableOfSingleAtoms) {
  const std::array<double, 3> nz = {0.0, 0.0, 1.0};
  const HarmCase cases[] = {
      {"at the reference", 10.0, 2, false, {0, 0, 0}, 0.0, {0, 0, 0}},
      {"k 10, 0.5 A, n 2", 10.0, 2, false, {0.3, 0.4, 0.0}, 2.5, {6.0, 8.0, 0.0}},
      {"n 3", 2.0, 3, false, {0.0, 0.0, 2.0}, 16.0, {0.0, 0.0, 24.0}},
      {"n 0 constant energy, no force", 4.0, 0, false, {1.0, 0.0, 0.0}, 4.0, {0, 0, 0}},
      {"negative k isotropic off planar mode", -10.0, 2, false, {0.0, 0.5, 0.0}, -2.5, {0.0, -10.0, 0.0}},
      {"planar, in the plane", -10.0, 2, true, {0.7, -0.2, 0.0}, 0.0, {0, 0, 0}},
      {"planar, n 2", -10.0, 2, true, {0.7, -0.2, 0.5}, 2.5, {0.0, 0.0, 10.0}},
      {"planar, n 1 below the plane", -10.0, 1, true, {0.0, 0.0, -0.5}, -5.0, {0.0, 0.0, 10.0}},
      {"planar mode leaves positive k isotropic", 10.0, 2, true, {0.3, 0.4, 0.0}, 2.5, {6.0, 8.0, 0.0}},
  };
  for (const HarmCase& c : cases) {
    System s(1);
    // The reference is away from the origin, so a kernel using the position instead of the
    // displacement would fail.
    s.set(1, 1.0 + c.d[0], 2.0 + c.d[1], 3.0 + c.d[2]);
    const Reference ref{{1.0}, {2.0}, {3.0}};
    const std::vector<double> k = {c.k};
    const double e = ecnstr(s.pos(), ref.pos(), k, c.n, c.planar, nz, s.grad());
    EXPECT_NEAR(e, c.energy, 1e-12) << c.what;
    EXPECT_NEAR(s.dx[0], c.grad[0], 1e-12) << c.what;
    EXPECT_NEAR(s.dy[0], c.grad[1], 1e-12) << c.what;
    EXPECT_NEAR(s.dz[0], c.grad[2], 1e-12) << c.what;
  }
}

TEST(PositionalRestraint, GradientMatchesFiniteDifferences) {
  // A unit normal with three different nonzero components, so that a mixed-up axis or sign shows
  // in the planar gradient.
  const std::array<double, 3> normal = [] {
    const double l = std::sqrt(1.0 + 4.0 + 9.0);
    return std::array<double, 3>{1.0 / l, -2.0 / l, 3.0 / l};
  }();
  const System start = System::random(12, 7);
  const System refs = System::random(12, 8);
  const Reference ref{refs.x, refs.y, refs.z};
  std::vector<double> k(12);
  // Every third weight is zero and the others alternate in sign: indices 0 to 5 give 0, 6, -5, 0,
  // -7, 10. Both treatments and unrestrained atoms thus occur in one call.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = (i % 3 == 0) ? 0.0 : (i % 2 ? 5.0 + i : -3.0 - i);
  for (std::int64_t n : {1, 2, 3, 4}) {
    for (bool planar : {false, true}) {
      System s = start;
      ecnstr(s.pos(), ref.pos(), k, n, planar, normal, s.grad());
      const auto fd = fd_gradient(start, [&](const System& t) {
        // The kernel writes a gradient into the system it is given, so the constant argument is
        // copied first.
        System u = t;
        return ecnstr(u.pos(), ref.pos(), k, n, planar, normal, u.grad());
      });
      expect_gradient(s, fd, 1e-6);
    }
  }
}

TEST(PositionalRestraint, GradientIsAddedNotAssigned) {
  System s(1);
  s.set(1, 1.5, 0.0, 0.0);
  s.dx[0] = 1.0, s.dy[0] = 2.0, s.dz[0] = 3.0;
  const Reference ref{{1.0}, {0.0}, {0.0}};
  const std::vector<double> k = {10.0};
  ecnstr(s.pos(), ref.pos(), k, 2, false, {0, 0, 1}, s.grad());
  // The displacement of 0.5 gives 2 * 10 * 0.5 = 10 on top of the 1 already there; y and z keep
  // their starting values.
  EXPECT_DOUBLE_EQ(s.dx[0], 11.0);
  EXPECT_DOUBLE_EQ(s.dy[0], 2.0);
  EXPECT_DOUBLE_EQ(s.dz[0], 3.0);
}

// ---- Z window ----

struct ZCase {
  const char* what;
  // One entry per atom. The sign of k picks the behaviour: a positive weight pulls an atom back
  // into the window, a negative one drives it out.
  std::vector<double> z, k;
  double zmin, zmax;
  std::int64_t n;
  double energy;
  std::vector<double> dz;
};

// A positive k costs k * |g|^n, with g the distance outside the window, and nothing inside. Atoms
// with a negative k leave together through the edge on the side of their mean and pay |k| * |g|^n
// until they have passed it. For z = 3 and 4 with k -2 and upper edge 5 this is 2 * 4 + 2 * 1 =
// 10, and the negative gradients push them upwards.
TEST(ZWindow, TableOfWindows) {
  const ZCase cases[] = {
      {"default window pulls to z = 0", {2.0, -1.0}, {1.0, 3.0}, 0.0, 0.0, 2, 4.0 + 3.0, {4.0, -6.0}},
      {"inside the window: nothing", {1.0, 4.0}, {5.0, 5.0}, 0.0, 5.0, 2, 0.0, {0.0, 0.0}},
      {"above and below", {7.0, -2.0}, {1.0, 1.0}, 0.0, 5.0, 2, 4.0 + 4.0, {4.0, -4.0}},
      {"odd exponent: |g|^n on both sides", {7.0, -2.0}, {1.0, 1.0}, 0.0, 5.0, 3, 8.0 + 8.0, {12.0, -12.0}},
      // Mean 4.33 above the centre 2.5: out through ZMAX; the atom outside feels nothing.
      {"negative group leaves through ZMAX", {3.0, 4.0, 6.0}, {-2.0, -2.0, -2.0}, 0.0, 5.0, 2,
       2.0 * 4.0 + 2.0 * 1.0, {-8.0, -4.0, 0.0}},
      // Mean 1.5 below the centre: out through ZMIN.
      {"negative group leaves through ZMIN", {1.0, 2.0}, {-1.0, -1.0}, 0.0, 5.0, 2, 1.0 + 4.0, {2.0, 4.0}},
      // The centre of [10, 20] is 15, not the half-width 5.
      {"centre of a window away from 0", {12.0, 13.0}, {-1.0, -1.0}, 10.0, 20.0, 2, 4.0 + 9.0, {4.0, 6.0}},
      // A mean exactly at the centre leaves through ZMIN, never towards z = 0.
      {"mean at the centre", {-1.0, 1.0}, {-1.0, -1.0}, -5.0, 5.0, 2, 16.0 + 36.0, {8.0, 12.0}},
  };
  for (const ZCase& c : cases) {
    std::vector<double> dz(c.z.size(), 0.0);
    // The upper bound is passed before the lower one, the reverse of the order in ZCase. Both are
    // doubles, so a swap would compile.
    const double e = ezharm(c.z, c.k, c.n, c.zmax, c.zmin, dz);
    EXPECT_NEAR(e, c.energy, 1e-12) << c.what;
    for (std::size_t i = 0; i < dz.size(); ++i) EXPECT_NEAR(dz[i], c.dz[i], 1e-12) << c.what << " atom " << i + 1;
  }
}

TEST(ZWindow, GradientMatchesFiniteDifferences) {
  // The points lie below, inside and above the window from 0 to 5, each at least 0.4 from an edge.
  // A step of 1e-6 therefore cannot carry one across an edge, where the slope for n 1 jumps.
  const std::vector<double> z0 = {-3.2, -0.7, 0.4, 1.9, 2.6, 4.1, 5.8, 7.3};
  for (std::int64_t n : {1, 2, 3}) {
    for (const std::vector<double>& k : {std::vector<double>{1, 2, 0, 3, 1, 2, 4, 1},
                                         std::vector<double>{1, -2, -1, -3, 0, -2, 4, -1}}) {
      std::vector<double> dz(z0.size(), 0.0);
      ezharm(z0, k, n, 5.0, 0.0, dz);
      for (std::size_t i = 0; i < z0.size(); ++i) {
        std::vector<double> zp = z0, zm = z0, scratch(z0.size());
        const double h = 1e-6;
        zp[i] += h, zm[i] -= h;
        // Only the energies matter here; the derivatives written to scratch are ignored.
        const double fd = (ezharm(zp, k, n, 5.0, 0.0, scratch) - ezharm(zm, k, n, 5.0, 0.0, scratch)) / (2 * h);
        EXPECT_NEAR(dz[i], fd, 1e-5) << "n " << n << " atom " << i + 1;
      }
    }
  }
}

// ---- Planarity ----

std::vector<std::int64_t> first_atoms(std::int64_t n) {
  // Atom numbers count from 1, so three atoms give {1, 2, 3}.
  std::vector<std::int64_t> l(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) l[static_cast<std::size_t>(i)] = i + 1;
  return l;
}

TEST(Planarity, PlanarGroupHasNoEnergyAndNoForce) {
  System s(5);
  // A tilted plane through five points: z = 0.3 x - 0.2 y + 1.
  const double pts[5][2] = {{0, 0}, {1.4, 0.2}, {0.3, 1.1}, {-0.8, 0.6}, {2.0, -1.0}};
  for (std::int64_t a = 1; a <= 5; ++a) {
    const double px = pts[a - 1][0], py = pts[a - 1][1];
    s.set(a, px, py, 0.3 * px - 0.2 * py + 1.0);
  }
  const PlaneResult r = enepl2(first_atoms(5), 300.0, s.pos(), s.grad());
  EXPECT_NEAR(r.energy, 0.0, 1e-10);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(std::abs(s.dx[i]) + std::abs(s.dy[i]) + std::abs(s.dz[i]), 0.0, 1e-8);
  // The plane's normal is (-0.3, 0.2, 1) / l. A normal may point either way, so the test compares
  // the absolute z component and two ratios in which the sign cancels.
  const double l = std::sqrt(0.09 + 0.04 + 1.0);
  EXPECT_NEAR(std::abs(r.normal[2]), 1.0 / l, 1e-10);
  EXPECT_NEAR(r.normal[0] / r.normal[2], -0.3, 1e-10);
  EXPECT_NEAR(r.normal[1] / r.normal[2], 0.2, 1e-10);
}

TEST(Planarity, RegularTetrahedronGivesWeightTimesHalfEdgeSquared) {
  const double a = 1.7;
  // Two corners differ by 2h in exactly two coordinates, so the edge is h * sqrt(8) = a.
  const double h = a / std::sqrt(8.0);  // corners (+-h, +-h, +-h) with an even number of minus signs
  System s(4);
  s.set(1, h, h, h), s.set(2, h, -h, -h), s.set(3, -h, h, -h), s.set(4, -h, -h, h);
  const PlaneResult r = enepl2(first_atoms(4), 50.0, s.pos(), s.grad());
  // The squared distances to a plane through the centre sum to 4 * h^2 = a^2 / 2 for any
  // orientation, here 1.445, which times 50 gives 72.25. As no single normal is best, the test
  // leaves the normal and the gradient unchecked.
  EXPECT_NEAR(r.energy, 50.0 * a * a / 2.0, 1e-10);
}

TEST(Planarity, RigidMotionKeepsEnergyAndForcesExertNoTorque) {
  const System s0 = System::random(7, 11);
  // The gradient goes into this copy; s0 keeps the positions from which the moved group is built.
  System s = s0;
  const PlaneResult r0 = enepl2(first_atoms(7), 120.0, s.pos(), s.grad());
  double fx = 0, fy = 0, fz = 0, tx = 0, ty = 0, tz = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    fx += s.dx[i], fy += s.dy[i], fz += s.dz[i];
    // Summed r x g about the origin. An energy that ignores translation has zero net force and one
    // that ignores rotation has zero torque; with no net force, the choice of origin does not
    // matter.
    tx += s.y[i] * s.dz[i] - s.z[i] * s.dy[i];
    ty += s.z[i] * s.dx[i] - s.x[i] * s.dz[i];
    tz += s.x[i] * s.dy[i] - s.y[i] * s.dx[i];
  }
  for (double v : {fx, fy, fz, tx, ty, tz}) EXPECT_NEAR(v, 0.0, 1e-9);
  // Rotate by 40 degrees about (1, 2, 2)/3 and translate.
  const double c = std::cos(40 * kDeg), sn = std::sin(40 * kDeg), ux = 1 / 3.0, uy = 2 / 3.0, uz = 2 / 3.0;
  // Rotation matrix from axis and angle. It is a pure rotation only because the axis has unit
  // length: (1 + 4 + 4) / 9 = 1.
  const double R[3][3] = {{c + ux * ux * (1 - c), ux * uy * (1 - c) - uz * sn, ux * uz * (1 - c) + uy * sn},
                          {uy * ux * (1 - c) + uz * sn, c + uy * uy * (1 - c), uy * uz * (1 - c) - ux * sn},
                          {uz * ux * (1 - c) - uy * sn, uz * uy * (1 - c) + ux * sn, c + uz * uz * (1 - c)}};
  System m(7);
  for (std::size_t i = 0; i < 7; ++i) {
    const double p[3] = {s0.x[i], s0.y[i], s0.z[i]};
    m.x[i] = R[0][0] * p[0] + R[0][1] * p[1] + R[0][2] * p[2] + 5.0;
    m.y[i] = R[1][0] * p[0] + R[1][1] * p[1] + R[1][2] * p[2] - 3.0;
    m.z[i] = R[2][0] * p[0] + R[2][1] * p[1] + R[2][2] * p[2] + 1.0;
  }
  EXPECT_NEAR(enepl2(first_atoms(7), 120.0, m.pos(), m.grad()).energy, r0.energy, 1e-9);
}

TEST(Planarity, GradientMatchesFiniteDifferencesForASimpleEigenvalue) {
  System s = System::random(6, 3);
  for (std::size_t i = 0; i < 6; ++i) s.z[i] *= 0.2;  // a flattish group, smallest eigenvalue well apart
  const System start = s;
  // The smallest eigenvalue has a well-defined derivative only while it is distinct from the next
  // one, which the flattening above ensures.
  enepl2(first_atoms(6), 300.0, s.pos(), s.grad());
  const auto fd = fd_gradient(start, [](const System& t) {
    System u = t;
    return enepl2(first_atoms(6), 300.0, u.pos(), u.grad()).energy;
  });
  expect_gradient(s, fd, 1e-5);
}

// ---- NCS restraint groups ----

// Two or three copies of n atoms; copy m is copy 1 moved rigidly and perturbed by `noise`.
System copies(std::int64_t n, std::int64_t q, double noise, std::uint32_t seed) {
  const System base = System::random(static_cast<std::size_t>(n), seed);
  // A different seed makes the noise independent of the base shape, and it covers all n * q atoms,
  // so copy 1 is perturbed too.
  const System jitter = System::random(static_cast<std::size_t>(n * q), seed + 1, 2.0);
  System s(static_cast<std::size_t>(n * q));
  for (std::int64_t m = 0; m < q; ++m) {
    // Copy 1 has angle and shift zero. Copy 2 is turned by 0.7 rad about z and moved by (10, -4,
    // 2), copy 3 by twice as much.
    const double ang = 0.7 * static_cast<double>(m), c = std::cos(ang), sn = std::sin(ang);
    for (std::int64_t a = 0; a < n; ++a) {
      // Copies are stored one after another: with n = 9, atom a of the second copy has index 9 +
      // a. The lists given to enencs_group rely on this order.
      const std::size_t i = static_cast<std::size_t>(m * n + a), b = static_cast<std::size_t>(a);
      s.x[i] = c * base.x[b] - sn * base.y[b] + 10.0 * static_cast<double>(m) + noise * jitter.x[i];
      s.y[i] = sn * base.x[b] + c * base.y[b] - 4.0 * static_cast<double>(m) + noise * jitter.y[i];
      s.z[i] = base.z[b] + 2.0 * static_cast<double>(m) + noise * jitter.z[i];
    }
  }
  return s;
}

TEST(NcsRestraint, ExactCopiesAndSingleSetsGiveNothing) {
  // One set is its own average, so it has nothing to deviate from; exact copies coincide with
  // their average once superposed.
  for (std::int64_t q : {1, 2, 3}) {
    System s = copies(9, q, 0.0, 21);
    const auto list = first_atoms(9 * q);
    EXPECT_NEAR(enencs_group(list, 9, q, 300.0, s.pos(), s.grad()), 0.0, 1e-9) << q << " sets";
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(std::abs(s.dx[i]) + std::abs(s.dy[i]) + std::abs(s.dz[i]), 0.0, 1e-6);
  }
  System s = copies(9, 2, 0.3, 21);
  // The copies differ here, so only the zero weight can make the energy vanish.
  EXPECT_EQ(enencs_group(first_atoms(18), 9, 2, 0.0, s.pos(), s.grad()), 0.0);
}

TEST(NcsRestraint, EnergyIgnoresRigidMotionOfACopyAndMatchesTheAverageForm) {
  const std::int64_t n = 8, q = 3;
  System s = copies(n, q, 0.25, 5);
  const auto list = first_atoms(n * q);
  const double e = enencs_group(list, n, q, 40.0, s.pos(), s.grad());
  EXPECT_GT(e, 0.0);
  // Copy 3 moved rigidly again: the superposition takes the motion out.
  System t = copies(n, q, 0.25, 5);
  const double c = std::cos(1.1), sn = std::sin(1.1);
  for (std::int64_t a = 0; a < n; ++a) {
    const std::size_t i = static_cast<std::size_t>(2 * n + a);
    // Both old values are saved first because x and z are each computed from the two of them. This
    // turns copy 3 about the y axis.
    const double x = t.x[i], z = t.z[i];
    t.x[i] = c * x + sn * z + 3.0, t.z[i] = -sn * x + c * z - 7.0;
  }
  System u = t;
  EXPECT_NEAR(enencs_group(list, n, q, 40.0, u.pos(), u.grad()), e, 1e-8);
  // With two copies the average sits halfway: w * 2 * (rms/2)^2 * n summed.
  System two = copies(n, 2, 0.25, 5);
  // A copy of the same coordinates for an independent calculation of the expected energy.
  System fitted = two;
  const double e2 = enencs_group(first_atoms(2 * n), n, 2, 1.0, two.pos(), two.grad());
  std::vector<double> rx(n), ry(n), rz(n), mx(n), my(n), mz(n);
  for (std::int64_t a = 0; a < n; ++a) {
    const std::size_t i = static_cast<std::size_t>(a), j = static_cast<std::size_t>(n + a);
    rx[i] = fitted.x[i], ry[i] = fitted.y[i], rz[i] = fitted.z[i];
    mx[i] = fitted.x[j], my[i] = fitted.y[j], mz[i] = fitted.z[j];
  }
  Mat3 rot{};
  // Superposes the second copy on the first in place, so mx, my and mz can be compared directly
  // with the reference below.
  rotate(rx, ry, rz, n, mx, my, mz, rot, false, 1, 2);
  double ss = 0.0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
    ss += (mx[i] - rx[i]) * (mx[i] - rx[i]) + (my[i] - ry[i]) * (my[i] - ry[i]) + (mz[i] - rz[i]) * (mz[i] - rz[i]);
  // After superposition each copy is half the separation d from the average, so a pair of atoms
  // contributes 2 * (d / 2)^2 = d^2 / 2. A separation of 1 costs 0.25 + 0.25 = 0.5.
  EXPECT_NEAR(e2, ss / 2.0, 1e-10);
}

TEST(NcsRestraint, GradientIsCloseToFiniteDifferencesNearTheAverage) {
  // The superposition and the average are held fixed in the gradient, so it
  // matches the finite differences only approximately; small deviations
  // from exact copies keep the difference small.
  const std::int64_t n = 6, q = 2;
  System s = copies(n, q, 0.05, 9);
  const System start = s;
  const auto list = first_atoms(n * q);
  enencs_group(list, n, q, 100.0, s.pos(), s.grad());
  const auto fd = fd_gradient(start, [&](const System& t) {
    System u = t;
    return enencs_group(list, n, q, 100.0, u.pos(), u.grad());
  });
  // The limit is relative: the largest error in any component may be up to 5 percent of the
  // largest finite difference.
  double worst = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    worst = std::max({worst, std::abs(s.dx[i] - fd[3 * i]), std::abs(s.dy[i] - fd[3 * i + 1]),
                      std::abs(s.dz[i] - fd[3 * i + 2])});
    scale = std::max({scale, std::abs(fd[3 * i]), std::abs(fd[3 * i + 1]), std::abs(fd[3 * i + 2])});
  }
  // Requires a gradient of real size, so that the relative limit compares more than rounding
  // noise.
  EXPECT_GT(scale, 0.1);
  EXPECT_LT(worst, 0.05 * scale);
}

// ---- Strict operators ----

Vec3 apply(const NcsOperator& op, const Vec3& x) {
  Vec3 r{};
  for (int i = 1; i <= 3; ++i)
    r[static_cast<std::size_t>(i - 1)] =
        m3(op.rot, i, 1) * x[0] + m3(op.rot, i, 2) * x[1] + m3(op.rot, i, 3) * x[2] + op.trans[static_cast<std::size_t>(i - 1)];
  return r;
}

TEST(StrictNcs, SkewIdentityWithVectorRotatesAboutThatPoint) {
  Mat3 rot{};  // 90 degrees about z
  // Only the nonzero elements are set; the rest are zero from the initialiser. The result maps (x,
  // y, z) to (-y, x, z).
  m3(rot, 1, 2) = -1, m3(rot, 2, 1) = 1, m3(rot, 3, 3) = 1;
  const Vec3 c = {4.0, -1.0, 2.0};
  const NcsOperator op = compose_relation(mat3_identity(), mat3_identity(), c, rot, {0.0, 0.0, 0.0});
  EXPECT_EQ(op.rot, rot);
  // T = c - R c.
  EXPECT_NEAR(op.trans[0], 4.0 - 1.0, 1e-14);
  EXPECT_NEAR(op.trans[1], -1.0 - 4.0, 1e-14);
  EXPECT_NEAR(op.trans[2], 0.0, 1e-14);
  // The centre of a rotation is its fixed point, so the operator must map c to itself.
  const Vec3 fixed = apply(op, c);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(fixed[i], c[i], 1e-14);
}

TEST(StrictNcs, OperatorActsThroughTheNcsFrame) {
  // A general invertible skew S, vector s, relation R, t: M x + T must
  // equal S (R S^-1 (x - s) + t) + s.
  Mat3 S{}, Si{};
  const double sm[3][3] = {{2.0, 0.5, 0.0}, {0.0, 1.5, 0.3}, {0.2, 0.0, 1.0}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) m3(S, i, j) = sm[i - 1][j - 1];
  const double det = det3(S);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      // Inverse by cofactors, with the indices of i and j exchanged for the transpose. Cyclic
      // indices supply the alternating signs: i = j = 1 gives rows and columns 2 and 3, that is
      // S22 * S33 - S23 * S32.
      const int i1 = j % 3 + 1, i2 = (j + 1) % 3 + 1, j1 = i % 3 + 1, j2 = (i + 1) % 3 + 1;
      m3(Si, i, j) = (m3(S, i1, j1) * m3(S, i2, j2) - m3(S, i1, j2) * m3(S, i2, j1)) / det;
    }
  Mat3 R{};
  const double c = std::cos(0.6), sn = std::sin(0.6);
  m3(R, 1, 1) = c, m3(R, 1, 3) = sn, m3(R, 2, 2) = 1, m3(R, 3, 1) = -sn, m3(R, 3, 3) = c;
  const Vec3 s = {1.0, -2.0, 0.5}, t = {0.3, 0.7, -1.2};
  const NcsOperator op = compose_relation(S, Si, s, R, t);
  // The zero vector tests the translation part alone; the other two bring in the rotation part as
  // well.
  for (const Vec3& x : {Vec3{0, 0, 0}, Vec3{1, 2, 3}, Vec3{-4, 0.5, 2}}) {
    Vec3 u{}, ru{}, want{};
    // The steps follow the formula from the inside out: into the frame by the inverse skew, then R
    // and t, then back by S and s.
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) u[static_cast<std::size_t>(i - 1)] += m3(Si, i, j) * (x[static_cast<std::size_t>(j - 1)] - s[static_cast<std::size_t>(j - 1)]);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) ru[static_cast<std::size_t>(i - 1)] += m3(R, i, j) * u[static_cast<std::size_t>(j - 1)];
    for (std::size_t i = 0; i < 3; ++i) ru[i] += t[i];
    for (int i = 1; i <= 3; ++i) {
      want[static_cast<std::size_t>(i - 1)] = s[static_cast<std::size_t>(i - 1)];
      for (int j = 1; j <= 3; ++j) want[static_cast<std::size_t>(i - 1)] += m3(S, i, j) * ru[static_cast<std::size_t>(j - 1)];
    }
    const Vec3 got = apply(op, x);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-12);
  }
}

TEST(StrictNcs, ImagesOfKnownAndUnknownPositions) {
  iniprs();  // ncsins declares $NCS
  ncsins();
  Ncs& s = ncs();
  s.NCS_NOP = 2;
  s.NCS_STRICT = true;
  Mat3 rot{};
  m3(rot, 1, 2) = -1, m3(rot, 2, 1) = 1, m3(rot, 3, 3) = 1;
  // Operators are indexed from 1 and the first stays the identity, so this quarter turn about z
  // with a shift becomes the second.
  s.NCSOP[2] = NcsOperator{rot, {1.0, 2.0, 3.0}};
  Vec1<double> x(3), y(3), z(3), xn(3), yn(3), zn(3);
  x(1) = 1, y(1) = 0, z(1) = 0;
  x(2) = 0.5, y(2) = -2, z(2) = 4;
  // Only x is unknown, yet all three image coordinates must come out unknown, because a rotation
  // mixes the components.
  x(3) = UNKNOWN_COORD, y(3) = 1, z(3) = 1;
  // Operator 1 passes known positions through unchanged, but the partly unknown atom is still
  // marked unknown in full.
  ncsxyz(3, x, y, z, 1, xn, yn, zn);
  EXPECT_EQ(xn(1), 1.0);
  EXPECT_EQ(yn(2), -2.0);
  EXPECT_EQ(zn(2), 4.0);
  EXPECT_EQ(xn(3), UNKNOWN_COORD);
  EXPECT_EQ(yn(3), UNKNOWN_COORD);
  EXPECT_EQ(zn(3), UNKNOWN_COORD);
  // Atom 1 turns from (1, 0, 0) to (0, 1, 0) and shifts to (1, 3, 3). Atom 2 turns from (0.5, -2,
  // 4) to (2, 0.5, 4) and shifts to (3, 2.5, 7).
  ncsxyz(3, x, y, z, 2, xn, yn, zn);
  EXPECT_DOUBLE_EQ(xn(1), 1.0);
  EXPECT_DOUBLE_EQ(yn(1), 3.0);
  EXPECT_DOUBLE_EQ(zn(1), 3.0);
  EXPECT_DOUBLE_EQ(xn(2), 3.0);
  EXPECT_DOUBLE_EQ(yn(2), 2.5);
  EXPECT_DOUBLE_EQ(zn(2), 7.0);
  EXPECT_EQ(x(2), 0.5);  // the input stays
  EXPECT_EQ(zn(3), UNKNOWN_COORD);
  // Returns the shared state to a single identity operator with strict mode off, so the two
  // operators set here do not reach later tests.
  ncsins();
  EXPECT_EQ(ncs().NCS_NOP, 1);
  EXPECT_FALSE(ncs().NCS_STRICT);
  EXPECT_EQ(ncs_operator(1).rot, mat3_identity());
}

}  // namespace
}  // namespace zeb::test
