// Angle restraints on the direction of an internuclear vector: the XANGle statement, its table and the XANG energy term.
#include "nmr/paramagnetic/xangle.hpp"

#include <cmath>

#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/zeb.hpp"
#include "services/heap_array.hpp"
#include "services/report.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

using namespace xangle_role;

// Keeps internuclear vectors close to given directions by penalising the squared sine of the angle
// between them. readxangles fills the one store that xangle_store() hands out; xangle_energy walks
// its classes and sums what xangle_restraint returns for each pair of atoms. Energy calls and
// printing both go through kTerm, which is built on that same function, and the registrar at the
// end ties the entry points to the XANG name.
constexpr std::string_view kHelp[] = {
    " XANGLE {<ANGLE-STATEMENT>} END ",
    " <ANGLE-STATEMENT>:== ",
    " ASSIGN <SEL> <SEL> <REAL> <REAL> <REAL>",
    " * Restraint: Detected_nucleus Coupled_nucleus",
    " Theta Phi Err *",
    " CLASsification <NAME>",
    " * Starts a new class *",
};

constexpr std::string_view kHeader[] = {"The following RDC-angles have", "deviation of cosine square from 1",
                                        "larger than or equal to the cutoff:"};

const ParaNames kNames{"XANGLE", "MAXXANGLESCLASSES", "READXANGLES", "Too many RDC-angles classes."};
constexpr std::string_view kTermRoutine = "EXANGLES";
const PrintTexts kPrint{"PRINT>", "PRINt expects THREshold parameter.", "Cutoff must be positive.", "ALL OR CLASs>",
                        "CLASS NAME ="};

// The listing shows 1 as the observed squared cosine and the excess of the
// squared sine over the tolerance, never negative, as the energy has it.
ParaShown shown(double cos2, double, double err) {
  // Rounding can lift cos2 slightly above 1, hence the test for q > 0 besides the tolerance. With
  // cos2 = 0.75 and err = 0.1, q is 0.25 and the excess shown is 0.15.
  const double q = 1.0 - cos2;
  return {1.0, q > 0.0 && q > err ? q - err : 0.0};
}
const ParaListing kListing{kHeader, 60, " Set-J-atoms", " Set-K-atoms", J, K, {}, 0, shown};

constexpr double kPi = 3.1415926535898;

void assign(XangleStore& s, std::span<std::int64_t> flags) {
  para_assign_room(s.table, kNames);
  std::array<std::int64_t, 2> atom{};
  // Both results are taken before either is tested, so a failed J does not skip the call for K.
  const bool j = para_one_atom(kNames, 'J', flags, atom[J]);
  const bool k = para_one_atom(kNames, 'K', flags, atom[K]);
  double theta = 0.0, phi = 0.0, err = 0.0;
  EntryNumbers numbers{kNames.routine};
  numbers.real("Observed THETA =", theta);
  numbers.real("Observed PHI =", phi);
  numbers.real("Error on sine square =", err);
  // Nothing is stored unless both atoms and all three numbers were accepted, so the table gets no
  // half-filled restraint.
  if (j && k && !numbers.refused()) s.table.store(atom, {theta, phi, err});
}

}  // namespace

XangleStore& xangle_store() {
  static XangleStore s;
  return s;
}

// ---- Kernel ----

