// Geometric kernels of atom selection: neighbours within a cutoff, directly and through cell images.
#pragma once

// Both kernels give exactly what the plain double loop over centres and
// atoms gives (the same <= r*r test on the same doubles); they only skip
// pairs that a cell list proves to be farther apart.  Flags are one byte per
// atom (0 or 1), 0-based.

#include <cmath>
#include <cstdint>
#include <span>

#include "selection/selsym.hpp"

namespace zeb {

// out[j] = 1 for every atom j with (x[j]-x[i])^2 + (y[j]-y[i])^2 + (z[j]-z[i])^2 <= r*r
// for some i with centre[i] set; other entries of out are left as they are.
void around_kernel(std::span<const unsigned char> centre, std::span<unsigned char> out, std::span<const double> x,
                   std::span<const double> y, std::span<const double> z, double r);

// Minimum-image displacement test of the symmetry selections: the point
// (px, py, pz) is fractionalised with F, the difference to the fractional
// image (fx, fy, fz) is reduced component by component (|d| >= 0.5 loses its
// nearest integer) and turned back into Angstrom with O.
inline double min_image_d2(const Mat3& F, const Mat3& O, double px, double py, double pz, double fx, double fy,
                           double fz) {
  const double qx = F[0] * px + F[1] * py + F[2] * pz;
  const double qy = F[3] * px + F[4] * py + F[5] * pz;
  const double qz = F[6] * px + F[7] * py + F[8] * pz;
  double d0 = fx - qx, d1 = fy - qy, d2 = fz - qz;
  if (std::fabs(d0) >= 0.5) d0 -= std::round(d0);
  if (std::fabs(d1) >= 0.5) d1 -= std::round(d1);
  if (std::fabs(d2) >= 0.5) d2 -= std::round(d2);
  const double dx = O[0] * d0 + O[1] * d1 + O[2] * d2;
  const double dy = O[3] * d0 + O[4] * d1 + O[5] * d2;
  const double dz = O[6] * d0 + O[7] * d1 + O[8] * d2;
  return dx * dx + dy * dy + dz * dz;
}

// out[j] = 1 for every image j (fractional fx, fy, fz) whose minimum-image
// displacement from some centre i (Cartesian x, y, z, centre[i] set) has
// squared length <= r*r.
void image_around_kernel(std::span<const unsigned char> centre, std::span<unsigned char> out,
                         std::span<const double> x, std::span<const double> y, std::span<const double> z,
                         std::span<const double> fx, std::span<const double> fy, std::span<const double> fz,
                         const Mat3& F, const Mat3& O, double r);

// Images of the symmetry selections (Cartesian in, out may alias in for xpsymo only through copies).
// ncsxyz: rotation then translation; atoms with unknown positions get 9999.0.
void ncsxyz(std::span<const double> x, std::span<const double> y, std::span<const double> z, const Mat3& rot,
            const Vec3& t, std::span<double> xn, std::span<double> yn, std::span<double> zn);
// xpsymo: fractionalised, rotated, translation (twenty-fourths) added; no reduction.
void xpsymo(std::span<const double> x, std::span<const double> y, std::span<const double> z, const Mat3& F,
            const Mat3& rot, const Vec3& t24, std::span<double> xf, std::span<double> yf, std::span<double> zf);

}  // namespace zeb
