// The energy-term table, the energy driver with its registration table of terms, FLAGs and ENERgy.
#include "energy/energy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "energy/eangle.hpp"
#include "energy/ebond.hpp"
#include "energy/etor.hpp"
#include "energy/pig.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Keeps the table of energy terms and turns it into a total energy and gradient. energy() clears
// the sums and the gradient, lets energ2 fill PAIRENER for one group pair after another and adds
// each to RENR, then calls the registered global terms, which write straight into their RENR
// slots. It then checks the values, sums them and declares them as symbols. The term flags decide
// what is evaluated, summed and printed, so eneini has to set names and flags before the first
// evaluation. pgete runs this for the ENERgy statement and keeps the sums behind averages and
// fluctuations.
constexpr double kWeightMin = 1e-10;

// Indexed by slot number from 1; entry 0 is a filler. Names are padded to four characters, and
// four blanks mark a free slot, which blank_slot finds by exact comparison.
constexpr std::array<const char*, NENERGY_TERMS + 1> kNames = {
    "",     "TOTE", "TOTK", "ENER", "TEMP", "GRAD", "BOND", "ANGL", "DIHE", "IMPR", "VDW ", "ELEC",
    "PVDW", "PELE", "HARM", "CDIH", "NCS ", "NOE ", "XREF", "PLAN", "DG  ", "    ", "    ", "    ",
    "    ", "    ", "    ", "    ", "    ", "    ", "ANDB", "COUP", "CARB", "PROT", "ONEB", "RAMA",
    "SANI", "DANI", "VEAN", "COLL", "ZHAR", "XPCS", "XRDC", "XCCR", "XANG", "    "};

// The global phase: the slots in the order they are called, with the line
// printed after each under TIMING_LEVEL above 1.
struct GlobalSlot {
  int slot;
  const char* timing;
};
// energy() reaches global terms only through these rows, so a new global term needs a row here as
// well as a registration.
constexpr GlobalSlot kGlobalOrder[] = {
    {slot::HARM, " ENERGY: after harm. CONStr. term "},
    {slot::ZHAR, " ENERGY: after z-harm. CONStr. term"},
    {slot::NOE, " ENERGY: after NOE constr. term"},
    {slot::DG, " ENERGY: after DG term"},
    {slot::CDIH, " ENERGY: after Cons-DIHEdral term "},
    {slot::XREF, " ENERGY: after XREFIne term"},
    {slot::NCS, " ENERGY: after non-crystallog. restraint term"},
    {slot::PLAN, " ENERGY: after planarity restraint term"},
    {slot::COUP, " ENERGY: after J coupling term"},
    {slot::CARB, " ENERGY: after carbon shift term"},
    {slot::PROT, " ENERGY: after proton shift term"},
    {slot::ONEB, " ENERGY: after one bond coup term"},
    {slot::VEAN, " ENERGY: after VEAN-Anisotropy term"},
    {slot::SANI, " ENERGY: after Susc-Anisotropy term"},
    {slot::DANI, " ENERGY: after Diff-Anisotropy term"},
    {slot::XPCS, " ENERGY: after PCS term"},
    {slot::XRDC, " ENERGY: after RDC term"},
    {slot::XCCR, " ENERGY: after CCR term"},
    {slot::XANG, " ENERGY: after ANG term"},
    {slot::RAMA, " ENERGY: after torsion DB term"},
    {slot::ANDB, " ENERGY: after angle DB term"},
    {slot::COLL, " ENERGY: after Rg term"},
};

struct Registry {
  std::array<GlobalTerm, NENERGY_TERMS + 1> global;
  NonbondedTerm nonbonded;
};
// A function static is built on first use, so terms can register from static initialisers of other
// files in whatever order those run.
Registry& registry() {
  static Registry r;
  return r;
}

bool blank_slot(int s) { return caenr().TERMNAME[static_cast<std::size_t>(s)] == "    "; }
bool flag(int s) { return enaccm().TERMFLAG[static_cast<std::size_t>(s)]; }

// F10.3, or E10.2 beyond what F10.3 shows, leading blanks removed.
std::string energy_text(double v) {
  // The bounds differ because a minus sign takes one of the ten columns: 999999.000 and -99999.000
  // just fit, while -999999.000 would need eleven.
  std::string t = (v > 999999.0 || v < -99999.0) ? ff::E(v, 10, 2) : ff::F(v, 10, 3);
  t = t.substr(0, 10);
  const std::size_t k = t.find_first_not_of(' ');
  return k == std::string::npos ? std::string() : t.substr(k);
}

