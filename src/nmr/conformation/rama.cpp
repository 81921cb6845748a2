// Torsion-angle database: classes of grids over one to four torsion angles, the CONFormation / RAMA statement with its listing, and the RAMA energy term.
#include "nmr/conformation/rama.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "energy/energy.hpp"
#include "energy/etor.hpp"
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

constexpr char kRoutine[] = "RAMA";
constexpr const char* kAngleNames[4] = {"phi", "psi", "chi", "theta"};
constexpr const char* kStepNames[4] = {"PHISTEPS", "PSISTEPS", "CHISTEPS", "THTSTEPS"};

// Messages of this statement go to the print unit; debug uses wrout instead.
void echo(const std::string& line) { put_line(units().PRINT_UNIT, line); }

// A class name as the messages show it: cut after its last non-blank, at least one character.
std::string shown_name(const RamaStore& s, std::int64_t c) {
  const std::string& n = s.classes.NAME[static_cast<std::size_t>(c)];
  return n.empty() ? std::string(" ") : n;
}

// The evaluator family treats every dimensionality other than 1, 2 and 3 as four.
int evaluated_dimension(std::int64_t d) { return d >= 1 && d <= 3 ? static_cast<int>(d) : 4; }

// allocexpectedrama: the class's grid anew, n points without data.
void allocexpectedrama(RamaStore& s, std::int64_t c, std::int64_t n) {
  fresh_grid(s.RAMA_EXPECTED[static_cast<std::size_t>(c)], n);
}

// Drops the restraint records and their analysis rows together and leaves the grids. allocramas
// uses it for a capacity of zero or less; release_all adds the grids.
void release_tables(RamaStore& s) {
  s.RAMA_RESTRAINTS.reset();
  s.RAMA_CALC.reset();
}

void release_all(RamaStore& s) {
  release_tables(s);
  for (HeapArray<double>& g : s.RAMA_EXPECTED) g.reset();
}

// The class of that name (first 50 characters of the word), 0 when no class in use has it.
std::int64_t class_named(const RamaStore& s, const std::string& name) {
  for (std::int64_t c = 1; c <= s.classes.NCLASSES; ++c)
    if (s.classes.NAME[static_cast<std::size_t>(c)] == name) return c;
  return 0;
}

// ---- Sub-statements ----

void classification(RamaStore& s) {
  // A later FORCe, SIZE, PHASe, ASSIgn and so on act on the class chosen here, through the current
  // class number kept in the store.
  const std::string name = read_class_name("class name =", RAMA_NAME_LENGTH);
  select_class(s.classes, name, kRoutine, "MAXRAMACLASSES", "READRAMA", "Too many torsion angle DB classes.");
}

// The sub-statements that act on one class get its index here. default_current runs first, so
// CURRENT must not be used as an index, or handed to shown_name, before this call.
std::size_t current(RamaStore& s) {
  s.classes.default_current();
  return static_cast<std::size_t>(s.classes.CURRENT);
}

void force(RamaStore& s) {
  const std::size_t c = current(s);
  nextf("force constant =", s.RAMA_FORCE[c]);
  echo("Setting force const for class " + shown_name(s, s.classes.CURRENT) + " to " + ff::F(s.RAMA_FORCE[c], 8, 3));
}

void error(RamaStore& s) {
  // The value is used only under the SQUARE potential: a restraint whose energy, already scaled,
  // lies below it adds that energy but no gradient.
  const std::size_t c = current(s);
  nextf("error =", s.RAMA_ERROR[c]);
  echo("Setting error for class " + shown_name(s, s.classes.CURRENT) + " to " + ff::F(s.RAMA_ERROR[c], 8, 3));
}

// Reads three corrections per angle: cut, shift and offset, in the order erama2 passes them on.
// The count follows the dimension the class has now, so a TWOD class takes 6 values, while a class
// still at its default 1-D takes 3. SIZE therefore has to come before PHASe for more than one
// angle.
void phase(RamaStore& s) {
  const std::size_t c = current(s);
  const int d = evaluated_dimension(s.RAMA_DIMENSION[c]);
  std::array<double, 12>& p = s.RAMA_PHASE[c];
  for (int k = 0; k < 3 * d; ++k) {
    // The store keeps radians and the user types degrees, so the old value is converted for the
    // prompt and the answer converted back. The echo below prints the stored radians.
    double v = rd2deg(p[static_cast<std::size_t>(k)]);
    nextf("phase correction " + std::to_string(k + 1) + " (deg) =", v);
    p[static_cast<std::size_t>(k)] = dg2rad(v);
  }
  echo("Setting phase corrs for " + std::to_string(d) + "D class " + shown_name(s, s.classes.CURRENT) +
       " to (in radians)");
  for (int a = 0; a < d; ++a)
    echo(ff::F(p[static_cast<std::size_t>(3 * a)], 8, 3) + ff::F(p[static_cast<std::size_t>(3 * a + 1)], 8, 3) +
         ff::F(p[static_cast<std::size_t>(3 * a + 2)], 8, 3));
}

