// What the pseudo-contact shift and dipolar coupling statements share: their store with the fit switches, the statement loop, the energy kernel, the listing and the seam of the tensor fits.
#include "nmr/paramagnetic/xdipo_tensor.hpp"

#include <cmath>
#include <iterator>
#include <vector>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

using namespace tensor_role;
using tensor_value_of::CALC;
using tensor_value_of::ERR;
using tensor_value_of::OBS;

// Free-format record of texts: a blank, then the texts.
void free_line(std::string_view text) { wrout(" " + std::string(text)); }

// The values offered at the prompts are those of the current class, or of slot 1 while CURRENT is
// below 1. CURRENT is read again after default_current, because that call may change it and the
// new values must go to the class current then.
void coefficients(TensorStore& s) {
  ClassRuns& runs = s.table.runs;
  const auto shown = static_cast<std::size_t>(std::max<std::int64_t>(runs.CURRENT, 1));
  double a1 = s.A1[shown], a2 = s.A2[shown];
  nextf("Coefficient A1 =", a1);
  nextf("Coefficient A2 =", a2);
  runs.default_current();
  const auto c = static_cast<std::size_t>(runs.CURRENT);
  para_display("Setting coefficients for class " + para_class_name(runs, runs.CURRENT) + " to " + ff::F(a1, 8, 3) +
               ff::F(a2, 8, 3));
  // Narrowed to single precision, so an input of 0.1 is kept as about 0.1000000015 and the energy
  // uses that.
  s.A1[c] = static_cast<float>(a1);
  s.A2[c] = static_cast<float>(a2);
}

void tolerance(TensorStore& s) {
  std::int64_t v = s.TOLERANCE ? 1 : 0;
  nexti("Tolerance setting in TESSOFIT (1/0) =", v);
  if (v == 1) {
    s.TOLERANCE = true;
    para_display("Tolerance ON in TESSOFIT.");
  } else if (v == 0) {
    s.TOLERANCE = false;
    para_display("Tolerance OFF in TESSOFIT.");
  } else {
    para_display("Unknown switch. Using default.");
  }
}

// The fits hold 10000 cycles; a percentage outside 0..100 would never end its discarding.
void monte_carlo_on(TensorFitSwitches& f) {
  std::int64_t cycles = f.MC_CYCLES;
  double percent = f.MC_FRACTION * 100.0;
  nexti("Number of cycles =", cycles);
  nextf("Percentage to discard (0/100) =", percent);
  // Both numbers are read before the test, so a refused ERRON has still consumed its input. The
  // percentage test is written as a negated range so that a NaN is refused too.
  if (cycles < 1 || cycles > 10000 || !(percent >= 0.0 && percent <= 100.0))
    return free_line("%ERRON-ERR: cycles must be 1 to 10000 and the percentage 0 to 100; nothing changed");
  f.MC_CYCLES = cycles;
  // Kept as a fraction and offered again as a percentage: 20 is stored as 0.2.
  f.MC_FRACTION = percent / 100.0;
  f.ERR = 1;
  free_line("Monte Carlo error evaluation ON");
}

void not_there() { free_line("%FRUN-ERR: This class does not exist..."); }

void fit_run(const TensorStore& s, const TensorKind& kind, const TensorFitHooks& hooks, const std::string& file) {
  std::int64_t c = 0;
  nexti("TESSOFIT on class number =", c);
  // Classes count from 1, so the preset 0 is refused here. The class is checked before the hook,
  // which therefore receives only existing classes.
  if (c < 1 || c > s.table.runs.NCLASSES) return not_there();
  if (!hooks.run) return dsperr(kind.names.routine, "FRUN is not available");
  hooks.run(c, file);
}

void fit_median(const TensorStore& s, const TensorKind& kind, const TensorFitHooks& hooks) {
  double percent = 0.0;
  std::int64_t c = 0;
  nextf("Percentage for average (0/100) =", percent);
  nexti("Average on class number =", c);
  // Unlike FRUN, class 0 is let through, since it has a meaning of its own for the hook.
  if (c < 0 || c > s.table.runs.NCLASSES) return not_there();
  if (!hooks.median) return dsperr(kind.names.routine, "FMED is not available");
  hooks.median(c, percent);
}

