// Least-squares superposition of coordinate sets, orientation on principal axes, and NCS-copy superposition.
#pragma once

// Usual usage:
//   rotls1(tx, ty, tz, n, mx, my, mz, n, pairs, weights, true, false);  // move m onto t
//   orintc(natom, x, y, z, xc, yc, zc, mass, use_mass, fit, pairs, flags, transonly);
//   rotate(rx, ry, rz, n, mx, my, mz, u, print, group, set);            // NCS copy onto reference
// Coordinates are 1-based Vec1 arrays; 9999.0 marks an unknown position.
// Pair lists hold (target atom, moving atom) one entry after the other.

#include <cstdint>
#include <span>
#include <string_view>

#include "geometry/rotate.hpp"
#include "services/vec1.hpp"

namespace zeb {

// frotu: the proper rotation U with U b ~ a for centred moving b and target
// a, from the correlation matrix R (rows target, columns moving).  Sets whose
// pairs lie on one line or in one plane still give a proper rotation.
void frotu(const Mat3& r, Mat3& u);

// normal: v divided by its length; a vector with squared length at most
// 1e-12 is reported and zeroed.
void normal(std::span<double> v);

// pkmass: one weight per pair (masses, geometric mean on a mismatch, times
// the extra weight of the target atom when asked).
void pkmass(const Vec1<double>& amass, const Vec1<double>& bmass, std::span<double> weights,
            std::span<const std::int64_t> pairs, std::int64_t npair, bool use_mass, bool use_extra,
            const Vec1<double>& extra);

// rotls1: fits the moving set onto the target set over the pairs and moves
// every known moving position; declares $RMSD and $RESULT (and, with print,
// $X $Y $Z and the rotation).  Returns the r.m.s. difference.
double rotls1(const Vec1<double>& xa, const Vec1<double>& ya, const Vec1<double>& za, std::int64_t na,
              Vec1<double>& xb, Vec1<double>& yb, Vec1<double>& zb, std::int64_t nb, std::span<const std::int64_t> pairs,
              std::int64_t npair, std::span<const double> weights, bool print, bool transonly);

// orintc: ORIEnt (fit false) or FIT (fit true) of the main set; pairs is a
// work array of 2 x natom integers, flags 1 for the selected atoms.
void orintc(std::int64_t natom, Vec1<double>& x, Vec1<double>& y, Vec1<double>& z, const Vec1<double>& xcomp,
            const Vec1<double>& ycomp, const Vec1<double>& zcomp, const Vec1<double>& mass, bool use_mass, bool fit,
            std::span<std::int64_t> pairs, std::span<const std::int64_t> flags, bool transonly);

// rotate: superimposes the moving set (0-based arrays of n) onto the
// reference set in place and returns the rotation applied in u; with print
// it reports both directions and declares ROT_g_m_* and ROTINV_g_m_*.
void rotate(std::span<const double> rx, std::span<const double> ry, std::span<const double> rz, std::int64_t n,
            std::span<double> mx, std::span<double> my, std::span<double> mz, Mat3& u, bool print, std::int64_t group,
            std::int64_t set);

// opsdcl: the 13 symbols NAME_K_1_1 .. NAME_K_3_4 and NAME_K_RMSD of an operator.
void opsdcl(std::string_view name, const Mat3& rot, double t1, double t2, double t3, double rmsd, std::int64_t k);

}  // namespace zeb
