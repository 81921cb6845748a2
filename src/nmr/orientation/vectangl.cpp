// Vector-angle restraints: the store, the VEAN statement with its listing and cross-validation, and the VEAN energy term (the angle between two interatomic vectors held in one of two ranges).
#include "nmr/orientation/vectangl.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "energy/cvpartition.hpp"
#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Carries restraints on the angle between two interatomic vectors from input through energy and
// gradient to a listing. The statement handler fills one static store, whose class runs say which
// restraints share a pair of force constants. The energy pass walks those classes, converts the
// stored degrees to radians and applies a piecewise rule to the angle. The listing first reruns
// that pass in analysis mode, because it reads the angles the pass leaves in the store. Restraints
// of the test partition add no energy or gradient, but their angles are still computed for the
// listing.
constexpr char kRoutine[] = "VEAN";
constexpr char kListRoutine[] = "VEANORANGLES";

// The term's own pi, its double and its half.
constexpr double kPi = 3.1415926535898;
constexpr double kTwoPi = 6.2831853071796;
constexpr double kHalfPi = 1.5707963267949;

double radians(double deg) { return deg * kPi / 180.0; }

void echo(const std::string& line) { put_line(units().PRINT_UNIT, line); }

std::string class_name(const VeanStore& s, std::int64_t c) {
  return pad_name(s.runs.NAME[static_cast<std::size_t>(c)], 8);
}

// One entry per restraint here, two per restraint in real_arrays. Release, resizing and the slot
// size all loop over these two lists, so an array left out of them would not follow the others.
std::array<HeapArray<std::int64_t>*, 5> int_arrays(VeanStore& s) {
  return {&s.VEAN_ATOM_I, &s.VEAN_ATOM_J, &s.VEAN_ATOM_K, &s.VEAN_ATOM_L, &s.VEAN_PARTITION};
}
std::array<HeapArray<double>*, 3> real_arrays(VeanStore& s) {
  return {&s.VEAN_OBSERVED, &s.VEAN_ERROR, &s.VEAN_CALCULATED};
}

void release_arrays(VeanStore& s) {
  for (HeapArray<std::int64_t>* a : int_arrays(s)) a->reset();
  for (HeapArray<double>* a : real_arrays(s)) a->reset();
}

// Restraints from..VEAN_COUNT move up one place with their atoms, angles,
// errors and partitions (the calculated angles are rewritten by every listing).
void shift_up(VeanStore& s, std::int64_t from) {
  const std::int64_t n = s.runs.COUNT;
  for (HeapArray<std::int64_t>* a : int_arrays(s)) shift_entries_up(*a, from, n);
  // The stride of 2 moves both ranges of a restraint together.
  shift_entries_up(s.VEAN_OBSERVED, from, n, 2);
  shift_entries_up(s.VEAN_ERROR, from, n, 2);
}

// The two ranges of restraint q in degrees: A, B, C, D.
std::array<double, 4> borders(const VeanStore& s, std::size_t q) {
  const double *obs = s.VEAN_OBSERVED.data(), *err = s.VEAN_ERROR.data();
  return {obs[2 * q] - err[2 * q], obs[2 * q] + err[2 * q], obs[2 * q + 1] - err[2 * q + 1],
          obs[2 * q + 1] + err[2 * q + 1]};
}

// The energy and the listing share this test, so the listing skips the restraints for which the
// analysis wrote no angle. In the energy it also has to come before the atom numbers are used as
// indices.
bool names_beyond(const VeanStore& s, std::size_t q, std::int64_t natom) {
  for (std::int64_t a : {s.VEAN_ATOM_I.data()[q], s.VEAN_ATOM_J.data()[q], s.VEAN_ATOM_K.data()[q],
                         s.VEAN_ATOM_L.data()[q]})
    if (a < 1 || a > natom) return true;
  return false;
}

// ---- Sub-statements ----

