// Three-bond scalar coupling restraints: the store, the COUPling statement with its listing and cross-validation, and the COUP energy term.
#include "nmr/couplings/coup.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "energy/cvpartition.hpp"
#include "energy/energy.hpp"
#include "energy/etor.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "selection/vector_func.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Holds scalar coupling restraints grouped in classes, reads them from script statements and
// evaluates their energy, gradient and listing. Potential, force constants and Karplus
// coefficients belong to a class, while atoms, observed couplings and a partition number belong to
// a restraint. An evaluation walks the classes, converts dihedrals to couplings through the
// Karplus curve and applies the class potential to one coupling or to a pair. Restraints whose
// partition number equals the test number give no energy, but their couplings are still calculated
// for the listing. The listing runs the energy in analyze mode first, so it reports the current
// coordinates.
CoupStore& coup_store() {
  static CoupStore s;
  return s;
}

namespace {

constexpr char kRoutine[] = "COUP";
constexpr char kListRoutine[] = "COUPLINGS";

// The default Karplus coefficients are single-precision constants widened.
constexpr double kDefaultA = static_cast<double>(6.98f);
constexpr double kDefaultB = static_cast<double>(-1.38f);
constexpr double kDefaultC = static_cast<double>(1.72f);

void class_defaults(CoupStore& s, std::size_t c) {
  s.COUP_POTENTIAL[c] = coup_code::HARMONIC;
  s.COUP_FORCE[c] = {50.0, 10.0};
  s.COUP_KARPLUS_A[c] = kDefaultA;
  s.COUP_KARPLUS_B[c] = kDefaultB;
  s.COUP_KARPLUS_C[c] = kDefaultC;
  // Phases are kept in radians, here about -1.047; the statement reads and echoes them in degrees.
  s.COUP_PHASE[c] = dg2rad(-60.0);
  s.COUP_PRINT_CLASS[c] = false;
}

// Every restraint array in allocation order, with its entries per restraint.
template <class F>
void for_each_array(CoupStore& s, F&& f) {
  for (HeapArray<std::int64_t>* a : {&s.COUP_ATOM_I, &s.COUP_ATOM_J, &s.COUP_ATOM_K, &s.COUP_ATOM_L, &s.COUP_ATOM_M,
                                     &s.COUP_ATOM_N, &s.COUP_ATOM_P, &s.COUP_ATOM_Q, &s.COUP_PARTITION})
    f(*a, 1);
  // Restraint q, counted from 0, owns entries 2q and 2q + 1 here: the first and second coupling.
  for (HeapArray<double>* a : {&s.COUP_JOBS, &s.COUP_JERR, &s.COUP_JCALC}) f(*a, 2);
}

void release_arrays(CoupStore& s) {
  for_each_array(s, [](auto& a, std::int64_t) { a.reset(); });
}

void resize_arrays(CoupStore& s, std::int64_t n) {
  // For 200 restraints the integer arrays get 200 entries and the coupling arrays 400.
  for_each_array(s, [n](auto& a, std::int64_t per) { a.resize(per * n); });
}

// Restraints from..COUP_COUNT move up one place with their atoms, couplings,
// errors and partition numbers (the calculated couplings are rewritten by
// every listing).
void shift_up(CoupStore& s, std::int64_t from) {
  const std::int64_t n = s.runs.COUNT;
  for (HeapArray<std::int64_t>* a : {&s.COUP_ATOM_I, &s.COUP_ATOM_J, &s.COUP_ATOM_K, &s.COUP_ATOM_L, &s.COUP_ATOM_M,
                                     &s.COUP_ATOM_N, &s.COUP_ATOM_P, &s.COUP_ATOM_Q, &s.COUP_PARTITION})
    shift_entries_up(*a, from, n);
  // The final 2 moves both couplings of a restraint together; with the default of one entry the
  // pairs would be torn apart.
  shift_entries_up(s.COUP_JOBS, from, n, 2);
  shift_entries_up(s.COUP_JERR, from, n, 2);
}

void echo(const std::string& line) { put_line(units().PRINT_UNIT, line); }

std::string class_name(const CoupStore& s, std::int64_t c) {
  return pad_name(s.runs.NAME[static_cast<std::size_t>(c)], 8);
}

// ---- Sub-statements ----

void classification(CoupStore& s) {
  // Defaults are filled in when read_class returns true; otherwise the settings of the class stay
  // as they are.
  if (read_class(s.runs, kRoutine, "MAXCOUPCLASSES", "READCOUP", "Too many J-coupling classes."))
    class_defaults(s, static_cast<std::size_t>(s.runs.CURRENT));
}

void coefficients(CoupStore& s) {
  // Must run before CURRENT is used as an index, so that there is a class to receive the settings.
  s.runs.default_current();
  const auto c = static_cast<std::size_t>(s.runs.CURRENT);
  double a = s.COUP_KARPLUS_A[c], b = s.COUP_KARPLUS_B[c], cc = s.COUP_KARPLUS_C[c];
  // Converted to degrees as the starting value for the prompt and back to radians when stored.
  double phase = rd2deg(s.COUP_PHASE[c]);
  nextf("coefficient A =", a);
  nextf("coefficient B =", b);
  nextf("coefficient C =", cc);
  nextf("phase =", phase);
  const std::string name = class_name(s, s.runs.CURRENT);
  echo("Setting Karplus coefficients for class " + name + " to " + ff::F(a, 8, 3) + ff::F(b, 8, 3) + ff::F(cc, 8, 3));
  echo("And setting Karplus phase (degrees) for class " + name + " to " + ff::F(phase, 8, 3));
  s.COUP_KARPLUS_A[c] = a;
  s.COUP_KARPLUS_B[c] = b;
  s.COUP_KARPLUS_C[c] = cc;
  s.COUP_PHASE[c] = dg2rad(phase);
}

void force(CoupStore& s) {
  s.runs.default_current();
  const auto c = static_cast<std::size_t>(s.runs.CURRENT);
  double k1 = s.COUP_FORCE[c][0], k2 = s.COUP_FORCE[c][1];
  nextf("force constant =", k1);
  const std::string name = class_name(s, s.runs.CURRENT);
  // The potential decides how many constants are read, so POTEntial MULT has to come before a
  // FORCe with two numbers.
  if (s.COUP_POTENTIAL[c] == coup_code::MULTIPLE) {
    nextf("second force constant =", k2);
    echo("Setting force consts for class " + name + " to " + ff::F(k1, 8, 3) + ff::F(k2, 8, 3));
  } else {
    // Overwrites an earlier second constant. If the class is switched to MULT afterwards, k2 is 1
    // until FORCe is given again.
    k2 = 1.0;
    echo("Setting force const for class " + name + " to " + ff::F(k1, 8, 3));
  }
  s.COUP_FORCE[c] = {k1, k2};
}

void potential(CoupStore& s) {
  s.runs.default_current();
  const auto c = static_cast<std::size_t>(s.runs.CURRENT);
  static constexpr const char* kWords[] = {"", "SQUA", "HARM", "MULT"};
  // The current potential becomes the starting word. The clamp keeps the index off the empty entry
  // and inside the table.
  std::string word = kWords[std::clamp<std::int64_t>(s.COUP_POTENTIAL[c], 1, 3)];
  nexta4("potential type =", word);
  if (word == "SQUA") {
    s.COUP_POTENTIAL[c] = coup_code::SQUARE;
    echo("using square well potential in current class.");
  } else if (word == "HARM") {
    s.COUP_POTENTIAL[c] = coup_code::HARMONIC;
    echo("using harmonic potential in current class.");
  } else if (word == "MULT") {
    s.COUP_POTENTIAL[c] = coup_code::MULTIPLE;
    echo("using MULTIPLE harmonic potential in current class.");
  } else {
    dsperr(kRoutine, "unknown potential. Using square well for current class.");
    // An unknown word does not keep the previous potential: a harmonic class becomes a square
    // well.
    s.COUP_POTENTIAL[c] = coup_code::SQUARE;
  }
}

void print(CoupStore& s) {
  double t = 0.0;
  if (!read_print_threshold(kListRoutine, t)) return;
  read_print_classes(kListRoutine, "not understood.  Printing all classes", s.runs, s.COUP_PRINT_CLASS);
  printcoups(t, 0);
  // With test number 0 there is one listing. Otherwise a second one covers the restraints left out
  // of the energy.
  if (s.COUP_TEST_SET > 0) printcoups(t, 1);
}

void partition(CoupStore& s) {
  std::int64_t n = 0;
  nexti("number of PARTitions:", n);
  // A negative count is treated as 0, which also puts the test number back to 0 below.
  n = std::max<std::int64_t>(n, 0);
  jcvs(n);
  if (n == 0) s.COUP_TEST_SET = 0;
}

// The statement's words and rows (CV and PARTition are its own).
// Nine integers and three pairs of reals per slot (for_each_array).
constexpr double kSlotBytes = 8.0 * (9 + 3 * 2);
// Gives the shared class-statement helpers the sizes and functions of this store. A slot is 15
// eight-byte entries, 120 bytes, and that figure must follow the list in for_each_array.
const ClassStatement<CoupStore> kStatement{"COUPLINGS>", "zeb-coupling", kRoutine, &CoupStore::COUP_NRES,
                                           COUP_DEFAULT_NRES, kSlotBytes, release_arrays, resize_arrays, coupdefaults,
                                           classification, coefficients, force, potential, print, readcoup2};

}  // namespace