bool holds_restraints(const RamaStore& s, std::int64_t c) {
  // The table may be unallocated, but then it must hold no restraints, so the loop does not touch
  // the pointer.
  const std::int64_t* rec = s.RAMA_RESTRAINTS.data();
  for (std::int64_t r = 0; r < s.RAMA_NRESTRAINTS; ++r)
    if (rec[RAMA_RECORD * r] == c) return true;
  return false;
}

// Sets the number of angles and the steps per angle of the current class. Everything is read and
// checked before the store changes. An accepted SIZE replaces the grid, even with the same steps,
// so its values must be read again afterwards; the phase corrections stay.
void size(RamaStore& s) {
  const std::size_t c = current(s);
  static constexpr const char* kWords[5] = {"", "ONED", "TWOD", "THRE", "FOUR"};
  // The present dimension and, below, the present step counts are the starting values handed to
  // the reading calls. Axes beyond d stay at 1 step.
  std::string word = kWords[evaluated_dimension(s.RAMA_DIMENSION[c])];
  nexta4("dimensionality =", word);
  int d = 1;
  if (word == "ONED") d = 1;
  else if (word == "TWOD") d = 2;
  else if (word == "THRE") d = 3;
  else if (word == "FOUR") d = 4;
  else dsperr(kRoutine, "Not understood. Assuming 1D");
  static constexpr const char* kPrompts[4] = {"phi step =", "psi step =", "chi step =", "theta step ="};
  std::array<std::int64_t, 4> n{1, 1, 1, 1};
  for (int k = 0; k < d; ++k) {
    n[static_cast<std::size_t>(k)] = s.RAMA_STEPS[c][static_cast<std::size_t>(k)];
    nexti(kPrompts[k], n[static_cast<std::size_t>(k)]);
  }
  // A refused SIZE leaves the class, its grid and its restraints as they were.
  if (std::any_of(n.begin(), n.end(), [](std::int64_t v) { return v < 1; })) {
    dsperr(kRoutine, "step counts must be at least 1. Size not changed.");
    return;
  }
  // A record stored at a lower dimension has 0 in the atom words of the angles it lacks, and a
  // larger dimension would make erama2 use them as atom numbers. Going down is allowed, since the
  // surplus atoms are then just not looked at.
  if (d > s.RAMA_DIMENSION[c] && holds_restraints(s, static_cast<std::int64_t>(c))) {
    dsperr(kRoutine, "the class holds restraints of fewer angles. Size not changed.");
    return;
  }
  std::int64_t points = 1;
  // The product is checked at each factor, so it cannot wrap around. For 36 by 36 steps points
  // becomes 36, then 1296, and stays there for the two unused axes. The upper bound also leaves
  // room for the size in bytes at 8 bytes per point.
  for (std::int64_t v : n)
    if (__builtin_mul_overflow(points, v, &points) || points > std::numeric_limits<std::int64_t>::max() / 16) {
      dsperr(kRoutine, "too many grid points. Size not changed.");
      return;
    }
  const std::string name = shown_name(s, s.classes.CURRENT);
  static constexpr const char* kSizes[5] = {"", "one", "two", "three", "four"};
  const std::string head = "Setting size of " + std::string(kSizes[d]) + "-D class " + name + " to ";
  if (d == 1) echo(head + ff::I(n[0], 6));
  else if (d == 2) echo(head + ff::I(n[0], 6) + " by " + ff::I(n[1], 6));
  else {
    echo(head);
    std::string line = ff::I(n[0], 6);
    for (int k = 1; k < d; ++k) line += " by " + ff::I(n[static_cast<std::size_t>(k)], 6);
    echo(line);
  }
  // Grid, dimension and steps must change together, because erama2 checks the product of the steps
  // against the size of the grid.
  allocexpectedrama(s, static_cast<std::int64_t>(c), points);
  s.RAMA_DIMENSION[c] = d;
  s.RAMA_STEPS[c] = n;
}