void assign(TensorStore& s, const TensorKind& kind, std::span<std::int64_t> flags) {
  para_assign_room(s.table, kind.names);
  std::array<std::int64_t, 6> atom{};
  bool failed = false;
  for (const TensorSelection& sel : kind.selections) {
    std::int64_t a = 0;
    // A failed selection does not end the loop: the remaining selections and both numbers are
    // still read, so the rest of the ASSIgn is not left behind to be taken for new statements.
    if (!para_one_atom(kind.names, sel.letter, flags, a)) failed = true;
    for (std::size_t k = 0; k < sel.nroles; ++k) atom[sel.roles[k]] = a;
  }
  double obs = 0.0, err = 0.0;
  EntryNumbers numbers{kind.names.routine};
  numbers.real(kind.observed_prompt, obs);
  numbers.real(kind.error_prompt, err);
  // A restraint is stored whole or not at all, after every part of it has been read.
  if (failed || numbers.refused()) return;
  s.table.store(atom, {obs, err});
}

void print(TensorStore& s, const TensorKind& kind) {
  double t = 0.0;
  if (!para_read_print(s.table, kind.names, kind.print, t)) return;
  tensor_print(s, kind, t);
}

bool is_analyze(std::string_view mode) { return pad_name(mode, 7) == "ANALYZE"; }

}  // namespace

// ---- Kernel ----

TensorEval tensor_energy(const TensorStore& s, bool distance, const Positions& r, const Gradient* g,
                         std::span<double> calc) {
  TensorEval out;
  const TensorTable& t = s.table;
  const auto natom = static_cast<std::int64_t>(r.x.size());
  // The heap blocks, looked up once.
  std::array<const std::int64_t*, 6> ptr{}, list{};
  // PTR holds running ends: the atoms of restraint n in a role are LIST[PTR[n-1]] up to but
  // excluding LIST[PTR[n]]. With PTR[n-1] = 4 and PTR[n] = 5 the one atom is LIST[4].
  for (std::size_t a = 0; a < 6; ++a) ptr[a] = t.PTR[a].data(), list[a] = t.LIST[a].data();
  const double *obs = t.VALUE[OBS].data(), *err = t.VALUE[ERR].data();
  double k = 0.0, a1 = 0.0, a2 = 0.0;
  // Atom numbers start at 1, so the zeros match no restraint and the first one forms its frame.
  std::array<std::int64_t, 4> frame_of{};  // atoms of the frame in `axes`; none yet
  FrameAxes axes;
  walk_classes(
      t.runs.END, t.runs.COUNT,
      [&](std::int64_t c) {
        const auto x = static_cast<std::size_t>(c);
        k = t.FORCE[x];
        a1 = s.A1[x];
        a2 = s.A2[x];
      },
      [&](std::int64_t n, std::int64_t) {
        // After one restraint with a wrong layout the rest are skipped; the caller must test
        // layout_ok before using the energy.
        if (!out.layout_ok) return;
        std::array<std::int64_t, 6> id{};
        for (std::size_t a = 0; a < 6; ++a) {
          if (ptr[a][n] - ptr[a][n - 1] != 1) return void(out.layout_ok = false);
          id[a] = list[a][ptr[a][n - 1]];
        }
        // Tested before any position is looked up. The return at the first such atom counts the
        // restraint once, however many of its atoms lie beyond r.
        for (std::int64_t a : id)
          if (a > natom) return void(++out.beyond.count);
        // Restraints of one metal share its frame: formed again only when the frame's atoms change.
        if (id[I] != frame_of[0] || id[J] != frame_of[1] || id[K] != frame_of[2] || id[L] != frame_of[3]) {
          const TorsionVec metal = position_of(r, id[I]);
          axes = frame_axes(position_of(r, id[J]) - metal, position_of(r, id[K]) - metal,
                            position_of(r, id[L]) - metal);
          frame_of = {id[I], id[J], id[K], id[L]};
        }
        const TorsionVec v = position_of(r, id[N]) - position_of(r, id[M]);
        const FrameDirection f = frame_direction(axes, v);
        // The test of f.defined keeps a zero-length v from dividing by zero.
        const double scale = distance && f.defined ? 1.0 / (f.r * f.r * f.r) : 1.0;
        const double value = tensor_value(axes, f, v, a1, a2, false).value * scale;
        // Stored before the test of f.defined, so an undefined restraint overwrites the result of
        // an earlier analysis instead of leaving it in place.
        if (!calc.empty()) calc[static_cast<std::size_t>(n - 1)] = value;
        if (!f.defined) return;
        // With an observed value of 0.50, an error of 0.05 and a calculated 0.65, the excess is
        // 0.10; a force constant of 10 then gives an energy of 0.1.
        const double d = para_excess(value, obs[n - 1], err[n - 1]);
        const double e = k * d * d;
        if (!std::isfinite(e)) return out.left_out.note(n);
        // Inside the error range d is 0 and so is the gradient, so the costlier evaluation with
        // derivatives is skipped.
        if (g == nullptr || d == 0.0) {
          out.energy += e;
          return;
        }
        const TensorValue tv = tensor_value(axes, f, v, a1, a2, true);
        // Chain rule for k d^2: 2 k d times the scale, which turns the derivatives of the
        // undivided value into those of the energy.
        const double de = 2.0 * k * d * scale;
        TorsionVec dv = de * tv.dv;
        // The shift G / r^3 adds -3 (G / r^3) v / r^2 to its gradient in v.
        if (distance) dv = dv + (-3.0 * 2.0 * k * d * value / (f.r * f.r)) * v;
        const TorsionVec dz = de * tv.dz, dx = de * tv.dx, dy = de * tv.dy;
        // The axes are differences from the metal, so moving it shifts all three the opposite way.
        // It takes the negative sum, and the six parts add up to zero.
        const TorsionVec di = -1.0 * (dz + dx + dy);
        // In role order I, J, K, L, M, N, matching id.
        const TorsionVec parts[6] = {di, dz, dx, dy, -1.0 * dv, dv};
        // All parts are checked before the energy or any gradient is added, so a restraint left
        // out contributes to neither.
        for (const TorsionVec& p : parts)
          if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return out.left_out.note(n);
        out.energy += e;
        // The sums must accumulate, since one atom can hold several roles: a shift's metal
        // receives both the frame part and the part from v.
        for (std::size_t a = 0; a < 6; ++a) {
          const auto q = static_cast<std::size_t>(id[a] - 1);
          g->dx[q] += parts[a].x;
          g->dy[q] += parts[a].y;
          g->dz[q] += parts[a].z;
        }
      });
  return out;
}

