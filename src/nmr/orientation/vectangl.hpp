// Vector-angle restraints: the store, the VEAN statement with its listing and cross-validation, and the VEAN energy term (the angle between two interatomic vectors held in one of two ranges).
#pragma once

// Usual usage (scripts):
//   VEAN
//     CLASs NHNH  FORCe 200 50                 ! border and center constants
//     ASSIgn (i) (j) (k) (l) 40 10 140 10      ! two ranges: 40 +- 10 and 140 +- 10 degrees
//     PARTition 5  CV 2  PRINt THREshold 5 ALL
//   END
//   FLAGs INCLude VEAN END, then ENERgy, MINImize ... call evean.
// The angle theta between the vectors j->i and l->k is free inside either
// range, rises harmonically (border constant, radians) outside both, and
// meets a cosine hump of the center constant's height between them.  The
// store keeps its atom numbers when the atom list changes; a restraint that
// names an atom beyond the structure is then left out, with one warning in
// the run.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MAXVEANCLASSES = 10;
constexpr std::int64_t VEAN_DEFAULT_SLOTS = 1000;

template <class T>
using VeanClassArray = std::array<T, MAXVEANCLASSES + 1>;  // [class], classes 1..10; [0] unused

// Records `ivean`, `rvean`, `cvean` and `lvean` with the restraint arrays.
// The class table (VEAN_CLASS_END, VEAN_CLASS_NAME, VEAN_COUNT,
// VEAN_CURRENT_CLASS, VEAN_CLASS_COUNT, VEAN_INSERT_MODE) is `runs`.
// Restraint r is entry r-1 of the atom arrays and of VEAN_PARTITION; its
// two angles are entries 2(r-1) and 2(r-1)+1 of VEAN_OBSERVED, VEAN_ERROR
// and VEAN_CALCULATED (whose first holds the angle, radians, of the last
// analysis pass).  The arrays exist (VEAN_SLOTS entries) exactly when
// allocated() says so.
struct VeanStore {
  ClassRuns runs{MAXVEANCLASSES};
  VeanClassArray<double> VEAN_BORDER_CONSTANT{}, VEAN_CENTER_CONSTANT{};
  VeanClassArray<bool> VEAN_PRINT_FLAG{};  // set by PRINt, kept by the defaults
  std::int64_t VEAN_SLOTS = VEAN_DEFAULT_SLOTS;
  std::int64_t VEAN_TEST_PARTITION = 0;  // partition left out of the energy; 0: none
  HeapArray<std::int64_t> VEAN_ATOM_I, VEAN_ATOM_J, VEAN_ATOM_K, VEAN_ATOM_L;
  HeapArray<std::int64_t> VEAN_PARTITION;  // -1: none, else 1..n
  HeapArray<double> VEAN_OBSERVED, VEAN_ERROR, VEAN_CALCULATED;
  bool BEYOND_WARNED = false;  // the warning on atoms beyond the structure was given in this run

  [[nodiscard]] bool allocated() const { return VEAN_ATOM_I.allocated(); }
};
VeanStore& vean_store();

// ---- Store and statement ----

// Every default (classes, constants 200 and 50, 1000 slots, no test set);
// allocates nothing, keeps the print flags.
void veandefaults();
// Start-up: the defaults and 1000 empty slots.
void veaninit();
// The arrays for n slots, the stored restraints kept (the caller checks that they fit); n = 0: none.
void allocveans(std::int64_t n);
// Release after STOP.
void veanhp();
// The VEAN statement.
void readvean();
// ASSIgn, its words read from the input; flags: scratch of NATOM entries.
void readvean2(std::span<std::int64_t> flags);

// ---- Energy, listing and cross-validation ----

// The energy of one angle theta (radians) in the ranges A..B and C..D
// (radians, B and C already set to pi/2 where the ranges overlap) with the
// border and center constants, and dE/dtheta.
struct VeanRule {
  double e, slope;
};
VeanRule vean_rule(double theta, double a, double b, double c, double d, double kb, double kc);

// Restraints the evaluation left out because they name an atom beyond the
// structure: their count and the first.
struct VeanBeyond {
  std::int64_t count = 0, first = 0;
};

// The evaluation of the store on positions r (the structure's atoms):
// analyze puts every restraint's angle into calc (test set included) and
// leaves g alone; otherwise the gradient of the working set is added to g.
// Returns the energy of the working set.
double evean2(const VeanStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
              LeftOut& left_out, VeanBeyond& beyond);
// The term on the main coordinates: e is set; MODE "ANALYZE" fills
// VEAN_CALCULATED and adds no gradient, any other mode adds it.
void evean(double& e, std::string_view mode);
// The listing of the working set (set 0) or the test set (1) at a cutoff >= 0.
void printveans(double cutoff, int set);
// PARTition n of the stored restraints (n < 1: none).
void vcvs(std::int64_t n);

}  // namespace zeb
