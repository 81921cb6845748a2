// Start values of new atoms, erasure of atom-numbered databases, and small atom look-ups.
#pragma once

// Usual usage, after the atom list changed (the caller decides that it did):
//   mtf().reserve_atoms(new_natom); atmini(old_natom + 1, new_natom);
//   ... re-map the atom-indexed tables ...
//   scratc();
// Each subsystem whose database holds atom numbers registers its eraser once
// (register_scratc); scratc walks the slots in their fixed order.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "services/vec1.hpp"

namespace zeb {

// atmini: atoms first..last get unknown positions (9999.0), B 0, Q 1, zero
// restraint constants, gradient and velocities, FIXED 0, and membership 0 of
// the default interaction-group pair.  Nothing when last < first.
void atmini(std::int64_t first, std::int64_t last);
// atmin2: entries first..last (1-based) of array set to 0.
void atmin2(std::span<std::int64_t> array, std::int64_t first, std::int64_t last);

// initia: atom i >= 1 has a known position (x, y and z below 9998.9).
[[nodiscard]] bool initia(std::int64_t i, const Vec1<double>& x, const Vec1<double>& y, const Vec1<double>& z);
// hydrog: 1 <= i <= NATOM and MASS(i) < 3.5.
[[nodiscard]] bool hydrog(std::int64_t i);
// atomid: the identifiers of atom i, or "x??x" in each outside 1..NATOM.
void atomid(std::int64_t i, std::string& segid, std::string& resid, std::string& resname, std::string& name);
// getatn: the first atom whose four identifiers equal the given ones (as
// 4-character blank-padded fields, case-sensitive), else notfound.
std::int64_t getatn(std::string_view segid, std::string_view resid, std::string_view resname, std::string_view name,
                    std::int64_t notfound);

// ---- The eraser seam ----

// Slots of scratc in the order they run.  The look-up flags come first and
// the STORE arrays are released between Torsion and CarbonShifts; both are
// done by scratc itself.
enum class ScratcStep {
  NonbondedLists,
  Xray,
  InteractionGroups,
  DihedralRestraints,
  Noe,
  DistanceGeometry,
  Learn,
  Trajectory,
  Ncs,
  Planes,
  Torsion,
  CarbonShifts,
  ProtonShifts,
  JCoupling,
  OneBond,
  Rama,
  AngleDb,
  DAnisotropy,
  SAnisotropy,
};
constexpr int kScratcSteps = static_cast<int>(ScratcStep::SAnisotropy) + 1;

struct ScratcHooks {
  // Does the database exist (decides the warning line)?  Unused by the slots
  // that print their own warning (the shift, coupling, database and
  // anisotropy slots) and by NonbondedLists and Torsion.
  std::function<bool()> exists;
  // Erase it (called whether or not it exists).
  std::function<void()> erase;
};
void register_scratc(ScratcStep step, ScratcHooks hooks);

// The default interaction-group pair's membership of atoms first..last := 0.
void register_atmini_membership(std::function<void(std::int64_t first, std::int64_t last)> reset);

// scratc: erase every database that refers to atom numbers.
void scratc();

// Tests only: forget every registration.
void reset_scratc_registrations();

}  // namespace zeb
