// The PARAmeter statement: type-based and atom-based entries, NONBonded with NBFIx, RESEt and the hand-overs.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "services/array.hpp"
#include "services/constants.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Reads one PARAmeter statement and puts its values in two places: tables keyed by chemical type
// names, and per-term arrays of the molecular structure. parrdr owns the working arrays and parrd2
// dispatches on the keyword; where an entry has both forms, a leading "(" picks the atom-based
// one. An atom-based value clears the term's matching _T flag, and RESEt raises it again. Handlers
// read an entry's values even when they refuse it, because the next keyword follows directly in
// the input. Nonbonded types count up from 1 and atom-based slots count down from MAXCN, sharing
// one capacity.
constexpr std::int64_t kMaxTerms = 10;  // terms of one atom-based dihedral or improper entry

// Working data of one PARAmeter statement.
struct Work {
  // Element atom-1 is 1 for a selected atom. A nonbonded entry uses one array, bonds and NBFIx
  // two, angles three, torsions four. The spans point into arrays owned by parrdr, so a Work must
  // not outlive that call.
  std::array<std::span<std::int64_t>, 4> sel;  // one flag array per selection of an entry
  std::span<std::int64_t> counters;            // REDUce: MAXCP counters
  std::span<std::int64_t> map;                 // REDUce: one entry number per term
  // Factor from rmin_factor(), set before the block is parsed; a pair's stored minimum distance is
  // 2 * sigma * f56.
  double f56 = 0;
};

// ---- Reading helpers ----

// Selections 1..n of an atom-based entry; each starts as a copy of the one
// before, so PREVious inside a selection means the previous selection.  When
// one is refused every selection is emptied: the entry's values are still
// read (the input stays in step) but reach no term.
bool read_selections(Work& w, int n) {
  std::int64_t count = 0;
  bool whole = true;
  // Clears the flags left by the preceding entry, so PREVious in a first selection cannot pick
  // them up. The later arrays need no clearing, as the copy below overwrites them.
  std::fill(w.sel[0].begin(), w.sel[0].end(), 0);
  for (int k = 0; k < n; ++k) {
    if (k > 0) std::copy(w.sel[k - 1].begin(), w.sel[k - 1].end(), w.sel[k].begin());
    // The loop goes on after a refusal: the remaining selections still stand in the input and have
    // to be consumed.
    read_atom_selection("PARRDR", w.sel[k], count).note(whole);
  }
  if (whole) return true;
  for (int k = 0; k < n; ++k) std::fill(w.sel[k].begin(), w.sel[k].end(), 0);
  selection_refused("PARAmeter", "the entry changes no term");
  return false;
}

// A value of an atom-based entry: TOKEn (or a query or a bad number) leaves
// the terms' value alone; returns whether a value was given.
bool given_real(std::string_view name, double& v) {
  Reader& r = rdr();
  nextwd("PARRDR>");
  if (word_key(4) == "TOKE") return false;
  // The word just examined is the value itself, so it goes back for nextf to read.
  savewd();
  nextf(name, v);
  // Tested after nextf, when the current word is the one given as the value. On false the content
  // of v is meaningless and callers must not store it.
  return !(r.CURRENT_WORD == "?" && !r.QUOTED) && !r.ERROR_FLAG;
}
// Integer counterpart of given_real, used for periodicities; the same rules decide whether a value
// was given.
bool given_int(std::string_view name, std::int64_t& v) {
  Reader& r = rdr();
  nextwd("PARRDR>");
  if (word_key(4) == "TOKE") return false;
  savewd();
  nexti(name, v);
  return !(r.CURRENT_WORD == "?" && !r.QUOTED) && !r.ERROR_FLAG;
}

// A type name read into its stored form.
void read_name(std::string_view prompt, std::string& name) {
  // The reader works on names padded to four characters and the tables hold them trimmed, so "CT"
  // goes in as "CT  " and comes back as "CT".
  std::string v = pad4(name);
  nexta4(prompt, v);
  name = trim4(v);
}

