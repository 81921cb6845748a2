// One-bond scalar coupling restraints: the store, the ONEBond statement with its listing, and the ONEB energy term.
#include "nmr/couplings/onebond.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "energy/energy.hpp"
#include "energy/etor.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "nmr/couplings/coup.hpp"
#include "selection/vector_func.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Restrains pairs of dihedrals so that the coupling computed from them matches an observed value.
// Script statements fill one shared store, in which the restraints of a class lie together, so a
// restraint added to an earlier class moves the later ones up. Evaluation walks those runs: each
// class's curve is prepared once, then every restraint turns its two dihedrals into a coupling, an
// energy and torsion forces. The listing has no evaluation of its own; it runs the energy term in
// ANALYZE mode and reads the couplings left in the store, so that call has to come first.
constexpr char kRoutine[] = "ONEBOND";
constexpr char kAssignRoutine[] = "1-bond couplings";
constexpr char kListRoutine[] = "1-BOND-COUP";

// Phases are given in degrees here but stored in radians, which one_curve expects.
void class_defaults(OneStore& s, std::size_t c) {
  s.ONE_FORCE[c] = 50.0;
  s.ONE_COEF_A[c] = 140.3;
  s.ONE_COEF_B[c] = 1.4;
  s.ONE_COEF_C[c] = -4.1;
  s.ONE_COEF_D[c] = 2.0;
  s.ONE_PHASE_1[c] = dg2rad(138.0);
  s.ONE_PHASE_2[c] = dg2rad(138.0);
  s.ONE_PHASE_3[c] = dg2rad(30.0);
}

// The order i..q is a contract: readone2 pairs entry k with the k-th selection, and printones
// lists the atoms in this order. Release, resize and shift also go through this list, so an atom
// array missing from it would fall out of step with the others.
std::array<HeapArray<std::int64_t>*, 8> atom_arrays(OneStore& s) {
  return {&s.ONE_ATOM_I, &s.ONE_ATOM_J, &s.ONE_ATOM_K, &s.ONE_ATOM_L,
          &s.ONE_ATOM_M, &s.ONE_ATOM_N, &s.ONE_ATOM_P, &s.ONE_ATOM_Q};
}

void release_arrays(OneStore& s) {
  for (HeapArray<std::int64_t>* a : atom_arrays(s)) a->reset();
  s.ONE_OBS_J.reset();
  s.ONE_ERR_J.reset();
  s.ONE_CALC_J.reset();
}

void resize_arrays(OneStore& s, std::int64_t n) {
  for (HeapArray<std::int64_t>* a : atom_arrays(s)) a->resize(n);
  s.ONE_OBS_J.resize(n);
  s.ONE_ERR_J.resize(n);
  s.ONE_CALC_J.resize(n);
}

// Restraints from..ONE_COUNT move up one place with their atoms, observed
// couplings and errors.
void shift_up(OneStore& s, std::int64_t from) {
  // ONE_CALC_J is not moved: its values belong to the last ANALYZE pass, and printones runs a new
  // one before reading them.
  const std::int64_t n = s.runs.COUNT;
  for (HeapArray<std::int64_t>* a : atom_arrays(s)) shift_entries_up(*a, from, n);
  shift_entries_up(s.ONE_OBS_J, from, n);
  shift_entries_up(s.ONE_ERR_J, from, n);
}

void echo(const std::string& line) { put_line(units().PRINT_UNIT, line); }

std::string class_name(const OneStore& s, std::int64_t c) {
  return pad_name(s.runs.NAME[static_cast<std::size_t>(c)], 8);
}

// ---- Sub-statements ----

void classification(OneStore& s) {
  // A class gets the defaults only when read_class returns true; otherwise its force constant and
  // curve stay as they were.
  if (read_class(s.runs, "1-bond-COUP", "MAXONECLASSES", "READONE", "Too many 1J-coupling classes."))
    class_defaults(s, static_cast<std::size_t>(s.runs.CURRENT));
}

