// Proton chemical-shift restraints: the store, the PROTon statement, the shift model (bond anisotropy, electric field, ring currents) and the PROT energy term.
#pragma once

// Usual usage (scripts):
//   PROTon
//     RCOIl (name HA) 4.35                          ! random-coil shifts
//     ANISotropy (name CA) (name C) (name O) CO NOCOOH BB   ! plane atom, bond atoms, type, carboxyl, position
//     AMIDe (name H)  CARBonyl (name C)  NITRogen (name N)  OXYGen (name O)   ! charges of the field term
//     RING PHE (name CG) (name CD1) (name CE1) (name CZ) (name CE2) (name CD2)
//     ALPHa (name HA)
//     CLASsification HA  FORCe 0.1  ERROr 0.3  POTEntial HARMonic
//     OBSErved (resid 5 and name HA) 4.61
//     CLASsification METH  POTEntial MULTiple  FORCe 0.1 0.1
//     OBSErved (resid 7 and name HB2) (resid 7 and name HB3) 2.95 3.10
//     PRINt THREshold 0.2 ALL NORMal
//   END
//   FLAGs INCLude PROT END, then ENERgy, MINImize ... call eprotonshift.
// The calculated shift of a proton is its random-coil value plus the three
// model terms; a set's shift is the mean over its protons.  Two kernels
// evaluate the store: the plain one loops over every bond, charge and ring
// per proton and folds the work arrays over all atoms (the reference), the
// fast one finds the bonds, charges and rings within 12, 6 and 15 A through
// cell lists, takes each bond's anisotropy as one matrix, works four
// candidates at a time where the processor has AVX2 (the rings four protons
// at a time, ring by ring, before the assignments), and touches only the
// atoms an assignment depends on.  The energy driver and PRINt use the fast
// kernel.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "energy/ebond.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MAXHSHIFTCLASSES = 10;
constexpr std::int64_t MAXPROTONS = 12000;

// Cut-offs of the three model terms (Angstrom) and the distance below which
// a contribution is left out.
constexpr double kAnisCutoff = 12.0, kElecCutoff = 6.0, kRingCutoff = 15.0;
constexpr double kShiftNear = 1e-6;
// Is a contribution at squared distance vv left out?  For these cut-offs the
// test on the square decides exactly as the one on the distance does (the
// square root of the next double above 144, 36 or 225 rounds above 12, 6, 15).
[[nodiscard]] constexpr bool shift_out_of_reach(double vv, double cutoff) {
  return vv > cutoff * cutoff || vv < kShiftNear * kShiftNear;
}

// The single-precision constants of the module, as the arithmetic takes them.
namespace hshift_const {
constexpr double FORCE = static_cast<double>(0.1f), ERROR = static_cast<double>(0.3f);
constexpr double CHARGE_AMIDE = static_cast<double>(0.7f), CHARGE_CARBONYL = static_cast<double>(1.6f);
constexpr double CHARGE_NITROGEN = static_cast<double>(-1.7f), CHARGE_OXYGEN = static_cast<double>(-2.3f);
constexpr double CENTRE_CO = static_cast<double>(0.905f), CENTRE_CN = static_cast<double>(0.85f);
constexpr double CHI1_CO = -13.0, CHI2_CO = -4.0, CHI1_CN = -11.0, CHI2_CN = static_cast<double>(1.4f);
constexpr double FIELD = static_cast<double>(0.6f), RING = static_cast<double>(2.7274f);
constexpr double THIRD = 0.333333333333333;
}  // namespace hshift_const

// Codes of HSHIFT_POTENTIAL.
namespace hshift_code {
constexpr std::int64_t SQUARE = 1, HARMONIC = 2;
}

template <class T>
using HshiftClassArray = std::array<T, MAXHSHIFTCLASSES + 1>;  // [class], classes 1..10; [0] unused

// What the fast kernel keeps between evaluations (rebuilt when the lists,
// the bond list or the atoms change); internal to the kernel.
struct ProtFastState;

// Records `ihshift`, `ihshif1`, `dhshift`, `chshif` and `lhshif` with the
// heap tables.  The class table (HSHIFT_CLASS_END, HSHIFT_CLASS_NAME,
// HSHIFT_COUNT, HSHIFT_CLASS_COUNT, HSHIFT_CURRENT_CLASS) is `runs`; every
// assignment is appended to the newest class, the only one not closed.
// Entries are 0-based in the arrays: atom a at a-1, assignment i at i-1,
// bond b at 3(b-1) (atoms) and 2(b-1) (constants), ring k at 7(k-1).
// HSHIFT_FIRST/LAST hold 1-based positions in HSHIFT_ATOMS; a single-set
// assignment has HSHIFT_FIRST2 = 0.
struct ProtStore {
  ProtStore();
  ~ProtStore();
  ProtStore(const ProtStore&) = delete;
  ProtStore& operator=(const ProtStore&) = delete;