// Entry number for the next type-based entry: a new one, or the last one
// again when the table is full (nothing is stored past the capacity).
std::int64_t next_entry(ParKind kind, std::int64_t& count, std::int64_t cap, const char* capname) {
  // With a capacity of 100 and 99 entries, the next call returns 100; the one after it warns and
  // returns 100 again, leaving the count unchanged.
  if (count >= cap) {
    wrndie(-5, "PARRDR", std::string("exceeded ") + capname + " (PARAM) parameter --> recompile program");
    reserve_entries(kind, count);
    return count;
  }
  ++count;
  // Storage has to cover the new number before the caller indexes the tables with it.
  reserve_entries(kind, count);
  return count;
}

bool atom_based(std::string_view prompt) {
  nextwd(prompt);
  // This is a peek: the word goes back, so the handler that is chosen reads the parenthesis or the
  // first type name itself.
  savewd();
  const std::string& w = rdr().CURRENT_WORD;
  return !w.empty() && w[0] == '(';
}

// MULTiple m of a dihedral or improper entry (1 when absent); m above 10 is
// reported for every atom-based entry and for type-based dihedrals, m below 1
// for every entry, naming it (the caller keeps nothing of such an entry).
std::int64_t read_multiplicity(const char* prompt, bool check, const std::string& entry) {
  // The number is returned as read, even when out of range, and the caller decides what to drop.
  // Without MULTiple the word belongs to the first value and is put back.
  std::int64_t m = 1;
  nextwd(prompt);
  if (word_key(4) == "MULT") {
    nexti("multiplicity=", m);
    // check is false for type-based impropers, which get no message about a large count.
    if (check && m > kMaxTerms) wrndie(-5, prompt, "multiplicity too large");
    if (m < 1) wrndie(-5, prompt, "multiplicity " + std::to_string(m) + " of " + entry + " is below 1: entry not kept");
  } else {
    savewd();
  }
  return m;
}

// A periodicity the parameter writer's four columns hold; larger ones are no
// force-field term and are refused with the entry they belong to.
constexpr std::int64_t kMaxPeriodicity = 999;
// Both ends are included and the sign is free: 999 and -999 pass, 1000 and -1000 are refused.
bool periodicity_fits(std::int64_t n, const char* prompt, const std::string& entry) {
  if (n >= -kMaxPeriodicity && n <= kMaxPeriodicity) return true;
  wrndie(-5, prompt,
         "periodicity " + std::to_string(n) + " of " + entry + " is beyond " + std::to_string(kMaxPeriodicity) +
             " in magnitude: entry not kept");
  return false;
}

// ---- Type-based entries ----

void type_bond() {
  Ipara& ip = ipara();
  Para& p = para();
  Cpara& c = cpara();
  const std::int64_t n = next_entry(ParKind::Bond, ip.NCB, MAXCB, "MAXCB");
  // The names are read into a working copy, because canon_bond needs the complete pair before it
  // is stored.
  auto t = c.CB_TYPES(n);
  read_name("BOND-I=", t[0]);
  read_name("BOND-J=", t[1]);
  canon_bond(t);
  c.CB_TYPES(n) = t;
  nextf("energy-constant=", p.CB_ENERGY_CONSTANT(n));
  nextf("minimum-distance=", p.CB_MINIMUM_DISTANCE(n));
}

void type_angle() {
  Ipara& ip = ipara();
  Para& p = para();
  Cpara& c = cpara();
  const std::int64_t n = next_entry(ParKind::Angle, ip.NCT, MAXCT, "MAXCT");
  auto t = c.CT_TYPES(n);
  read_name("ANGLE-I=", t[0]);
  read_name("ANGLE-J=", t[1]);
  read_name("ANGLE-K=", t[2]);
  canon_angle(t);
  c.CT_TYPES(n) = t;
  nextf("energy-constant=", p.CT_ENERGY_CONSTANT(n));
  nextf("minimum-angle=", p.CT_MINIMUM_ANGLE(n));
  // Input is in degrees and the tables hold radians. nextf wrote straight into the table, so the
  // entry is in degrees until this line: 109.5 becomes about 1.911.
  p.CT_MINIMUM_ANGLE(n) *= DEGRAD;
  nextwd("PARRDR>");
  if (word_key(2) == "UB") {
    nextf("energy-constant=", p.CT_UB_ENERGY_CONSTANT(n));
    nextf("minimum-angle=", p.CT_UB_MINIMUM_DISTANCE(n));
  } else {
    savewd();
    // The zeros must be written out: RESEt lowers just the counts, so a reused entry number may
    // still hold the UB values of an earlier entry.
    p.CT_UB_ENERGY_CONSTANT(n) = 0.0;
    p.CT_UB_MINIMUM_DISTANCE(n) = 0.0;
  }
}