// Element of point (i1, i2, i3, i4), 1-based positions, first index fastest.
std::int64_t point_index(const std::array<std::int64_t, 4>& n, const std::array<std::int64_t, 4>& i) {
  // With steps (36, 36, 1, 1), point (2, 3, 1, 1) gives 1 + 36 * 2 = element 73. Unused axes have
  // position 1 and add nothing.
  return (i[0] - 1) + n[0] * ((i[1] - 1) + n[1] * ((i[2] - 1) + n[2] * (i[3] - 1)));
}

// Sets one grid point: a position for each angle of the class, then the value. A position out of
// range is replaced by 1 after the message, and the value is still read, so the input stays in
// step.
void expected(RamaStore& s) {
  const std::size_t c = current(s);
  const int d = evaluated_dimension(s.RAMA_DIMENSION[c]);
  const std::array<std::int64_t, 4>& n = s.RAMA_STEPS[c];
  static constexpr const char* kPrompts[4] = {"PHIposition =", "PSIposition =", "CHIposition =", "THETAposition ="};
  std::array<std::int64_t, 4> i{1, 1, 1, 1};
  for (int k = 0; k < d; ++k) {
    const auto q = static_cast<std::size_t>(k);
    nexti(kPrompts[k], i[q]);
    if (i[q] < 1 || i[q] > n[q]) {
      dsperr(kRoutine, std::string(kAngleNames[k]) + " not in range 1.." + kStepNames[k] + ". Assuming posn 1.");
      i[q] = 1;
    }
  }
  HeapArray<double>& g = s.RAMA_EXPECTED[c];
  const std::int64_t at = point_index(n, i);
  // The value in the grid is the starting value for the prompt. The size check before the read and
  // the write covers a class whose grid is smaller than its steps ask for.
  double v = at < g.size() ? g[at] : 0.0;
  nextf("expected value =", v);
  if (at < g.size()) g[at] = v;
}

// Takes exactly one value per grid point, so the steps must be set by SIZE before. On a 36 by 36
// grid the first value goes to element 0, the second, v(1,2), to element 36, and the 37th, v(2,1),
// to element 1.
void compressed(RamaStore& s) {
  const std::size_t c = current(s);
  const std::array<std::int64_t, 4>& n = s.RAMA_STEPS[c];
  HeapArray<double>& g = s.RAMA_EXPECTED[c];
  // Read with the last index fastest, stored with the first fastest.
  std::array<std::int64_t, 4> i{};
  for (i[0] = 1; i[0] <= n[0]; ++i[0])
    for (i[1] = 1; i[1] <= n[1]; ++i[1])
      for (i[2] = 1; i[2] <= n[2]; ++i[2])
        for (i[3] = 1; i[3] <= n[3]; ++i[3]) {
          const std::int64_t at = point_index(n, i);
          double v = at < g.size() ? g[at] : 0.0;
          nextf("expected value =", v);
          if (at < g.size()) g[at] = v;
        }
}

// Marks each point as being without data; it does not store 0.0. The class then adds no energy
// until values are read again.
void zero(RamaStore& s) {
  const std::size_t c = current(s);
  HeapArray<double>& g = s.RAMA_EXPECTED[c];
  std::fill(g.data(), g.data() + g.size(), GRID_UNSET);
}

void nrestraints(RamaStore& s) {
  std::int64_t n = 0;
  // The stored restraints move into the new tables; fewer slots would lose some.
  constexpr double kSlotBytes = 8.0 * (RAMA_RECORD + RAMA_CALC_RECORD);
  if (read_nrestraints(kRoutine, s.RAMA_CAPACITY, s.RAMA_NRESTRAINTS, n, kSlotBytes)) allocramas(n);
}

// Back to the defaults, without any restraints. ramahp has to run while the flag is still false,
// since it returns at once when the flag is true. ramadefaults sets the capacity that allocramas
// then uses.
void reset(RamaStore& s) {
  ramahp();
  s.RAMA_NEEDS_DEFAULTS = true;
  ramadefaults();
  allocramas(s.RAMA_CAPACITY);
  s.RAMA_NEEDS_DEFAULTS = false;
}

void debug(const RamaStore& s) {
  for (std::int64_t c = 1; c <= s.classes.NCLASSES; ++c)
    wrout("CLASS NUM" + ff::I(c, 5) + s.classes.NAME[static_cast<std::size_t>(c)]);
}

