// Angle database: bond angles and torsions restrained to expected values tabulated over two dihedrals, the ANGLe statement with its listing, and the ANDB energy term.
#include "nmr/conformation/angledb.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "selection/vector_func.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Compares bond angles or torsions with values looked up in a per-class grid over two other
// dihedrals and turns the deviation into energy and gradient. The statement reader fills one
// process-wide store with classes, their settings and grids, and atom tables kept in class order.
// The energy kernel walks that store class by class; the listing first runs the same kernel in
// analyze mode and then prints from the records it wrote. Defaults load with the first statement
// after initialisation or an erase, and until then the term evaluates to zero. Angles are stored
// in radians but read and listed in degrees.
constexpr char kRoutine[] = "ANGLEDB";
// Prompt letters of the ASSIgn selections, in the order of the atom tables. An angle class reads
// the first eleven; the last one, u, is asked of torsion classes only.
constexpr char kLetters[] = "HJKLMNPQrstu";

void echo(const std::string& line) { put_line(units().PRINT_UNIT, line); }

std::string class_name(const AngleDbStore& s, std::int64_t c) {
  return pad_name(s.runs.NAME[static_cast<std::size_t>(c)], ANGLEDB_NAME_LENGTH);
}

// allocexpectedangledb: the class's grid anew, n points without data.
void allocexpectedangledb(AngleDbStore& s, std::size_t c, std::int64_t n) { fresh_grid(s.ANGLEDB_GRID[c], n); }

// Frees the restraint tables and leaves the grids and the class table alone, so a caller must also
// reset the runs or the count would refer to entries that are gone.
void release_tables(AngleDbStore& s) {
  for (HeapArray<std::int64_t>& a : s.ANGLEDB_ATOMS) a.reset();
  s.ANGLEDB_VALUES.reset();
}

void release_all(AngleDbStore& s) {
  release_tables(s);
  for (HeapArray<double>& g : s.ANGLEDB_GRID) g.reset();
}

// Restraints from..NANGLEDBS move up one place with their atoms (the values
// are rewritten by every listing).
void shift_up(AngleDbStore& s, std::int64_t from) {
  const std::int64_t n = s.runs.COUNT;
  // Restraint i is entry i-1 in all twelve tables, so they must shift together or a restraint
  // would mix atoms of two assignments.
  for (HeapArray<std::int64_t>& a : s.ANGLEDB_ATOMS) shift_entries_up(a, from, n);
}

// The guard of the class-wise sub-statements: class 1 when none is current.
std::size_t current(AngleDbStore& s) {
  s.runs.default_current();
  return static_cast<std::size_t>(s.runs.CURRENT);
}

// ---- Sub-statements ----

void classification(AngleDbStore& s) {
  const std::string name = read_class_name("class name =", ANGLEDB_NAME_LENGTH);
  select_class(s.runs, name, "ANGDB", "MAXANGLEDBCLASSES", "READANGDB", "Too many ANGDB classes.");
}

// The constant belongs to the class and is read at evaluation, so a new value also acts on
// restraints assigned earlier.
void force(AngleDbStore& s) {
  const std::size_t c = current(s);
  nextf("force constant =", s.ANGLEDB_FORCE[c]);
  echo("Setting frce const for class " + class_name(s, s.runs.CURRENT) + " to " + ff::F(s.ANGLEDB_FORCE[c], 8, 3));
}

void derivatives(AngleDbStore& s) {
  const std::size_t c = current(s);
  std::string word = s.ANGLEDB_DERIV[c] ? "ON  " : "OFF ";
  nexta4("on or off", word);
  if (word.compare(0, 2, "ON") == 0) {
    s.ANGLEDB_DERIV[c] = true;
  } else if (word.compare(0, 3, "OFF") == 0) {
    s.ANGLEDB_DERIV[c] = false;
  } else {
    dsperr("ANGDB", "Must be on or off.");
    // An unknown word switches the table slope off rather than keeping the present setting.
    s.ANGLEDB_DERIV[c] = false;
  }
}