void classification(VeanStore& s) {
  read_class(s.runs, kRoutine, "MAXVEANCLASSES", "READVEAN", "Too many vectorangle classes.");
}

void force(VeanStore& s) {
  // With no current class, the values offered are those of class 1. The class itself is settled
  // after both numbers have been read.
  const auto shown = static_cast<std::size_t>(std::max<std::int64_t>(s.runs.CURRENT, 1));
  double kb = s.VEAN_BORDER_CONSTANT[shown], kc = s.VEAN_CENTER_CONSTANT[shown];
  nextf("border force constant =", kb);
  nextf("center force constant =", kc);
  s.runs.default_current();
  put_line(units().DISPLAY_UNIT, "Setting force consts for class " + class_name(s, s.runs.CURRENT) + " to " +
                                   ff::F(kb, 8, 3) + ff::F(kc, 8, 3));
  const auto c = static_cast<std::size_t>(s.runs.CURRENT);
  s.VEAN_BORDER_CONSTANT[c] = kb;
  s.VEAN_CENTER_CONSTANT[c] = kc;
}

void reset(VeanStore& s) {
  // The defaults empty the class table before the arrays are replaced, so no count refers to
  // restraints that are gone. BEYOND_WARNED is left alone: RESEt does not bring the warning back.
  veandefaults();
  release_arrays(s);
  allocveans(VEAN_DEFAULT_SLOTS);
}

void nrestraints(VeanStore& s) {
  std::int64_t n = 0;
  // The stored restraints move into the new arrays: a size they do not fit changes nothing.
  const double slot_bytes = 8.0 * static_cast<double>(int_arrays(s).size() + 2 * real_arrays(s).size());
  // With five integer arrays and three real arrays of two entries each, a slot takes 8 * (5 + 2 *
  // 3) = 88 bytes.
  if (read_nrestraints(kRoutine, s.VEAN_SLOTS, s.runs.COUNT, n, slot_bytes)) allocveans(n);
}

void print(VeanStore& s) {
  double t = 0.0;
  if (!read_print_threshold(kListRoutine, t)) return;
  read_print_classes(kListRoutine, "not understood.  Printing all classes", s.runs, s.VEAN_PRINT_FLAG);
  printveans(t, 0);
  // The second listing runs when a test set is chosen. It declares RESULT again, so RESULT then
  // holds the RMS of the test set, while RMS and TEST_RMS keep the two apart.
  if (s.VEAN_TEST_PARTITION >= 1) printveans(t, 1);
}

void partition(VeanStore& s) {
  std::int64_t n = 0;
  nexti("number of PARTitions:", n);
  n = std::max<std::int64_t>(n, 0);
  vcvs(n);
  // Without partitions the test number goes back to 0, which no stored partition uses, so every
  // restraint counts as working set again.
  if (n == 0) s.VEAN_TEST_PARTITION = 0;
}

}  // namespace

VeanStore& vean_store() {
  static VeanStore s;
  return s;
}

// Sets VEAN_SLOTS without touching the arrays, so a caller must follow with allocveans to make the
// two agree, as reset, veaninit and readvean do.
void veandefaults() {
  VeanStore& s = vean_store();
  s.runs.reset("DEFAULT");
  s.VEAN_BORDER_CONSTANT.fill(200.0);
  s.VEAN_CENTER_CONSTANT.fill(50.0);
  s.VEAN_SLOTS = VEAN_DEFAULT_SLOTS;
  s.VEAN_TEST_PARTITION = 0;
}

void veaninit() {
  VeanStore& s = vean_store();
  release_arrays(s);
  veandefaults();
  s.BEYOND_WARNED = false;
  allocveans(s.VEAN_SLOTS);
}

