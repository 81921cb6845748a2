// Three-bond scalar coupling restraints: the store, the COUPling statement with its listing and cross-validation, and the COUP energy term.
#pragma once

// Usual usage (scripts):
//   COUPling
//     CLASs PHI  POTEntial HARMonic  FORCe 1.0  COEFficient 6.98 -1.38 1.72 -60
//     ASSIgn (atom i) (atom j) (atom k) (atom l) 7.2 0.5     ! MULTiple: eight selections, J err J err
//     PARTition 5  CV 2  PRINt THREshold 1.0 ALL
//   END
//   FLAGs INCLude COUP END, then ENERgy, MINImize, DYNAmics ... call ecoup.
// Each restraint turns the dihedral i-j-k-l (IUPAC sign) into a coupling
// J = A cos^2(theta + delta) + B cos(theta + delta) + C with its class's
// Karplus curve and scores J against the observed coupling.  The kernel
// ecoup2 works on a store and given positions, so tests and benchmarks call it
// directly; "ANALYZE" fills COUP_JCALC instead of adding the gradient.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"
#include "energy/etor.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MAXCOUPCLASSES = 10;
constexpr std::int64_t COUP_DEFAULT_NRES = 200;

// COUP_POTENTIAL codes.
namespace coup_code {
constexpr std::int64_t SQUARE = 1, HARMONIC = 2, MULTIPLE = 3;
}

template <class T>
using CoupClassArray = std::array<T, MAXCOUPCLASSES + 1>;  // [class], classes 1..10; [0] unused

// Records `icoup`, `rcoup`, `ccoup` and `lcoup` with the restraint arrays.
// The class table (COUP_CLASS_END, COUP_CLASS_NAME, COUP_COUNT,
// COUP_NCLASSES, COUP_CURRENT_CLASS, COUP_ASSIGN_MODE) is `runs`.  Restraint
// r is at entry r-1 of the atom arrays and of COUP_PARTITION; its two
// couplings are entries 2(r-1) and 2(r-1)+1 of COUP_JOBS, COUP_JERR and
// COUP_JCALC.  The arrays are allocated (COUP_NRES entries) exactly when
// allocated() says so.
struct CoupStore {
  ClassRuns runs{MAXCOUPCLASSES};
  CoupClassArray<std::int64_t> COUP_POTENTIAL{};
  CoupClassArray<std::array<double, 2>> COUP_FORCE{};  // k1, k2
  CoupClassArray<double> COUP_KARPLUS_A{}, COUP_KARPLUS_B{}, COUP_KARPLUS_C{}, COUP_PHASE{};  // phase in radians
  CoupClassArray<bool> COUP_PRINT_CLASS{};
  std::int64_t COUP_NRES = COUP_DEFAULT_NRES;
  std::int64_t COUP_TEST_SET = 0;  // partition left out of the energy; 0: none
  HeapArray<std::int64_t> COUP_ATOM_I, COUP_ATOM_J, COUP_ATOM_K, COUP_ATOM_L;
  HeapArray<std::int64_t> COUP_ATOM_M, COUP_ATOM_N, COUP_ATOM_P, COUP_ATOM_Q;
  HeapArray<std::int64_t> COUP_PARTITION;  // -1: none, else 1..n
  HeapArray<double> COUP_JOBS, COUP_JERR, COUP_JCALC;

  [[nodiscard]] bool allocated() const { return COUP_ATOM_I.allocated(); }
};
CoupStore& coup_store();

// ---- Store and statement ----

// Every field to its start-up default; releases nothing (coupinit does the same).
void coupdefaults();
void coupinit();
// The arrays for n restraints, the first COUP_COUNT kept (COUP_COUNT <= n); n = 0: none.
void alloccoups(std::int64_t n);
// Release after STOP.
void couphp();
// Eraser on an atom-list change: the warning line, release and defaults, when the arrays exist.
void scrcupp();
// The COUPling statement.
void readcoup();
// ASSIgn, its words read from the input; flags: scratch of NATOM entries.
void readcoup2(std::span<std::int64_t> flags);

// ---- Energy ----

// The Karplus curve at x = theta + delta, given cos x and sin x: J and dJ/dx.
struct Karplus {
  double j, slope;
};
Karplus karplus(double a, double b, double c, double cos_x, double sin_x);

// The MULTiple potential of the couplings (J, J2) against (Jo1, Jo2):
// k1 S^2 + T (S the difference of the sums, T of the magnitudes of the
// differences), with its derivatives by J and J2.
struct CoupMultiple {
  double e, de_dj, de_dj2;
};
CoupMultiple coup_multiple(double k1, double k2, double j, double j2, double jo1, double jo2);

// A restraint on two dihedrals in a gradient pass: t1 of atoms[0..3], t2 of
// atoms[4..7], energy e with dE/dt1 and dE/dt2.  e is added to energy and the
// forces to g; where e or a force is not finite, restraint r is left out
// instead (COUPling's MULTiple potential, ONEBond).
inline void add_dihedral_pair(double e, double de_dt1, const TorsionGeometry& t1, double de_dt2,
                              const TorsionGeometry& t2, const std::array<std::int64_t, 8>& atoms, const Gradient& g,
                              std::int64_t r, double& energy, LeftOut& left_out) {
  const TorsionForces f1 = torsion_forces(de_dt1, t1);
  const TorsionForces f2 = torsion_forces(de_dt2, t2);
  if (!std::isfinite(e) || !f1.finite() || !f2.finite()) return left_out.note(r);
  energy += e;
  add_torsion_forces(g, atoms[0], atoms[1], atoms[2], atoms[3], f1);
  add_torsion_forces(g, atoms[4], atoms[5], atoms[6], atoms[7], f2);
}

// The evaluation of the store on positions r.  analyze: the calculated
// couplings of every restraint go to jcalc (test set included) and g is not
// touched; otherwise the gradient of every working-set restraint is added to
// g.  Returns the energy of the working set.  Restraints with an energy or
// gradient that is not finite are left out and noted in left_out.
double ecoup2(const CoupStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> jcalc,
              LeftOut& left_out);
// The term on the main coordinates: e is set; MODE "ANALYZE" fills
// COUP_JCALC and adds no gradient, any other mode adds it to DX, DY, DZ.
void ecoup(double& e, std::string_view mode);

// ---- Listing and cross-validation ----

// The listing of the working set (set 0) or the test set (1) at a threshold >= 0.
void printcoups(double threshold, int set);
// The end of a J-coupling listing (COUPling and ONEBond): the "RMS diff."
// line on the print file and, with declare, $NUMBER, $RMS, $RESULT and
// $VIOLATIONS.
void coupling_summary(double rms, double threshold, double violations, std::int64_t count, bool declare);
// PARTition n of the stored restraints (n < 1: none).
void jcvs(std::int64_t n);

}  // namespace zeb