// Stores one restraint for the current class. The number of selections is four per angle, so 8 for
// a TWOD class; SIZE must therefore come before ASSIgn.
void assign(RamaStore& s, std::span<std::int64_t> flags) {
  // A full table still reads the selections of the ASSIgn, and keeps nothing.
  const bool full = s.RAMA_NRESTRAINTS >= s.RAMA_CAPACITY;
  if (full) {
    dsperr("CRAMAS", "Too many assignments.");
    wrndie(-5, "READRAMA", "Too many assignments.");
  }
  const std::size_t c = current(s);
  const int d = evaluated_dimension(s.RAMA_DIMENSION[c]);
  std::array<std::int64_t, 16> atom{};
  bool missing = false;
  // No short cut after a failed selection: the rest are read too, or their words would be taken
  // for new sub-statements.
  for (int k = 0; k < 4 * d; ++k) missing |= !read_one_atom(kRoutine, '\0', flags, atom[static_cast<std::size_t>(k)]);
  if (!entry_stored(full, missing, false, kRoutine)) return;
  // Reached only when the entry is to be stored; with a full table this address would lie behind
  // the last record. The count goes up after the record is complete.
  std::int64_t* rec = s.RAMA_RESTRAINTS.data() + RAMA_RECORD * s.RAMA_NRESTRAINTS;
  rec[0] = static_cast<std::int64_t>(c);
  // All 16 atom words are written. A TWOD class fills words 1 to 8 of the record and leaves zeros
  // in words 9 to 16.
  std::copy(atom.begin(), atom.end(), rec + 1);
  ++s.RAMA_NRESTRAINTS;
}

void print(RamaStore& s) {
  double t = 0.0;
  if (!read_print_threshold(kRoutine, t)) return;
  std::string word = "    ";
  nexta4("ALL or CLASs>", word);
  std::int64_t cls = 0;
  // Only three characters are compared, so a blank or any other fourth character is accepted.
  if (word.compare(0, 3, "ALL") == 0) {
    cls = 0;
  } else if (word == "CLAS") {
    cls = class_named(s, read_class_name("Class name>", RAMA_NAME_LENGTH));
    if (cls == 0) {
      dsperr(kRoutine, "unknown class. Using first.");
      // The unknown class must not stay 0, because printramas takes 0 as all classes.
      cls = 1;
    }
  } else {
    dsperr(kRoutine, "Expected ALL or CLASs.");
    return;
  }
  printramas(t, cls);
}

}  // namespace

RamaStore& rama_store() {
  static RamaStore s;
  return s;
}

// Afterwards the next CONFormation or RAMA statement sets up the defaults and the tables, because
// the flag is true.
void ramainit() {
  RamaStore& s = rama_store();
  release_all(s);  // a fresh start within one process
  s.RAMA_NRESTRAINTS = 0;
  s.RAMA_NEEDS_DEFAULTS = true;
}

void ramadefaults() {
  RamaStore& s = rama_store();
  s.RAMA_CAPACITY = RAMA_DEFAULT_CAPACITY;
  s.RAMA_POTENTIAL = rama_code::HARMONIC;
  s.RAMA_NRESTRAINTS = 0;
  s.RAMA_SCALE = 1.0;
  // Classes go back to their start state before the per-class values are set. Each class then has
  // one angle, one step and a single point without data, so an evaluation of it adds no energy
  // until a value is read.
  s.classes.reset("DEFAULT");
  for (std::int64_t c = 1; c <= MAXRAMACLASSES; ++c) {
    const auto k = static_cast<std::size_t>(c);
    s.RAMA_STEPS[k] = {1, 1, 1, 1};
    s.RAMA_DIMENSION[k] = 1;
    s.RAMA_FORCE[k] = 1.0;
    s.RAMA_PHASE[k].fill(0.0);
    allocexpectedrama(s, c, 1);
  }
}

// Both tables are always sized for the same n, so row i of RAMA_CALC belongs to record i of
// RAMA_RESTRAINTS.
void allocramas(std::int64_t n) {
  RamaStore& s = rama_store();
  s.RAMA_CAPACITY = n;
  if (n <= 0) {
    release_tables(s);
    return;
  }
  s.RAMA_RESTRAINTS.resize(RAMA_RECORD * n);
  s.RAMA_CALC.resize(RAMA_CALC_RECORD * n);
}

void ramahp() {
  RamaStore& s = rama_store();
  // While the defaults are still to be set there is nothing to release. Otherwise the counts and
  // settings keep their values here, which is why reset goes on with ramadefaults.
  if (s.RAMA_NEEDS_DEFAULTS) return;
  release_all(s);
}

void scrrama() {
  RamaStore& s = rama_store();
  // A database never set up is left alone, without the warning.
  if (s.RAMA_NEEDS_DEFAULTS) return;
  wrout(" SCRATC-warning: ramachandran database erased.");
  release_all(s);
  s.RAMA_NRESTRAINTS = 0;
  s.RAMA_NEEDS_DEFAULTS = true;
}

