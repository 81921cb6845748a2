// The angle kernel's block of terms side by side, and the entry point of its wide build (eangle_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "energy/ebond.hpp"  // kTermBlock

namespace zeb {

// One block of accepted angles (term q at [q]): the arms a = I - J and
// b = K - J, the constant and the angle at rest; then the angle, the energy
// and the forces on I and K.
struct AngleBlock {
  alignas(32) double ax[kTermBlock], ay[kTermBlock], az[kTermBlock], bx[kTermBlock], by[kTermBlock], bz[kTermBlock];
  alignas(32) double kt[kTermBlock], t0[kTermBlock];
  alignas(32) double th[kTermBlock], e[kTermBlock];
  alignas(32) double gix[kTermBlock], giy[kTermBlock], giz[kTermBlock], gkx[kTermBlock], gky[kTermBlock],
      gkz[kTermBlock];
};

// The arc cosine of the angles, the same in the plain and the wide code: the
// rational approximation of fdlibm's __ieee754_acos (Sun Microsystems, 1993),
// within one unit in the last place of the correctly rounded value.  For
// |x| < 1/2, acos x = pi/2 - (x + x R(x^2)); beyond, with z = (1 - |x|)/2 and
// s = sqrt z, acos x = 2 (s + s R(z)) for x > 0 (s split in a high and a low
// part) and pi - 2 (s + s R(z)) for x < 0; R(z) = z P(z) / Q(z).
struct ArcCosine {
  static constexpr double p0 = 1.66666666666666657415e-01, p1 = -3.25565818622400915405e-01,
                          p2 = 2.01212532134862925881e-01, p3 = -4.00555345006794114027e-02,
                          p4 = 7.91534994289814532176e-04, p5 = 3.47933107596021167570e-05;
  static constexpr double q1 = -2.40339491173441421878e+00, q2 = 2.02094576023350569471e+00,
                          q3 = -6.88283971605453293030e-01, q4 = 7.70381505559019352791e-02;
  static constexpr double pio2_hi = 1.57079632679489655800e+00, pio2_lo = 6.12323399573676603587e-17,
                          pi = 3.14159265358979311600e+00;
  // The high part of s keeps the upper 32 bits.
  static constexpr std::uint64_t high_mask = 0xffffffff00000000ULL;
};

// The terms [0, q) four at a time, operation for operation as the plain code
// forms them (weight w in the forces); returns q, the terms left to the plain code.
std::size_t eangle_block_avx2(AngleBlock& b, std::size_t n, double w);

}  // namespace zeb