void allocveans(std::int64_t n) {
  VeanStore& s = vean_store();
  s.VEAN_SLOTS = n;
  if (n <= 0) {
    // Releasing the arrays makes allocated() false, so the next VEAN statement starts from the
    // defaults.
    release_arrays(s);
    return;
  }
  for (HeapArray<std::int64_t>* a : int_arrays(s)) a->resize(n);
  for (HeapArray<double>* a : real_arrays(s)) a->resize(2 * n);
}

void veanhp() { release_arrays(vean_store()); }

// Reads the whole entry into locals and commits it in one step at the end. A bad selection does
// not stop the reading, since the remaining words would otherwise be taken for new sub-statements.
void readvean2(std::span<std::int64_t> flags) {
  VeanStore& s = vean_store();
  // A full table still reads the words of the ASSIgn, and keeps nothing.
  const bool full =
      !assign_room(s.runs, s.VEAN_SLOTS, kRoutine, "VEAN>", "exceeded allocation for vectorangle restr.");
  std::array<std::int64_t, 4> atom{};
  bool missing = false;
  static constexpr char kLetters[] = "ijkl";
  for (std::size_t k = 0; k < 4; ++k) {
    if (read_one_atom(kRoutine, kLetters[k], flags, atom[k])) continue;
    dsperr(kRoutine, "Error with atom selection");
    missing = true;
  }
  double obs[2] = {0.0, 0.0}, err[2] = {0.0, 0.0};
  EntryNumbers numbers{kRoutine};
  for (int k = 0; k < 2; ++k) {
    numbers.real("observed vectorangle =", obs[k]);
    numbers.real("error in vectorangle =", err[k]);
  }
  if (full || missing || numbers.refused()) return;
  // The count and the class ends change only now, with the restraint complete.
  const std::int64_t r = s.runs.insert(ClassInsert::BeforeLast, [&](std::int64_t from) { shift_up(s, from); });
  const auto q = r - 1;
  HeapArray<std::int64_t>* atoms[] = {&s.VEAN_ATOM_I, &s.VEAN_ATOM_J, &s.VEAN_ATOM_K, &s.VEAN_ATOM_L};
  for (std::size_t k = 0; k < 4; ++k) (*atoms[k])[q] = atom[k];
  for (std::int64_t k = 0; k < 2; ++k) {
    s.VEAN_OBSERVED[2 * q + k] = obs[k];
    s.VEAN_ERROR[2 * q + k] = err[k];
    // shift_up does not move the calculated angles, so this slot may still hold another
    // restraint's value until the next analysis.
    s.VEAN_CALCULATED[2 * q + k] = 0.0;
  }
  // A restraint added after PARTition belongs to no partition and so joins the working set until
  // the data are partitioned again.
  s.VEAN_PARTITION[q] = -1;
}

void readvean() {
  VeanStore& s = vean_store();
  // Scratch for the atom selections, allocated once and reused by each ASSIgn of the block.
  HeapArray<std::int64_t> flags(mtf().NATOM);
  if (!s.allocated()) {
    veandefaults();
    allocveans(s.VEAN_SLOTS);
  }
  parse_block(
      "VEANORANGLES>",
      [&] {
        const std::string key = word_key(4);
        if (key == "HELP") zebhelp("zeb-vectangle");
        else if (key == "CLAS") classification(s);
        else if (key == "FORC") force(s);
        else if (key == "RESE") reset(s);
        else if (key == "NRES") nrestraints(s);
        else if (key == "ASSI") readvean2(flags.span());
        else if (key == "PRIN") print(s);
        else if (word_key(2) == "CV") nexti("CV excluded partition number:", s.VEAN_TEST_PARTITION);
        else if (key == "PART") partition(s);
        else return false;
        return true;
      },
      "VEANANGL>");
}

// ---- Energy ----