void coupdefaults() {
  CoupStore& s = coup_store();
  default_classes(s, class_defaults);
  s.COUP_NRES = COUP_DEFAULT_NRES;
  s.COUP_TEST_SET = 0;
}

void coupinit() { restart_store(coup_store(), kStatement); }

void alloccoups(std::int64_t n) { size_store(coup_store(), kStatement, n); }

void couphp() { release_store(coup_store(), release_arrays); }
void scrcupp() { erase_store(coup_store(), " SCRATC-warning: j-coupling database erased.", release_arrays, coupdefaults); }

void readcoup2(std::span<std::int64_t> flags) {
  CoupStore& s = coup_store();
  // A full table still reads the words of the ASSIgn, and keeps nothing.
  const bool full = !assign_room(s.runs, s.COUP_NRES, kRoutine, "COUP>", "exceeded allocation for J-restraints");
  // The current class's potential decides how many selections follow.
  const auto c = static_cast<std::size_t>(std::max<std::int64_t>(s.runs.CURRENT, 1));
  // Chosen before any selection is read: a MULT class expects eight atoms and two pairs of
  // numbers, the others four atoms and one pair. POTEntial therefore has to precede ASSIgn.
  const bool multiple = s.COUP_POTENTIAL[c] == coup_code::MULTIPLE;
  std::array<std::int64_t, 8> atom{};
  bool missing = false;
  static constexpr char kLetters[] = "ijklmnpq";
  for (int k = 0; k < (multiple ? 8 : 4); ++k)
    missing |= !read_one_atom(kRoutine, kLetters[k], flags, atom[static_cast<std::size_t>(k)]);
  // Copies the one dihedral into the second set, so that M to Q hold real atom numbers for this
  // restraint too. The couplings are duplicated below in the same way.
  if (!multiple)
    for (int k = 0; k < 4; ++k) atom[static_cast<std::size_t>(k + 4)] = atom[static_cast<std::size_t>(k)];
  double jo[2] = {0.0, 0.0}, err[2] = {0.0, 0.0};
  EntryNumbers numbers{kRoutine};
  numbers.real("observed J =", jo[0]);
  numbers.real("error in J =", err[0]);
  if (multiple) {
    numbers.real("observed J =", jo[1]);
    numbers.real("error in J =", err[1]);
  } else {
    jo[1] = jo[0];
    err[1] = err[0];
  }
  // Placed after the reads, so a refused entry is consumed in full and leaves the store unchanged.
  if (!entry_stored(full, missing, numbers.refused(), kRoutine)) return;
  // The callback frees the slot in the per-restraint arrays before it is filled; r counts from 1.
  const std::int64_t r = s.runs.insert(ClassInsert::BeforeLast, [&](std::int64_t from) { shift_up(s, from); });
  HeapArray<std::int64_t>* atoms[] = {&s.COUP_ATOM_I, &s.COUP_ATOM_J, &s.COUP_ATOM_K, &s.COUP_ATOM_L,
                                      &s.COUP_ATOM_M, &s.COUP_ATOM_N, &s.COUP_ATOM_P, &s.COUP_ATOM_Q};
  for (std::size_t k = 0; k < 8; ++k) (*atoms[k])[r - 1] = atom[k];
  for (std::int64_t k = 0; k < 2; ++k) {
    s.COUP_JOBS[2 * (r - 1) + k] = jo[k];
    s.COUP_JERR[2 * (r - 1) + k] = err[k];
    s.COUP_JCALC[2 * (r - 1) + k] = 0.0;
  }
  // Differs from the default test number 0, so a new restraint takes part in the energy until
  // PARTition gives it another number.
  s.COUP_PARTITION[r - 1] = -1;
}

