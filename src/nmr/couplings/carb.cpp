// Carbon secondary-shift restraints: the store, the CARBon statement with its listing, and the CARB energy term.
#include "nmr/couplings/carb.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "energy/energy.hpp"
#include "energy/etor.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Keeps carbon shift restraints in one shared store, reads them from script statements and turns
// them into an energy, a gradient and a listing. The first statement block allocates the arrays,
// and the energy is zero until that has happened. An evaluation finds one grid cell from the two
// backbone dihedrals of a restraint and compares the expected shifts there with observed minus
// random-coil shifts. The listing first runs the energy in analyze mode, which refreshes the
// calculated shifts it prints. Unset values carry a large marker, so incomplete data drops out of
// the energy.
constexpr char kRoutine[] = "CSHIFTS";
constexpr char kGridRoutine[] = "CHEMSHIFTS";
constexpr char kAtomRoutine[] = "CARBSHIFTS";

// The angles of the grid in the literals of the listing's arithmetic.
constexpr double kPi = 3.1415926535898;
constexpr double kTwoPi = 6.2831853071796;

// Value shown for a quantity that cannot be computed.
constexpr double kNoValue = -99.99;

// The order must match kLabels in assign, which stores the k-th selected atom in the k-th array.
std::array<HeapArray<std::int64_t>*, 5> atom_arrays(CarbStore& s) {
  return {&s.SHIFT_ATOM_CPREV, &s.SHIFT_ATOM_N, &s.SHIFT_ATOM_CA, &s.SHIFT_ATOM_C, &s.SHIFT_ATOM_NNEXT};
}
// Allocation, release, shifting and the slot size in nrestraints go through this list and
// atom_arrays, so a new per-restraint array has to join one of them to stay in step.
std::array<HeapArray<double>*, 4> value_arrays(CarbStore& s) {
  return {&s.OBS_CA, &s.OBS_CB, &s.CALC_CA, &s.CALC_CB};
}
std::array<HeapArray<double>*, 4> grids(CarbStore& s) { return {&s.EXP_CA, &s.EXP_CB, &s.ERR_CA, &s.ERR_CB}; }

// Frees the arrays but leaves the counts and SET_UP alone, so a caller must reset those before the
// arrays are used again.
void release_all(CarbStore& s) {
  for (HeapArray<std::int64_t>* a : atom_arrays(s)) a->reset();
  for (HeapArray<double>* a : value_arrays(s)) a->reset();
  for (HeapArray<double>* a : grids(s)) a->reset();
  s.RCOIL_CA.reset();
  s.RCOIL_CB.reset();
}

// The first use of the store, and RESEt: defaults, 500 slots, unset grids and
// random-coil shifts of every current atom.
void set_up(CarbStore& s) {
  // Has to come first: it clears SET_UP and sets the step counts that allocexpected multiplies.
  cshiftdefaults();
  allocshifts(SHIFT_DEFAULT_NRES);
  declar_real("NOEXPECTATION", NOEXPECTATION);
  allocexpected();
  // The random-coil arrays keep the atom count of this moment, and rcoil checks atom numbers
  // against it.
  s.RCOIL_ATOMS = std::max<std::int64_t>(mtf().NATOM, 0);
  for (HeapArray<double>* a : {&s.RCOIL_CA, &s.RCOIL_CB}) {
    *a = HeapArray<double>(s.RCOIL_ATOMS);
    // Atoms start unset, so a restraint whose CA atom gets no RCOIl value is skipped by the
    // energy.
    std::fill(a->span().begin(), a->span().end(), NOEXPECTATION);
  }
  // Comes last because cshiftdefaults above sets the flag to false.
  s.SET_UP = true;
}

// Restraints from..NUM_SHIFTS move up one place with their atoms and shifts.
void shift_up(CarbStore& s, std::int64_t from) {
  const std::int64_t n = s.runs.COUNT;
  for (HeapArray<std::int64_t>* a : atom_arrays(s)) shift_entries_up(*a, from, n);
  for (HeapArray<double>* a : value_arrays(s)) shift_entries_up(*a, from, n);
}