// The values form triples of cut, shift and offset: the first for phi, the second for psi, and for
// torsion classes a third whose cut and shift act on the restrained torsion itself. With 0 360 0,
// a dihedral below 0 degrees has 360 added before use.
void phase(AngleDbStore& s) {
  const std::size_t c = current(s);
  const bool torsion = s.ANGLEDB_CLASS_TYPE[c] == angledb_code::TORSION;
  std::array<double, 9>& p = s.ANGLEDB_PHASE[c];
  const int n = torsion ? 9 : 6;
  for (int k = 0; k < n; ++k) {
    double v = rd2deg(p[static_cast<std::size_t>(k)]);
    nextf("phase correction " + std::to_string(k + 1) + " (deg) =", v);
    p[static_cast<std::size_t>(k)] = dg2rad(v);
  }
  // Clears the third triple, so a class later resized to torsions does not pick up old
  // corrections.
  if (!torsion) p[6] = p[7] = p[8] = 0.0;
  echo("Setting phase corrs for class " + class_name(s, s.runs.CURRENT) + " to (in radians)");
  for (int line = 0; line < n / 3; ++line)
    echo(ff::F(p[static_cast<std::size_t>(3 * line)], 8, 3) + ff::F(p[static_cast<std::size_t>(3 * line + 1)], 8, 3) +
         ff::F(p[static_cast<std::size_t>(3 * line + 2)], 8, 3));
}

// Everything is read and checked before the first change to the class. The grid is then replaced,
// so EXPEcted entries must follow SIZE; entries made before it are lost.
void size(AngleDbStore& s) {
  const std::size_t c = current(s);
  std::string word = s.ANGLEDB_CLASS_TYPE[c] == angledb_code::TORSION ? "DIHE" : "ANGL";
  nexta4("type of angle =", word);
  std::int64_t type = angledb_code::TORSION;
  if (word == "ANGL") type = angledb_code::ANGLE;
  else if (word != "DIHE") dsperr("ANGLE DATABASE", "Not understood.  Assuming dihedral.");
  std::int64_t nphi = s.PHISTEPS[c], npsi = s.PSISTEPS[c];
  nexti("phi step =", nphi);
  nexti("psi step =", npsi);
  // A refused SIZE leaves the class, its grid and its restraints as they were.
  if (nphi < 1 || npsi < 1) {
    dsperr("ANGLE DATABASE", "step counts must be at least 1. Size not changed.");
    return;
  }
  std::int64_t points = 0;
  // The product is tested for overflow, and the margin of 16 keeps the byte size of the grid, 8
  // per point, within range too.
  if (__builtin_mul_overflow(nphi, npsi, &points) || points > std::numeric_limits<std::int64_t>::max() / 16) {
    dsperr("ANGLE DATABASE", "too many grid points. Size not changed.");
    return;
  }
  // The restraints of an angle class have no fourth atom for a torsion.
  const auto cc = static_cast<std::int64_t>(c);
  // A run with last >= first is not empty. The opposite change, torsion to angle, is allowed
  // because the fourth atom is then simply not read.
  if (type == angledb_code::TORSION && s.ANGLEDB_CLASS_TYPE[c] != angledb_code::TORSION &&
      s.runs.last(cc) >= s.runs.first(cc)) {
    dsperr("ANGLE DATABASE", "the class holds restraints of bond angles. Size not changed.");
    return;
  }
  allocexpectedangledb(s, c, points);
  s.ANGLEDB_CLASS_TYPE[c] = type;
  s.PHISTEPS[c] = nphi;
  s.PSISTEPS[c] = npsi;
  echo("Setting size of two-D class " + class_name(s, s.runs.CURRENT) + " to " + ff::I(nphi, 6) + " by " +
       ff::I(npsi, 6));
}

void error(AngleDbStore& s) {
  const std::size_t c = current(s);
  nextf("error =", s.ANGLEDB_ERROR[c]);
  echo("Setting error for class " + class_name(s, s.runs.CURRENT) + " to " + ff::F(s.ANGLEDB_ERROR[c], 8, 3));
}

// The tables go first and are rebuilt last: angledbdefaults sets the restraint count to none and
// the capacity to its default, and allocangledbs then makes tables of that size.
void reset(AngleDbStore& s) {
  release_tables(s);
  angledbdefaults();
  allocangledbs(ANGLEDB_DEFAULT_CAPACITY);
}

