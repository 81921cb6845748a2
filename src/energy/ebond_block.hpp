// The bond kernel's block of terms side by side, and the entry point of its wide build (ebond_avx2.cpp).
#pragma once

#include <cstddef>

#include "energy/ebond.hpp"  // kTermBlock

namespace zeb {

// One block of accepted bonds (term q at [q]), with room for a last group of
// four: the vector I - J, the constant and the length at rest; then the
// length, the energy and the force factor (times I - J, the force on I).
struct BondBlock {
  alignas(32) double rx[kTermBlock + 4], ry[kTermBlock + 4], rz[kTermBlock + 4];
  alignas(32) double kb[kTermBlock + 4], b0[kTermBlock + 4];
  alignas(32) double d[kTermBlock + 4], e[kTermBlock + 4], f[kTermBlock + 4];
};

// The terms [0, q) four at a time, operation for operation as the plain code
// forms them (weight w in the forces); returns q, the terms left to the plain
// code.  n may count the places of a last group that hold no term.
std::size_t ebond_block_avx2(BondBlock& b, std::size_t n, double w);

}  // namespace zeb
