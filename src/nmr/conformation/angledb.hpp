// Angle database: bond angles and torsions restrained to expected values tabulated over two dihedrals, the ANGLe statement with its listing, and the ANDB energy term.
#pragma once

// Usual usage (scripts):
//   ANGLe
//     CLASs tau    SIZE ANGLe 36 36     FORCe 0.5
//     EXPEcted 1 1 110.5  ...           ! (phi position, psi position, degrees)
//     CLASs omega  SIZE DIHEdral 36 36  PHASe 0 360 0  0 360 0  0 360 0
//     ASSIgn (phi i) (j) (k) (l) (psi m) (n) (p) (q) (r) (s) (t) [(u)]
//     PRINt THREshold 5 ALL            ! or TYPE ANGLe|TORSion, or CLASs name
//   END
//   FLAGs INCLude ANDB END, then ENERgy, MINImize ... call eangledb.
// Each restraint looks up its expected value in the grid cell of its two
// dihedrals (no interpolation) and adds k (value - expected)^2.  DERIvatives
// ON adds the slope of the table through the two dihedrals.  The kernel
// eangledb2 works on a store and given positions, so tests and benchmarks
// call it directly.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"
#include "energy/etor.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MAXANGLEDBCLASSES = 200;
constexpr std::int64_t ANGLEDB_DEFAULT_CAPACITY = 5000;
constexpr std::int64_t ANGLEDB_DEFAULT_STEPS = 36;
constexpr std::size_t ANGLEDB_NAME_LENGTH = 20;
constexpr std::int64_t ANGLEDB_VALUE_RECORD = 6;  // expected, current, deviation, phi, psi, energy

// ANGLEDB_CLASS_TYPE and ANGLEDB_POTENTIAL codes.
namespace angledb_code {
constexpr std::int64_t ANGLE = 1, TORSION = 2;
constexpr std::int64_t SQUARE = 1, HARMONIC = 2;
}  // namespace angledb_code

// The atom tables in the order of the ASSIgn selections.
namespace angledb_atom {
constexpr std::size_t H = 0, J = 1, K = 2, L = 3, M = 4, N = 5, P = 6, Q = 7, r = 8, s = 9, t = 10, u = 11;
}

template <class T>
using AngleDbClassArray = std::array<T, MAXANGLEDBCLASSES + 1>;  // [class], classes 1..200; [0] unused

// Records `iangledb1`, `iangledb2`, `dangledb`, `cangledb` and `langledb`
// with the heap tables.  The class table (ANGLEDB_CLASS_END,
// ANGLEDB_CLASS_NAME, NANGLEDBS, NANGLEDBCLASSES, ANGLEDB_CURRENT_CLASS,
// ANGLEDB_ASSIGN_MODE) is `runs`.  Restraint i is entry i-1 of each atom
// table and record i-1 of ANGLEDB_VALUES.  Point (a, b) of a class's grid is
// element (b-1) PHISTEPS + a-1.
struct AngleDbStore {
  ClassRuns runs{MAXANGLEDBCLASSES};
  AngleDbClassArray<std::int64_t> ANGLEDB_CLASS_TYPE{}, PHISTEPS{}, PSISTEPS{};
  AngleDbClassArray<HeapArray<double>> ANGLEDB_GRID;  // radians; index(): ANGLEDB_GRID_POINTER
  AngleDbClassArray<double> ANGLEDB_FORCE{};
  AngleDbClassArray<double> ANGLEDB_ERROR{};  // 0 at start-up; kept by RESEt and the erase
  AngleDbClassArray<std::array<double, 9>> ANGLEDB_PHASE{};  // radians
  AngleDbClassArray<bool> ANGLEDB_DERIV{}, ANGLEDB_PRINT_FLAG{};
  std::int64_t ANGLEDB_CAPACITY = ANGLEDB_DEFAULT_CAPACITY;
  std::int64_t ANGLEDB_POTENTIAL = angledb_code::HARMONIC;
  bool ANGLEDB_NEEDS_DEFAULTS = true;
  std::array<HeapArray<std::int64_t>, 12> ANGLEDB_ATOMS;  // H J K L M N P Q r s t u
  HeapArray<double> ANGLEDB_VALUES;

  [[nodiscard]] bool allocated() const { return ANGLEDB_ATOMS[0].allocated(); }
};
AngleDbStore& angledb_store();

// ---- Store and statement ----

void angledbinit();
// Defaults of every class and setting (fresh grids); the restraint tables are the caller's.
void angledbdefaults();
// The tables for n restraints, the stored ones kept (NANGLEDBS <= n); n = 0: none.
void allocangledbs(std::int64_t n);
// Release after STOP.
void angledbfree();
// Eraser on an atom-list change.
void scrangdb();
// The ANGLe statement.
void readangledb();

// ---- Energy ----

// The bond angle r-s-t (vertex s) and its derivatives by r and t (that of s
// is minus their sum); the sine divisor is floored at 1e-4.
struct BondAngle {
  double theta;
  TorsionVec dr, dt;
};
BondAngle bond_angle(TorsionVec r, TorsionVec s, TorsionVec t);

// The grid position (1..n) of a dihedral phi under the corrections pcut,
// pshift and poffset; 0 when phi is not finite.
std::int64_t angledb_position(double phi, double pcut, double pshift, double poffset, std::int64_t n);

// The evaluation of the store on positions r: the energy of every class in
// both modes.  analyze: every restraint's record of values is written (the
// expected value GRID_UNSET on a point without data) and g is untouched;
// otherwise the gradient is added to g.  Restraints whose energy or gradient
// is not finite are left out and noted in left_out; look-ups outside a grid
// are counted in outside.
double eangledb2(const AngleDbStore& s, const Positions& r, const Gradient& g, bool analyze,
                 std::span<double> values, LeftOut& left_out, std::int64_t& outside);
// The term on the main coordinates: e is set to the energy; MODE "ANALYZE"
// fills ANGLEDB_VALUES and adds no gradient.
void eangledb(double& e, std::string_view mode);
// The PRINt listing of the classes whose print flags are set, at a threshold >= 0 (degrees).
void printangledbs(double threshold);

}  // namespace zeb