// DIHEdral (dihedral true) or IMPRoper.
void type_torsion(bool dihedral) {
  Ipara& ip = ipara();
  Para& p = para();
  Cpara& c = cpara();
  const ParKind kind = dihedral ? ParKind::Dihedral : ParKind::Improper;
  std::int64_t& count = dihedral ? ip.NCP : ip.NCI;
  const std::int64_t cap = dihedral ? MAXCP : MAXCI;
  const char* capname = dihedral ? "MAXCP" : "MAXCI";
  // The references choose the dihedral or improper tables once, so the code below is the same for
  // both kinds.
  auto& types = dihedral ? c.CP_TYPES : c.CI_TYPES;
  auto& kc = dihedral ? p.CP_ENERGY_CONSTANT : p.CI_ENERGY_CONSTANT;
  auto& phase = dihedral ? p.CP_MINIMUM_ANGLE : p.CI_MINIMUM_ANGLE;
  auto& period = dihedral ? ip.CP_PERIODICITY : ip.CI_PERIODICITY;
  const char* names[4] = {"DIHEDRAL-I=", "DIHEDRAL-J=", "DIHEDRAL-K=", "DIHEDRAL-L="};
  const char* inames[4] = {"IMPROPER-I=", "IMPROPER-J=", "IMPROPER-K=", "IMPROPER-L="};

  // Kept so that a refused entry can be undone with all its terms.
  const std::int64_t before = count;
  std::int64_t n = next_entry(kind, count, cap, capname);
  auto t = types(n);
  for (int k = 0; k < 4; ++k) read_name(dihedral ? names[k] : inames[k], t[static_cast<std::size_t>(k)]);
  // Built before the names are put in canonical order, so messages show them as they were typed.
  const std::string entry = (dihedral ? "DIHEdral " : "IMPRoper ") + t[0] + " " + t[1] + " " + t[2] + " " + t[3];
  if (dihedral) canon_dihedral(t);
  else canon_improper(t);
  types(n) = t;
  const char* prompt = dihedral ? "DIHE>" : "IMPR>";
  const std::int64_t m = read_multiplicity(prompt, dihedral, entry);
  bool kept = m >= 1;
  auto read_term = [&](std::int64_t e) {
    nextf("energy-constant=", kc(e));
    nexti("periodicity=", period(e));
    nextf("minimum-angle=", phase(e));
    phase(e) *= DEGRAD;
    // Once the entry is refused no further periodicity is checked, which limits it to one such
    // message.
    if (kept && !periodicity_fits(period(e), prompt, entry)) kept = false;
  };
  // The first term is read whatever the multiplicity, so an entry with MULT 0 still consumes its
  // one group of values.
  read_term(n);
  // The end-of-input test stops a large multiplicity from adding entries for values that are not
  // there.
  for (std::int64_t j = 2; j <= m && !rdr().INPUT_EOF; ++j) {
    // Each further term is a table entry of its own with the same four types; MULT 3 in a table
    // with room takes three consecutive entries.
    const std::int64_t prev = n;
    n = next_entry(kind, count, cap, capname);
    types(n) = types(prev);
    read_term(n);
  }
  // Lowering the count drops every entry added here. With 40 entries before and MULT 3, a second
  // periodicity of 1200 leaves 41 to 43 written but the count back at 40.
  if (!kept) count = before;
}

// ---- Atom-based entries ----