void coefficients(OneStore& s) {
  // CURRENT may still be 0 here, and entry 0 of the class arrays is unused, so class 1 supplies
  // the starting values. The index for storing is taken again after default_current.
  const auto shown = static_cast<std::size_t>(std::max<std::int64_t>(s.runs.CURRENT, 1));
  double v[7] = {s.ONE_COEF_A[shown],          s.ONE_COEF_B[shown],          s.ONE_COEF_C[shown],
                 s.ONE_COEF_D[shown],          rd2deg(s.ONE_PHASE_1[shown]), rd2deg(s.ONE_PHASE_2[shown]),
                 rd2deg(s.ONE_PHASE_3[shown])};
  static constexpr const char* kPrompts[7] = {"coefficient A =",           "coefficient B =",
                                              "coefficient C =",           "coefficient D =",
                                              "phase of the first term =", "phase of the second term =",
                                              "phase of the third term ="};
  // All seven numbers are read before any is stored. The phases pass through v in degrees, for the
  // prompt and the echo, and go back to radians on storing.
  for (int k = 0; k < 7; ++k) nextf(kPrompts[k], v[k]);
  s.runs.default_current();
  const auto c = static_cast<std::size_t>(s.runs.CURRENT);
  const std::string name = class_name(s, s.runs.CURRENT);
  std::string line = "Setting curve coefficients for class " + name + " to ";
  for (int k = 0; k < 4; ++k) line += ff::F(v[k], 8, 3);
  echo(line);
  line = "And setting curve phases (degrees) for class " + name + " to ";
  for (int k = 4; k < 7; ++k) line += ff::F(v[k], 8, 3);
  echo(line);
  s.ONE_COEF_A[c] = v[0];
  s.ONE_COEF_B[c] = v[1];
  s.ONE_COEF_C[c] = v[2];
  s.ONE_COEF_D[c] = v[3];
  s.ONE_PHASE_1[c] = dg2rad(v[4]);
  s.ONE_PHASE_2[c] = dg2rad(v[5]);
  s.ONE_PHASE_3[c] = dg2rad(v[6]);
}

void force(OneStore& s) {
  double k = s.ONE_FORCE[static_cast<std::size_t>(std::max<std::int64_t>(s.runs.CURRENT, 1))];
  nextf("force constant =", k);
  s.runs.default_current();
  echo("Setting force const for class " + class_name(s, s.runs.CURRENT) + " to " + ff::F(k, 8, 3));
  s.ONE_FORCE[static_cast<std::size_t>(s.runs.CURRENT)] = k;
}

// The setting belongs to the whole store, so it changes the scoring of every class, whichever is
// current. An unknown word selects the square well even if harmonic was set before.
void potential(OneStore& s) {
  std::string word = s.ONE_POTENTIAL == one_code::HARMONIC ? "HARM" : "SQUA";
  nexta4("potential type =", word);
  if (word == "SQUA") {
    echo("using square well potential.");
    s.ONE_POTENTIAL = one_code::SQUARE;
  } else if (word == "HARM") {
    echo("using harmonic potential.");
    s.ONE_POTENTIAL = one_code::HARMONIC;
  } else {
    dsperr(kRoutine, "unknown potential. Using square.");
    s.ONE_POTENTIAL = one_code::SQUARE;
  }
}

// Every class is listed.
void print(OneStore&) {
  double t = 0.0;
  if (!read_print_threshold(kListRoutine, t)) return;
  printones(t);
}

// Eight atoms and three reals per slot (resize_arrays).
constexpr double kSlotBytes = 8.0 * (8 + 3);
// The entries are matched by position, and several of the functions share one signature, so two
// swapped entries would still compile and answer the wrong keyword.
const ClassStatement<OneStore> kStatement{"1-BOND COUPLINGS>", "zeb-onebond", kRoutine, &OneStore::ONE_NRES,
                                          ONE_DEFAULT_NRES, kSlotBytes, release_arrays, resize_arrays, onedefaults,
                                          classification, coefficients, force, potential, print, readone2};

}  // namespace

OneStore& one_store() {
  static OneStore s;
  return s;
}

// ONE_NRES returns to 200 whatever size the arrays have, so live arrays must be released along
// with this call for the two to agree; scroneb hands over both functions for that reason.
void onedefaults() {
  OneStore& s = one_store();
  default_classes(s, class_defaults);
  s.ONE_POTENTIAL = one_code::SQUARE;
  s.ONE_NRES = ONE_DEFAULT_NRES;
}

void oneinit() { restart_store(one_store(), kStatement); }

void allocones(std::int64_t n) { size_store(one_store(), kStatement, n); }

void onehp() { release_store(one_store(), release_arrays); }
void scroneb() {
  erase_store(one_store(), " SCRATC-warning: one-bond coupling database erased.", release_arrays, onedefaults);
}