// For each class in turn, its records are swapped to the front part that starts at p. The order
// within a class is not kept: classes 2a, 2b, 1 become 1, 2b, 2a. RAMA_CALC is not moved along;
// printramas fills it anew before it reads it.
void sortramas(RamaStore& s) {
  std::int64_t* rec = s.RAMA_RESTRAINTS.data();
  std::int64_t p = 0;
  for (std::int64_t c = 1; c <= s.classes.NCLASSES; ++c)
    for (std::int64_t j = p; j < s.RAMA_NRESTRAINTS; ++j) {
      if (rec[RAMA_RECORD * j] != c) continue;
      std::swap_ranges(rec + RAMA_RECORD * p, rec + RAMA_RECORD * (p + 1), rec + RAMA_RECORD * j);
      ++p;
    }
}

void readrama() {
  RamaStore& s = rama_store();
  // One selection buffer, sized to the present atom count, serves all ASSIgn entries of the
  // statement.
  HeapArray<std::int64_t> flags(mtf().NATOM);
  // The first statement, or the first after an erase, sets up the store. Defaults come first
  // because they give the capacity for the tables.
  if (s.RAMA_NEEDS_DEFAULTS) {
    ramadefaults();
    allocramas(s.RAMA_CAPACITY);
    s.RAMA_NEEDS_DEFAULTS = false;
  }
  parse_block("RAMA>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp("zeb-conformation");
    else if (key == "CLAS") classification(s);
    else if (key == "FORC") force(s);
    else if (key == "SCAL") nextf("overall force const scale factor =", s.RAMA_SCALE);
    else if (key == "DEBU") debug(s);
    else if (key == "PHAS") phase(s);
    else if (key == "SIZE") size(s);
    else if (key == "ERRO") error(s);
    else if (key == "RESE") reset(s);
    else if (key == "POTE") read_square_or_harmonic(kRoutine, s.RAMA_POTENTIAL);
    else if (key == "NRES") nrestraints(s);
    else if (key == "ASSI") assign(s, flags.span());
    else if (key == "SORT") sortramas(s);
    else if (key == "COMP") compressed(s);
    else if (key == "EXPE") expected(s);
    else if (key == "ZERO") zero(s);
    else if (key == "PRIN") print(s);
    else return false;
    return true;
  });
}

// ---- Energy ----

double rama_range(double pcut, double pshift) {
  // With cut 0 and shift 0 the range is 2pi by this case. Cut 0 and shift 2pi gives 2pi by the
  // next one. Cut 0 and shift pi fails both tests and gives pi: the two halves of the circle then
  // share one grid of half the length.
  if (PI - pcut > pshift) return TWOPI - pshift;
  if (pshift > PI + pcut) return pshift;
  return PI + pcut;
}

double rama_corrected(double theta, double pcut, double pshift, double poffset) {
  // With cut 0, shift 2pi and offset 0, -60 degrees becomes 300; with shift pi it becomes 120.
  // With all three at 0, -60 passes this line unchanged and the wrap below makes it 300.
  if (theta < pcut) theta += pshift;
  theta += poffset;
  // A single turn is added or taken off, and exactly 2pi is left as it is. rama_cell reduces
  // whatever is still off the grid.
  if (theta > TWOPI) theta -= TWOPI;
  else if (theta < 0.0) theta += TWOPI;
  return theta;
}

RamaCell rama_cell(double& theta, std::int64_t n, double w, double range) {
  RamaCell cell;
  // The test on w is written so that a NaN spacing fails too. The cell returned has found false,
  // and the restraint is left out.
  if (n < 1 || !(w > 0.0) || !std::isfinite(theta)) return cell;
  const double top = static_cast<double>(n) * w;
  // An angle already on the grid is not touched, so it suffers no rounding from fmod.
  if (!(theta >= 0.0 && theta < top)) {
    theta = std::fmod(theta, TWOPI);
    if (theta < 0.0) theta += TWOPI;
    if (theta >= TWOPI) theta -= TWOPI;  // a tiny negative remainder rounded up to 2pi
    // With a range of pi, an angle of 200 degrees is still 200 after the reduction and gets no
    // cell.
    if (!(theta >= 0.0 && theta < range)) return cell;
  }
  // The cell k (0-based) with k w <= theta < (k + 1) w, both products formed afresh.
  double kd = std::floor(theta / w);
  // The clamp comes before the conversion to an integer; the two loops then correct a quotient
  // that was rounded across a cell border.
  kd = std::clamp(kd, 0.0, static_cast<double>(n - 1));
  auto k = static_cast<std::int64_t>(kd);
  while (k > 0 && static_cast<double>(k) * w > theta) --k;
  while (k + 1 < n && static_cast<double>(k + 1) * w <= theta) ++k;
  // An angle in [n w, R), where the rounded spacing falls short of the range,
  // stays in the last cell.
  cell.lo = k;
  // The last cell runs from the last point back to the first. With 36 points of 10 degrees, 355
  // degrees gives lo 35, hi 0 and t 0.5. With one point lo and hi are both 0, so the energy is
  // constant and the slope zero.
  cell.hi = k + 1 < n ? k + 1 : 0;
  cell.t = (theta - static_cast<double>(k) * w) / w;
  cell.found = true;
  return cell;
}