bool in(std::span<const std::int64_t> s, std::int64_t atom) {
  // Atom numbers start at 1 and the flags at index 0; a number outside the array counts as not
  // selected.
  return atom >= 1 && atom <= static_cast<std::int64_t>(s.size()) && s[static_cast<std::size_t>(atom - 1)] == 1;
}

void atom_bond(Work& w) {
  Mtf& m = mtf();
  (void)read_selections(w, 2);  // a refused entry selects nothing
  std::vector<std::int64_t> hit;
  for (std::int64_t b = 1; b <= m.NBOND; ++b) {
    const std::int64_t i = m.BOND_I(b), j = m.BOND_J(b);
    // A bond matches in either direction, so the order of the two selections does not matter.
    if ((in(w.sel[0], i) && in(w.sel[1], j)) || (in(w.sel[0], j) && in(w.sel[1], i))) hit.push_back(b);
  }
  double v = 0;
  // Each value has its own flag: "TOKE 1.5" sets the distance and clears its flag, while the
  // energy constant and its flag stay as they were.
  if (given_real("energy-constant=", v))
    for (std::int64_t b : hit) m.BOND_ENERGY_CONSTANT(b) = v, m.BOND_ENERGY_CONSTANT_T(b) = false;
  v = 0;
  if (given_real("minimum-distance=", v))
    for (std::int64_t b : hit) m.BOND_MINIMUM_DISTANCE(b) = v, m.BOND_MINIMUM_DISTANCE_T(b) = false;
}

void atom_angle(Work& w) {
  Mtf& m = mtf();
  (void)read_selections(w, 3);  // a refused entry selects nothing
  std::vector<std::int64_t> hit;
  for (std::int64_t a = 1; a <= m.NTHETA; ++a) {
    const std::int64_t i = m.ANGLE_I(a), j = m.ANGLE_J(a), k = m.ANGLE_K(a);
    // The middle atom must come from the second selection; the two outer selections may match the
    // ends either way round.
    if (in(w.sel[1], j) && ((in(w.sel[0], i) && in(w.sel[2], k)) || (in(w.sel[0], k) && in(w.sel[2], i))))
      hit.push_back(a);
  }
  double v = 0;
  if (given_real("energy-constant=", v))
    for (std::int64_t a : hit) m.ANGLE_ENERGY_CONSTANT(a) = v, m.ANGLE_ENERGY_CONSTANT_T(a) = false;
  v = 0;
  if (given_real("minimum-angle=", v))
    for (std::int64_t a : hit) m.ANGLE_MINIMUM_ANGLE(a) = v * DEGRAD, m.ANGLE_MINIMUM_ANGLE_T(a) = false;
  nextwd("PARRDR>");
  if (word_key(2) == "UB") {
    v = 0;
    if (given_real("ub-energy-constant=", v))
      for (std::int64_t a : hit) m.UB_ENERGY_CONSTANT(a) = v, m.UB_ENERGY_CONSTANT_T(a) = false;
    v = 0;
    if (given_real("ub-minimum-distance=", v))
      for (std::int64_t a : hit) m.UB_MINIMUM_DISTANCE(a) = v, m.UB_MINIMUM_DISTANCE_T(a) = false;
  } else {
    savewd();
    // An entry without UB means a UB term of zero: values and flags are both set, unlike TOKEn,
    // which touches neither.
    for (std::int64_t a : hit) {
      m.UB_ENERGY_CONSTANT(a) = m.UB_MINIMUM_DISTANCE(a) = 0.0;
      m.UB_ENERGY_CONSTANT_T(a) = m.UB_MINIMUM_DISTANCE_T(a) = false;
    }
  }
}

// One term's values as read, held back until the whole entry is accepted. A has_ flag is false
// where TOKEn, a query or a bad number gave no value.
struct TermValues {
  double k = 0, phase = 0;
  std::int64_t n = 0;
  bool has_k = false, has_phase = false, has_n = false;
};