void readcoup() {
  CoupStore& s = coup_store();
  read_class_statement(s, kStatement, [&] {
    // CV changes just the number that partitions are compared with, while PARTition reassigns the
    // partitions themselves. Returning false leaves other words to the shared statement reader.
    if (word_key(2) == "CV") nexti("CV excluded partition number:", s.COUP_TEST_SET);
    else if (word_key(4) == "PART") partition(s);
    else return false;
    return true;
  });
}

// ---- Energy ----

Karplus karplus(double a, double b, double c, double cx, double sx) {
  // The slope is the derivative by the angle, hence the factor -sin. With A = 6.98, B = -1.38, C =
  // 1.72 and an angle of -120 degrees, J = 1.745 + 0.69 + 1.72 = 4.155 and the slope is about
  // -7.24 per radian.
  return {a * cx * cx + b * cx + c, -(2.0 * a * cx + b) * sx};
}

// Splits the misfit of two couplings into their sum S and the size of their difference, so
// swapping j and j2 leaves the energy unchanged. With k1 = 50, observed 8 and 4, calculated 9 and
// 4: S = 1 and u = 1 give 50 + 50 = 100, with derivatives 200 by j and 0 by j2.
CoupMultiple coup_multiple(double k1, double k2, double j, double j2, double jo1, double jo2) {
  const double S = (j + j2) - (jo1 + jo2);
  const double dc = j - j2, dobs = jo1 - jo2;
  const double adc = std::abs(dc), ado = std::abs(dobs);
  const double u = adc - ado;
  double t, dt;  // T and dT/dDc
  // Near equal couplings an inverted parabola replaces the well, which avoids a kink at dc = 0. At
  // adc = ado / 2 both branches give k1 * k2 * dobs * dobs / 4 with the same slope, so energy and
  // force stay continuous.
  if (adc < 0.5 * ado) {
    t = k1 * k2 * (0.5 * dobs * dobs - dc * dc);
    dt = -2.0 * k1 * k2 * dc;
  } else {
    // A difference that is too large is weighted by k1, one that is too small by k1 * k2. The
    // switch happens at u = 0, where term and slope vanish, so it causes no jump.
    const double f = adc > ado ? k1 : k1 * k2;
    t = f * u * u;
    // The size of dc has no derivative at zero. This branch meets dc = 0 when the observed
    // couplings are equal, and the slope is then 0.
    dt = dc == 0.0 ? 0.0 : 2.0 * f * u * (dc > 0.0 ? 1.0 : -1.0);
  }
  // The difference is j - j2, so its derivative enters with opposite signs for the two couplings.
  return {k1 * S * S + t, 2.0 * k1 * S + dt, 2.0 * k1 * S - dt};
}