std::string dashes_line() { return " " + std::string(79, '-'); }

}  // namespace

Caenr& caenr() {
  // Four blanks rather than empty strings, so that before eneini has run blank_slot takes every
  // slot as unused.
  static Caenr c = [] {
    Caenr x;
    for (std::size_t s = 0; s < x.TERMNAME.size(); ++s) x.TERMNAME[s] = "    ";
    return x;
  }();
  return c;
}

std::string term_name(int s) {
  // Trims a copy, "VDW " to "VDW"; the table keeps its padding, which blank_slot and the printed
  // columns rely on.
  std::string n = caenr().TERMNAME[static_cast<std::size_t>(s)];
  while (!n.empty() && n.back() == ' ') n.pop_back();
  return n;
}

Dener& dener() {
  static Dener d;
  return d;
}

double& fenerg() {
  static double f = 0.0;
  return f;
}

EnergyHooks& energy_hooks() {
  static EnergyHooks h;
  return h;
}

// A slot outside the table is ignored without a message. A second registration replaces the first,
// and an empty function takes the term out.
void register_global_term(int s, GlobalTerm term) {
  if (s >= 1 && s <= NENERGY_TERMS) registry().global[static_cast<std::size_t>(s)] = std::move(term);
}

void register_nonbonded_term(NonbondedTerm term) { registry().nonbonded = std::move(term); }

GlobalTerm registered_global_term(int s) {
  return s >= 1 && s <= NENERGY_TERMS ? registry().global[static_cast<std::size_t>(s)] : GlobalTerm{};
}

NonbondedTerm registered_nonbonded_term() { return registry().nonbonded; }

// ---- Table ----

void eneini() {
  Caenr& c = caenr();
  for (int s = 0; s <= NENERGY_TERMS; ++s) c.TERMNAME[static_cast<std::size_t>(s)] = kNames[static_cast<std::size_t>(s)];
  // The filler in kNames is an empty string, for which blank_slot(0) would be false.
  c.TERMNAME[0] = "    ";
  auto& f = enaccm().TERMFLAG;
  f.fill(false);
  // The slots from BOND to ELEC are contiguous, so this turns on BOND, ANGL, DIHE, IMPR, VDW and
  // ELEC and leaves the rest off.
  for (int s = slot::BOND; s <= slot::ELEC; ++s) f[static_cast<std::size_t>(s)] = true;
  dener().RENR.fill(0.0);
  if (energy_hooks().harm_planar_off) energy_hooks().harm_planar_off();
  eflagsymbols();
}

// The symbols are copies of the flags, for example EFLAG.VDW, so this has to run again after a
// change of flags or the old values stay visible.
void eflagsymbols() {
  for (int s = 1; s <= NENERGY_TERMS; ++s) {
    if (blank_slot(s)) continue;
    declar_logical("EFLAG." + term_name(s), flag(s));
  }
}

void eflags() {
  Reader& r = rdr();
  // Patterns given before the first INCLude switch terms off; each INCLude or EXCLude then holds
  // for the patterns after it.
  bool include = false;
  parse_block("FLAGS>", [&] {
    bool known = true;
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-flags");
    } else if (r.CURRENT_WORD == "?") {
      wrout(" EFLAGS: the following energy flags are set");
      std::string line = " EFLAGS:";
      int count = 0;
      for (int s = 1; s <= NENERGY_TERMS; ++s) {
        if (!flag(s) || blank_slot(s)) continue;
        // Each name adds five characters, so the first line ends at 8 + 14 * 5 = 78 columns.
        if (count == 14) {
          wrout(line);
          line.clear();
          count = 0;
        }
        line += " " + caenr().TERMNAME[static_cast<std::size_t>(s)];
        ++count;
      }
      wrout(line);
    } else if (key == "INCL") {
      include = true;
    } else if (key == "EXCL") {
      include = false;
    } else {
      // Unused slots have blank names, which no pattern may switch on.
      const WildcardPattern pat(key);
      bool any = false;
      for (int s = 1; s <= NENERGY_TERMS; ++s) {
        if (blank_slot(s)) continue;
        if (pat.match(caenr().TERMNAME[static_cast<std::size_t>(s)])) {
          enaccm().TERMFLAG[static_cast<std::size_t>(s)] = include;
          any = true;
        }
      }
      // A pattern that matches no named slot is passed back to the parser as an unknown word.
      known = any;
    }
    // Slots up to GRAD hold results, not terms. A broad pattern may have switched them on, and
    // print2 would then list them among the terms.
    for (int s = 1; s <= slot::GRAD; ++s) enaccm().TERMFLAG[static_cast<std::size_t>(s)] = false;
    return known;
  });
  eflagsymbols();
}