void nrestraints(AngleDbStore& s) {
  std::int64_t n = 0;
  // The stored restraints move into the new tables; fewer slots would lose some.
  const double slot_bytes = 8.0 * static_cast<double>(s.ANGLEDB_ATOMS.size() + ANGLEDB_VALUE_RECORD);
  // A slot costs 8 * (12 + 6) = 144 bytes: twelve atom numbers and a record of six values.
  if (read_nrestraints(kRoutine, s.ANGLEDB_CAPACITY, s.runs.COUNT, n, slot_bytes)) allocangledbs(n);
}

void debug(const AngleDbStore& s) {
  wrout("NANGLEDBS = " + ff::I(s.runs.COUNT, 5));
  wrout("NANGLEDBCLASSES = " + ff::I(s.runs.NCLASSES, 5));
  for (std::int64_t c = 1; c <= s.runs.NCLASSES; ++c)
    wrout("CLASS, NDX =" + ff::I(c, 5) + ff::I(s.runs.last(c), 5));
}

void assign(AngleDbStore& s, std::span<std::int64_t> flags) {
  // A full table still reads the selections of the ASSIgn, and keeps nothing.
  const bool full = s.runs.COUNT >= s.ANGLEDB_CAPACITY;
  if (full) {
    dsperr(kRoutine, "Too many assignments.");
    dsperr(kRoutine, "Re-run with larger NREStraints.");
    wrndie(-5, "READANGDB", "Out of space");
  }
  const std::size_t c = current(s);
  const int n = s.ANGLEDB_CLASS_TYPE[c] == angledb_code::TORSION ? 12 : 11;
  // Starts as zeros, so the u entry of an angle restraint is stored as 0 and must not be used as
  // an atom number.
  std::array<std::int64_t, 12> atom{};
  bool missing = false;
  // The compound assignment does not short-circuit: all selections are read even after one has
  // failed, which keeps the parser at the end of the ASSIgn.
  for (int k = 0; k < n; ++k) missing |= !read_one_atom(kRoutine, kLetters[k], flags, atom[static_cast<std::size_t>(k)]);
  if (!entry_stored(full, missing, false, kRoutine)) return;
  // The new restraint goes behind the last one of the current class, keeping each class one
  // contiguous run. With classes of 2 and 3 restraints, adding to the first gives p = 3 and moves
  // the old 3..5 to 4..6.
  const std::int64_t p = s.runs.insert(ClassInsert::AfterLast, [&](std::int64_t from) { shift_up(s, from); });
  for (std::size_t k = 0; k < 12; ++k) s.ANGLEDB_ATOMS[k][p - 1] = atom[k];
}

// An out-of-range position falls back to 1 instead of dropping the entry, so the value that
// follows is still read and overwrites a point in the first row or column.
void expected(AngleDbStore& s) {
  const std::size_t c = current(s);
  std::int64_t a = 1, b = 1;
  nexti("PHIposition =", a);
  if (a > s.PHISTEPS[c] || a < 1) {
    dsperr(kRoutine, "phi not in range 1..PHISTEPS. Assuming posn 1.");
    a = 1;
  }
  nexti("PSIposition =", b);
  if (b > s.PSISTEPS[c] || b < 1) {
    dsperr(kRoutine, "psi not in range 1..PSISTEPS. Assuming posn 1.");
    b = 1;
  }
  HeapArray<double>& g = s.ANGLEDB_GRID[c];
  // Phi runs fastest. With 36 phi steps, position (2, 3) is element 2 * 36 + 1 = 73. The kernel
  // uses the same formula, and the two must stay in step.
  const std::int64_t at = (b - 1) * s.PHISTEPS[c] + (a - 1);
  double v = at < g.size() ? rd2deg(g[at]) : 0.0;
  nextf("expected angle (degrees) =", v);
  if (at < g.size()) g[at] = dg2rad(v);
}

void zero(AngleDbStore& s) {
  // Unlike the other class-wise statements this one does not fall back to class 1; without a
  // current class nothing is cleared. Step counts and type stay, and the cleared points produce
  // neither energy nor forces.
  if (s.runs.CURRENT == 0) return;
  HeapArray<double>& g = s.ANGLEDB_GRID[static_cast<std::size_t>(s.runs.CURRENT)];
  std::fill(g.data(), g.data() + g.size(), GRID_UNSET);
}

