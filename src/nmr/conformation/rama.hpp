// Torsion-angle database: classes of grids over one to four torsion angles, the CONFormation / RAMA statement with its listing, and the RAMA energy term.
#pragma once

// Usual usage (scripts):
//   CONFormation                        ! or RAMA
//     NREStraints 400
//     CLASs general  FORCe 1.0
//     SIZE TWOD 36 36                   ! phi, psi: 10 degree cells
//     COMPressed  v(1,1) v(1,2) ... v(1,36) v(2,1) ...   ! the last angle runs fastest
//     ASSIgn (phi i) (j) (k) (l)  (psi i) (j) (k) (l)
//     PRINt THREshold 0.5 ALL
//   END
//   FLAGs INCLude RAMA END, then ENERgy, MINImize ... call erama.
// Each restraint's corrected torsion angles fall into one cell of its class's
// periodic grid; the energy is scale x force x the multilinear interpolation
// of the cell's corners, and its slopes reach the atoms through the torsion
// derivatives.  A cell with a corner without data adds nothing.  The kernel
// erama2 works on a store and given positions, so tests and benchmarks call
// it directly.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MAXRAMACLASSES = 1000;
constexpr std::int64_t RAMA_DEFAULT_CAPACITY = 2;
constexpr std::size_t RAMA_NAME_LENGTH = 50;
constexpr std::int64_t RAMA_RECORD = 17;  // integers per restraint: class, then four atoms per angle
constexpr std::int64_t RAMA_CALC_RECORD = 5;  // reals per restraint: energy, then the corrected angles

// RAMA_POTENTIAL codes.
namespace rama_code {
constexpr std::int64_t SQUARE = 1, HARMONIC = 2;
}

template <class T>
using RamaClassArray = std::array<T, MAXRAMACLASSES + 1>;  // [class], classes 1..1000; [0] unused

// Records `irama`, `drama`, `crama` and `lrama` with the heap tables.  The
// class names, RAMA_NCLASSES and RAMA_CURRENT_CLASS are `classes` (its runs
// stay unused: a restraint keeps its class number in word 1 of its record).
// Restraint r is record r-1 of RAMA_RESTRAINTS (RAMA_RECORD words) and of
// RAMA_CALC (RAMA_CALC_RECORD words).  RAMA_STEPS[c] holds PHISTEPS,
// PSISTEPS, CHISTEPS and THTSTEPS of class c; its grid RAMA_EXPECTED[c] has
// their product of points, the first index fastest.
struct RamaStore {
  ClassRuns classes{MAXRAMACLASSES};
  RamaClassArray<std::int64_t> RAMA_DIMENSION{};
  RamaClassArray<std::array<std::int64_t, 4>> RAMA_STEPS{};
  RamaClassArray<HeapArray<double>> RAMA_EXPECTED;  // index(): RAMA_GRID_POINTER
  RamaClassArray<double> RAMA_FORCE{};
  RamaClassArray<double> RAMA_ERROR{};  // 0 at start-up; kept by RESEt and the erase
  RamaClassArray<std::array<double, 12>> RAMA_PHASE{};  // radians; three per angle
  std::int64_t RAMA_POTENTIAL = rama_code::HARMONIC;
  std::int64_t RAMA_CAPACITY = RAMA_DEFAULT_CAPACITY;
  std::int64_t RAMA_NRESTRAINTS = 0;
  double RAMA_SCALE = 1.0;
  HeapArray<std::int64_t> RAMA_RESTRAINTS;
  HeapArray<double> RAMA_CALC;
  bool RAMA_NEEDS_DEFAULTS = true;
};
RamaStore& rama_store();

// ---- Store and statement ----

void ramainit();
// The defaults of every class and setting; the restraint tables are the caller's.
void ramadefaults();
// The restraint tables for n restraints, the stored ones kept (RAMA_NRESTRAINTS <= n); n = 0: none.
void allocramas(std::int64_t n);
// Release of the tables and every grid (end of run, RESEt).
void ramahp();
// Eraser on an atom-list change.
void scrrama();
// The CONFormation / RAMA statement.
void readrama();
// SORT: the records grouped by class in increasing order, by swaps in place.
void sortramas(RamaStore& s);

// ---- Energy ----

// The range R of an angle's grid under its corrections PCUT and PSHIFT.
double rama_range(double pcut, double pshift);
// The corrected angle of a torsion angle theta (radians): PSHIFT added below
// PCUT, POFFSET added, then one wrap into [0, 2pi].
double rama_corrected(double theta, double pcut, double pshift, double poffset);

// The cell of a corrected angle on an axis of n points spaced w over [0, R):
// grid indices lo and hi (0-based, hi after lo periodically) and the
// fraction t.  An angle outside [0, n w) is first reduced modulo 2pi
// (theta is updated); one that then lies outside [0, R) has no cell.
struct RamaCell {
  std::int64_t lo = 0, hi = 0;
  double t = 0.0;
  bool found = false;
};
RamaCell rama_cell(double& theta, std::int64_t n, double w, double range);

// Multilinear interpolation over the 2^D corners of the cells of D axes on a
// grid of steps n (first index fastest), each corner value times s: the
// energy, its derivatives by the D angles (spacings w), whether a corner has
// no data, and whether a corner lay outside the grid (never, for cells that
// rama_cell gave).
struct RamaValue {
  double e = 0.0;
  std::array<double, 4> g{};
  bool unset = false, outside = false;
};
RamaValue rama_interpolate(std::span<const double> grid, int D, const std::array<std::int64_t, 4>& n,
                           const std::array<RamaCell, 4>& cells, const std::array<double, 4>& w, double s);

// The evaluation of the store on positions r.  analyze: every restraint's row
// of calc is written (energy, corrected angles, zeros) and nothing else;
// otherwise the energy is returned and the gradient added to g.  Restraints
// whose energy or gradient is not finite are left out and noted in left_out;
// look-ups outside a grid are counted in outside.
double erama2(const RamaStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
              LeftOut& left_out, std::int64_t& outside);
// The term on the main coordinates: e is set; MODE "ANALYZE" fills RAMA_CALC
// and leaves e at 0 and the gradient untouched.
void erama(double& e, std::string_view mode);
// The PRINt listing at a cutoff >= 0 for class cls (0: all classes).
void printramas(double cutoff, std::int64_t cls);

}  // namespace zeb
