// Numerical helpers of the dynamics module: matrix inversion with determinant, centre of mass and overall motion.
#pragma once

// Usual usage:
//   double d; minvv(a, n, d, l, m);            // a (n x n, by columns) inverted in place
//   CenterOfMass c = cenmas(natom, x, y, z, vx, vy, vz, mass, fixed, true);
// Atom arrays are 0-based spans of at least natom elements (atom i at i-1);
// velocities are in Angstrom per internal time unit (0.04888821 ps).

#include <cstdint>
#include <span>

#include "selection/akma_units.hpp"

namespace zeb {

// The internal (AKMA) time unit in ps (KBOLTZ comes with it).
constexpr double AKMA_PS = TIMFAC;

// minvv(a, n, d, l, m): Gauss-Jordan inversion of the n x n matrix a
// (element (i, j) at a[(i-1) + n (j-1)]) with full pivoting, in place; d
// receives the determinant.  l and m (n entries each) record the pivot rows
// and columns.  An exactly zero pivot stops the elimination with d = 0 and a
// partly transformed; n < 1 gives d = 1 and leaves a alone.  Returns false
// exactly when a zero pivot stopped it (d also underflows to 0 for large
// well-conditioned matrices, so d alone does not tell).
bool minvv(std::span<double> a, std::int64_t n, double& d, std::span<std::int64_t> l, std::span<std::int64_t> m);

// Centre of the free masses, its velocity and the angular momentum about it
// (amu A^2 per internal time unit); `mass` is the total free mass.
struct CenterOfMass {
  double x = 0, y = 0, z = 0;
  double vx = 0, vy = 0, vz = 0;
  double ax = 0, ay = 0, az = 0;
  double mass = 0;
  // M/2 |V|^2 in kcal/mol.
  double kinetic() const { return 0.5 * mass * (vx * vx + vy * vy + vz * vz); }
};

// cenmas over the atoms whose fixed flag is 0.  With no free mass (no atom,
// or every atom fixed) all results are 0.  With qprint the report of
// print_cenmas follows.
CenterOfMass cenmas(std::int64_t natom, std::span<const double> x, std::span<const double> y,
                    std::span<const double> z, std::span<const double> vx, std::span<const double> vy,
                    std::span<const double> vz, std::span<const double> mass, std::span<const std::int64_t> fixed,
                    bool qprint);
// The same over a list of 1-based atom numbers (the integrator's free atoms).
CenterOfMass cenmas_list(std::span<const std::int64_t> atoms, std::span<const double> x, std::span<const double> y,
                         std::span<const double> z, std::span<const double> vx, std::span<const double> vy,
                         std::span<const double> vz, std::span<const double> mass);
// " CENMAS: Information about center of free masses" and its four lines
// (velocities and angular momentum per ps).
void print_cenmas(const CenterOfMass& c);

// w = pinv(t) l for a symmetric 3 x 3 tensor t (by columns); directions whose
// eigenvalue is at most 1e-10 of the largest do not take part.
void pseudo_solve3(const double t[9], const double l[3], double w[3]);

}  // namespace zeb
