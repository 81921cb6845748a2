// Carbon secondary-shift restraints: the store, the CARBon statement with its listing, and the CARB energy term.
#pragma once

// Usual usage (scripts):
//   CARBon
//     PHIStep 36  PSIStep 36                       ! before EXPEcted: a new grid is unset
//     EXPEcted 18 18  1.2 0.5  -0.8 0.5             ! cell, CA value and error, CB value and error
//     RCOIl (name CA) 52.5 19.1                     ! random-coil CA and CB shifts at the CA atoms
//     CLASsification HELX  FORCe 10  POTEntial SQUAre
//     ASSIgn (C i-1) (N i) (CA i) (C i) (N i+1) 56.1 18.0
//     PRINt THREshold 0.5
//   END
//   FLAGs INCLude CARB END, then ENERgy, MINImize ... call ecshift.
// Each restraint looks up its cell of the expected-shift grids by the
// backbone phi and psi of its residue (the negated dihedrals, as the grid
// positions count them) and compares the expected secondary shifts with the
// observed ones.  The energy is constant over a cell while the gradient
// follows the table's slope between cells, so it is not the derivative of
// the energy.  The kernel ecshift2 works on a store and given positions.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MAXSHIFTCLASSES = 10;
constexpr std::int64_t SHIFT_DEFAULT_NRES = 500;
constexpr std::int64_t SHIFT_DEFAULT_STEPS = 180;

// The mark of a grid cell or shift without a value ($NOEXPECTATION), and
// the test of readers: the database grids' own.
constexpr double NOEXPECTATION = GRID_UNSET;
constexpr double SHIFT_UNSET_ABOVE = GRID_NO_DATA;
[[nodiscard]] inline bool shift_unset(double v) { return v > SHIFT_UNSET_ABOVE; }

// SHIFT_POTENTIAL codes.
namespace shift_code {
constexpr std::int64_t SQUARE = 1, HARMONIC = 2;  // the codes of read_square_or_harmonic
}

// Records `icshif1`, `icshif2`, `dcshif`, `lcshif` and `ccshif`.  The class
// table (SHIFT_CLASS_END, SHIFT_CLASS_NAME, NUM_SHIFTS, NUM_SHIFT_CLASSES,
// CURRENT_SHIFT_CLASS, SHIFT_ASSIGN_MODE) is `runs`.  Restraint r is entry
// r-1 of the per-restraint arrays; the random-coil arrays are per atom
// (atom a at a-1); grid cell (p, q) is entry (p-1) + (q-1) PHISTEPS.
struct CarbStore {
  ClassRuns runs{MAXSHIFTCLASSES};
  std::array<double, MAXSHIFTCLASSES + 1> SHIFT_FORCE{};  // [class]
  std::int64_t SHIFT_POTENTIAL = shift_code::HARMONIC;
  std::int64_t MAX_SHIFTS = SHIFT_DEFAULT_NRES;
  std::int64_t PHISTEPS = SHIFT_DEFAULT_STEPS, PSISTEPS = SHIFT_DEFAULT_STEPS;
  std::int64_t RCOIL_ATOMS = 0;
  bool SET_UP = false;
  HeapArray<std::int64_t> SHIFT_ATOM_CPREV, SHIFT_ATOM_N, SHIFT_ATOM_CA, SHIFT_ATOM_C, SHIFT_ATOM_NNEXT;
  HeapArray<double> OBS_CA, OBS_CB, CALC_CA, CALC_CB;
  HeapArray<double> RCOIL_CA, RCOIL_CB;
  HeapArray<double> EXP_CA, EXP_CB, ERR_CA, ERR_CB;
};
CarbStore& carb_store();

// ---- Store and statement ----

// Start-up: the store is not set up and holds no arrays.
void cshiftinit();
// The defaults of a fresh store (no arrays touched).
void cshiftdefaults();
// The per-restraint arrays for n restraints, the stored ones kept (NUM_SHIFTS <= n); n = 0: none.
void allocshifts(std::int64_t n);
// The four grids for PHISTEPS x PSISTEPS cells, every cell unset.
void allocexpected();
// Release after STOP.
void carbhp();
// Eraser on an atom-list change: the warning line and the release, when set up.
void scrcsft();
// The CARBon statement.
void readcshift();

// ---- Energy ----

// The grid position (1..steps) of the negated dihedral t (radians): the
// nearest cell, position 0 taken as steps; 0 when t is not finite.
std::int64_t carb_cell(double t, std::int64_t steps);
// The slope S of a grid at cell (i, j) along phi (or psi), per radian of
// position: central when both neighbours hold values, one-sided when one
// does, 0 when neither.  The expected shift's derivative by the angle is -S.
double carb_slope(std::span<const double> grid, std::int64_t phisteps, std::int64_t psisteps, std::int64_t i,
                  std::int64_t j, bool along_phi);

// The evaluation of the store on positions r.  analyze: the looked-up
// expected shifts of every restraint go to calc_ca and calc_cb and g is not
// touched; otherwise the gradient is added to g.  Returns the energy.
// Restraints with an energy, angle or gradient that is not finite are left
// out and noted in left_out.
double ecshift2(const CarbStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc_ca,
                std::span<double> calc_cb, LeftOut& left_out);
// The term on the main coordinates: e is set; MODE "ANALYZE" fills CALC_CA
// and CALC_CB and adds no gradient, any other mode adds it to DX, DY, DZ.
void ecshift(double& e, std::string_view mode);

// The PRINt listing at a threshold >= 0, with $NUMBER, $RMSCA, $RMSCB and $VIOLATIONS.
void printcshifts(double threshold);

}  // namespace zeb