void print(AngleDbStore& s) {
  // Flags from an earlier PRINt must not linger, since the listing prints whatever is flagged.
  std::fill(s.ANGLEDB_PRINT_FLAG.begin(), s.ANGLEDB_PRINT_FLAG.end(), false);
  double t = 0.0;
  if (!read_print_threshold(kRoutine, t)) return;
  std::string word = "    ";
  nexta4("ALL, TYPE, or CLASs>", word);
  const std::int64_t n = s.runs.NCLASSES;
  auto flag = [&](std::int64_t c) -> bool& { return s.ANGLEDB_PRINT_FLAG[static_cast<std::size_t>(c)]; };
  if (word.compare(0, 3, "ALL") == 0) {
    for (std::int64_t c = 1; c <= n; ++c) flag(c) = true;
  } else if (word == "CLAS") {
    const std::string name = read_class_name("Class name>", ANGLEDB_NAME_LENGTH);
    bool any = false;
    for (std::int64_t c = 1; c <= n; ++c)
      if (s.runs.NAME[static_cast<std::size_t>(c)] == name) flag(c) = any = true;
    if (!any) {
      dsperr(kRoutine, "unknown class. Using first.");
      flag(1) = true;
    }
  } else if (word == "TYPE") {
    std::string type = "    ";
    nexta4("ANGLe or TORSion>", type);
    std::int64_t want = angledb_code::TORSION;
    if (type == "ANGL") want = angledb_code::ANGLE;
    else if (type != "TORS") dsperr(kRoutine, "unknown type.  Assuming torsion.");
    for (std::int64_t c = 1; c <= n; ++c) flag(c) = s.ANGLEDB_CLASS_TYPE[static_cast<std::size_t>(c)] == want;
  } else {
    dsperr(kRoutine, "Expected ALL or CLASs.");
    return;
  }
  printangledbs(t);
}

}  // namespace

AngleDbStore& angledb_store() {
  static AngleDbStore s;
  return s;
}

// Only marks the defaults as due. The grids are allocated by the first ANGLe statement, so a run
// that does not use the term does not pay for them.
void angledbinit() {
  AngleDbStore& s = angledb_store();
  release_all(s);  // a fresh start within one process
  s.runs.reset("DEFAULT");
  s.ANGLEDB_NEEDS_DEFAULTS = true;
}

// Builds a grid for all 200 classes, 36 * 36 = 1296 points each, so about 2 MB of doubles.
// ANGLEDB_ERROR and the print flags are not touched.
void angledbdefaults() {
  AngleDbStore& s = angledb_store();
  s.runs.reset("DEFAULT");
  // Sets the number without resizing the tables; both callers follow up with allocangledbs, which
  // brings the two back into agreement.
  s.ANGLEDB_CAPACITY = ANGLEDB_DEFAULT_CAPACITY;
  s.ANGLEDB_POTENTIAL = angledb_code::HARMONIC;
  for (std::size_t c = 1; c <= static_cast<std::size_t>(MAXANGLEDBCLASSES); ++c) {
    s.ANGLEDB_DERIV[c] = false;
    s.PHISTEPS[c] = ANGLEDB_DEFAULT_STEPS;
    s.PSISTEPS[c] = ANGLEDB_DEFAULT_STEPS;
    s.ANGLEDB_CLASS_TYPE[c] = angledb_code::ANGLE;
    s.ANGLEDB_FORCE[c] = 1.0;
    s.ANGLEDB_PHASE[c].fill(0.0);
    allocexpectedangledb(s, c, ANGLEDB_DEFAULT_STEPS * ANGLEDB_DEFAULT_STEPS);
  }
}

// Must not be called with n below the stored count, because the resize would cut off restraints
// the class runs still point to. The value table needs six doubles per restraint, 30000 for the
// default 5000.
void allocangledbs(std::int64_t n) {
  AngleDbStore& s = angledb_store();
  s.ANGLEDB_CAPACITY = n;
  if (n <= 0) {
    release_tables(s);
    return;
  }
  for (HeapArray<std::int64_t>& a : s.ANGLEDB_ATOMS) a.resize(n);
  s.ANGLEDB_VALUES.resize(ANGLEDB_VALUE_RECORD * n);
}