double ecoup2(const CoupStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> jcalc,
              LeftOut& left_out) {
  const std::int64_t n = s.runs.COUNT;
  if (n <= 0) return 0.0;
  const std::int64_t *I = s.COUP_ATOM_I.data(), *J = s.COUP_ATOM_J.data(), *K = s.COUP_ATOM_K.data(),
                     *L = s.COUP_ATOM_L.data(), *M = s.COUP_ATOM_M.data(), *N = s.COUP_ATOM_N.data(),
                     *P = s.COUP_ATOM_P.data(), *Q = s.COUP_ATOM_Q.data(), *part = s.COUP_PARTITION.data();
  const double *jobs = s.COUP_JOBS.data(), *jerr = s.COUP_JERR.data();
  const std::int64_t test = s.COUP_TEST_SET;
  // The parameters of the class the walk is in.
  std::int64_t pot = 0;
  double k1 = 0, k2 = 0, A = 0, B = 0, C = 0, cd = 1, sd = 0;  // cd, sd: cos and sin of the phase
  // J of the dihedral: x = theta + delta through the sum formulas.
  auto curve = [&](const TorsionGeometry& tg) {
    const TorsionCosSin t = torsion_cos_sin(tg);
    return karplus(A, B, C, t.c * cd - t.s * sd, t.s * cd + t.c * sd);
  };
  double energy = 0.0;
  walk_classes(
      s.runs.END, n,
      [&](std::int64_t c) {
        const auto k = static_cast<std::size_t>(c);
        pot = s.COUP_POTENTIAL[k];
        k1 = s.COUP_FORCE[k][0], k2 = s.COUP_FORCE[k][1];
        A = s.COUP_KARPLUS_A[k], B = s.COUP_KARPLUS_B[k], C = s.COUP_KARPLUS_C[k];
        // Phase cosine and sine are worked out once per class and reused by curve for its
        // restraints.
        cd = std::cos(s.COUP_PHASE[k]), sd = std::sin(s.COUP_PHASE[k]);
      },
      [&](std::int64_t rr, std::int64_t) {
        const std::size_t q = static_cast<std::size_t>(rr - 1);
        const TorsionGeometry t1 = torsion_at(r, I[q], J[q], K[q], L[q]);
        const Karplus j1 = curve(t1);
        const double jo1 = jobs[2 * q];
        // False for restraints of the test set, which are then kept out of both energy and
        // gradient.
        const bool counts = part[q] != test;
        if (pot != coup_code::MULTIPLE) {
          // Stored before the test-set exit, because the listing needs the couplings of those
          // restraints as well.
          if (analyze) jcalc[2 * q] = j1.j, jcalc[2 * q + 1] = 0.0;
          if (!counts) return;
          const double d = j1.j - jo1;
          double e = 0.0, dedx = 0.0;
          if (pot == coup_code::HARMONIC) {
            e = k1 * d * d;
            dedx = 2.0 * k1 * d * j1.slope;
          } else {
            const double s1 = jerr[2 * q];
            // The well is the harmonic energy lowered by its value at the edge, so it starts from
            // 0 there. With k1 = 50 and error 1, a deviation of 2 gives 50 * (4 - 1) = 150 and one
            // of 0.5 gives nothing.
            const double w = k1 * (d * d - s1 * s1);
            if (w >= 0.0) e = w, dedx = 2.0 * k1 * d * j1.slope;
          }
          if (analyze) {
            if (!std::isfinite(e)) return left_out.note(rr);
            energy += e;
            return;
          }
          const TorsionForces f1 = torsion_forces(dedx, t1);
          // Checked before adding, so a restraint with a non-finite energy or force changes
          // neither the total nor the gradient.
          if (!std::isfinite(e) || !f1.finite()) return left_out.note(rr);
          energy += e;
          if (dedx != 0.0) add_torsion_forces(g, I[q], J[q], K[q], L[q], f1);
          return;
        }
        const TorsionGeometry t2 = torsion_at(r, M[q], N[q], P[q], Q[q]);
        const Karplus j2 = curve(t2);
        const double jo2 = jobs[2 * q + 1];
        if (analyze) {
          // The pairing of calculated with observed couplings that fits better.
          const bool crossed = (jo1 - j2.j) * (jo1 - j2.j) + (jo2 - j1.j) * (jo2 - j1.j) <
                               (jo1 - j1.j) * (jo1 - j1.j) + (jo2 - j2.j) * (jo2 - j2.j);
          // Nothing says which dihedral belongs to which observed value. Observed 8 and 4 with
          // calculated 3.5 and 8.5 give 0.5 crossed against 40.5 straight, so 8.5 and 3.5 are
          // stored.
          jcalc[2 * q] = crossed ? j2.j : j1.j;
          jcalc[2 * q + 1] = crossed ? j1.j : j2.j;
        }
        if (!counts) return;
        const CoupMultiple m = coup_multiple(k1, k2, j1.j, j2.j, jo1, jo2);
        if (analyze) {
          if (!std::isfinite(m.e)) return left_out.note(rr);
          energy += m.e;
          return;
        }
        // Each coupling derivative times its Karplus slope gives the energy derivative by that
        // dihedral, as the chain rule requires.
        add_dihedral_pair(m.e, m.de_dj * j1.slope, t1, m.de_dj2 * j2.slope, t2,
                          {I[q], J[q], K[q], L[q], M[q], N[q], P[q], Q[q]}, g, rr, energy, left_out);
      });
  return energy;
}