XangleTerm xangle_restraint(TorsionVec j, TorsionVec k, double theta_deg, double phi_deg, double err, double force,
                            bool gradient) {
  XangleTerm t;
  const TorsionVec d = j - k;
  const double R2 = dot(d, d);
  // No vector, no direction to restrain: an explicit case, not left to NaN comparisons.
  if (R2 == 0.0) return t;
  const double R = std::sqrt(R2);
  const double theta = theta_deg * kPi / 180.0, phi = phi_deg * kPi / 180.0;
  const TorsionVec u{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
  // For d = (3, 0, 4) and u = (0, 0, 1), S = 4 and R = 5, so cos2 = 0.64; with err = 0.1 and force
  // = 10 the excess is 0.26 and the energy 2.6.
  const double S = dot(u, d);
  t.cos2 = (S / R) * (S / R);
  const double s = 1.0 - t.cos2;
  const double v = s > 0.0 && s > err ? s - err : 0.0;
  // cos2 is already set, so a restraint within its tolerance still reports its value, with zero
  // energy and gradient.
  if (v == 0.0) return t;
  // Being linear in v, the energy has a gradient that stops abruptly at the tolerance edge when
  // err lies between 0 and 1. A d at right angles to u has S = 0 and gets energy but no gradient.
  t.energy = force * v;
  // dE/dJ = -k dC/dd, dC/dd = (2S / R^3) (R u - (S/R) d)
  if (gradient) t.dj = (-force * 2.0 * S / (R2 * R)) * (R * u - (S / R) * d);
  return t;
}

ParaEval xangle_energy(const XangleStore& s, const Positions& r, const Gradient* g, std::span<double> calc) {
  ParaEval out;
  const XangleTable& t = s.table;
  if (t.runs.COUNT < 1) return out;
  const auto natom = static_cast<std::int64_t>(r.x.size());
  const double *theta = t.VALUE[THETA].data(), *phi = t.VALUE[PHI].data(), *err = t.VALUE[ERR].data();
  double k = 0.0;
  walk_classes(
      t.runs.END, t.runs.COUNT, [&](std::int64_t c) { k = t.FORCE[static_cast<std::size_t>(c)]; },
      [&](std::int64_t n, std::int64_t) {
        std::array<std::int64_t, 2> id{};
        // Once layout_ok is false, the remaining restraints are passed over without reading their
        // atoms.
        if (!out.layout_ok || !para_restraint_atoms(t, n, natom, id, out)) return;
        const XangleTerm x = xangle_restraint(position_of(r, id[J]), position_of(r, id[K]), theta[n - 1], phi[n - 1],
                                              err[n - 1], k, g != nullptr);
        // Written before the energy tests, so satisfied restraints get their entry too; a
        // non-empty calc needs room for every restraint number.
        if (!calc.empty()) calc[static_cast<std::size_t>(n - 1)] = x.cos2;
        if (x.energy == 0.0) return;
        // A non-finite energy or gradient is noted and left out of both sums, since adding it once
        // would spoil the totals for good.
        if (!std::isfinite(x.energy) ||
            (g != nullptr && !(std::isfinite(x.dj.x) && std::isfinite(x.dj.y) && std::isfinite(x.dj.z))))
          return out.left_out.note(n);
        if (g != nullptr) {
          // Atom numbers count from 1 and the arrays from 0. K receives the exact opposite of J's
          // share, so the pair as a whole feels no net force.
          const auto qj = static_cast<std::size_t>(id[J] - 1), qk = static_cast<std::size_t>(id[K] - 1);
          g->dx[qj] += x.dj.x, g->dy[qj] += x.dj.y, g->dz[qj] += x.dj.z;
          g->dx[qk] -= x.dj.x, g->dy[qk] -= x.dj.y, g->dz[qk] -= x.dj.z;
        }
        out.energy += x.energy;
      });
  return out;
}

// ---- On the main coordinates ----

void xanglesinit() {
  XangleStore& s = xangle_store();
  s.table.defaults();
  para_store_init(s);
}

namespace {

const ParaStoreTerm<XangleStore> kTerm{xangle_store, xangle_energy, CALC, kTermRoutine, kListing};

}  // namespace

void exangles(double& e, std::string_view mode) { kTerm.energy(e, mode); }
void printxangles(double threshold) { kTerm.print(threshold); }

void readxangles() {
  XangleStore& s = xangle_store();
  const auto defaults = [] { xangle_store().table.defaults(); };
  const auto assign_one = [](std::span<std::int64_t> flags) { assign(xangle_store(), flags); };
  const std::vector<std::string_view> help = para_help({kHelp, para_help_rows()});
  para_statement(s.table, "XANGLE>", kNames, help, kPrint, printxangles, defaults, assign_one,
                 [&](const std::string& key) {
                   // The keyword arrives cut to four letters for this comparison; the return value
                   // tells para_statement whether it was handled here.
                   if (key != "FORC") return false;
                   para_force(s.table.runs, s.table.FORCE);
                   return true;
                 });
}

namespace {

const ParaStatementRegistrar registered("XANG", "xanglesinit", slot::XANG, xanglesinit, readxangles, exangles);

}  // namespace

}  // namespace zeb
