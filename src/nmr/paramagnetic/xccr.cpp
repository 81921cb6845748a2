// Cross-correlated relaxation restraints of a metal and a nucleus pair: the XCCR statement, its table and the XCCR energy term.
#include "nmr/paramagnetic/xccr.hpp"

#include <cmath>

#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/zeb.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

using namespace xccr_role;

constexpr std::string_view kHelp[] = {
    " XCCR {<CCR-STATEMENT>} END ",
    " <CCR-STATEMENT>:== ",
    " ASSIGN <SEL> <SEL> <SEL> <REAL> <REAL>",
    " * Restraint: Metal Coupled_nucleus",
    " Detected_nucleus CCR Err *",
    " CLASsification <NAME>",
    " * Starts a new class *",
    " WEIP <1|0>",
    " * Switch weight proportional to R^3 (1=Y,0=N) *",
    " COEFficient <REAL>",
    " * Proportionality constant *",
};

constexpr std::string_view kHelpFits[] = {
    " FRUN",
    " * Runs TESSOPAIRS *",
    " * Its fitted K equals COEFficient x b^3 *",
};

constexpr std::string_view kHeader[] = {"The following cross correlation rates have", "deviation larger than or",
                                        "equal to the cutoff:"};

const ParaNames kNames{"XCCR", "MAXXCCRCLASSES", "READXCCR", "Too many CCR classes."};
constexpr std::string_view kTermRoutine = "EXCCR";
constexpr std::string_view kFitFile = "XCCR.OUT";
const PrintTexts kPrint{"PRINT>", "PRINt expects THREshold parameter.", "Cutoff must be positive.", "ALL OR CLASs>",
                        "Class name ="};
const ParaListing kListing{kHeader, 60, " Set-I-atoms", " Set-J-atoms", I, J, " Set-K-atoms", K};

// Only 1 turns the weight on; another value, such as 2, turns it off just as 0 does, but with the
// message about an unknown switch.
void weight_switch(XccrStore& s) {
  std::int64_t v = s.WEIP ? 1 : 0;
  nexti("Weight proportional to R^3 (Y=1,N=0):", v);
  s.WEIP = v == 1;
  para_display(v == 1   ? "CCR weight proportional to R^3."
               : v == 0 ? "CCR weight not dependent on R."
                        : "Unknown switch. Default weight.");
}

void coefficient(XccrStore& s) {
  ClassRuns& runs = s.table.runs;
  // The index is floored at 1 because CURRENT may still be below 1 when no class has been started;
  // COEF[1] then supplies the initial value.
  double v = s.COEF[static_cast<std::size_t>(std::max<std::int64_t>(runs.CURRENT, 1))];
  nextf("CCR COEFficient =", v);
  // Has to come before the message and the store below, which index with CURRENT directly and no
  // longer floor it.
  runs.default_current();
  para_display("Setting coefficient for class " + para_class_name(runs, runs.CURRENT) + "to" + ff::F(v, 8, 3));
  // Kept in single precision, so an entered 0.1 comes back as about 0.1000000015 in the energy.
  s.COEF[static_cast<std::size_t>(runs.CURRENT)] = static_cast<float>(v);
}

void fit_run(const XccrStore& s, const std::string& file) {
  std::int64_t c = 0;
  nexti("TESSOPAIRS on class number =", c);
  // c starts at 0, which is outside the accepted range 1 to NCLASSES, so a class number left unset
  // is refused.
  if (c < 1 || c > s.table.runs.NCLASSES) return wrout(" %FRUN-ERR: This class does not exist...");
  const XccrFitHooks& hooks = xccr_fit_hooks();
  // The hook is empty until something assigns it; the test turns that case into a message instead
  // of a call through nothing.
  if (!hooks.run) return dsperr(kNames.routine, "FRUN is not available");
  hooks.run(c, file);
}

void assign(XccrStore& s, std::span<std::int64_t> flags) {
  para_assign_room(s.table, kNames);
  std::array<std::int64_t, 3> atom{};
  bool failed = false;
  // The letters map to slots 0, 1 and 2, and the loop goes on after a failure so that each
  // selection gets its call.
  for (const char letter : {'I', 'J', 'K'})
    if (!para_one_atom(kNames, letter, flags, atom[static_cast<std::size_t>(letter - 'I')])) failed = true;
  double obs = 0.0, err = 0.0;
  EntryNumbers numbers{kNames.routine};
  numbers.real("Observed CCR =", obs);
  numbers.real("Error in CCR =", err);
  if (!failed && !numbers.refused()) s.table.store(atom, {obs, err});
}

}  // namespace

XccrStore& xccr_store() {
  static XccrStore s;
  return s;
}

XccrFitHooks& xccr_fit_hooks() {
  static XccrFitHooks h;
  return h;
}

// ---- Kernel ----