void echo(const std::string& line) { put_line(units().PRINT_UNIT, line); }

std::string class_name(const CarbStore& s, std::int64_t c) {
  return pad_name(s.runs.NAME[static_cast<std::size_t>(c)], 8);
}

// ---- Sub-statements ----

void classification(CarbStore& s) {
  if (read_class(s.runs, kGridRoutine, "MAXSHIFTCLASSES", "READCHEM", "Too many chem shift classes."))
    s.SHIFT_FORCE[static_cast<std::size_t>(s.runs.CURRENT)] = 50.0;
}

void force(CarbStore& s) { read_class_force(s.runs, s.SHIFT_FORCE, "Setting frce const for class "); }

void nrestraints(CarbStore& s) {
  std::int64_t n = 0;
  // The stored restraints move into the new arrays; fewer slots would lose some.
  const double slot_bytes = 8.0 * static_cast<double>(atom_arrays(s).size() + value_arrays(s).size());
  // Five atom and four value arrays of 8-byte entries make 72 bytes per restraint, so 1000 slots
  // need 72000 bytes. COUNT is passed along as the lower limit for n.
  if (read_nrestraints(kRoutine, s.MAX_SHIFTS, s.runs.COUNT, n, slot_bytes)) allocshifts(n);
}

void assign(CarbStore& s, std::span<std::int64_t> flags) {
  // A full table still reads the words of the ASSIgn, and keeps nothing.
  const bool full = !assign_room(s.runs, s.MAX_SHIFTS, kRoutine, "CSHIFTS>",
                                 "exceeded allocation for carbon chemical shifts-restraints");
  static constexpr const char* kLabels[] = {"Ci-1", "Ni", "Cai", "Ci", "Ni+1"};
  std::array<std::int64_t, 5> atom{};
  bool missing = false;
  // The call stands on the right of |=, which does not short-circuit, so the remaining selections
  // are still read after one fails and the parser stays in step with the input.
  for (std::size_t k = 0; k < 5; ++k) missing |= !read_one_atom(kAtomRoutine, std::string_view(kLabels[k]), flags, atom[k]);
  double oca = 0.0, ocb = 0.0;
  EntryNumbers numbers{kAtomRoutine};
  numbers.real("observed Ca shift =", oca);
  numbers.real("observed Cb shift =", ocb);
  // The decision waits until the five selections and both shifts are read, so a refused entry
  // leaves no words behind and the store unchanged.
  if (!entry_stored(full, missing, numbers.refused(), kAtomRoutine)) return;
  // The callback opens a gap in the arrays before the new values are written. The result p counts
  // from 1, hence the p - 1 below.
  const std::int64_t p = s.runs.insert(ClassInsert::BeforeLast, [&](std::int64_t from) { shift_up(s, from); });
  const auto arrays = atom_arrays(s);
  for (std::size_t k = 0; k < 5; ++k) (*arrays[k])[p - 1] = atom[k];
  s.OBS_CA[p - 1] = oca;
  s.OBS_CB[p - 1] = ocb;
  s.CALC_CA[p - 1] = NOEXPECTATION;
  s.CALC_CB[p - 1] = NOEXPECTATION;
}