void angledbfree() {
  AngleDbStore& s = angledb_store();
  // While the defaults are pending the store holds no tables or grids, so there is nothing to
  // release.
  if (s.ANGLEDB_NEEDS_DEFAULTS) return;
  release_all(s);
  s.runs.reset("DEFAULT");
}

// The tables hold atom numbers, which lose their meaning once the atom list changes. The early
// return also keeps the warning quiet when the database was not in use.
void scrangdb() {
  AngleDbStore& s = angledb_store();
  if (s.ANGLEDB_NEEDS_DEFAULTS) return;
  wrout(" SCRATC-warning: angle database erased.");
  release_all(s);
  s.runs.reset("DEFAULT");  // nothing to evaluate until the next statement loads the defaults
  s.ANGLEDB_NEEDS_DEFAULTS = true;
}

void readangledb() {
  AngleDbStore& s = angledb_store();
  // Runs once per initialisation or erase; a later ANGLe block therefore adds to the classes and
  // restraints already there.
  if (s.ANGLEDB_NEEDS_DEFAULTS) {
    s.ANGLEDB_NEEDS_DEFAULTS = false;
    angledbdefaults();
    allocangledbs(ANGLEDB_DEFAULT_CAPACITY);
  }
  // Scratch space with one flag per atom, shared by all selections of the block.
  HeapArray<std::int64_t> flags(mtf().NATOM);
  parse_block("ANGLE DATABASE>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp("zeb-angledatabase");
    else if (key == "CLAS") classification(s);
    else if (key == "FORC") force(s);
    else if (key == "DERI") derivatives(s);
    else if (key == "PHAS") phase(s);
    else if (key == "SIZE") size(s);
    else if (key == "ERRO") error(s);
    else if (key == "RESE") reset(s);
    else if (key == "POTE") read_square_or_harmonic(kRoutine, s.ANGLEDB_POTENTIAL);
    else if (key == "NRES") nrestraints(s);
    else if (key == "DEBU") debug(s);
    else if (key == "ASSI") assign(s, flags.span());
    else if (key == "EXPE") expected(s);
    else if (key == "ZERO") zero(s);
    else if (key == "PRIN") print(s);
    else return false;
    // True tells parse_block that the word was handled here; the false above leaves other words to
    // it.
    return true;
  });
}

// ---- Energy ----

BondAngle bond_angle(TorsionVec r, TorsionVec s, TorsionVec t) {
  const TorsionVec u = r - s, v = t - s;
  // Flooring the squared lengths at 1e-4 keeps each length at 0.01 or more, so coinciding atoms do
  // not divide by zero.
  const double ru = std::sqrt(std::max(dot(u, u), 1e-4)), rv = std::sqrt(std::max(dot(v, v), 1e-4));
  const TorsionVec uu = (1.0 / ru) * u, vv = (1.0 / rv) * v;
  // Rounding can push the cosine of nearly parallel arms just beyond 1, where acos gives NaN.
  const double c = std::clamp(dot(uu, vv), -1.0, 1.0);
  const double sn = std::max(std::sqrt(std::max(0.0, 1.0 - c * c)), 1e-4);
  // With u = (1,0,0) and v = (0,1,0), c is 0 and sn is 1, so theta is 90 degrees and dr is
  // (0,-1,0): moving r towards t's side closes the angle.
  return {std::acos(c), (1.0 / (ru * sn)) * (c * uu - vv), (1.0 / (rv * sn)) * (c * vv - uu)};
}

std::int64_t angledb_position(double phi, double pcut, double pshift, double poffset, std::int64_t n) {
  // 0 lies outside 1..n and means no position; the kernel then treats the point as one without
  // data and does not count it as a look-up outside the grid.
  if (!std::isfinite(phi) || n < 1) return 0;
  // With pcut 0, pshift 360 degrees, poffset 0 and n = 36, a phi of -175 becomes 185, x is 18.5
  // and the position is 19.
  const double shifted = phi < pcut ? phi + pshift : phi;
  const double x = (shifted + poffset) * (static_cast<double>(n) / TWOPI);
  if (!std::isfinite(x)) return 0;
  const double nd = static_cast<double>(n);
  double a = std::trunc(x) + 1.0;
  // One turn is corrected by a single step: 37 of 36 becomes 1.
  if (a > nd) a -= nd;
  else if (a < 1.0) a += nd;
  // Corrections more than a turn off: the position by a modulo, never off the grid.
  if (a < 1.0 || a > nd) {
    // For n = 36 and a first value of 80, the step above leaves 44; then fmod(43, 36) = 7 and the
    // position is 8.
    a = std::fmod(a - 1.0, nd);
    if (a < 0.0) a += nd;
    a += 1.0;
  }
  return std::clamp(static_cast<std::int64_t>(a), std::int64_t{1}, n);
}