// ---- On the main coordinates ----

namespace {

TensorEval run_term(TensorStore& s, const TensorKind& kind, bool analyze) {
  const AtomFrame f = main_atom_frame();
  // Analysis passes no gradient and lets the kernel fill CALC. Otherwise the span is empty and
  // CALC keeps the values of the last analysis.
  TensorEval ev = tensor_energy(s, kind.distance, f.r, analyze ? nullptr : &f.g,
                                analyze ? s.table.VALUE[CALC].span() : std::span<double>{});
  if (!ev.layout_ok) {
    wrndie(-5, kind.term_routine, "Fatal Coding Error");
    // The kernel stopped partway, so its partial sum is dropped should wrndie return.
    ev.energy = 0.0;
  }
  ev.left_out.report(kind.term_routine);
  s.ENERGY = ev.energy;
  return ev;
}

}  // namespace

void tensor_term(TensorStore& s, const TensorKind& kind, double& e, std::string_view mode) {
  const TensorEval ev = run_term(s, kind, is_analyze(mode));
  ev.beyond.report(kind.term_routine, para_natom());
  e = ev.energy;
}

void tensor_print(TensorStore& s, const TensorKind& kind, double threshold) {
  // The analysis must come first, because it refreshes the calculated values in the table that the
  // listing works from. It also replaces ENERGY.
  const TensorEval ev = run_term(s, kind, true);
  // The analysis has counted every restraint beyond NATOM; the listing's count is a part of it.
  BeyondAtoms listed;
  const ParaListed got = para_listing(s.table, kind.listing, threshold, listed);
  ev.beyond.report(kind.term_routine, para_natom());
  if (kind.count_line) wrout(" FVIOLS =" + ff::free_int(static_cast<std::int64_t>(got.violations)));
  declar_real("RESULT", got.rms);
  declar_real("VIOLATIONS", got.violations);
}

void tensor_defaults(TensorStore& s) {
  s.table.defaults();
  s.A1.fill(1.0f);
  s.A2.fill(1.0f);
  s.TOLERANCE = false;
}

void tensor_init(TensorStore& s) {
  tensor_defaults(s);
  para_store_init(s);
  s.fit = {};
}