// PHIStep and PSIStep: a new number of cells, the grids replaced by unset ones.
void steps(CarbStore& s, bool phi) {
  // A reference, so the assignment further down changes the store itself; until then the new
  // number lives in v and a refused value leaves the grids as they were.
  std::int64_t& n = phi ? s.PHISTEPS : s.PSISTEPS;
  const std::int64_t other = phi ? s.PSISTEPS : s.PHISTEPS;
  std::int64_t v = n;
  nexti(phi ? "phi step =" : "psi step =", v);
  std::int64_t cells = 0;
  if (v < 1) {
    dsperr(kGridRoutine, std::string(phi ? "phi" : "psi") + " step must be at least 1. Grids not changed.");
    return;
  }
  // Each grid holds a double in two heap words: its byte count must stay in range too.
  if (__builtin_mul_overflow(v, other, &cells) || cells > std::numeric_limits<std::int64_t>::max() / 16) {
    dsperr(kGridRoutine, "too many grid cells. Grids not changed.");
    return;
  }
  // Must precede allocexpected, which sizes the grids from the stored counts. From the default 180
  // x 180, PHIStep 36 gives 36 x 180 = 6480 cells, and PSIStep 36 then gives 1296.
  n = v;
  allocexpected();
}

void expected(CarbStore& s) {
  std::int64_t i = 1, j = 1;
  nexti("PHIposition =", i);
  // A position out of range becomes 1 and the four numbers are still stored, so EXPEcted 40 18 on
  // a 36-step grid overwrites cell (1, 18).
  if (i < 1 || i > s.PHISTEPS) {
    dsperr(kGridRoutine, "phi not in range 1..PHISTEPS. Assuming posn 1.");
    i = 1;
  }
  nexti("PSIposition =", j);
  if (j < 1 || j > s.PSISTEPS) {
    dsperr(kGridRoutine, "psi not in range 1..PSISTEPS. Assuming posn 1.");
    j = 1;
  }
  double eca = 0.0, errca = 0.0, ecb = 0.0, errcb = 0.0;
  nextf("expected CA value =", eca);
  nextf("expected CA error =", errca);
  nextf("expected CB value =", ecb);
  nextf("expected CB error =", errcb);
  // Phi runs fastest. With 36 phi steps, position (18, 18) is entry 17 + 17 * 36 = 629.
  const std::int64_t cell = (i - 1) + (j - 1) * s.PHISTEPS;
  s.EXP_CA[cell] = eca;
  s.ERR_CA[cell] = errca;
  s.EXP_CB[cell] = ecb;
  s.ERR_CB[cell] = errcb;
}

void rcoil(CarbStore& s, std::span<std::int64_t> flags) {
  std::int64_t count = 0;
  // After a failed selection the two shifts are still read below, but no atom receives them.
  if (!read_atom_selection(kRoutine, flags, count)) count = 0;
  // Turns the per-atom flags into a list of atom numbers, which the loop reads from the first
  // count entries.
  if (count > 0) makind(flags);
  double ca = 0.0, cb = 0.0;
  nextf("13CA rcoil shift =", ca);
  nextf("13CB rcoil shift =", cb);
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int64_t a = flags[static_cast<std::size_t>(k)];
    if (a < 1 || a > s.RCOIL_ATOMS) continue;
    s.RCOIL_CA[a - 1] = ca;
    s.RCOIL_CB[a - 1] = cb;
  }
}

void zero(CarbStore& s) {
  // Clears the expected shifts and their errors but keeps step counts, restraints and random-coil
  // shifts. Restraints then give no energy until EXPEcted fills their cells again.
  for (HeapArray<double>* g : grids(s)) std::fill(g->span().begin(), g->span().end(), NOEXPECTATION);
}

void print(CarbStore&) {
  double t = 0.0;
  if (!read_print_threshold(kRoutine, t)) return;
  printcshifts(t);
}

}  // namespace

CarbStore& carb_store() {
  // A function-local static is built on the first call, so the store is ready even when it is
  // reached during static initialization.
  static CarbStore s;
  return s;
}

void cshiftdefaults() {
  CarbStore& s = carb_store();
  s.runs.reset("DEFAULT");
  s.SHIFT_FORCE.fill(50.0);
  s.SHIFT_POTENTIAL = shift_code::HARMONIC;
  s.MAX_SHIFTS = SHIFT_DEFAULT_NRES;
  s.PHISTEPS = s.PSISTEPS = SHIFT_DEFAULT_STEPS;
  s.SET_UP = false;
}