void ecoup(double& e, std::string_view mode) {
  CoupStore& s = coup_store();
  // The lambda binds the store, so the shared driver supplies just the remaining arguments of
  // ecoup2.
  e = restraint_term(mode, s.COUP_JCALC.span(), "ECOUP", [&](auto&&... a) { return ecoup2(s, a...); });
}

// ---- Listing and cross-validation ----

void printcoups(double threshold, int set) {
  CoupStore& s = coup_store();
  double discarded = 0.0;
  // Brings COUP_JCALC up to date; without it the listing would show couplings of an earlier
  // evaluation or the initial zeros.
  ecoup(discarded, "ANALYZE");
  const std::int64_t test = s.COUP_TEST_SET;
  if (test > 0) {
    if (set == 0) echo(" $$$$$$$$$$$$$$$$$$ working set $$$$$$$$$$$$$$$$$$$$$$$$$$$$$$");
    else echo(" $$$$$$$$$$$$$$$$$$$$ test set (TEST=" + ff::I(test, 5) + ")  $$$$$$$$$$$$$$$$$$$$$$");
  }
  echo("The following couplings have delta J");
  echo("greater than the cutoff:");
  echo("  (calculated J) (observed J) (delta J)");
  std::int64_t count = 0, violations = 0;
  double sum = 0.0;
  const double *jcalc = s.COUP_JCALC.data(), *jobs = s.COUP_JOBS.data();
  // Here q counts from 0. One call prints one dihedral, so a MULT restraint needs two calls.
  auto line = [&](std::int64_t q, const HeapArray<std::int64_t>* const* atoms, double calc, double obs, double d) {
    std::string text(9, ' ');
    for (int k = 0; k < 4; ++k)
      for (const std::string& f : atom_fields((*atoms[k])[q])) text += " " + f;
    echo(text + ff::F(calc, 8, 3) + ff::F(obs, 8, 3) + ff::F(d, 8, 3));
  };
  const HeapArray<std::int64_t>* first[] = {&s.COUP_ATOM_I, &s.COUP_ATOM_J, &s.COUP_ATOM_K, &s.COUP_ATOM_L};
  const HeapArray<std::int64_t>* second[] = {&s.COUP_ATOM_M, &s.COUP_ATOM_N, &s.COUP_ATOM_P, &s.COUP_ATOM_Q};
  walk_classes(
      s.runs.END, s.runs.COUNT,
      [&](std::int64_t c) {
        if (s.COUP_PRINT_CLASS[static_cast<std::size_t>(c)]) echo("class " + class_name(s, c));
      },
      [&](std::int64_t r, std::int64_t c) {
        const auto q = static_cast<std::size_t>(r - 1);
        const bool in_test = s.COUP_PARTITION[r - 1] == test;
        // Restraints of the other set or of an unselected class count neither in the RMS nor in
        // the number of couplings.
        if (in_test != (set == 1) || !s.COUP_PRINT_CLASS[static_cast<std::size_t>(c)]) return;
        const double d1 = jcalc[2 * q] - jobs[2 * q];
        if (s.COUP_POTENTIAL[static_cast<std::size_t>(c)] == coup_code::MULTIPLE) {
          const double d2 = jcalc[2 * q + 1] - jobs[2 * q + 1];
          // A MULT restraint contributes two couplings to the RMS but at most one violation, even
          // if both deviate.
          count += 2;
          sum += d1 * d1 + d2 * d2;
          if (std::abs(d1) > threshold || std::abs(d2) > threshold) {
            line(r - 1, first, jcalc[2 * q], jobs[2 * q], d1);
            line(r - 1, second, jcalc[2 * q + 1], jobs[2 * q + 1], d2);
            ++violations;
          }
        } else {
          count += 1;
          sum += d1 * d1;
          if (std::abs(d1) > threshold) {
            line(r - 1, first, jcalc[2 * q], jobs[2 * q], d1);
            ++violations;
          }
        }
      });
  const double rms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
  // The general result variables are declared for the working set alone. The test-set pass sets
  // the two TEST_ variables instead, so the results of the first pass survive.
  coupling_summary(rms, threshold, static_cast<double>(violations), count, set == 0);
  if (set != 0) {
    declar_real("TEST_RMS", rms);
    declar_real("TEST_VIOLATIONS", static_cast<double>(violations));
  }
}