void print2(bool qtotal, const EnergyArray& e) {
  std::string line;
  int cells = 0;
  // A row has 80 characters with bars at indices 1 and 79. Four cells of 19 start at 2, 21, 40 and
  // 59, so the last one ends at 77.
  auto fresh = [&] {
    line.assign(80, ' ');
    line[1] = '|';
    line[79] = '|';
    cells = 0;
  };
  auto cell = [&](const std::string& text) {
    // A full row is written only when a fifth cell arrives, so exactly four cells leave no empty
    // row behind; the last row goes out at the end of print2.
    if (cells == 4) {
      wrout(line);
      fresh();
    }
    // Cutting to 19 characters and replacing just as many keeps a long value out of the next cell
    // and the bars in place.
    std::string c = text.substr(0, std::min<std::size_t>(text.size(), 19));
    line.replace(static_cast<std::size_t>(2 + 19 * cells), c.size(), c);
    ++cells;
  };
  fresh();
  if (qtotal) {
    cell(" Etotal =" + energy_text(e[slot::ENER]));
    cell(" grad(E)=" + energy_text(e[slot::GRAD]));
  }
  for (int s = 1; s <= NENERGY_TERMS; ++s) {
    if (!flag(s) || blank_slot(s)) continue;
    cell(" E(" + caenr().TERMNAME[static_cast<std::size_t>(s)] + ")=" + energy_text(e[static_cast<std::size_t>(s)]));
  }
  if (cells > 0) wrout(line);
}

void printe(const EnergyArray& e) { print2(true, e); }

// ---- Driver ----

namespace {

// Every atom of the pair known, told by one pass: the atom with the largest
// coordinate is known and no coordinate is NaN (initia's test is a bound on
// each coordinate, which NaN fails).
bool all_known(std::span<const std::int64_t> membership, std::int64_t n, const Coord& c) {
  // Arrays that are too short count as not known, which sends atmchk on to its atom-by-atom walk.
  if (c.X.size() < n || c.Y.size() < n || c.Z.size() < n) return false;
  double top = -std::numeric_limits<double>::infinity();
  std::int64_t top_atom = 0;
  bool nan = false;
  for (std::int64_t i = 1; i <= n; ++i) {
    if (membership[static_cast<std::size_t>(i - 1)] >= PIG_NEITHER) continue;
    const double x = c.X(i), y = c.Y(i), z = c.Z(i);
    nan |= std::isnan(x) | std::isnan(y) | std::isnan(z);
    const double v = std::max(x, std::max(y, z));
    // The first atom is taken whatever its value. If that value is NaN, later comparisons fail and
    // the atom stays, but nan has already settled the result.
    if (v > top || top_atom == 0) top = v, top_atom = i;
  }
  return !nan && (top_atom == 0 || initia(top_atom, c.X, c.Y, c.Z));
}

}  // namespace

// Returns true when an atom of the pair has unknown coordinates, and energ2 then skips the pair.
// The single pass of all_known settles the normal case; if it fails, the atoms are walked again to
// name each one, and the error is raised once after the whole list.
bool atmchk(std::span<const std::int64_t> membership) {
  const Mtf& m = mtf();
  const Coord& c = coord();
  bool any = false;
  const std::int64_t n = std::min<std::int64_t>(m.NATOM, static_cast<std::int64_t>(membership.size()));
  if (all_known(membership, n, c)) return false;
  for (std::int64_t i = 1; i <= n; ++i) {
    if (membership[static_cast<std::size_t>(i - 1)] >= PIG_NEITHER) continue;
    if (initia(i, c.X, c.Y, c.Z)) continue;
    wrout(" %ATMCHK-ERR: unknown coordinates for atom \"" + pad4(m.SEGID(i)) + "-" + pad4(m.RESID(i)) + "-" +
          pad4(m.RESNAME(i)) + "-" + pad4(m.NAME(i)) + "\"");
    any = true;
  }
  if (any) wrndie(-5, "ATMCHK", "Unknown coordinates");
  return any;
}

