// The angle kernel's block of terms side by side, and the entry point of its wide build (eangle_avx2.cpp).
#pragma once

#include <cstddef>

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

// The terms [0, q) four at a time, operation for operation as the plain code
// forms them (weight w in the forces); returns q, the terms left to the plain code.
std::size_t eangle_block_avx2(AngleBlock& b, std::size_t n, double w);

}  // namespace zeb
