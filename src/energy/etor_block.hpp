// The torsion kernel's block of terms side by side, and the entry points of its wide build (etor_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "energy/ebond.hpp"  // kTermBlock

namespace zeb {

// cos and sin of n phi come from the recurrence up to this periodicity.
constexpr std::int64_t kRecurrenceMax = 8;

// One block of accepted terms: the arms F, G, H and then the geometry of
// each term side by side (term q at [q]), so that four terms at a time can
// share one vector instruction.
struct TorsionBlock {
  alignas(32) double f[3][kTermBlock + 4], g[3][kTermBlock + 4], h[3][kTermBlock + 4];
  alignas(32) double c[kTermBlock + 4], s[kTermBlock + 4];
  alignas(32) double df[3][kTermBlock + 4], dg[3][kTermBlock + 4], dh[3][kTermBlock + 4];
  // Periodic terms: periodicity, constant and the phase's cosine and sine;
  // then the energy, and the forces in place of the derivatives.
  alignas(32) double per[kTermBlock + 4], k[kTermBlock + 4], cph[kTermBlock + 4], sph[kTermBlock + 4];
  alignas(32) double e[kTermBlock + 4];
  bool done[kTermBlock + 4];
};

// torsion_geometry of terms [0, q) four at a time, operation for operation as
// the plain code forms it; returns q, the terms left to the plain code.
std::size_t etor_geometry_avx2(TorsionBlock& b, std::size_t n);
// The periodic terms of [0, n) four at a time as the plain code forms them:
// their energies, and the forces in place of the derivatives; done marks
// them (harmonic terms and periodicities beyond the recurrence are not).
void etor_periodic_avx2(TorsionBlock& b, std::size_t n, double w);

}  // namespace zeb
