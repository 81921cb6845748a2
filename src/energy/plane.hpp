// Planarity restraints: groups of atoms held to their own least-squares plane (RESTraints PLANar).
#pragma once

// Usual usage (scripts): RESTraints PLANar GROUp SELEction=(...) WEIGht=300 END END;
// the energy driver then calls enepln for the PLAN slot.  The plane of a
// group is recomputed from the current positions at every evaluation: the
// energy is the weight times the smallest eigenvalue of the group's moment
// matrix, the sum of the squared distances of its atoms from that plane.

#include <array>
#include <cstdint>
#include <span>

#include "energy/ebond.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MAXPGR = 500;

// Records `pln1`, `pln2`; arrays 1-based by group ([0] unused).
struct Planes {
  std::array<double, MAXPGR + 1> PLANE_WEIGHT{};
  std::array<std::int64_t, MAXPGR + 1> PLANE_COUNT{};
  std::int64_t PLANE_GROUPS = 0;
  std::array<HeapArray<std::int64_t>, MAXPGR + 1> lists;  // PLANE_LIST / PLANE_LENGTH are their index and length

  std::int64_t PLANE_LIST(std::int64_t g) const { return lists[static_cast<std::size_t>(g)].index(); }
  std::int64_t PLANE_LENGTH(std::int64_t g) const { return lists[static_cast<std::size_t>(g)].heap_length(); }
  std::span<const std::int64_t> atoms(std::int64_t g) const { return lists[static_cast<std::size_t>(g)].span(); }
};
Planes& planes();

// Reset (no groups) and release of every group's list.
void plninr();
void plnfin();

// The result of one group: energy, the unit normal of its plane.
struct PlaneResult {
  double energy = 0.0;
  std::array<double, 3> normal{};
};
// enepl2: energy w * (smallest eigenvalue of the moment matrix) of the atoms
// in `atoms` (1-based) and its gradient with the plane held fixed.
PlaneResult enepl2(std::span<const std::int64_t> atoms, double w, const Positions& r, const Gradient& g);

// The PLAN energy term: every group, $PLANX/Y/Z per group, $NUMBER.
void enepln(double& energy);

// The PLANar sub-statement.
void plnpar();

}  // namespace zeb