void coupling_summary(double rms, double threshold, double violations, std::int64_t count, bool declare) {
  echo("  RMS diff. =" + ff::F(rms, 8, 3) + ", #(violat.>" + ff::F(threshold, 5, 2) + ")=" + ff::F(violations, 6, 0) +
       " of " + ff::I(count, 6) + " J-couplings");
  if (!declare) return;
  declar_real("NUMBER", static_cast<double>(count));
  declar_real("RMS", rms);
  declar_real("RESULT", rms);
  declar_real("VIOLATIONS", violations);
}

void jcvs(std::int64_t n) {
  CoupStore& s = coup_store();
  const std::size_t count = static_cast<std::size_t>(std::max<std::int64_t>(s.runs.COUNT, 0));
  // Covers the restraints in use and not the spare slots behind them. With no restraints the array
  // may be unallocated, so an empty span is passed.
  const std::span<std::int64_t> part = count == 0 ? std::span<std::int64_t>{} : s.COUP_PARTITION.span().first(count);
  // A failed partition is reported inside (wrndie).
  (void)cv_partition(part, std::max<std::int64_t>(n, 0), "J-coupling angle restraints", 11, "JCVS",
               "Unable to partition the J-coupling data within ten trials");
}

namespace {

// Its construction at static initialization hands over the statement, energy, erase, start-up and
// release functions under the name COUP.
const RestraintRegistrar registered("COUP", readcoup, slot::COUP, ecoup, ScratcStep::JCoupling, scrcupp,
                                    {"coupinit", coupinit}, {"couphp", couphp});

}  // namespace

}  // namespace zeb