void atom_torsion(Work& w, bool dihedral) {
  Mtf& m = mtf();
  const bool whole = read_selections(w, 4);
  const char* prompt = dihedral ? "DIHE>" : "IMPR>";
  const std::string entry = dihedral ? "an atom-based DIHEdral" : "an atom-based IMPRoper";
  const std::int64_t mult = read_multiplicity(prompt, true, entry);
  // A rejected entry still reads its values so that the input stays in step
  // (one group for a count below 1), but keeps none of them and stops at the
  // end of the input.
  std::vector<TermValues> terms;
  bool fits = true;
  // MULT 0 reads one group and MULT 12 reads twelve, though both are rejected below.
  for (std::int64_t j = 1; j <= std::max<std::int64_t>(mult, 1) && !rdr().INPUT_EOF; ++j) {
    TermValues t;
    t.has_k = given_real("energy-constant=", t.k);
    t.has_n = given_int("periodicity=", t.n);
    t.has_phase = given_real("minimum-angle=", t.phase);
    // A periodicity is checked only if one was given, and no longer after the first refusal, so
    // one message is printed.
    if (fits && mult >= 1 && t.has_n) fits = periodicity_fits(t.n, prompt, entry);
    // Groups beyond the tenth are read but not stored, which bounds the memory a large count can
    // take.
    if (j <= kMaxTerms) terms.push_back(t);
  }
  // Input that ended inside the entry leaves its terms unset.
  if (!whole || !fits || mult < 1 || mult > kMaxTerms || static_cast<std::int64_t>(terms.size()) < mult) return;

  auto& I = dihedral ? m.DIHEDRAL_I : m.IMPROPER_I;
  auto& J = dihedral ? m.DIHEDRAL_J : m.IMPROPER_J;
  auto& K = dihedral ? m.DIHEDRAL_K : m.IMPROPER_K;
  auto& L = dihedral ? m.DIHEDRAL_L : m.IMPROPER_L;
  auto& kc = dihedral ? m.DIHEDRAL_ENERGY_CONSTANT : m.IMPROPER_ENERGY_CONSTANT;
  auto& kcT = dihedral ? m.DIHEDRAL_ENERGY_CONSTANT_T : m.IMPROPER_ENERGY_CONSTANT_T;
  auto& ph = dihedral ? m.DIHEDRAL_MINIMUM_ANGLE : m.IMPROPER_MINIMUM_ANGLE;
  auto& phT = dihedral ? m.DIHEDRAL_MINIMUM_ANGLE_T : m.IMPROPER_MINIMUM_ANGLE_T;
  auto& pe = dihedral ? m.DIHEDRAL_PERIODICITY : m.IMPROPER_PERIODICITY;
  auto& peT = dihedral ? m.DIHEDRAL_PERIODICITY_T : m.IMPROPER_PERIODICITY_T;
  const std::int64_t n = dihedral ? m.NPHI : m.NIMPHI;
  // The four selections must fit the atoms in order I J K L or fully reversed, L K J I.
  auto match = [&](std::int64_t t) {
    const std::int64_t i = I(t), j = J(t), k = K(t), l = L(t);
    return (in(w.sel[0], i) && in(w.sel[1], j) && in(w.sel[2], k) && in(w.sel[3], l)) ||
           (in(w.sel[0], l) && in(w.sel[1], k) && in(w.sel[2], j) && in(w.sel[3], i));
  };
  // Compares in listed order: the same four atoms listed in reverse are not a copy.
  auto same_atoms = [&](std::int64_t a, std::int64_t b) {
    return I(a) == I(b) && J(a) == J(b) && K(a) == K(b) && L(a) == L(b);
  };
  std::int64_t t = 1;
  while (t <= n) {
    if (!match(t)) {
      ++t;
      continue;
    }
    // Term j goes to the structure's j-th copy of this dihedral, as long as
    // the list holds such a copy.
    std::int64_t last = 0;
    // With three terms read and copies at 5 and 6 only, terms 1 and 2 go to 5 and 6; at 7 the
    // atoms differ, the loop ends and the third term is unused.
    for (std::int64_t j = 1; j <= mult; ++j) {
      const std::int64_t u = t + j - 1;
      if (u > n || (j > 1 && !same_atoms(u, t))) break;
      const TermValues& v = terms[static_cast<std::size_t>(j - 1)];
      if (v.has_k) kc(u) = v.k, kcT(u) = false;
      if (v.has_phase) ph(u) = v.phase * DEGRAD, phT(u) = false;
      if (v.has_n) pe(u) = v.n, peT(u) = false;
      last = j;
    }
    // Skips the copies just filled, so the second copy does not start again with term 1. last is
    // at least 1 here, because j = 1 cannot break, and so the scan advances.
    t += last;
  }
}