void cshiftinit() {
  CarbStore& s = carb_store();
  release_all(s);
  cshiftdefaults();
  // Goes to zero together with the arrays it bounds, so that no atom number passes the check in
  // rcoil.
  s.RCOIL_ATOMS = 0;
}

void allocshifts(std::int64_t n) {
  CarbStore& s = carb_store();
  s.MAX_SHIFTS = n;
  if (n <= 0) {
    for (HeapArray<std::int64_t>* a : atom_arrays(s)) a->reset();
    for (HeapArray<double>* a : value_arrays(s)) a->reset();
    return;
  }
  for (HeapArray<std::int64_t>* a : atom_arrays(s)) a->resize(n);
  for (HeapArray<double>* a : value_arrays(s)) a->resize(n);
}

void allocexpected() {
  CarbStore& s = carb_store();
  // The product stays in range because steps checks it before storing a new count; the defaults
  // give 32400 cells.
  const std::int64_t cells = s.PHISTEPS * s.PSISTEPS;
  for (HeapArray<double>* g : grids(s)) fresh_grid(*g, cells);
}

void carbhp() {
  CarbStore& s = carb_store();
  if (!s.SET_UP) return;
  release_all(s);
  // The restraint count is not reset here. Clearing this flag is what keeps ecshift2 away from the
  // released arrays.
  s.SET_UP = false;
}

void scrcsft() {
  CarbStore& s = carb_store();
  if (!s.SET_UP) return;
  wrout(" SCRATC-warning: Carbon chemical shift database erased.");
  // Restraints and random-coil shifts refer to atoms by number, so they cannot outlive a changed
  // atom list. With SET_UP cleared by the defaults, the next CARBon block sets the store up anew.
  release_all(s);
  cshiftdefaults();
  s.RCOIL_ATOMS = 0;
}

void readcshift() {
  CarbStore& s = carb_store();
  if (!s.SET_UP) set_up(s);
  // Scratch space with one entry per atom, shared by the selections of ASSIgn and RCOIl; nothing
  // in it carries over between them.
  HeapArray<std::int64_t> flags(std::max<std::int64_t>(mtf().NATOM, 0));
  parse_block("CSHIFTS>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp("zeb-carbon");
    else if (key == "CLAS") classification(s);
    else if (key == "FORC") force(s);
    else if (key == "RESE") release_all(s), set_up(s);
    else if (key == "POTE") read_square_or_harmonic(kRoutine, s.SHIFT_POTENTIAL);
    else if (key == "NRES") nrestraints(s);
    else if (key == "ASSI") assign(s, flags.span());
    else if (key == "PHIS") steps(s, true);
    else if (key == "PSIS") steps(s, false);
    else if (key == "EXPE") expected(s);
    else if (key == "RCOI") rcoil(s, flags.span());
    else if (key == "ZERO") zero(s);
    else if (key == "PRIN") print(s);
    else return false;
    return true;
  });
}

// ---- Energy ----

std::int64_t carb_cell(double t, std::int64_t steps) {
  // Angles from pi down to -pi map to positions 0 to steps. With 36 steps and a dihedral of -60
  // degrees, t is +60 degrees and x = (180 - 60) * 36 / 360 = 12.
  const double x = std::round((kPi - t) * static_cast<double>(steps) / kTwoPi);
  // Tested before the cast, since converting a NaN or an out-of-range double to an integer is
  // undefined. The caller treats 0 as no cell.
  if (!std::isfinite(x) || x < 0.0 || x > static_cast<double>(steps)) return 0;
  const auto i = static_cast<std::int64_t>(x);
  // Position 0 and position steps are the same angle, half a turn either way, and the grid stores
  // it under steps.
  return i == 0 ? steps : i;
}