void energ2(std::int64_t p) {
  Dener& d = dener();
  const Mtf& m = mtf();
  const bool timing = timer().TIMING_LEVEL > 1;
  // Cleared before the early returns, because energy() adds this array after every call: a skipped
  // pair must leave zeros, not the values of the pair before.
  d.PAIRENER.fill(0.0);
  const std::span<const std::int64_t> member = igroups().membership(p);
  if (static_cast<std::int64_t>(member.size()) < m.NATOM) return;  // no array for this pair
  if (atmchk(member)) return;
  auto on = [&](int s, std::int64_t count) {
    // The absolute value lets negative weights through; a weight smaller in size than 1e-10 counts
    // as switched off.
    return count > 0 && flag(s) && std::abs(d.weight(p, s)) >= kWeightMin;
  };
  if (on(slot::BOND, m.NBOND)) {
    ebond(d.PAIRENER[slot::BOND], member, "NOAN", d.weight(p, slot::BOND));
    if (timing) dspcpu(" ENERGY: after BOND term ");
  }
  if (on(slot::ANGL, m.NTHETA)) {
    eangle(d.PAIRENER[slot::ANGL], member, "NOAN", d.weight(p, slot::ANGL));
    if (timing) dspcpu(" ENERGY: after ANGLE term ");
  }
  if (on(slot::DIHE, m.NPHI)) {
    edihe(d.PAIRENER[slot::DIHE], member, "NOAN", d.weight(p, slot::DIHE));
    if (timing) dspcpu(" ENERGY: after DIHEdral term ");
  }
  if (on(slot::IMPR, m.NIMPHI)) {
    eimpr(d.PAIRENER[slot::IMPR], member, "NOAN", d.weight(p, slot::IMPR));
    if (timing) dspcpu(" ENERGY: after IMPRoper term ");
  }
  if (flag(slot::VDW) || flag(slot::ELEC) || flag(slot::PVDW) || flag(slot::PELE)) {
    auto nb_weight = [&](std::int64_t q) {
      return std::abs(d.weight(q, slot::VDW)) >= kWeightMin || std::abs(d.weight(q, slot::ELEC)) >= kWeightMin;
    };
    // Becomes the highest pair with a van der Waals or electrostatic weight: with weights on pairs
    // 1 and 3 of 4 it is 3. It stays 0 when there is none.
    std::int64_t lastpair = 0;
    for (std::int64_t q = igroups().NPIG; q >= 1; --q) {
      if (nb_weight(q)) {
        lastpair = q;
        break;
      }
    }
    if (nb_weight(p)) {
      if (registry().nonbonded)
        registry().nonbonded(d.PAIRENER[slot::VDW], d.PAIRENER[slot::ELEC], d.PAIRENER[slot::PVDW],
                             d.PAIRENER[slot::PELE], p, lastpair, "NOAN");
      if (timing) dspcpu(" ENERGY: after NONBonded term ");
    }
  }
}

void energy() {
  Dener& d = dener();
  const Mtf& m = mtf();
  Deriv& g = deriv();
  count_energy(std::max<std::int64_t>(m.NATOM, 1));
  const std::int64_t tl = timer().TIMING_LEVEL;
  if (tl > 0) dspcpu(" ENERGY: at entry ");
  d.RENR.fill(0.0);
  const std::size_t na = static_cast<std::size_t>(std::max<std::int64_t>(m.NATOM, 0));
  // Cleared once for the whole evaluation, not per pair, since the non-bonded kernels only add to
  // the gradient.
  std::fill_n(g.DX.data(), na, 0.0);
  std::fill_n(g.DY.data(), na, 0.0);
  std::fill_n(g.DZ.data(), na, 0.0);

  const std::int64_t npig = std::max<std::int64_t>(igroups().NPIG, 1);
  for (std::int64_t p = 1; p <= npig; ++p) {
    energ2(p);
    for (int s = 1; s <= NENERGY_TERMS; ++s) d.RENR[static_cast<std::size_t>(s)] += d.PAIRENER[static_cast<std::size_t>(s)];
  }

  for (const GlobalSlot& gs : kGlobalOrder) {
    if (!flag(gs.slot)) continue;
    const GlobalTerm& term = registry().global[static_cast<std::size_t>(gs.slot)];
    // An unregistered term leaves its slot at zero. A registered one writes to the total directly,
    // with no pair weight applied here.
    if (term) term(d.RENR[static_cast<std::size_t>(gs.slot)]);
    if (tl > 1) dspcpu(gs.timing);
  }
  if (tl == 1) dspcpu(" ENERGY: after ALL terms ");

  // One check for every term of the table: a value that is not finite (a
  // degenerate cell, atoms on top of each other) is an error, not a result.
  for (int s = 1; s <= NENERGY_TERMS; ++s) {
    const double v = d.RENR[static_cast<std::size_t>(s)];
    if (!flag(s) || std::isfinite(v)) continue;
    wrndie(-5, "ENERGY",
           "the energy term " + term_name(s) + " is " + (std::isnan(v) ? "not a number" : "infinite") +
               ": evaluation stopped");
    // The first such term in slot order is enough to report.
    break;
  }

  double total = 0.0;
  for (int s = 1; s <= NENERGY_TERMS; ++s) {
    if (!flag(s)) continue;
    total += d.RENR[static_cast<std::size_t>(s)];
    if (!blank_slot(s)) declar_real(term_name(s), d.RENR[static_cast<std::size_t>(s)]);
  }
  d.RENR[slot::ENER] = total;
  fenerg() = total;
  declar_real("ENER", total);

  double g2 = 0.0;
  for (std::size_t i = 0; i < na; ++i) g2 += g.DX[i] * g.DX[i] + g.DY[i] * g.DY[i] + g.DZ[i] * g.DZ[i];
  // Root mean square over the 3N components, so the value does not grow with system size: one atom
  // with gradient (3, 0, 4) gives sqrt(25 / 3), about 2.89. Without atoms the division is skipped.
  const double grad = na == 0 ? 0.0 : std::sqrt(g2 / (3.0 * static_cast<double>(na)));
  d.RENR[slot::GRAD] = grad;
  declar_real("GRAD", grad);
}