// The atom-based slot that exactly the selected atoms carry, or 0.
std::int64_t slot_of(std::span<const std::int64_t> flags, std::int64_t count) {
  const Mtf& m = mtf();
  const Ipara& ip = ipara();
  // Without this an empty selection would have no atom to take a slot from.
  if (count <= 0) return 0;
  std::int64_t s = 0;
  // One selected atom is enough to propose a slot, since the loop at the end demands the same slot
  // of all of them.
  for (std::int64_t i = m.NATOM; i >= 1; --i)
    if (in(flags, i)) {
      s = m.NONB_TYPE(i);
      break;
    }
  // Only a slot in use qualifies (a stale type number of a type-based atom never does).
  if (s == 0 || s <= ip.NCN || s < MAXCN + 1 - ip.NCN_ATOM || s > MAXCN) return 0;
  // Tests both ways: a selected atom without slot s fails, and so does an unselected atom with it.
  // Otherwise new values for the slot would reach atoms outside the selection.
  for (std::int64_t i = 1; i <= m.NATOM; ++i)
    if (in(flags, i) != (m.NONB_TYPE(i) == s)) return 0;
  return s;
}

std::int64_t count_of(std::span<const std::int64_t> flags) {
  return static_cast<std::int64_t>(std::count(flags.begin(), flags.end(), 1));
}

void nonbonded(Work& w) {
  Ipara& ip = ipara();
  Mtf& m = mtf();
  const char* full = "exceeded MAXCN (PARAM) parameter --> recompile program";
  double eps = 0, sigma = 0, eps14 = 0, sigma14 = 0;
  auto read_values = [&] {
    nextf("epsilon=", eps);
    nextf("sigma=", sigma);
    nextf("1:4-epsilon=", eps14);
    nextf("1:4-sigma=", sigma14);
  };
  if (!atom_based("NONB>")) {
    // Types and atom slots fill the same MAXCN places from opposite ends; they would overlap if
    // their sum passed MAXCN.
    const bool room = ip.NCN + ip.NCN_ATOM < MAXCN;
    if (!room) wrndie(-5, "PARRDR", full);
    std::string name;
    read_name("Lennard-Jones-chemical-type=", name);
    read_values();
    // The return waits until the name and the four values have been consumed.
    if (!room) return;
    ++ip.NCN;
    // Counted and reserved first, since the name and the coefficients are then stored under this
    // number.
    reserve_nonbonded_types(ip.NCN);
    cpara().CN_TYPES(ip.NCN) = name;
    nbtype_update(ip.NCN, eps, sigma, eps14, sigma14, w.f56);
    return;
  }
  const bool whole = read_selections(w, 1);
  read_values();
  if (!whole) return;
  const std::int64_t count = count_of(w.sel[0]);
  if (count == 0) return;
  // Repeating an entry for exactly the same atoms reuses their slot instead of taking another.
  std::int64_t s = slot_of(w.sel[0], count);
  if (s != 0) {
    if (timer().MESSAGE_LEVEL > 5) wrout(" PARRD2-INFO: replacing previous nonbonded slot.");
  } else {
    if (timer().MESSAGE_LEVEL > 5) wrout(" PARRD2-INFO: setting up new nonbonded slot.");
    if (ip.NCN + ip.NCN_ATOM >= MAXCN) {
      wrndie(-5, "PARRDR", full);
      return;
    }
    ++ip.NCN_ATOM;
    // Slots are handed out from the top: with MAXCN at 200 the first is 200, the second 199, the
    // third 198. slot_of relies on this layout for its range test.
    s = MAXCN + 1 - ip.NCN_ATOM;
  }
  for (std::int64_t i = 1; i <= m.NATOM; ++i)
    if (in(w.sel[0], i)) m.NONB_TYPE(i) = s, m.NONB_TYPE_T(i) = false;
  nbslot_update(s, eps, sigma, eps14, sigma14, w.f56);
}