void readone2(std::span<std::int64_t> flags) {
  OneStore& s = one_store();
  // A full table still reads the words of the ASSIgn, and keeps nothing.
  const bool full =
      !assign_room(s.runs, s.ONE_NRES, kRoutine, "ONEBOND>", "exceeded allocation for onebond J-restraints");
  std::array<std::int64_t, 8> atom{};
  bool missing = false;
  static constexpr char kLetters[] = "ijklmnpq";
  // The |= evaluates every read, so all eight selections are taken from the input even after one
  // has failed; a short-circuiting || would leave the rest to be read as something else.
  for (std::size_t k = 0; k < 8; ++k) missing |= !read_one_atom(kAssignRoutine, kLetters[k], flags, atom[k]);
  double obs = 0.0, err = 0.0;
  EntryNumbers numbers{kAssignRoutine};
  numbers.real("observed J =", obs);
  numbers.real("error in J =", err);
  if (!entry_stored(full, missing, numbers.refused(), kAssignRoutine)) return;
  // The count and the class ends change only now, with the restraint complete.
  const std::int64_t r = s.runs.insert(ClassInsert::BeforeLast, [&](std::int64_t from) { shift_up(s, from); });
  // r counts from 1 over the whole table, hence entry r - 1 in every array.
  const auto arrays = atom_arrays(s);
  for (std::size_t k = 0; k < 8; ++k) (*arrays[k])[r - 1] = atom[k];
  s.ONE_OBS_J[r - 1] = obs;
  s.ONE_ERR_J[r - 1] = err;
  s.ONE_CALC_J[r - 1] = 0.0;
}

void readonebond() {
  read_class_statement(one_store(), kStatement, [] { return false; });
}

// ---- Energy and listing ----

OneCurve one_curve(double a, double b, double c, double d, double p1, double p2, double p3) {
  // p2 and p3 stand inside a doubled angle, so their doubles are stored; p1 does not. Doing this
  // once per class leaves no sine or cosine of a phase to the restraint loop.
  return {a, b, c, d, std::cos(p1), std::sin(p1), std::cos(2.0 * p2), std::sin(2.0 * p2), std::cos(2.0 * p3),
          std::sin(2.0 * p3)};
}

// With the default curve and t1 = t2 = 0, sin_u = sin 138 = 0.669, cos_w2 = cos 276 = 0.105 and
// cos_w1 = cos 60 = 0.5, so J = 140.3 + 0.937 - 0.429 + 1.0 = 141.81.
OneCoupling one_coupling(const OneCurve& k, double c1, double s1, double c2, double s2) {
  // sin(t2 + p1), cos(2 (t2 + p2)), cos(2 (t1 + p3)) and their partners by the sum formulas.
  const double sin_u = s2 * k.cos_p1 + c2 * k.sin_p1, cos_u = c2 * k.cos_p1 - s2 * k.sin_p1;
  const double c2t2 = c2 * c2 - s2 * s2, s2t2 = 2.0 * s2 * c2;
  const double cos_w2 = c2t2 * k.cos_2p2 - s2t2 * k.sin_2p2, sin_w2 = s2t2 * k.cos_2p2 + c2t2 * k.sin_2p2;
  const double c2t1 = c1 * c1 - s1 * s1, s2t1 = 2.0 * s1 * c1;
  const double cos_w1 = c2t1 * k.cos_2p3 - s2t1 * k.sin_2p3, sin_w1 = s2t1 * k.cos_2p3 + c2t1 * k.sin_2p3;
  // t1 enters through the D term alone and t2 through the B and C terms; the factors of 2 come
  // from differentiating the doubled angles. In the example above dJ/dt1 = -4 sin 60 = -3.46.
  return {k.a + k.b * sin_u + k.c * cos_w2 + k.d * cos_w1, -2.0 * k.d * sin_w1, k.b * cos_u - 2.0 * k.c * sin_w2};
}