  ClassRuns runs{MAXHSHIFTCLASSES};
  HshiftClassArray<std::int64_t> HSHIFT_MULTIPLICITY{}, HSHIFT_POTENTIAL{};
  HshiftClassArray<std::array<double, 2>> HSHIFT_FORCE{};  // k1, k2
  HshiftClassArray<double> HSHIFT_ERROR{};
  HshiftClassArray<bool> HSHIFT_CLOSED_CLASS{};
  HshiftClassArray<bool> HSHIFT_PRINT_CLASS{};  // PRINt settings: kept by the defaults
  double HSHIFT_THRESHOLD = 0.0;
  bool HSHIFT_PRINT_RMSD = false;

  bool HSHIFT_ALLOCATED = false;
  std::int64_t HSHIFT_CAPACITY = 0;  // N, the atom count at allocation
  std::int64_t HSHIFT_ATOM_COUNT = 0, HSHIFT_NBONDS = 0, HSHIFT_NCHARGES = 0, HSHIFT_NRINGS = 0;
  std::int64_t HSHIFT_NAMIDES = 0, HSHIFT_NALPHAS = 0;
  std::int64_t VERSION = 0;  // grows with every change of the lists (the fast kernel's caches follow it)

  HeapArray<double> HSHIFT_RCOIL;
  HeapArray<std::int64_t> HSHIFT_AMIDES, HSHIFT_ALPHAS, HSHIFT_CHARGE_ATOMS;
  HeapArray<double> HSHIFT_CHARGES;
  HeapArray<std::int64_t> HSHIFT_ANIS_ATOMS;  // plane atom, first bond atom, second bond atom
  HeapArray<double> HSHIFT_ANIS_CHI;          // along the plane normal, along the in-plane perpendicular
  HeapArray<double> HSHIFT_ANIS_CENTRE, HSHIFT_ANIS_CARBOXYL;
  HeapArray<std::int64_t> HSHIFT_ANIS_SIDECHAIN;
  HeapArray<std::int64_t> HSHIFT_RINGS;  // atoms 1..6 (6th 0 for a five-membered ring), then the size
  HeapArray<double> HSHIFT_RING_INTENSITY;
  HeapArray<double> HSHIFT_OBS, HSHIFT_OBS2;
  HeapArray<std::int64_t> HSHIFT_FIRST, HSHIFT_LAST, HSHIFT_FIRST2, HSHIFT_LAST2;
  HeapArray<std::int64_t> HSHIFT_ATOMS;
  std::array<HeapArray<double>, 3> HSHIFT_DERIV, HSHIFT_DERIV_A, HSHIFT_DERIV_B;  // x, y, z

  std::unique_ptr<ProtFastState> fast;
};
ProtStore& prot_store();

// What the model reads of the molecular structure: SEGID and RESID of every
// atom (atom a at a-1) and the bond list (bond b at b-1).
struct ShiftStructure {
  std::span<const std::string> segid, resid;
  std::span<const std::int64_t> bond_i, bond_j;
};
ShiftStructure shift_structure();

// ---- Store and statement ----

// The defaults (no tables touched except that a live store is released, as
// at start-up); the PRINt settings are kept.
void hshiftinit();
// The heap tables for the current atom count (none when it is 0), released first when they exist.
void allochshifts();
// Release of the heap tables after STOP.
void hshiftshp();
// Eraser on an atom-list change: the warning line, the release and the defaults, when the tables exist.
void scrhsft();
// The PROTon statement.
void readhshift();

// ---- The shift model ----

// The three tests of the model.
[[nodiscard]] bool sameresidue(const ShiftStructure& m, std::int64_t a, std::int64_t b);
[[nodiscard]] bool isanexception(std::int64_t atom, std::span<const std::int64_t> list, std::int64_t n);
// The other atom of the last bond that holds the atom; 0 when none does.
std::int64_t directlybonded(const ShiftStructure& m, std::int64_t atom);

// The contributions of proton p by the plain routines: each adds the
// derivatives of its contribution (by every atom's x, y, z) to d.
double magnetanis(const ProtStore& s, const ShiftStructure& m, const Positions& r, std::int64_t p, const Gradient& d);
double elecshift(const ProtStore& s, const ShiftStructure& m, const Positions& r, std::int64_t p, const Gradient& d);
double ringcurrent(const ProtStore& s, const ShiftStructure& m, const Positions& r, std::int64_t p, const Gradient& d);

// ---- Energy and analysis ----

enum class ProtKernel { Plain, Fast };

// The evaluation of the store on positions r.  Energy mode: the gradient is
// added to g and the energy returned.  Analysis (analyze): the listing of the
// deviating assignments of the classes selected for printing, the
// deviations of the listed protons in rmsd (when the store asks for it and
// rmsd holds every atom), $NUMBER, $RMS and $VIOLATIONS; g is not touched.
// Assignments whose shifts, energy or gradient are not finite are left out
// and noted in left_out.
double eprotonshift2(ProtStore& s, const ShiftStructure& m, const Positions& r, const Gradient& g, bool analyze,
                     ProtKernel kernel, std::span<double> rmsd, LeftOut& left_out);
// The term on the main coordinates with the fast kernel: e is set; MODE
// "ANALYZE" runs the analysis, any other mode adds the gradient to DX, DY, DZ.
void eprotonshift(double& e, std::string_view mode);
// The analysis over the store (the energy is discarded).
void printhshifts();

}  // namespace zeb