// Each restraint goes through the same steps: two dihedrals, a grid cell, the expected value, the
// measured angle and the deviation. Analyze mode stops there and writes a record; otherwise the
// forces are prepared, checked and only then added to the gradient.
double eangledb2(const AngleDbStore& s, const Positions& r, const Gradient& g, bool analyze,
                 std::span<double> values, LeftOut& left_out, std::int64_t& outside) {
  // The smaller of count and capacity bounds the reads from the atom tables.
  const std::int64_t count = std::min(s.runs.COUNT, s.ANGLEDB_CAPACITY);
  if (count < 1 || !s.allocated()) return 0.0;
  namespace at = angledb_atom;
  const std::array<const std::int64_t*, 12> A = [&] {
    std::array<const std::int64_t*, 12> a{};
    for (std::size_t k = 0; k < 12; ++k) a[k] = s.ANGLEDB_ATOMS[k].data();
    return a;
  }();
  const bool well = s.ANGLEDB_POTENTIAL == angledb_code::SQUARE;
  double energy = 0.0;
  for (std::int64_t c = 1; c <= s.runs.NCLASSES; ++c) {
    const auto k = static_cast<std::size_t>(c);
    const std::int64_t type = s.ANGLEDB_CLASS_TYPE[k];
    // Skips an entry whose type was not set, such as the zero of a store without defaults.
    if (type != angledb_code::ANGLE && type != angledb_code::TORSION) continue;
    const bool torsion = type == angledb_code::TORSION;
    const double kf = s.ANGLEDB_FORCE[k], err = s.ANGLEDB_ERROR[k];
    const std::array<double, 9>& p = s.ANGLEDB_PHASE[k];
    const std::int64_t nphi = s.PHISTEPS[k], npsi = s.PSISTEPS[k];
    const std::span<const double> grid = s.ANGLEDB_GRID[k].span();
    const bool deriv = s.ANGLEDB_DERIV[k];
    // Point (a, b), or the unset marker for a point off the grid (counted).
    auto point = [&](std::int64_t a, std::int64_t b) {
      const std::int64_t i = (b - 1) * nphi + (a - 1);
      if (a < 1 || a > nphi || b < 1 || b > npsi || i < 0 || static_cast<std::size_t>(i) >= grid.size()) {
        ++outside;
        return GRID_UNSET;
      }
      return grid[static_cast<std::size_t>(i)];
    };
    // The slope of the table along one dihedral from the neighbours of e.
    auto slope = [](double e, double ep, double em, double n) {
      // The marker for a missing point lies above GRID_NO_DATA, so a larger value means no data.
      // Both neighbours give a central difference, one gives a one-sided difference, none gives 0.
      // With 36 steps and neighbours 0.2 rad apart the slope is 0.2 * 36 / TWOPI * 0.5, about
      // 0.573.
      const bool sp = !(ep > GRID_NO_DATA), sm = !(em > GRID_NO_DATA);
      if (sp && sm) return (ep - em) * (n / TWOPI) * 0.5;
      if (sp) return (ep - e) * n / TWOPI;
      if (sm) return (e - em) * n / TWOPI;
      return 0.0;
    };
    const std::int64_t last = std::min(s.runs.last(c), count);
    for (std::int64_t i = s.runs.first(c); i <= last; ++i) {
      const auto q = static_cast<std::size_t>(i - 1);
      const TorsionGeometry t1 = torsion_at(r, A[at::H][q], A[at::J][q], A[at::K][q], A[at::L][q]);
      const TorsionGeometry t2 = torsion_at(r, A[at::M][q], A[at::N][q], A[at::P][q], A[at::Q][q]);
      const double phi1 = phi_of(t1), phi2 = phi_of(t2);
      const std::int64_t a = angledb_position(phi1, p[0], p[1], p[2], nphi);
      const std::int64_t b = angledb_position(phi2, p[3], p[4], p[5], npsi);
      const double e = a > 0 && b > 0 ? point(a, b) : GRID_UNSET;
      const bool set = !(e > GRID_NO_DATA);
      BondAngle ba{};
      TorsionGeometry t3{};
      double theta = 0.0, compared = 0.0;
      if (torsion) {
        t3 = torsion_at(r, A[at::r][q], A[at::s][q], A[at::t][q], A[at::u][q]);
        theta = phi_of(t3);
        // The shift keeps the deviation from jumping by a turn. With cut 0 and shift 360, a
        // torsion of -178 is compared as 182, so against an expected 180 it deviates by 2, not by
        // -358.
        compared = theta < p[6] ? theta + p[7] : theta;
      } else {
        ba = bond_angle(position_of(r, A[at::r][q]), position_of(r, A[at::s][q]), position_of(r, A[at::t][q]));
        theta = compared = ba.theta;
      }
      const double d = set ? compared - e : 0.0;
      const double ei = set ? kf * d * d : 0.0;
      if (analyze) {
        double* rec = values.data() + ANGLEDB_VALUE_RECORD * q;
        // The record keeps the measured angle without its shift, while the deviation is taken from
        // the shifted one; the listed current minus expected can thus differ from the delta by the
        // shift.
        rec[0] = set ? e : GRID_UNSET, rec[1] = theta, rec[2] = d, rec[3] = phi1, rec[4] = phi2, rec[5] = ei;
        if (!std::isfinite(ei)) left_out.note(i);
        else energy += ei;
        continue;
      }
      if (!set) continue;
      // Derivative of the energy by the measured angle, the common factor of all forces below.
      const double f = 2.0 * kf * d;
      TorsionForces own{}, f1{}, f2{};
      bool finite = std::isfinite(ei) && std::isfinite(f);
      if (torsion) {
        own = torsion_forces(f, t3);
        finite &= own.finite();
      }
      if (deriv) {
        // Dihedrals are periodic, so neighbours wrap around the grid: of 36 positions, number 1
        // has neighbours 36 and 2.
        const std::int64_t am = a == 1 ? nphi : a - 1, ap = a == nphi ? 1 : a + 1;
        const std::int64_t bm = b == 1 ? npsi : b - 1, bp = b == npsi ? 1 : b + 1;
        const double s1 = slope(e, point(ap, b), point(am, b), static_cast<double>(nphi));
        double ep = point(a, bp), em = point(a, bm);
        if (well) ep = std::max(ep - err, 0.0), em = std::max(em - err, 0.0);
        const double s2 = slope(e, ep, em, static_cast<double>(npsi));
        // The expected value enters the deviation with a minus sign, so by the chain rule the
        // derivative by phi is -f times the slope along phi, and likewise for psi.
        f1 = torsion_forces(-f * s1, t1);
        f2 = torsion_forces(-f * s2, t2);
        finite &= f1.finite() && f2.finite();
      }
      // Tested before anything is added: a restraint contributes its energy and its whole gradient
      // or neither, and one NaN cannot spoil the total.
      if (!finite) {
        left_out.note(i);
        continue;
      }
      energy += ei;
      if (torsion) {
        add_torsion_forces(g, A[at::r][q], A[at::s][q], A[at::t][q], A[at::u][q], own);
      } else {
        const auto ir = static_cast<std::size_t>(A[at::r][q] - 1), is = static_cast<std::size_t>(A[at::s][q] - 1),
                   it = static_cast<std::size_t>(A[at::t][q] - 1);
        const TorsionVec gr = f * ba.dr, gt = f * ba.dt;
        g.dx[ir] += gr.x, g.dy[ir] += gr.y, g.dz[ir] += gr.z;
        g.dx[it] += gt.x, g.dy[it] += gt.y, g.dz[it] += gt.z;
        // The vertex takes the negative sum of the other two, so the three contributions cancel
        // and the angle exerts no net force.
        g.dx[is] -= gr.x + gt.x, g.dy[is] -= gr.y + gt.y, g.dz[is] -= gr.z + gt.z;
      }
      if (deriv) {
        add_torsion_forces(g, A[at::H][q], A[at::J][q], A[at::K][q], A[at::L][q], f1);
        add_torsion_forces(g, A[at::M][q], A[at::N][q], A[at::P][q], A[at::Q][q], f2);
      }
    }
  }
  return energy;
}

