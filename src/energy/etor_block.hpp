// The torsion kernel's block of terms side by side, and the entry points of its wide build (etor_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "energy/ebond.hpp"  // kTermBlock

namespace zeb {

// cos and sin of n phi come from the recurrence up to this periodicity.
constexpr std::int64_t kRecurrenceMax = 8;

// One block of accepted terms.  The terms of one dihedral (consecutive
// entries on the same four atoms, as multiple-term parameters give) share
// one slot: the arms F, G, H and the geometry of slot p at [p], so that four
// dihedrals at a time can share one vector instruction.  Term q at [q] of the
// term arrays names its slot.
struct TorsionBlock {
  alignas(32) double f[3][kTermBlock + 4], g[3][kTermBlock + 4], h[3][kTermBlock + 4];
  alignas(32) double c[kTermBlock + 4], s[kTermBlock + 4];
  alignas(32) double df[3][kTermBlock + 4], dg[3][kTermBlock + 4], dh[3][kTermBlock + 4];
  // The wide build's lengths of A = F x G, B = G x H and C = G x A.
  alignas(32) double ra[kTermBlock + 4], rb[kTermBlock + 4], rc[kTermBlock + 4];
  // dE/dphi of each slot, its terms' summed in list order.
  alignas(32) double dsum[kTermBlock + 4];
  // Terms: periodicity, constant, the phase's cosine and sine, and the slot's
  // c and s; then the energy and dE/dphi (the weight included).
  alignas(32) double per[kTermBlock + 4], k[kTermBlock + 4], cph[kTermBlock + 4], sph[kTermBlock + 4];
  alignas(32) double tc[kTermBlock + 4], ts[kTermBlock + 4];
  alignas(32) double e[kTermBlock + 4], ded[kTermBlock + 4];
  std::uint32_t slot[kTermBlock + 4];
  bool done[kTermBlock + 4];
};

// torsion_geometry of slots [0, q) four at a time, operation for operation as
// the plain code forms it; returns q, the slots left to the plain code.
std::size_t etor_geometry_avx2(TorsionBlock& b, std::size_t n);
// The periodic terms of [0, n) four at a time as the plain code forms them:
// their energies and dE/dphi; done marks them (harmonic terms and
// periodicities beyond the recurrence are not).
void etor_periodic_avx2(TorsionBlock& b, std::size_t n, double w);

}  // namespace zeb