// ---- ENERgy ----

void pgete(std::int64_t& naccu) {
  std::string mode = "ENER";
  parse_block("ENERGY>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-energy");
      // A blank mode matches no branch below, so asking for help evaluates nothing unless an
      // ACCUmulate follows in the same block.
      mode = "    ";
    } else if (key == "ACCU") {
      nexta4("ACCUmulate=", mode);
    } else {
      return false;
    }
    return true;
  });
  Dener& d = dener();
  if (mode == "ENER") {
    energy();
    ++naccu;
    wrout(" --------------- cycle=" + ff::I(naccu, 6) + " " + std::string(50, '-'));
    printe(d.RENR);
    wrout(dashes_line());
    // The counter already includes this evaluation, so 1 marks the start of a new series and the
    // old sums are dropped.
    if (naccu == 1) {
      d.ESUM.fill(0.0);
      d.ESUMSQ.fill(0.0);
    }
    // Runs over all slots, so ENER and GRAD get averages too; print2 reads them for its first two
    // cells.
    for (std::size_t s = 1; s <= NENERGY_TERMS; ++s) {
      d.ESUM[s] += d.RENR[s];
      d.ESUMSQ[s] += d.RENR[s] * d.RENR[s];
    }
  } else if (mode == "RESE") {
    naccu = 0;
    d.ESUM.fill(0.0);
    d.ESUMSQ.fill(0.0);
  } else if (mode == "PRIN") {
    if (naccu <= 0) {
      // Nothing to average: say so instead of dividing by zero.
      wrout(" ENERGY: no evaluations accumulated, no averages to print");
      return;
    }
    const double n = static_cast<double>(naccu);
    // RENR serves as scratch for the averages and then the fluctuations. The last evaluation waits
    // in ESAVE and is put back at the end.
    d.ESAVE = d.RENR;
    for (std::size_t s = 1; s <= NENERGY_TERMS; ++s) d.RENR[s] = d.ESUM[s] / n;
    wrout(" --------------- averages for last " + ff::I(naccu, 8) + "  steps -----------------------------");
    printe(d.RENR);
    wrout(dashes_line());
    for (std::size_t s = 1; s <= NENERGY_TERMS; ++s) {
      const double avg = d.ESUM[s] / n;
      // Mean of the squares minus square of the mean: values 1 and 3 give 5 - 4 = 1. Rounding can
      // push this slightly below zero, and the cut at 1e-10 keeps such a value away from the
      // square root.
      const double v = d.ESUMSQ[s] / n - avg * avg;
      d.RENR[s] = v <= 1e-10 ? 0.0 : std::sqrt(v);
    }
    wrout(" --------------- rms fluctations for last " + ff::I(naccu, 8) + " steps -----------------------");
    printe(d.RENR);
    wrout(dashes_line());
    d.RENR = d.ESAVE;
  }
}

namespace {

// pgete takes the counter by reference, so the cycle number carries over from one ENERgy statement
// to the next.
const StatementRegistrar ener_stmt("ENER", [] { pgete(energy_cycle()); });
const StatementRegistrar flag_stmt("FLAG", [] { eflags(); });
const RoutineRegistrar eneini_routine("eneini", [] { eneini(); });
}  // namespace

}  // namespace zeb