double carb_slope(std::span<const double> grid, std::int64_t phisteps, std::int64_t psisteps, std::int64_t i,
                  std::int64_t j, bool along_phi) {
  const std::int64_t n = along_phi ? phisteps : psisteps;
  auto at = [&](std::int64_t p, std::int64_t q) { return grid[static_cast<std::size_t>((p - 1) + (q - 1) * phisteps)]; };
  const std::int64_t k = along_phi ? i : j;
  // The angle is periodic, so the neighbours wrap: on 36 steps, position 1 has 36 below it and
  // position 36 has 1 above it.
  const std::int64_t down = k == 1 ? n : k - 1, up = k == n ? 1 : k + 1;
  const double v = at(i, j);
  const double u = along_phi ? at(up, j) : at(i, up);
  const double d = along_phi ? at(down, j) : at(i, down);
  const double per = static_cast<double>(n) / kTwoPi;
  const bool has_u = !shift_unset(u), has_d = !shift_unset(d);
  // The neighbours are two cells apart, hence the half. With 36 steps, u = 1.4 and d = 1.0 the
  // slope is 0.2 per cell times 5.73 cells per radian, about 1.15.
  if (has_u && has_d) return (u - d) / 2.0 * per;
  // The one-sided forms use the centre value v, so the cell itself must be set; ecshift2 returns
  // before this call when it is not.
  if (has_u) return (u - v) * per;
  if (has_d) return (v - d) * per;
  return 0.0;
}

double ecshift2(const CarbStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc_ca,
                std::span<double> calc_cb, LeftOut& left_out) {
  const std::int64_t n = s.runs.COUNT;
  // Also protects the array pointers taken below, which may be null before set-up or after a
  // release.
  if (n <= 0 || !s.SET_UP) return 0.0;
  const std::int64_t *A1 = s.SHIFT_ATOM_CPREV.data(), *A2 = s.SHIFT_ATOM_N.data(), *A3 = s.SHIFT_ATOM_CA.data(),
                     *A4 = s.SHIFT_ATOM_C.data(), *A5 = s.SHIFT_ATOM_NNEXT.data();
  const std::span<const double> exp_ca = s.EXP_CA.span(), exp_cb = s.EXP_CB.span();
  const double *err_ca = s.ERR_CA.data(), *err_cb = s.ERR_CB.data();
  const double *obs_ca = s.OBS_CA.data(), *obs_cb = s.OBS_CB.data();
  const double *rc_ca = s.RCOIL_CA.data(), *rc_cb = s.RCOIL_CB.data();
  const std::int64_t nphi = s.PHISTEPS, npsi = s.PSISTEPS;
  const bool square = s.SHIFT_POTENTIAL == shift_code::SQUARE;
  double k = 0.0, energy = 0.0;
  walk_classes(
      s.runs.END, n, [&](std::int64_t c) { k = s.SHIFT_FORCE[static_cast<std::size_t>(c)]; },
      [&](std::int64_t rr, std::int64_t) {
        const auto q = static_cast<std::size_t>(rr - 1);
        const TorsionGeometry tphi = torsion_at(r, A1[q], A2[q], A3[q], A4[q]);
        const TorsionGeometry tpsi = torsion_at(r, A2[q], A3[q], A4[q], A5[q]);
        // The grid counts the negated dihedrals.
        const std::int64_t i = carb_cell(-phi_of(tphi), nphi), j = carb_cell(-phi_of(tpsi), npsi);
        if (i == 0 || j == 0) {
          // Written before leaving, so the listing does not show a shift from an earlier
          // evaluation.
          if (analyze) calc_ca[q] = calc_cb[q] = NOEXPECTATION;
          return left_out.note(rr);
        }
        const auto cell = static_cast<std::size_t>((i - 1) + (j - 1) * nphi);
        const double ea = exp_ca[cell], eb = exp_cb[cell];
        // Stored before the tests that follow. A cell with a CA but no CB value gives no energy,
        // yet its CA shift still reaches the listing and its RMS.
        if (analyze) calc_ca[q] = ea, calc_cb[q] = eb;
        if (shift_unset(ea) || shift_unset(eb)) return;
        const auto ca = static_cast<std::size_t>(A3[q] - 1);
        // Expected minus observed secondary shift. With expected 1.2, observed 56.1 and random
        // coil 52.5, da = 1.2 - 3.6 = -2.4.
        const double da = ea - (obs_ca[q] - rc_ca[ca]), db = eb - (obs_cb[q] - rc_cb[ca]);
        // An unset observed or random-coil shift makes the difference huge; such a restraint is
        // passed over without being noted in left_out.
        if (std::abs(da) > SHIFT_UNSET_ABOVE || std::abs(db) > SHIFT_UNSET_ABOVE) return;
        const double sa = err_ca[cell], sb = err_cb[cell];
        double e = 0.0, wa = da, wb = db;  // w: the factor of each component's slope
        if (square) {
          if (std::abs(da) < sa && std::abs(db) < sb) return;
          const double xa = std::abs(da) - sa, xb = std::abs(db) - sb;
          e = k * (xa * xa + xb * xb);
          wa = xa * (da >= 0.0 ? 1.0 : -1.0);
          wb = xb * (db >= 0.0 ? 1.0 : -1.0);
        } else {
          e = k * (da * da + db * db);
        }
        if (analyze) {
          if (!std::isfinite(e)) return left_out.note(rr);
          energy += e;
          return;
        }
        // d(expected)/d(angle) = -S; the angle is minus the dihedral of tphi, tpsi.
        const double de_dphi =
            2.0 * k * (wa * -carb_slope(exp_ca, nphi, npsi, i, j, true) + wb * -carb_slope(exp_cb, nphi, npsi, i, j, true));
        const double de_dpsi = 2.0 * k *
                               (wa * -carb_slope(exp_ca, nphi, npsi, i, j, false) +
                                wb * -carb_slope(exp_cb, nphi, npsi, i, j, false));
        const TorsionForces fphi = torsion_forces(-de_dphi, tphi);
        const TorsionForces fpsi = torsion_forces(-de_dpsi, tpsi);
        // Both dihedrals are checked before anything is added, so a restraint enters the energy
        // and gradient whole or not at all.
        if (!std::isfinite(e) || !fphi.finite() || !fpsi.finite()) return left_out.note(rr);
        energy += e;
        if (de_dphi != 0.0) add_torsion_forces(g, A1[q], A2[q], A3[q], A4[q], fphi);
        if (de_dpsi != 0.0) add_torsion_forces(g, A2[q], A3[q], A4[q], A5[q], fpsi);
      });
  return energy;
}

