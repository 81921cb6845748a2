// Analysis of covalent terms one at a time: PRINt of geometric deviations, and PICK of one internal coordinate or a ring pucker.
#pragma once

// Usual usage: PRINt [THREshold=t] BOND|ANGL|DIHE|IMPR reaches prpick
// through the PRINt dispatcher.  The terms are measured by the energy
// module's own kernels in mode "ANAL", reached through pick_services(),
// which pick.cpp fills at start-up; the values come back in pickc().

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace zeb {

// What the analysis statements use of the energy module.
struct PickServices {
  std::function<std::int64_t()> npig;                                      // interaction-group pairs
  std::function<std::span<const std::int64_t>(std::int64_t p)> membership;  // codes of pair p
  std::function<bool(std::span<const std::int64_t>)> atmchk;               // true: unknown positions listed
  // One term in mode "ANAL" with weight 1; the results are left in pickc().
  std::function<void(std::int64_t i, std::int64_t j, double kb, double b0)> bond;
  std::function<void(std::int64_t i, std::int64_t j, std::int64_t k, double kt, double t0)> angle;
  std::function<void(std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l, double kp, std::int64_t n,
                     double phase)>
      torsion;
};
PickServices& pick_services();

// Totals of one pair's listing.
struct PickTotals {
  double sumsq = 0.0;
  std::int64_t listed = 0, evaluated = 0;
};

// PRINt of deviations: kind "BOND", "ANGL", "DIHE" or "IMPR"; the threshold
// in A (bonds) or degrees.
void prpick(const std::string& kind, double threshold);
// One pair's listing on the print file.
PickTotals prpic2(const std::string& kind, double threshold, std::span<const std::int64_t> membership);

// ---- PICK ----
// Usage: PICK BOND|ANGL|DIHE|IMPR (sel) (sel) [(sel) (sel)] GEOM|ENER|EQUI|CONS|DELT|PERI
// declares $RESULT; PICK RING (atom) (atom) ... (4 to 11) property declares
// $AMPLITUDEn, $N_AMPLITUDE, $PHASEn, $N_PHASE.

// The statement (top-level keyword PICK).
void pick();

// Mass-weighted centre of the listed atoms (main coordinates); the plain
// sums, i.e. the origin for massless atoms, with an error when the total
// mass is below 1e-10.
void cmsind(std::span<const std::int64_t> atoms, double& x, double& y, double& z);

// Ring puckering coordinates of the n ring atoms at (x[j], y[j], z[j]) in
// ring order: amplitudes (Angstrom) and phases (degrees, 0 to 360).  Room
// for n/2 of each is enough.
struct RingPucker {
  double amplitude[8] = {};
  double phase[8] = {};
  int namplitude = 0, nphase = 0;
};
RingPucker pucker(std::span<const double> x, std::span<const double> y, std::span<const double> z);

}  // namespace zeb