void eangledb(double& e, std::string_view mode) {
  AngleDbStore& s = angledb_store();
  const bool analyze = mode == "ANALYZE";
  LeftOut left_out;
  std::int64_t outside = 0;
  const AtomFrame f = main_atom_frame();
  // The value table is handed over in analyze mode only; in the other mode the kernel does not
  // write to the empty span.
  e = eangledb2(s, f.r, f.g, analyze, analyze ? s.ANGLEDB_VALUES.span() : std::span<double>{}, left_out, outside);
  left_out.report("EANGLEDB");
  // Look-ups are counted inside the loop and reported once here, rather than once per restraint.
  if (outside > 0) wrndie(-5, "EANGLEDB", "grid look-up outside its grid. Fatal coding error");
}

void printangledbs(double threshold) {
  AngleDbStore& s = angledb_store();
  double discarded = 0.0;
  // Refreshes the records from the current coordinates; without it the listing would show values
  // of an earlier evaluation, possibly of other restraints. The energy itself is not needed.
  eangledb(discarded, "ANALYZE");
  echo("The following angle database entries");
  echo("have energies greater than the cutoff:");
  double sum = 0.0, violations = 0.0;
  std::int64_t n = 0;
  const std::int64_t count = std::min(s.runs.COUNT, s.ANGLEDB_CAPACITY);
  // One more than the class count, because element 0 of END comes before class 1.
  const std::span<const std::int64_t> ends(s.runs.END.data(), static_cast<std::size_t>(s.runs.NCLASSES + 1));
  namespace at = angledb_atom;
  walk_classes(
      ends, count,
      [&](std::int64_t c) {
        const auto k = static_cast<std::size_t>(c);
        if (!s.ANGLEDB_PRINT_FLAG[k]) return;
        echo((s.ANGLEDB_CLASS_TYPE[k] == angledb_code::TORSION ? "torsion class " : "angle class ") +
             class_name(s, c));
        echo("(atom K)(atom P)(atom T)(equil)(cur)(delta)(phi)(psi)(energy)");
      },
      [&](std::int64_t i, std::int64_t c) {
        if (!s.ANGLEDB_PRINT_FLAG[static_cast<std::size_t>(c)]) return;
        const double* rec = s.ANGLEDB_VALUES.data() + ANGLEDB_VALUE_RECORD * (i - 1);
        // A restraint on a grid point without data has no deviation to show or count.
        if (rec[0] > GRID_NO_DATA) return;
        const double dev = std::abs(rd2deg(rec[2]));
        ++n;
        // The RMS covers every restraint with data in the flagged classes, not just the violations
        // listed below. Deviations of 3 and 4 degrees give sqrt(25 / 2), about 3.536.
        sum += dev * dev;
        if (!(dev > threshold)) return;
        violations += 1.0;
        std::string line;
        for (std::size_t a : {at::K, at::P, at::t})
          for (const std::string& f : atom_fields(s.ANGLEDB_ATOMS[a][i - 1])) line += f;
        line += ff::F(rd2deg(rec[0]), 8, 2) + ff::F(rd2deg(rec[1]), 8, 2) + ff::F(dev, 8, 2) +
                ff::F(rd2deg(rec[3]), 8, 2) + ff::F(rd2deg(rec[4]), 8, 2) + ff::F(rec[5], 8, 2);
        echo(line);
      });
  const double rms = n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
  echo("RMS deviation (deg) = " + ff::F(rms, 8, 3));
  echo("number of viols = " + ff::F(violations, 6, 1));
  // Hands the results to the script as variables; with no restraint counted, NUMBER and RMS are 0.
  declar_real("NUMBER", static_cast<double>(n));
  declar_real("RMS", rms);
  declar_real("VIOLATIONS", violations);
}

namespace {

// Constructed during static initialisation, which ties the statement, the energy term, the eraser
// and the init and free routines to the program without a call from elsewhere.
const RestraintRegistrar registered("ANGL", readangledb, slot::ANDB, eangledb, ScratcStep::AngleDb, scrangdb,
                                    {"angledbinit", angledbinit}, {"angledbfree", angledbfree});

}  // namespace

}  // namespace zeb