void ecshift(double& e, std::string_view mode) {
  CarbStore& s = carb_store();
  const bool analyze = mode == "ANALYZE";
  LeftOut left_out;
  const AtomFrame f = main_atom_frame();
  // The kernel sees the store as const and writes calculated shifts through these spans. They are
  // empty outside analyze mode, where it does not write them.
  e = ecshift2(s, f.r, f.g, analyze, analyze ? s.CALC_CA.span() : std::span<double>{},
               analyze ? s.CALC_CB.span() : std::span<double>{}, left_out);
  left_out.report("ECSHIFT");
}

// ---- Listing ----

void printcshifts(double threshold) {
  CarbStore& s = carb_store();
  double discarded = 0.0;
  // Refreshes CALC_CA and CALC_CB for the current coordinates; the energy itself is not needed.
  ecshift(discarded, "ANALYZE");
  echo("The following Ca or Cb delta secondary");
  echo("shifts are greater than the cutoff (-99.99 = no expectation):");
  echo("(Ca) (obsCa) (rcoilCa) (obsdeltaCa) (calcdeltaCa) (deltadeltaCa)");
  echo("     (obsCb) (rcoilCb) (obsdeltaCb) (calcdeltaCb) (deltadeltaCb)");
  double sum_ca = 0.0, sum_cb = 0.0;
  std::int64_t n_ca = 0, n_cb = 0, observed = 0, violations = 0;
  walk_classes(
      s.runs.END, s.runs.COUNT, [&](std::int64_t c) { echo("class " + class_name(s, c)); },
      [&](std::int64_t r, std::int64_t) {
        const std::int64_t q = r - 1;
        const std::int64_t a = s.SHIFT_ATOM_CA[q];
        double ra = s.RCOIL_CA[a - 1], rb = s.RCOIL_CB[a - 1];
        const double ca = s.CALC_CA[q], cb = s.CALC_CB[q];
        double oa = s.OBS_CA[q], ob = s.OBS_CB[q];
        // The same difference as da in ecshift2, taken before missing values are replaced for
        // display.
        const double dda = ra + ca - oa, ddb = rb + cb - ob;
        double oda = oa - ra, odb = ob - rb;
        // CA and CB are averaged separately, and a difference made huge by an unset value stays
        // out of both sum and count.
        if (std::abs(dda) < SHIFT_UNSET_ABOVE) sum_ca += dda * dda, ++n_ca;
        if (std::abs(ddb) < SHIFT_UNSET_ABOVE) sum_cb += ddb * ddb, ++n_cb;
        double show_dda = dda, show_ddb = ddb;
        if (shift_unset(ca)) show_dda = kNoValue;
        if (shift_unset(cb)) show_ddb = kNoValue;
        // A missing input also blanks the columns derived from it, so a subtraction involving the
        // marker is not printed as a shift.
        if (shift_unset(ra)) oda = show_dda = ra = kNoValue;
        if (shift_unset(rb)) odb = show_ddb = rb = kNoValue;
        if (shift_unset(oa)) oda = show_dda = oa = kNoValue;
        if (shift_unset(ob)) odb = show_ddb = ob = kNoValue;
        // Runs after the replacement above, so an unset observation is now -99.99 and does not
        // count.
        observed += (oa > 0.0 ? 1 : 0) + (ob > 0.0 ? 1 : 0);
        if (std::abs(dda) > threshold || std::abs(ddb) > threshold) {
          std::string line;
          for (const std::string& f : atom_fields(a)) line += f;
          line += ff::F(oa, 6, 2) + ff::F(ra, 6, 2) + ff::F(oda, 6, 2) + ff::F(ca, 6, 2) + ff::F(show_dda, 6, 2);
          line += ff::F(ob, 6, 2) + ff::F(rb, 6, 2) + ff::F(odb, 6, 2) + ff::F(cb, 6, 2) + ff::F(show_ddb, 6, 2);
          echo(line);
          // Counts restraints, so one with both CA and CB over the threshold adds 1, whereas the
          // total in the summary counts CA and CB shifts separately.
          ++violations;
        }
      });
  const double rms_ca = n_ca > 0 ? std::sqrt(sum_ca / static_cast<double>(n_ca)) : 0.0;
  const double rms_cb = n_cb > 0 ? std::sqrt(sum_cb / static_cast<double>(n_cb)) : 0.0;
  echo("RMS Ca error = " + ff::F(rms_ca, 15, 3));
  echo("RMS Cb error = " + ff::F(rms_cb, 15, 3));
  echo("#violations>" + ff::F(threshold, 5, 2) + " = " + ff::F(static_cast<double>(violations), 6, 0) + " of " +
       ff::F(static_cast<double>(n_ca + n_cb), 6, 0) + " Ca+Cb chemical shifts");
  declar_real("NUMBER", static_cast<double>(observed));
  declar_real("RMSCA", rms_ca);
  declar_real("RMSCB", rms_cb);
  declar_real("VIOLATIONS", static_cast<double>(violations));
}

namespace {

// Constructed during static initialization, this object hands over the statement, energy, erase,
// start-up and release functions under the name CARB.
const RestraintRegistrar registered("CARB", readcshift, slot::CARB, ecshift, ScratcStep::CarbonShifts, scrcsft,
                                    {"cshiftinit", cshiftinit}, {"carbhp", carbhp});

}  // namespace

}  // namespace zeb