namespace {

// The interpolation of rama_interpolate for a fixed number of axes, so that
// its loops over the 2^D corners unroll.
template <int D>
RamaValue interpolate(std::span<const double> grid, const std::array<std::int64_t, 4>& n,
                      const std::array<RamaCell, 4>& cells, const std::array<double, 4>& w, double s) {
  constexpr int kCorners = 1 << D;
  RamaValue out;
  // Every corner lies on the grid when every cell's two indices lie on their axes.
  const std::array<std::int64_t, 4> stride{1, n[0], n[0] * n[1], n[0] * n[1] * n[2]};
  // All four step counts enter, so axes beyond D must have 1 step. The check keeps the grid reads
  // below inside the array.
  if (n[0] * n[1] * n[2] * n[3] > static_cast<std::int64_t>(grid.size())) {
    out.outside = true;
    return out;
  }
  std::array<std::int64_t, kCorners> at{};
  #pragma GCC unroll 16
  for (int d = 0; d < D; ++d) {
    const RamaCell& c = cells[d];
    if (c.lo < 0 || c.hi < 0 || c.lo >= n[d] || c.hi >= n[d]) {
      out.outside = true;
      return out;
    }
    at[0] += c.lo * stride[d];
  }
  #pragma GCC unroll 16
  // Bit d of a corner number means the upper point on axis d, and each axis doubles the list. For
  // 36 by 36 points with lo (3, 35) and hi (4, 0), at[0] is 3 + 35 * 36 = 1263 and at[1] is 1264.
  // The second step is -35 * 36 = -1260, which gives 3 and 4.
  for (int d = 0, filled = 1; d < D; ++d, filled *= 2) {
    const std::int64_t step = (cells[d].hi - cells[d].lo) * stride[d];
    #pragma GCC unroll 16
    for (int m = 0; m < filled; ++m) at[m + filled] = at[m] + step;
  }
  std::array<double, kCorners> v{};
  #pragma GCC unroll 16
  for (int m = 0; m < kCorners; ++m) {
    const double raw = grid[static_cast<std::size_t>(at[m])];
    // The raw value is tested, before the scale, as a small factor could bring the mark for no
    // data below the limit.
    out.unset |= raw > GRID_NO_DATA;
    v[m] = s * raw;
  }
  // Corners are reduced axis by axis, the last axis first, so that the 2-D
  // energy is t1 (t2 V(hh) + (1 - t2) V(hl)) + (1 - t1) (t2 V(lh) + (1 - t2) V(ll)).
  // a holds 2^r values, axes[i] at bit i: the highest bit is the last axis.
  auto down = [&](double* a, int r, const int* axes) {
    #pragma GCC unroll 16
    for (int i = r - 1; i >= 0; --i) {
      const int half = 1 << i;
      const double t = cells[axes[i]].t;
      #pragma GCC unroll 16
      // Safe in place: j runs in the lower half and the upper half is only read.
      for (int j = 0; j < half; ++j) a[j] = t * a[j + half] + (1.0 - t) * a[j];
    }
    return a[0];
  };
  // The reduction overwrites its array, so it works on a copy; v is needed again for the slopes.
  std::array<double, kCorners> a = v;
  int axes[4] = {0, 1, 2, 3};
  out.e = down(a.data(), D, axes);
  // The slope along axis k: the differences along k, then the other axes.
  #pragma GCC unroll 16
  for (int k = 0; k < D; ++k) {
    const int bit = 1 << k;
    #pragma GCC unroll 16
    for (int j = 0; j < kCorners / 2; ++j) {
      // Spreads j over the corner numbers whose bit k is 0, by putting a zero bit in at k. For k =
      // 1 and j = 3 this gives 5, paired with corner 7.
      const int lo = ((j >> k) << (k + 1)) | (j & (bit - 1));
      a[j] = v[lo | bit] - v[lo];
    }
    int others[4], r = 0;
    #pragma GCC unroll 16
    for (int d = 0; d < D; ++d)
      if (d != k) others[r++] = d;
    // The reduced difference is the slope per cell fraction t; dividing by the spacing w turns it
    // into a slope per radian.
    out.g[k] = down(a.data(), r, others) / w[k];
  }
  return out;
}

}  // namespace