namespace {

// HELP: the statement's own lines, then the keywords both statements share.
std::vector<std::string_view> tensor_help(const TensorKind& kind) {
  static constexpr std::string_view kTable[] = {
      " CLASsification <NAME>",
      " * Starts a new class *",
      " TOLL <1|0>",
      " * Switch tolerance in TESSOFIT (1=Yes, 0=No)",
      " COEFficient <REAL> <REAL>",
      " * Tensor parameters: A1 A2 *",
      " FORCeconstant <REAL>",
      " * Force constant for the current class *",
      " NREStraints <INTEGER>",
      " * Number of slots for restraints to allocate *",
      " PRINt THREshold <REAL>",
  };
  static constexpr std::string_view kFits[] = {
      " FMED",
      " * Calculates average tensor parameters *",
      " ERRON",
      " * Switches Monte Carlo error evaluation ON *",
      " ERROFF",
      " * Switches Monte Carlo error evaluation OFF *",
      " FON",
      " * Switches tensor auto-update mode ON *",
      " FOFF",
      " * Switches tensor auto-update mode OFF *",
      " SON",
      " * Switches saving mode ON *",
      " SOFF",
      " * Switches saving mode OFF *",
      " FRUN",
      " * Runs TESSOFIT *",
  };
  std::vector<std::string_view> h(kind.help.begin(), kind.help.end());
  h.insert(h.end(), std::begin(kTable), std::end(kTable));
  h.insert(h.end(), {kind.help_print, " RESEt", " * Erases the restraint table, but keeps NRES *", " SAVE", kind.help_save});
  h.insert(h.end(), std::begin(kFits), std::end(kFits));
  return h;
}

}  // namespace

void read_tensor_statement(TensorStore& s, const TensorKind& kind, TensorFitHooks& hooks) {
  // Local to one entry of the statement: a name given by SAVE holds until END and must come before
  // the FRUN that is to use it.
  std::string file(kind.default_file);
  // Scratch with one flag per atom, allocated once and reused by each ASSIgn.
  HeapArray<std::int64_t> flags(mtf().NATOM);
  // First use allocates the arrays; later entries keep the restraints already there.
  if (!s.table.allocated()) s.table.reallocate(s.table.NRES);
  TensorFitSwitches& f = s.fit;
  const std::vector<std::string_view> help = tensor_help(kind);
  parse_block(kind.prompt, [&] {
    // Words common to the paramagnetic statements are tried first; the chain below sees only what
    // that call did not handle.
    if (para_shared_row(s.table, kind.names, help)) return true;
    if (word_key(4) == "TOLL") {
      tolerance(s);
    } else if (word_key(4) == "SAVE") {
      nextfi(kind.file_prompt, file);
      free_line(std::string(kind.file_message) + file);
    } else if (word_key(3) == "FME") {
      fit_median(s, kind, hooks);
    } else if (word_key(5) == "ERRON") {
      monte_carlo_on(f);
    } else if (word_key(6) == "ERROFF") {
      f.ERR = 0;
      free_line("Monte Carlo error evaluation OFF");
    } else if (word_key(3) == "FON") {
      f.SWITCH = 1;
      free_line("Tensor auto-update mode ON");
    } else if (word_key(4) == "FOFF") {
      f.SWITCH = 0;
      free_line("Tensor auto-update mode OFF");
    } else if (word_key(3) == "SON") {
      f.SAVE_SWITCH = 1;
      free_line("Saving mode ON");
    } else if (word_key(4) == "SOFF") {
      f.SAVE_SWITCH = 0;
      free_line("Saving mode OFF");
    } else if (word_key(4) == "FRUN") {
      fit_run(s, kind, hooks, file);
    } else if (word_key(4) == "FORC") {
      para_force(s.table.runs, s.table.FORCE);
    } else if (word_key(4) == "COEF") {
      coefficients(s);
    } else if (word_key(4) == "RESE") {
      tensor_defaults(s);
      s.table.reallocate(PARA_DEFAULT_NRES);
    } else if (word_key(4) == "ASSI") {
      assign(s, kind, flags.span());
    } else if (word_key(4) == "PRIN") {
      print(s, kind);
    } else {
      // False tells parse_block that the word was not handled here.
      return false;
    }
    return true;
  });
}

}  // namespace zeb