void nbfix(Work& w) {
  const Ipara& ip = ipara();
  Para& p = para();
  // Table positions of the two partners; 0 means not found.
  std::int64_t c = 0, e = 0;
  if (!atom_based("NBFIx=")) {
    std::string t1, t2;
    read_name("NBFIX-first-atom=", t1);
    read_name("NBFIX-second-atom=", t2);
    for (std::int64_t k = 1; k <= ip.NCN && c == 0; ++k)
      if (cmp4(cpara().CN_TYPES(k), t1) == 0) c = k;
    for (std::int64_t k = 1; k <= ip.NCN && e == 0; ++k)
      if (cmp4(cpara().CN_TYPES(k), t2) == 0) e = k;
    if (c == 0 || e == 0)
      wrout(" %NBFIX-ERR: nonbonded entries for atom types " + pad4(t1) + " " + pad4(t2) + " not found");
  } else {
    if (read_selections(w, 2)) {
      // The selection has to be exactly the atoms of one slot; a part of them, or atoms of two
      // slots, gives 0.
      c = slot_of(w.sel[0], count_of(w.sel[0]));
      e = slot_of(w.sel[1], count_of(w.sel[1]));
      if (c == 0) wrout(" %NBFIX-ERR: atom-based nonbonded entry for first selection not found.");
      if (e == 0) wrout(" %NBFIX-ERR: atom-based nonbonded entry for second selection not found.");
    }
  }
  const bool found = c != 0 && e != 0;
  // "?" answers with the pair's current coefficients.
  double a = found ? p.NB_A(c, e) : 0.0, b = found ? p.NB_B(c, e) : 0.0;
  double a14 = found ? p.NB_A14(c, e) : 0.0, b14 = found ? p.NB_B14(c, e) : 0.0;
  // The four values are read even when a partner is not found, which keeps the input in step.
  nextf("A=", a);
  nextf("B=", b);
  nextf("A14=", a14);
  nextf("B14=", b14);
  if (!found) return;
  p.NB_A.set(c, e, a);
  p.NB_B.set(c, e, b);
  p.NB_A14.set(c, e, a14);
  p.NB_B14.set(c, e, b14);
  double eps = 0, sigma = 0;
  // Minimum distances must follow the new coefficients, so sigma is recovered from A and B, then
  // separately from the 1:4 pair. The eps result is not used.
  ljesab(eps, sigma, a, b);
  p.NB_RMIN.set(c, e, (2.0 * sigma) * w.f56);
  ljesab(eps, sigma, a14, b14);
  p.NB_RMIN14.set(c, e, (2.0 * sigma) * w.f56);
}