RamaValue rama_interpolate(std::span<const double> grid, int D, const std::array<std::int64_t, 4>& n,
                           const std::array<RamaCell, 4>& cells, const std::array<double, 4>& w, double s) {
  // Four is the default here, as in evaluated_dimension.
  switch (D) {
    case 1: return interpolate<1>(grid, n, cells, w, s);
    case 2: return interpolate<2>(grid, n, cells, w, s);
    case 3: return interpolate<3>(grid, n, cells, w, s);
    default: return interpolate<4>(grid, n, cells, w, s);
  }
}

double erama2(const RamaStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
              LeftOut& left_out, std::int64_t& outside) {
  // The smaller of the two counts keeps the loop inside tables allocated for RAMA_CAPACITY
  // records.
  const std::int64_t count = std::min(s.RAMA_NRESTRAINTS, s.RAMA_CAPACITY);
  if (count < 1 || !s.RAMA_RESTRAINTS.allocated()) return 0.0;
  const std::int64_t* records = s.RAMA_RESTRAINTS.data();
  const bool well = s.RAMA_POTENTIAL == rama_code::SQUARE;
  double energy = 0.0;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t* rec = records + RAMA_RECORD * i;
    const std::int64_t c = rec[0];
    if (c < 1 || c > MAXRAMACLASSES) continue;
    const auto k = static_cast<std::size_t>(c);
    const int D = evaluated_dimension(s.RAMA_DIMENSION[k]);
    const std::array<std::int64_t, 4>& n = s.RAMA_STEPS[k];
    const std::array<double, 12>& p = s.RAMA_PHASE[k];
    std::array<TorsionGeometry, 4> tg;
    std::array<RamaCell, 4> cells;
    std::array<double, 4> w{}, theta{};
    bool found = true;
    // The loop goes on after an angle without a cell, so that the analysis row gets all the
    // corrected angles.
    for (int d = 0; d < D; ++d) {
      const auto q = static_cast<std::size_t>(d);
      const std::int64_t* a = rec + 1 + 4 * d;
      tg[q] = torsion_at(r, a[0], a[1], a[2], a[3]);
      const double range = rama_range(p[3 * q], p[3 * q + 1]);
      // A range of 2pi with 36 steps gives 10 degrees per cell. The spacing is not stored, so a
      // new PHASe or SIZE takes effect at the next evaluation.
      w[q] = range / static_cast<double>(n[q]);
      theta[q] = rama_corrected(phi_of(tg[q]), p[3 * q], p[3 * q + 1], p[3 * q + 2]);
      cells[q] = rama_cell(theta[q], n[q], w[q], range);
      found &= cells[q].found;
    }
    RamaValue v;
    if (found) {
      // Scale and force go into the corner values, so v.e and v.g come back already multiplied by
      // both, and RAMA_ERROR is compared with the scaled energy.
      v = rama_interpolate(s.RAMA_EXPECTED[k].span(), D, n, cells, w, s.RAMA_SCALE * s.RAMA_FORCE[k]);
      if (v.outside) {
        ++outside;
        found = false;
      }
    }
    if (analyze) {
      double* row = calc.data() + RAMA_CALC_RECORD * i;
      // An angle off its grid leaves the restraint unset, and out of the listing.
      row[0] = found ? v.e : GRID_UNSET;
      for (int d = 0; d < 4; ++d) row[1 + d] = d < D ? theta[static_cast<std::size_t>(d)] : 0.0;
      continue;
    }
    if (!found || v.unset) continue;
    if (!std::isfinite(v.e)) {
      left_out.note(i + 1);
      continue;
    }
    if (well && v.e < s.RAMA_ERROR[k]) {
      energy += v.e;  // inside the well: the energy counts, no gradient
      continue;
    }
    std::array<TorsionForces, 4> f;
    bool finite = true;
    for (int d = 0; d < D; ++d) {
      const auto q = static_cast<std::size_t>(d);
      f[q] = torsion_forces(v.g[q], tg[q]);
      // All forces are formed and tested before the energy or any gradient is added, so a
      // restraint enters with all its angles or not at all.
      finite &= f[q].finite();
    }
    if (!finite) {
      left_out.note(i + 1);
      continue;
    }
    energy += v.e;
    for (int d = 0; d < D; ++d) {
      const std::int64_t* a = rec + 1 + 4 * d;
      add_torsion_forces(g, a[0], a[1], a[2], a[3], f[static_cast<std::size_t>(d)]);
    }
  }
  return energy;
}