VeanRule vean_rule(double theta, double a, double b, double c, double d, double kb, double kc) {
  // The borders are tested in ascending order, so each later line may assume theta is at or above
  // the earlier ones. With a at 30 degrees, theta at 20 and kb 200, the difference is -0.1745 rad,
  // the energy about 6.09 and the slope about -69.8, which drives theta upwards.
  if (a > theta) return {kb * (theta - a) * (theta - a), 2.0 * kb * (theta - a)};
  if (b > theta) return {0.0, 0.0};
  if (c > theta && c > b) {
    // x runs from -pi at b to pi at c, so energy and slope both vanish at the borders and join the
    // flat ranges smoothly. For b = 50 and c = 130 degrees with kc = 50, theta = 90 gives x = 0
    // and the full height 50; theta = 70 gives x = -pi/2, energy 25 and slope about 112.5 per
    // radian.
    const double x = kTwoPi * (theta - b) / (c - b) - kPi;
    return {0.5 * kc * (std::cos(x) + 1.0), -kPi * kc * std::sin(x) / (c - b)};
  }
  if (d > theta) return {0.0, 0.0};
  return {kb * (theta - d) * (theta - d), 2.0 * kb * (theta - d)};
}

double evean2(const VeanStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
              LeftOut& left_out, VeanBeyond& beyond) {
  const std::int64_t n = s.runs.COUNT;
  if (n < 1) return 0.0;
  const std::int64_t natom = static_cast<std::int64_t>(r.x.size());
  const std::int64_t *I = s.VEAN_ATOM_I.data(), *J = s.VEAN_ATOM_J.data(), *K = s.VEAN_ATOM_K.data(),
                     *L = s.VEAN_ATOM_L.data(), *part = s.VEAN_PARTITION.data();
  const std::int64_t test = s.VEAN_TEST_PARTITION;
  // The class callback sets kb and kc and the restraint callback uses them, so a class has to be
  // announced before its restraints are visited.
  double kb = 0.0, kc = 0.0, energy = 0.0;
  walk_classes(
      s.runs.END, n,
      [&](std::int64_t c) {
        kb = s.VEAN_BORDER_CONSTANT[static_cast<std::size_t>(c)];
        kc = s.VEAN_CENTER_CONSTANT[static_cast<std::size_t>(c)];
      },
      [&](std::int64_t rr, std::int64_t) {
        const auto q = static_cast<std::size_t>(rr - 1);
        if (names_beyond(s, q, natom)) {
          // Keeps the number of the first such restraint for the warning and goes on counting the
          // rest.
          if (beyond.count++ == 0) beyond.first = rr;
          return;
        }
        const std::array<double, 4> deg = borders(s, q);
        const double a = radians(deg[0]), d_ = radians(deg[3]);
        double b = radians(deg[1]), c = radians(deg[2]);
        // With b equal to c the hump branch of vean_rule cannot be reached, nor its division by c
        // - b.
        if (b > c) b = c = kHalfPi;  // overlapping ranges
        const auto i = static_cast<std::size_t>(I[q] - 1), j = static_cast<std::size_t>(J[q] - 1),
                   k = static_cast<std::size_t>(K[q] - 1), l = static_cast<std::size_t>(L[q] - 1);
        const double p[3] = {r.x[i] - r.x[j], r.y[i] - r.y[j], r.z[i] - r.z[j]};
        const double v[3] = {r.x[k] - r.x[l], r.y[k] - r.y[l], r.z[k] - r.z[l]};
        // The floor applies to the squared length and corresponds to a length of 0.01. Coinciding
        // atoms then give a zero vector and theta = pi/2 instead of a division by zero.
        const double wp = 1.0 / std::sqrt(std::max(1e-4, p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
        const double wq = 1.0 / std::sqrt(std::max(1e-4, v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        double e1[3], e2[3];
        for (int x = 0; x < 3; ++x) e1[x] = wp * p[x], e2[x] = wq * v[x];
        const double dd = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
        // Rounding can push the product of two parallel unit vectors just past 1, where acos would
        // return NaN.
        const double theta = std::acos(std::clamp(dd, -1.0, 1.0));
        // Stored before the test-set exit, because the test listing needs this angle too.
        if (analyze) calc[2 * q] = theta;
        if (part[q] == test) return;  // the test set
        const VeanRule rule = vean_rule(theta, a, b, c, d_, kb, kc);
        if (analyze) {
          if (!std::isfinite(rule.e)) return left_out.note(rr);
          energy += rule.e;
          return;
        }
        // The derivative of theta by the cosine is -1/sin theta; the minus sign is absorbed in the
        // order of the differences in gi and gk. The floor keeps the factor finite for parallel
        // and antiparallel vectors.
        const double f = rule.slope / std::max(1e-4, std::sqrt(std::max(0.0, 1.0 - dd * dd)));
        double gi[3], gk[3];
        for (int x = 0; x < 3; ++x) {
          gi[x] = (dd * e1[x] - e2[x]) * wp * f;
          gk[x] = (dd * e2[x] - e1[x]) * wq * f;
        }
        // A NaN or infinity in any component carries into the sum, so one test covers all six. It
        // precedes every write: a rejected restraint adds neither energy nor gradient.
        if (!std::isfinite(rule.e) || !std::isfinite(gi[0] + gi[1] + gi[2] + gk[0] + gk[1] + gk[2]))
          return left_out.note(rr);
        energy += rule.e;
        if (rule.slope == 0.0) return;
        // Atoms i and j receive opposite amounts, as do k and l, so the restraint exerts no net
        // force on the molecule.
        g.dx[i] += gi[0], g.dy[i] += gi[1], g.dz[i] += gi[2];
        g.dx[j] -= gi[0], g.dy[j] -= gi[1], g.dz[j] -= gi[2];
        g.dx[k] += gk[0], g.dy[k] += gk[1], g.dz[k] += gk[2];
        g.dx[l] -= gk[0], g.dy[l] -= gk[1], g.dz[l] -= gk[2];
      });
  return energy;
}

void evean(double& e, std::string_view mode) {
  VeanStore& s = vean_store();
  e = 0.0;
  if (s.runs.COUNT < 1) return;
  const bool analyze = mode == "ANALYZE";
  LeftOut left_out;
  VeanBeyond beyond;
  const AtomFrame f = main_atom_frame();
  e = evean2(s, f.r, f.g, analyze, analyze ? s.VEAN_CALCULATED.span() : std::span<double>{}, left_out, beyond);
  // The flag stays set until veaninit clears it, so repeated energy calls in a minimization do not
  // repeat the warning.
  if (beyond.count > 0 && !s.BEYOND_WARNED) {
    s.BEYOND_WARNED = true;
    const bool one = beyond.count == 1;
    wrout(" EVEAN-warning: " + std::to_string(beyond.count) + " vectorangle restraint" + (one ? "" : "s") +
          " (the first number " + std::to_string(beyond.first) + ") name" + (one ? "s" : "") +
          " atoms beyond the " + std::to_string(mtf().NATOM) + " of the structure: left out.");
  }
  left_out.report("EVEAN");
}

// ---- Listing and cross-validation ----

void printveans(double cutoff, int set) {
  VeanStore& s = vean_store();
  double discarded = 0.0;
  // Refreshes VEAN_CALCULATED for the present coordinates; the energy itself is not needed here.
  evean(discarded, "ANALYZE");
  const std::int64_t test = s.VEAN_TEST_PARTITION;
  if (test >= 1) {
    if (set == 1) echo(" $$$$$$$$$$$$$$$$$$$$ test set (TEST=" + ff::I(test, 5) + ")  $$$$$$$$$$$$$$$$$$$$$$");
    else echo(" $$$$$$$$$$$$$$$$$$ working set $$$$$$$$$$$$$$$$$$$$$");
  }
  echo("The following vectorangles have delta");
  echo("greater than the cutoff:");
  echo("(calculated)(observed borderA borderB borderC borderD)(delta)");
  const std::int64_t natom = mtf().NATOM;
  std::int64_t count = 0, violations = 0;
  double sum = 0.0;
  walk_classes(
      s.runs.END, s.runs.COUNT,
      [&](std::int64_t c) {
        if (s.VEAN_PRINT_FLAG[static_cast<std::size_t>(c)]) echo("class " + class_name(s, c));
      },
      [&](std::int64_t r, std::int64_t c) {
        const auto q = static_cast<std::size_t>(r - 1);
        const bool in_test = s.VEAN_PARTITION[r - 1] == test;
        if (in_test != (set == 1) || !s.VEAN_PRINT_FLAG[static_cast<std::size_t>(c)]) return;
        if (names_beyond(s, q, natom)) return;
        const double cd = s.VEAN_CALCULATED[2 * static_cast<std::int64_t>(q)] * 180.0 / kPi;
        const auto [A, B, C, D] = borders(s, q);
        // Distance in degrees to the nearest border, zero inside a range. With borders 30, 50,
        // 130, 150, an angle of 20 gives 10, 60 gives min(10, 70) = 10, and 155 gives 5.
        double delta;
        if (A > cd) delta = A - cd;
        else if (B > cd) delta = 0.0;
        else if (C > cd && C > B) delta = std::min(cd - B, C - cd);
        else if (D > cd) delta = 0.0;
        else delta = cd - D;
        // Satisfied restraints enter the sum and the count as well, so the RMS covers all examined
        // restraints, not just the violations.
        sum += delta * delta;
        ++count;
        if (!(std::abs(delta) > cutoff)) return;
        ++violations;
        std::string line(9, ' ');
        for (std::int64_t a : {s.VEAN_ATOM_I[r - 1], s.VEAN_ATOM_J[r - 1], s.VEAN_ATOM_K[r - 1], s.VEAN_ATOM_L[r - 1]})
          for (const std::string& f : atom_fields(a)) line += " " + f;
        for (double v : {cd, A, B, C, D, delta}) line += ff::F(v, 8, 3);
        echo(line);
      });
  const double rms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
  echo("  RMS diff. =" + ff::F(rms, 8, 3) + ", #(violat.>" + ff::F(cutoff, 5, 2) + ")=" +
       ff::F(static_cast<double>(violations), 6, 0) + " of " + ff::I(count, 6) + " vectorangles");
  declar_real("RESULT", rms);
  if (set == 0) {
    declar_real("RMS", rms);
    declar_real("VIOLATIONS", static_cast<double>(violations));
  } else {
    declar_real("TEST_RMS", rms);
    declar_real("TEST_VIOLATIONS", static_cast<double>(violations));
  }
}

void vcvs(std::int64_t n) {
  VeanStore& s = vean_store();
  // Partitions are dealt out over the stored restraints, not over the allocated slots behind them.
  const std::size_t count = static_cast<std::size_t>(std::max<std::int64_t>(s.runs.COUNT, 0));
  const std::span<std::int64_t> part =
      count == 0 ? std::span<std::int64_t>{} : s.VEAN_PARTITION.span().first(count);
  // A failed partition is reported inside (wrndie).
  (void)cv_partition(part, std::max<std::int64_t>(n, 0), "vectorangle restraints", 11, "VCVS",
               "Unable to partition the vectorangle data in ten trials");
}

namespace {

// Initialising this constant registers the term at start-up. The mode passed is not "ANALYZE", so
// the energy call adds the gradient.
const bool registered = [] {
  register_global_term(slot::VEAN, [](double& e) { evean(e, "ENERGY "); });
  return true;
}();

const StatementRegistrar vean_stmt("VEAN", reading_data([] { readvean(); }));  // restraint tables
const RoutineRegistrar veaninit_routine("veaninit", [] { veaninit(); });
const RoutineRegistrar veanhp_routine("veanhp", [] { veanhp(); });

}  // namespace

}  // namespace zeb