XccrTerm xccr_restraint(TorsionVec i, TorsionVec j, TorsionVec k, double coef, double force, double obs, double err,
                        bool weip, bool gradient) {
  XccrTerm t;
  const TorsionVec a = j - i, b = j - k;
  const double R = dot(a, a), S = dot(b, b), O = dot(a, b);
  // Written as a negated test so that a NaN length is caught together with coinciding atoms;
  // defined then stays unset and no division takes place.
  if (!(R > 0.0 && S > 0.0)) return t;
  t.defined = true;
  const double r = std::sqrt(R), r5 = R * R * r;
  // G = (3 cos^2 theta - 1) / r^3 = U / (S r^5)
  const double U = 3.0 * O * O - R * S;
  // For a = (2, 0, 0) and b = (1, 0, 0), R = 4, S = 1, O = 2, U = 8 and r5 = 32, giving coef x
  // 0.25. Doubling b gives the same rate, as its length cancels.
  t.rate = coef * (U / (S * r5));
  const double dev = para_excess(t.rate, obs, err);
  if (dev == 0.0) return t;
  // R * r is r^3, so r = 2 weighs the squared deviation by 8.
  const double w = weip ? R * r : 1.0;
  t.energy = force * w * dev * dev;
  if (!gradient) return t;
  const double f = 2.0 * force * w * dev * coef;
  const TorsionVec gi = (1.0 / (S * r5 * R)) * (((2.0 * S * R + 5.0 * U) * a) - (6.0 * O * R) * b);
  const TorsionVec gk = (1.0 / (S * S * r5)) * (((2.0 * R * S + 2.0 * U) * b) - (6.0 * O * S) * a);
  t.di = f * gi;
  t.dk = f * gk;
  // G depends only on differences of positions, so the three gradients must sum to zero and J's
  // follows from the other two.
  t.dj = -1.0 * (t.di + t.dk);
  if (weip) {
    // d(r^3)/dJ = 3 r a, d(r^3)/dI = -3 r a
    const TorsionVec dw = (3.0 * force * dev * dev * r) * a;
    t.dj = t.dj + dw;
    t.di = t.di - dw;
  }
  return t;
}

ParaEval xccr_energy(const XccrStore& s, const Positions& r, const Gradient* g, std::span<double> calc) {
  ParaEval out;
  const XccrTable& t = s.table;
  if (t.runs.COUNT < 1) return out;
  const auto natom = static_cast<std::int64_t>(r.x.size());
  const double *obs = t.VALUE[OBS].data(), *err = t.VALUE[ERR].data();
  double k = 0.0, coef = 0.0;
  walk_classes(
      t.runs.END, t.runs.COUNT,
      [&](std::int64_t c) {
        // Force and coefficient belong to the class and are refreshed when the walk enters it,
        // whereas WEIP holds for the whole store.
        k = t.FORCE[static_cast<std::size_t>(c)];
        coef = s.COEF[static_cast<std::size_t>(c)];
      },
      [&](std::int64_t n, std::int64_t) {
        std::array<std::int64_t, 3> id{};
        if (!out.layout_ok || !para_restraint_atoms(t, n, natom, id, out)) return;
        const XccrTerm x = xccr_restraint(position_of(r, id[I]), position_of(r, id[J]), position_of(r, id[K]), coef, k,
                                          obs[n - 1], err[n - 1], s.WEIP, g != nullptr);
        // Stored ahead of the energy tests, so restraints within tolerance and those left out
        // below have their rate listed as well.
        if (!calc.empty()) calc[static_cast<std::size_t>(n - 1)] = x.rate;
        if (x.energy == 0.0) return;
        if (!std::isfinite(x.energy)) return out.left_out.note(n);
        if (g != nullptr) {
          const TorsionVec parts[3] = {x.di, x.dj, x.dk};
          // All three parts are checked before the first one is added, so a restraint that is left
          // out leaves no partial gradient behind.
          for (const TorsionVec& p : parts)
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return out.left_out.note(n);
          // parts must stay in the order I, J, K, matching the slots of id that assign filled.
          for (std::size_t a = 0; a < 3; ++a) {
            const auto q = static_cast<std::size_t>(id[a] - 1);
            g->dx[q] += parts[a].x;
            g->dy[q] += parts[a].y;
            g->dz[q] += parts[a].z;
          }
        }
        out.energy += x.energy;
      });
  return out;
}

// ---- On the main coordinates ----

void xccrdefaults() {
  XccrStore& s = xccr_store();
  s.table.defaults();
  // With a coefficient of 1 the calculated rate is the bare geometric factor (3 cos^2 theta - 1) /
  // r^3.
  s.COEF.fill(1.0f);
  s.WEIP = false;
}

void xccrinit() {
  xccrdefaults();
  para_store_init(xccr_store());
}

namespace {

const ParaStoreTerm<XccrStore> kTerm{xccr_store, xccr_energy, CALC, kTermRoutine, kListing};

}  // namespace

void exccr(double& e, std::string_view mode) { kTerm.energy(e, mode); }
void printxccr(double threshold) { kTerm.print(threshold); }

void readxccr() {
  XccrStore& s = xccr_store();
  const std::string file(kFitFile);
  const auto assign_one = [](std::span<std::int64_t> flags) { assign(xccr_store(), flags); };
  const std::vector<std::string_view> help = para_help({kHelp, para_help_rows(), kHelpFits});
  // xccrdefaults is passed rather than the table's own defaults, so that a reset also covers COEF
  // and WEIP.
  para_statement(s.table, "XCCR>", kNames, help, kPrint, printxccr, xccrdefaults, assign_one, [&](const std::string& key) {
    if (key == "FRUN") fit_run(s, file);
    else if (key == "FORC") para_force(s.table.runs, s.table.FORCE, "Setting force const for class ");
    else if (key == "WEIP") weight_switch(s);
    else if (key == "COEF") coefficient(s);
    else return false;
    return true;
  });
}

namespace {

// Nothing refers to this object by name; constructing it at program start is what makes the
// statement and the energy term known.
const ParaStatementRegistrar registered("XCCR", "xccrinit", slot::XCCR, xccrinit, readxccr, exccr);

}  // namespace

}  // namespace zeb