void erama(double& e, std::string_view mode) {
  RamaStore& s = rama_store();
  const bool analyze = mode == "ANALYZE";
  LeftOut left_out;
  std::int64_t outside = 0;
  const AtomFrame f = main_atom_frame();
  e = erama2(s, f.r, f.g, analyze, analyze ? s.RAMA_CALC.span() : std::span<double>{}, left_out, outside);
  if (analyze) e = 0.0;
  left_out.report("ERAMA");
  if (outside > 0) wrndie(-5, "ERAMA", "grid look-up outside its grid. Fatal coding error");
}

void printramas(double cutoff, std::int64_t cls) {
  RamaStore& s = rama_store();
  // The call is made for the rows it writes to RAMA_CALC. It leaves the gradient alone, so
  // printing does not disturb a later energy step.
  double discarded = 0.0;
  erama(discarded, "ANALYZE");
  echo("The following torsion angle DB entries");
  echo("have energies greater than the cutoff:");
  static constexpr const char* kHeadings[5] = {"", "(atom K) (energy)", "(atom K) (atom P) (energy)",
                                               "(atom K) (atom P) (atomT) (energy)",
                                               "(atom K)(atom P)(atomT)(atom G)(energy)"};
  double total = 0.0, squares = 0.0, summed = 0.0, rows = 0.0;
  std::int64_t previous = -1;
  bool listed = false;
  const std::int64_t count = std::min(s.RAMA_NRESTRAINTS, s.RAMA_CAPACITY);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t* rec = s.RAMA_RESTRAINTS.data() + RAMA_RECORD * i;
    const double* row = s.RAMA_CALC.data() + RAMA_CALC_RECORD * i;
    const std::int64_t c = rec[0];
    const int D = evaluated_dimension(c >= 1 && c <= MAXRAMACLASSES ? s.RAMA_DIMENSION[static_cast<std::size_t>(c)] : 4);
    // The heading is printed when the class number changes from one record to the next. Records
    // not grouped by SORT repeat a heading at each change.
    if (c != previous) {
      previous = c;
      listed = cls == 0 || cls == c;
      if (listed) {
        echo("class " + shown_name(s, c));
        echo(kHeadings[D]);
      }
    }
    const double e = row[0];
    // Written so that a NaN energy is left out as well as one at or above the limit for no data.
    if (!listed || !(e < GRID_NO_DATA)) continue;
    // The sums take in each listed-class entry with data, also those at or below the cutoff; only
    // the rows and VIOLATIONS depend on the cutoff.
    total += e;
    squares += e * e;
    summed += 1.0;
    if (!(e > cutoff)) continue;
    std::string line;
    for (int d = 0; d < D; ++d)
      for (const std::string& f : atom_fields(rec[3 + 4 * d])) line += f;
    line += ff::F(e, 12, 3);
    for (int d = 0; d < D; ++d) line += ff::F(rd2deg(row[1 + d]), 12, 3);
    echo(line);
    rows += 1.0;
  }
  const double rms = summed > 0.0 ? std::sqrt(squares / summed) : 0.0;
  echo("RMS energy = " + ff::F(rms, 15, 3));
  echo("total energy = " + ff::F(total, 15, 3));
  // The results stay available to scripts under these three names. Without any entry with data all
  // three are 0.
  declar_real("RESULT", total);
  declar_real("RMS", rms);
  declar_real("VIOLATIONS", rows);
}

namespace {

// The initialiser runs at program start and ties the energy term and the eraser into the program;
// the constant itself carries no information.
const bool registered = [] {
  register_global_term(slot::RAMA, [](double& e) { erama(e, "ENERGY "); });
  register_scratc(ScratcStep::Rama, {{}, [] { scrrama(); }});
  return true;
}();

// Restraint tables and database files come in through them.
const StatementRegistrar conf_stmt("CONF", reading_data([] { readrama(); }));
const StatementRegistrar rama_stmt("RAMA", reading_data([] { readrama(); }));
const RoutineRegistrar ramainit_routine("ramainit", [] { ramainit(); });
const RoutineRegistrar ramahp_routine("ramahp", [] { ramahp(); });

}  // namespace

}  // namespace zeb