void reset() {
  Ipara& ip = ipara();
  nextwd("PARRDR>");
  const std::string k = word_key(4);
  // TYPE and ATOM each restrict the reset to one side; ALL, or no qualifier, resets both. A word
  // that is no qualifier belongs to the next entry and is put back.
  bool types = true, atoms = true;
  if (k == "TYPE") atoms = false;
  else if (k == "ATOM") types = false;
  else if (k != "ALL ") savewd();
  // Emptying the tables means zeroing the counts; names and values past the count stay in storage
  // until overwritten.
  if (types) ip.NCB = ip.NCT = ip.NCP = ip.NCI = ip.NCN = 0;
  if (!atoms) return;
  Mtf& m = mtf();
  // Raises the flags that atom-based entries cleared; the numbers in the terms are left as they
  // are.
  for (std::int64_t t = 1; t <= m.NBOND; ++t) m.BOND_MINIMUM_DISTANCE_T(t) = m.BOND_ENERGY_CONSTANT_T(t) = true;
  for (std::int64_t t = 1; t <= m.NTHETA; ++t)
    m.ANGLE_MINIMUM_ANGLE_T(t) = m.ANGLE_ENERGY_CONSTANT_T(t) = m.UB_MINIMUM_DISTANCE_T(t) =
        m.UB_ENERGY_CONSTANT_T(t) = true;
  for (std::int64_t t = 1; t <= m.NPHI; ++t)
    m.DIHEDRAL_MINIMUM_ANGLE_T(t) = m.DIHEDRAL_ENERGY_CONSTANT_T(t) = m.DIHEDRAL_PERIODICITY_T(t) = true;
  for (std::int64_t t = 1; t <= m.NIMPHI; ++t)
    m.IMPROPER_MINIMUM_ANGLE_T(t) = m.IMPROPER_ENERGY_CONSTANT_T(t) = m.IMPROPER_PERIODICITY_T(t) = true;
  // Slot numbers are cleared together with NCN_ATOM below, as a number left on an atom would point
  // to a slot no longer in use.
  for (std::int64_t i = 1; i <= m.NATOM; ++i) m.NONB_TYPE(i) = 0, m.NONB_TYPE_T(i) = true;
  ip.NCN_ATOM = 0;
}

void parrd2(Work& w) {
  LookupFlags& f = upcod();
  // Raised for every PARAmeter statement, even one that just lists the tables.
  f.bonds = f.angles = f.dihedrals = f.impropers = true;
  if (parm_services().set_nb_lookup) parm_services().set_nb_lookup();
  // Must precede the parsing, because the nonbonded and NBFIx handlers multiply by it.
  w.f56 = rmin_factor();
  parse_block("PARRDR>", [&] {
    // Keywords are compared on four characters, padded with blanks, hence "?   ". NBON goes to the
    // nonbonded options and NONB to a type or atom entry.
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-parameter");
    else if (k == "RESE") reset();
    else if (k == "?   ") parsort(), parwtr("OUTPUT", "NORMAL");
    else if (k == "VERB") parsort(), parwtr("OUTPUT", "VERBOSE");
    else if (k == "REDU") parredu(w.sel[0], w.map, w.counters);
    else if (k == "LEAR") parlear();
    else if (k == "BOND") atom_based("BOND>") ? atom_bond(w) : type_bond();
    else if (k == "ANGL") atom_based("ANGLE>") ? atom_angle(w) : type_angle();
    else if (k == "DIHE") atom_based("DIHE>") ? atom_torsion(w, true) : type_torsion(true);
    else if (k == "IMPR") atom_based("IMPR>") ? atom_torsion(w, false) : type_torsion(false);
    else if (k == "NBON") {
      if (parm_services().nbdset_parse) parm_services().nbdset_parse();
      else dsperr("PARRDR", "non-bonded options are not available");
    } else if (k == "NONB") nonbonded(w);
    else if (k == "NBFI") nbfix(w);
    else return false;
    return true;
  });
  // Runs once after the block, so entries added since the last listing are sorted too.
  parsort();
}

}  // namespace

void parrdr() {
  const Mtf& m = mtf();
  // A negative atom count is taken as 0, which gives empty selection arrays.
  const std::int64_t natom = std::max<std::int64_t>(m.NATOM, 0);
  HeapArray<std::int64_t> s1(natom), s2(natom), s3(natom), s4(natom);
  HeapArray<std::int64_t> counters(MAXCP);
  // One array serves whichever term list is being reduced, so it has the length of the longest:
  // 300 bonds, 550 angles, 800 dihedrals and 50 impropers give 800.
  HeapArray<std::int64_t> map(std::max({m.NBOND, m.NTHETA, m.NPHI, m.NIMPHI, std::int64_t{0}}));
  Work w;
  w.sel = {s1.span(), s2.span(), s3.span(), s4.span()};
  w.counters = counters.span();
  w.map = map.span();
  parrd2(w);
  // The blocks go back in reverse order of allocation (destructors).
}

}  // namespace zeb