double eonebond2(const OneStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
                 LeftOut& left_out) {
  const std::int64_t n = s.runs.COUNT;
  // An empty store returns before any array is touched, as the arrays need not exist then.
  if (n < 1) return 0.0;
  const std::int64_t *I = s.ONE_ATOM_I.data(), *J = s.ONE_ATOM_J.data(), *K = s.ONE_ATOM_K.data(),
                     *L = s.ONE_ATOM_L.data(), *M = s.ONE_ATOM_M.data(), *N = s.ONE_ATOM_N.data(),
                     *P = s.ONE_ATOM_P.data(), *Q = s.ONE_ATOM_Q.data();
  const double *obs = s.ONE_OBS_J.data(), *err = s.ONE_ERR_J.data();
  const bool well = s.ONE_POTENTIAL == one_code::SQUARE;
  // k and curve are set by the class callback and read by the restraint callback, so each class
  // has to be announced before its restraints.
  double k = 0, energy = 0.0;
  OneCurve curve{};
  walk_classes(
      s.runs.END, n,
      [&](std::int64_t c) {
        const auto x = static_cast<std::size_t>(c);
        k = s.ONE_FORCE[x];
        curve = one_curve(s.ONE_COEF_A[x], s.ONE_COEF_B[x], s.ONE_COEF_C[x], s.ONE_COEF_D[x], s.ONE_PHASE_1[x],
                          s.ONE_PHASE_2[x], s.ONE_PHASE_3[x]);
      },
      [&](std::int64_t rr, std::int64_t) {
        const auto q = static_cast<std::size_t>(rr - 1);
        const TorsionGeometry g1 = torsion_at(r, I[q], J[q], K[q], L[q]);
        const TorsionGeometry g2 = torsion_at(r, M[q], N[q], P[q], Q[q]);
        const TorsionCosSin a1 = torsion_cos_sin(g1), a2 = torsion_cos_sin(g2);
        const OneCoupling cv = one_coupling(curve, a1.c, a1.s, a2.c, a2.s);
        // Stored before the well test, so that restraints inside the well also have a current
        // value for the listing.
        if (analyze) calc[q] = cv.j;
        const double d = cv.j - obs[q];
        // Inside the well nothing; outside, or harmonic, the whole deviation counts.
        if (well && err[q] > std::abs(d)) return;
        const double e = k * d * d;
        if (analyze) {
          if (!std::isfinite(e)) return left_out.note(rr);
          energy += e;
          return;
        }
        // By the chain rule dE/dt = 2 k d dJ/dt for each dihedral. Both go in one call so that the
        // restraint is added whole or left out whole.
        add_dihedral_pair(e, 2.0 * k * d * cv.dj_dt1, g1, 2.0 * k * d * cv.dj_dt2, g2,
                          {I[q], J[q], K[q], L[q], M[q], N[q], P[q], Q[q]}, g, rr, energy, left_out);
      });
  return energy;
}

void eonebond(double& e, std::string_view mode) {
  OneStore& s = one_store();
  // The lambda puts the store in front of the arguments restraint_term supplies, which must
  // therefore follow eonebond2's parameter order.
  e = restraint_term(mode, s.ONE_CALC_J.span(), "EONEBOND", [&](auto&&... a) { return eonebond2(s, a...); });
}

void printones(double threshold) {
  OneStore& s = one_store();
  double discarded = 0.0;
  eonebond(discarded, "ANALYZE");
  echo("The following one-bond couplings have");
  echo("delta J greater than the cutoff:");
  echo("  (calculated J) (observed J) (delta J)");
  double sum = 0.0, violations = 0.0;
  const auto arrays = atom_arrays(s);
  walk_classes(
      s.runs.END, s.runs.COUNT, [&](std::int64_t c) { echo("class " + class_name(s, c)); },
      [&](std::int64_t r, std::int64_t) {
        const double calc = s.ONE_CALC_J[r - 1], obs = s.ONE_OBS_J[r - 1];
        const double delta = calc - obs;
        // Summed before the threshold test, so the RMS covers all restraints, listed or not.
        // Deviations of 0.5 and 2.0 at threshold 1.0 give one violation and an RMS of sqrt(4.25 /
        // 2) = 1.46.
        sum += delta * delta;
        if (!(std::abs(delta) > threshold)) return;
        for (HeapArray<std::int64_t>* a : arrays) {
          std::string text;
          for (const std::string& f : atom_fields((*a)[r - 1])) text += f;
          echo(text);
        }
        echo(ff::F(calc, 8, 3) + ff::F(obs, 8, 3) + ff::F(delta, 8, 3));
        violations += 1.0;
      });
  const std::int64_t n = s.runs.COUNT;
  // With no restraints the RMS is reported as 0 rather than dividing by zero.
  const double rms = n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
  coupling_summary(rms, threshold, violations, n, true);
}

namespace {

// Constructing this object at program start does the registration, so nothing else here needs to
// refer to it.
const RestraintRegistrar registered("ONEB", readonebond, slot::ONEB, eonebond, ScratcStep::OneBond, scroneb,
                                    {"oneinit", oneinit}, {"onehp", onehp});

}  // namespace

}  // namespace zeb
