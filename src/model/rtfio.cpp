// Residue topologies: the template store, the TOPOlogy statement, automatic angles and dihedrals, and the writer.
#include "model/rtfio.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"

namespace zeb {

// Parses topology text into one process-wide store and prints that store back as topology text.
// rtfrdr_statement dispatches the keywords; template_statement resets the fill counters to the
// last recorded ends, lets the ATOM and term readers append to the shared lists, runs autoan and
// autodi over the bonds just read, and only then records the new ends. Those ends are what the
// writer and outside readers use to find a template's entries, so one template must be finished
// before the next begins. Names are padded to fixed width on entry, and the comparisons and joined
// keys rely on that.
Rtf& rtf() {
  static Rtf t;
  return t;
}

// Both directions matter: padw("CA", 5) gives "CA" plus three blanks, and an eight-letter word
// asked for at width 4 keeps its first four letters. Stored names and search keys must both pass
// through a padding of the same width, or equality tests on them fail.
std::string padw(std::string_view s, std::size_t w) {
  std::string r(s.substr(0, std::min(s.size(), w)));
  r.resize(w, ' ');
  return r;
}

// Only the counters go back to zero; the arrays are not cleared. Entries beyond a counter are
// therefore stale, and code must bound its loops by the counts or by the template ends, not by
// array size.
void rtfini() {
  Rtf& t = rtf();
  t.RT_TYPE_COUNT = 0;
  t.RT_RESIDUE_COUNT = 0;
  t.used = {};
  t.used_excl = 0;
}

// The key is cut or padded to 4 characters, so a longer name finds the template that matches its
// first four. A residue and a patch may share a name because the kind is compared as well. With
// duplicates of one kind, the later template is stored but is not reachable here.
std::int64_t rtf_find(std::string_view name, bool patch) {
  const Rtf& t = rtf();
  const std::string key = padw(name, 4);
  const std::int64_t kind = patch ? 1 : 0;
  for (std::int64_t r = 1; r <= t.RT_RESIDUE_COUNT; ++r)
    if (t.RT_RESIDUE_IS_PATCH(r) == kind && t.RT_RESIDUE_NAME(r) == key) return r;
  return 0;
}

namespace {

constexpr const char* kBlank4 = "    ";

// ---- Appending to the shared lists (the caller has checked the capacity) ----

std::int64_t grow(Rtf& t, int kind) {
  const std::int64_t n = ++t.used[static_cast<std::size_t>(kind)];
  switch (kind) {
    case RT_ATOMS:
      for (auto* v : {&t.RT_ATOM_ACTION, &t.RT_ATOM_NAME, &t.RT_ATOM_TYPE}) v->ensure(n);
      for (auto* v : {&t.RT_ATOM_EXCL_END, &t.RT_ATOM_GROUP}) v->ensure(n, 0);
      for (auto* v : {&t.RT_ATOM_MASS, &t.RT_ATOM_CHARGE}) v->ensure(n, 0.0);
      break;
    case RT_BONDS:
      for (auto* v : {&t.RT_BOND_ACTION, &t.RT_BOND_I, &t.RT_BOND_J}) v->ensure(n);
      break;
    case RT_ANGLES:
      for (auto* v : {&t.RT_ANGLE_ACTION, &t.RT_ANGLE_I, &t.RT_ANGLE_J, &t.RT_ANGLE_K}) v->ensure(n);
      break;
    case RT_DIHEDRALS:
      for (auto* v : {&t.RT_DIHEDRAL_ACTION, &t.RT_DIHEDRAL_I, &t.RT_DIHEDRAL_J, &t.RT_DIHEDRAL_K, &t.RT_DIHEDRAL_L})
        v->ensure(n);
      break;
    default:
      for (auto* v : {&t.RT_IMPROPER_ACTION, &t.RT_IMPROPER_I, &t.RT_IMPROPER_J, &t.RT_IMPROPER_K, &t.RT_IMPROPER_L})
        v->ensure(n);
      break;
  }
  return n;
}

void put_angle(Rtf& t, std::int64_t e, std::string_view act, const std::string& a, const std::string& b,
               const std::string& c) {
  t.RT_ANGLE_ACTION(e) = act;
  t.RT_ANGLE_I(e) = a;
  t.RT_ANGLE_J(e) = b;
  t.RT_ANGLE_K(e) = c;
}
void put_dihedral(Rtf& t, std::int64_t e, std::string_view act, const std::string& a, const std::string& b,
                  const std::string& c, const std::string& d) {
  t.RT_DIHEDRAL_ACTION(e) = act;
  t.RT_DIHEDRAL_I(e) = a;
  t.RT_DIHEDRAL_J(e) = b;
  t.RT_DIHEDRAL_K(e) = c;
  t.RT_DIHEDRAL_L(e) = d;
}

// The bonds of one template as a graph over its atom names: for each name,
// its bonds in list order.  Bonds marked for deletion take no part.
struct BondGraph {
  std::unordered_map<std::string, std::size_t> id;
  std::vector<std::vector<std::int64_t>> incident;
  // Scanning the bonds in ascending order leaves each incident list sorted, which the binary
  // searches in neighbours and autodi depend on. An empty range (b1 < b0) gives an empty graph.
  BondGraph(const Rtf& t, std::int64_t b0, std::int64_t b1) {
    for (std::int64_t b = b0; b <= b1; ++b) {
      if (t.RT_BOND_ACTION(b) == "DELE") continue;
      const std::size_t i = of(t.RT_BOND_I(b));
      const std::size_t j = of(t.RT_BOND_J(b));
      incident[i].push_back(b);
      // A bond whose two ends carry the same name is entered once, so no list holds a bond number
      // twice.
      if (j != i) incident[j].push_back(b);
    }
  }
  std::size_t of(const std::string& name) {
    // The next free slot number is offered as the value; if the name is already known, try_emplace
    // keeps the old number and no list is added. Names thus get the numbers 0, 1, 2 in order of
    // first appearance, matching their positions in `incident`.
    auto [it, added] = id.try_emplace(name, incident.size());
    if (added) incident.emplace_back();
    return it->second;
  }
  // An atom with no live bond, for example one whose bonds are all marked DELE, has no entry and
  // yields the shared empty list. The reference returned stays valid only while the graph gains no
  // names.
  const std::vector<std::int64_t>& at(const std::string& name) const {
    static const std::vector<std::int64_t> none;
    auto it = id.find(name);
    return it == id.end() ? none : incident[it->second];
  }
};

// Bonds sharing an atom with bond b (b itself excluded), ascending, those
// after `after` only.
void neighbours(const Rtf& t, const BondGraph& g, std::int64_t b, std::int64_t after, std::vector<std::int64_t>& out) {
  const auto& p = g.at(t.RT_BOND_I(b));
  const auto& q = g.at(t.RT_BOND_J(b));
  out.clear();
  auto i = std::upper_bound(p.begin(), p.end(), after);
  auto j = std::upper_bound(q.begin(), q.end(), after);
  // A bond that touches both atoms stands in both lists, and the last branch steps past it in
  // both, so it comes out once. For b = 2, after = 2, lists {2,5} and {2,3,5}, the result is
  // {3,5}.
  while (i != p.end() || j != q.end()) {
    std::int64_t v;
    if (j == q.end() || (i != p.end() && *i < *j)) v = *i++;
    else if (i == p.end() || *j < *i) v = *j++;
    else v = (++i, *j++);
    if (v != b) out.push_back(v);
  }
}

// The names are joined without a separator. This stays unambiguous because each one is exactly 5
// characters wide; names of varying width could make two different angles share a key.
std::string key3(const std::string& a, const std::string& b, const std::string& c) { return a + b + c; }
std::string key4(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
  return a + b + c + d;
}

}  // namespace

// Needs a1 to equal the current fill of the angle list: new entries go in at the end of that list,
// and the final compaction shortens it. A template in the middle of the store cannot be handled
// this way.
void autoan(std::int64_t b0, std::int64_t b1, std::int64_t a0, std::int64_t& a1, std::string_view action) {
  Rtf& t = rtf();
  std::unordered_set<std::string> explicit_angles;
  for (std::int64_t e = a0; e <= a1; ++e) {
    // Each angle already present is entered in both directions, since A-B-C and C-B-A are the same
    // angle. The action is not looked at, so OMIT and DELE entries also block generation.
    explicit_angles.insert(key3(t.RT_ANGLE_I(e), t.RT_ANGLE_J(e), t.RT_ANGLE_K(e)));
    explicit_angles.insert(key3(t.RT_ANGLE_K(e), t.RT_ANGLE_J(e), t.RT_ANGLE_I(e)));
  }
  const BondGraph g(t, b0, b1);
  std::vector<std::int64_t> partners;
  for (std::int64_t j = b0; j <= b1; ++j) {
    if (t.RT_BOND_ACTION(j) == "DELE") continue;
    // Only partners numbered above j are taken, so each pair of bonds is met once. Bonds 1 A-B, 2
    // B-C and 3 B-D give A-B-C and A-B-D from bond 1, then C-B-D from bond 2.
    neighbours(t, g, j, j, partners);
    const std::string ji = t.RT_BOND_I(j), jj = t.RT_BOND_J(j);
    for (std::int64_t k : partners) {
      const std::string &ki = t.RT_BOND_I(k), &kj = t.RT_BOND_J(k);
      std::string a, b, c;
      // The four cases find the shared atom and put it in the middle as b, with the free ends of
      // bond j and bond k as a and c.
      if (ji == ki) a = jj, b = ji, c = kj;
      else if (ji == kj) a = jj, b = ji, c = ki;
      else if (jj == ki) a = ji, b = jj, c = kj;
      else a = ji, b = jj, c = ki;
      // A bond listed twice would make an angle that ends where it starts:
      // a self angle, which no template may hold.
      if (a == c) continue;
      if (explicit_angles.count(key3(a, b, c))) continue;
      if (t.used[RT_ANGLES] >= MXRTT) {
        wrndie(-5, "AUTOAN", "exceeded MXRTT (RTF) parameter --> recompile program");
        continue;
      }
      a1 = grow(t, RT_ANGLES);
      put_angle(t, a1, action, a, b, c);
    }
  }
  // OMIT entries only suppressed generation; they go now.
  std::int64_t kept = a0 - 1;
  // Kept entries slide down over the omitted ones in their old order. With entries 5 to 8 and
  // number 6 marked OMIT, 7 moves to 6 and 8 to 7; the list fill then drops by one and a1 becomes
  // 7.
  for (std::int64_t e = a0; e <= a1; ++e) {
    if (t.RT_ANGLE_ACTION(e) == "OMIT") continue;
    if (++kept != e)
      put_angle(t, kept, t.RT_ANGLE_ACTION(e), t.RT_ANGLE_I(e), t.RT_ANGLE_J(e), t.RT_ANGLE_K(e));
  }
  t.used[RT_ANGLES] -= a1 - kept;
  a1 = kept;
}

// Works on the tail of the dihedral list just as autoan does on the angles, so d1 must equal that
// list's fill on entry. Bond k is taken as the middle bond, and one bond is attached at each of
// its ends.
void autodi(std::int64_t b0, std::int64_t b1, std::int64_t d0, std::int64_t& d1, std::string_view action) {
  Rtf& t = rtf();
  std::unordered_set<std::string> explicit_dihedrals;
  for (std::int64_t e = d0; e <= d1; ++e) {
    const std::string &i = t.RT_DIHEDRAL_I(e), &j = t.RT_DIHEDRAL_J(e), &k = t.RT_DIHEDRAL_K(e),
                      &l = t.RT_DIHEDRAL_L(e);
    explicit_dihedrals.insert(key4(i, j, k, l));
    explicit_dihedrals.insert(key4(l, k, j, i));
  }
  const BondGraph g(t, b0, b1);
  std::vector<std::int64_t> around;
  for (std::int64_t k = b0; k <= b1; ++k) {
    if (t.RT_BOND_ACTION(k) == "DELE") continue;
    // Starting after b0 - 1 lets all neighbours of k through, lower-numbered ones included,
    // because an end bond may be listed before or after the middle one.
    neighbours(t, g, k, b0 - 1, around);
    const std::string ki = t.RT_BOND_I(k), kj = t.RT_BOND_J(k);
    for (std::int64_t m : around) {
      const std::string &mi = t.RT_BOND_I(m), &mj = t.RT_BOND_J(m);
      std::string wi, wj, wk;
      // Orients the chain so that wj is the atom shared by bonds m and k, wi the far end of m, and
      // wk the other end of k, where the fourth atom is then sought.
      if (ki == mi) wi = mj, wj = ki, wk = kj;
      else if (ki == mj) wi = mi, wj = ki, wk = kj;
      else if (kj == mi) wi = mj, wj = kj, wk = ki;
      else wi = mi, wj = kj, wk = ki;
      const auto& ends = g.at(wk);
      // Asking for d above m gives each chain one direction. With bonds 1 A-B, 2 B-C, 3 C-D and k
      // = 2, m = 1 finds d = 3 and makes A-B-C-D; m = 3 finds nothing above 3 at B, so D-C-B-A is
      // not added too.
      for (auto it = std::upper_bound(ends.begin(), ends.end(), m); it != ends.end(); ++it) {
        const std::int64_t d = *it;
        if (d == k) continue;
        const std::string wl = t.RT_BOND_I(d) == wk ? t.RT_BOND_J(d) : t.RT_BOND_I(d);
        // Three bonds round a three-membered ring, or a bond listed twice,
        // name an atom twice: a self dihedral, which no template may hold.
        if (wl == wi || wl == wj || wi == wk) continue;
        if (explicit_dihedrals.count(key4(wi, wj, wk, wl))) continue;
        if (t.used[RT_DIHEDRALS] >= MXRTP) {
          wrndie(-5, "AUTOAN", "exceeded MXRTP (RTF) parameter --> recompile program");
          continue;
        }
        d1 = grow(t, RT_DIHEDRALS);
        put_dihedral(t, d1, action, wi, wj, wk, wl);
      }
    }
  }
  std::int64_t kept = d0 - 1;
  for (std::int64_t e = d0; e <= d1; ++e) {
    if (t.RT_DIHEDRAL_ACTION(e) == "OMIT") continue;
    if (++kept != e)
      put_dihedral(t, kept, t.RT_DIHEDRAL_ACTION(e), t.RT_DIHEDRAL_I(e), t.RT_DIHEDRAL_J(e), t.RT_DIHEDRAL_K(e),
                   t.RT_DIHEDRAL_L(e));
  }
  // The same compaction as in autoan: the fill loses exactly the number of OMIT entries removed,
  // so the next append follows the last kept dihedral.
  t.used[RT_DIHEDRALS] -= d1 - kept;
  d1 = kept;
}

namespace {

// ---- The TOPOlogy statement ----

struct Switches {
  bool angles = false, dihedrals = false;
};

// Reads one 5-character name.
std::string name5(std::string_view prompt) {
  std::string v;
  nextst(prompt, v, 5);
  return padw(v, 5);
}

// A name word "?" (which only shows the value) or "" leaves a name blank,
// and "=" (read only after an "=" of its own) cannot be read back: nothing a
// written file could name again.
bool unnamed(std::string_view name) {
  const std::size_t end = name.find_last_not_of(' ');
  return end == std::string_view::npos || name.substr(0, end + 1) == "=";
}

// Magnitudes from 9998 up mean "not given" in the tables and are written as
// nothing, so such a value would not survive WRITe TOPOlogy: refused, the
// value before it kept.
void read_storable(const char* prompt, double& value) {
  double v = value;
  nextf(prompt, v);
  if (rt_given(v)) {
    value = v;
  } else if (v != value) {
    wrout(std::string(" %RTFIO-ERR: ") + prompt + " of 9998 or more in magnitude ignored");
  }
}

void mass_statement() {
  Rtf& t = rtf();
  std::string type = "    ";
  nexta4("ATOM-TYPE=", type);
  // A type already in the table is found here and its mass is replaced in place, so no type name
  // is entered twice.
  std::int64_t i = srchc4(type, t.RT_TYPE_NAME.span(t.RT_TYPE_COUNT), 1, t.RT_TYPE_COUNT, -9999);
  if (i == -9999) {
    if (t.RT_TYPE_COUNT >= MAXAT2) {
      wrndie(-5, "RTFRDR", "exceeded MAXAT2 (RTF) parameter --> recompile program");
      double dropped = RT_NOT_GIVEN;
      nextf("ATOM-MASS=", dropped);  // the value still belongs to this statement
      return;
    }
    i = ++t.RT_TYPE_COUNT;
    t.RT_TYPE_NAME.ensure(i);
    t.RT_TYPE_MASS.ensure(i, RT_NOT_GIVEN);
    t.RT_TYPE_NAME(i) = type;
    // Set explicitly, so that the starting value does not depend on what an earlier filling of the
    // store left in this slot.
    t.RT_TYPE_MASS(i) = RT_NOT_GIVEN;
  }
  nextf("ATOM-MASS=", t.RT_TYPE_MASS(i));
}

void autogenerate(Switches& sw) {
  Reader& r = rdr();
  pusend("AUTOGENERATE>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd("AUTOGENERATE>");
    const std::string k = word_key(4);
    if (k == "ANGL") nextlo("ANGLe=", sw.angles);
    else if (k == "DIHE") nextlo("DIHEdral=", sw.dihedrals);
    else chkend("AUTOGENERATE>", r.PARSER_DONE);
  }
  // Cleared again because the enclosing loop tests the same flag; left true, the END of this inner
  // block would end the whole TOPOlogy statement. The other nested readers do the same.
  r.PARSER_DONE = false;
}

// One ATOM statement of a template (first: the template's first atom).
void atom_statement(const std::string& action, bool residue, std::int64_t first, std::int64_t& group,
                    bool& undefined_mass) {
  Rtf& t = rtf();
  Reader& r = rdr();
  const std::string name = name5("ATOM-iupac-name=");
  // The search begins at the template's own first atom, so equal names in other templates are no
  // conflict. A duplicate is reported but still stored.
  for (std::int64_t a = first; a <= t.used[RT_ATOMS]; ++a)
    if (t.RT_ATOM_NAME(a) == name) {
      wrout(" %RTFIO-ERR: Duplicate atom name " + name);
      break;
    }
  // An atom beyond the capacity, or without a name ("?" or ""), is still
  // read to its END, into nowhere.
  std::int64_t a = 0;
  std::string type = kBlank4;
  // A MODI atom without a CHARge keeps "not given", which the writer leaves out; with any other
  // action the charge starts at zero.
  double charge = action == "MODI" ? RT_NOT_GIVEN : 0.0, mass = RT_NOT_GIVEN;
  std::vector<std::string> excl;
  if (unnamed(name)) {
    wrout(" %RTFIO-ERR: atom without a name ignored");
  } else if (t.used[RT_ATOMS] >= MXRTA) {
    wrndie(-5, "RTFRDR", "exceeded MXRTA (RTF) parameter --> recompile program");
  } else {
    a = grow(t, RT_ATOMS);
    t.RT_ATOM_NAME(a) = name;
    t.RT_ATOM_ACTION(a) = action;
    // Atoms of a residue that come before any GROUp fall into group 1, and a GROUp after them
    // opens group 2. Patch atoms before any GROUp keep 0, for which the writer prints no GROUp
    // line.
    if (residue && group == 0) group = 1;
    t.RT_ATOM_GROUP(a) = group;
    // Starts the atom with an empty exclusion range, because its first name would be one past this
    // end. If 7 names are in use and two are added, they become 8 and 9 and the end moves to 9.
    t.RT_ATOM_EXCL_END(a) = t.used_excl;
  }
  pusend("ATOM>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd("ATOM>");
    const std::string k = word_key(4);
    if (k == "CHAR") {
      read_storable("CHARge=", charge);
    } else if (k == "MASS") {
      read_storable("MASS=", mass);
    } else if (k == "TYPE") {
      nexta4("ATOM-TYPE=", type);
    } else if (k == "EXCL") {
      std::string w;
      nextst("EXCLusion=", w, 5);
      // Without the opening parenthesis only this word is consumed, and reading goes on with the
      // next keyword of the ATOM block.
      if (w != "(") {
        wrout(" %EXCL-ERR: \"(\" expected");
        continue;
      }
      for (;;) {
        nextst("EXCLusions:", w, 5);
        // The end-of-input test keeps a list without its closing parenthesis from looping forever.
        if (w == ")" || r.INPUT_EOF) break;
        if (unnamed(w)) {
          wrout(" %RTFIO-ERR: exclusion without a name ignored");
          continue;
        }
        if (t.used_excl >= MXRTX) {
          wrndie(-5, "RTFRDR", "exceeded MXRTX (RTF) parameter --> recompile program");
          continue;
        }
        if (a == 0) continue;
        const std::int64_t e = ++t.used_excl;
        t.RT_EXCL_NAME.ensure(e);
        t.RT_EXCL_NAME(e) = padw(w, 5);
        t.RT_ATOM_EXCL_END(a) = e;
      }
    } else {
      chkend("ATOM>", r.PARSER_DONE);
    }
  }
  r.PARSER_DONE = false;
  if (a == 0) return;
  // An explicit MASS wins over the type table. Without one, the type's mass is looked up for an
  // unprefixed residue atom or whenever a TYPE was given; a patch atom that names no type keeps
  // its mass as not given, with no warning.
  if (!rt_given(mass) && (action == kBlank4 || type != kBlank4)) {
    const std::int64_t i = srchc4(type, t.RT_TYPE_NAME.span(t.RT_TYPE_COUNT), 1, t.RT_TYPE_COUNT, -9999);
    if (i != -9999) mass = t.RT_TYPE_MASS(i);
    else undefined_mass = true;
  }
  t.RT_ATOM_TYPE(a) = type;
  t.RT_ATOM_CHARGE(a) = charge;
  t.RT_ATOM_MASS(a) = mass;
}

// Names of a term; the message when two of them are equal.
bool distinct(const std::vector<std::string>& n) {
  for (std::size_t i = 0; i < n.size(); ++i)
    for (std::size_t j = i + 1; j < n.size(); ++j)
      if (n[i] == n[j]) return false;
  return true;
}
std::string joined(const std::vector<std::string>& n) {
  std::string s;
  for (std::size_t i = 0; i < n.size(); ++i) s += (i ? " " : "") + n[i];
  return s;
}

// One row per kind lets the four term statements share their code. `count` sizes the name list
// that store_term indexes according to `kind`, so the two must agree.
struct TermSpec {
  int kind;
  const char* prompts[4];
  std::size_t count;
  const char* self;      // text before the names of a self term
  const char* capacity;  // message of the full list
  std::int64_t cap;
};
const TermSpec kBond{RT_BONDS, {"BOND-I=", "BOND-J="}, 2, " %RTFRDR-ERR: self bond ",
                     "exceeded MXRTB (RTF) parameter --> recompile program", MXRTB};
const TermSpec kAngle{RT_ANGLES, {"ANGLE-I=", "ANGLE-J=", "ANGLE-K="}, 3, " %RTFRDR-ERR: self angle ",
                      "exceeded MXRTT (RTF) parameter --> recompile program", MXRTT};
const TermSpec kDihedral{RT_DIHEDRALS, {"DIHEdral-I=", "DIHEdral-J=", "DIHEdral-K=", "DIHEdral-L="}, 4,
                         " %RTFRDR-ERR: self dihedral ", "exceeded MXRTP (RTF) parameter --> recompile program",
                         MXRTP};
const TermSpec kImproper{RT_IMPROPERS, {"IMPRoper-I=", "IMPRoper-J=", "IMPRoper-K=", "IMPRoper-L="}, 4,
                         " %RTFRDR-ERR: self improper", "exceeded MXRTI (RTF) parameter --> recompile program",
                         MXRTI};

void store_term(const TermSpec& s, const std::string& action, const std::vector<std::string>& n) {
  Rtf& t = rtf();
  if (t.used[static_cast<std::size_t>(s.kind)] >= s.cap) {
    wrndie(-5, "RTFRDR", s.capacity);
    return;
  }
  const std::int64_t e = grow(t, s.kind);
  switch (s.kind) {
    case RT_BONDS:
      t.RT_BOND_ACTION(e) = action;
      t.RT_BOND_I(e) = n[0];
      t.RT_BOND_J(e) = n[1];
      break;
    case RT_ANGLES:
      put_angle(t, e, action, n[0], n[1], n[2]);
      break;
    case RT_DIHEDRALS:
      put_dihedral(t, e, action, n[0], n[1], n[2], n[3]);
      break;
    default:
      t.RT_IMPROPER_ACTION(e) = action;
      t.RT_IMPROPER_I(e) = n[0];
      t.RT_IMPROPER_J(e) = n[1];
      t.RT_IMPROPER_K(e) = n[2];
      t.RT_IMPROPER_L(e) = n[3];
      break;
  }
}

void term_statement(const TermSpec& s, const std::string& action) {
  std::vector<std::string> n(s.count);
  // All names, and a MULTiplity if present, are read before any check, so a refused term leaves
  // the reader at the start of the next statement.
  for (std::size_t i = 0; i < s.count; ++i) n[i] = name5(s.prompts[i]);
  std::int64_t copies = 1;
  if (s.kind == RT_DIHEDRALS || s.kind == RT_IMPROPERS) {
    // MULTiplity is optional, so this reads one word ahead; any other word is handed back for the
    // template loop to interpret.
    nextwd("RESIDUE>");
    if (word_key(4) == "MULT") nexti("MULTiplity=", copies);
    else savewd();
  }
  if (!distinct(n)) {
    wrout(s.self + joined(n) + " ignored");
    return;
  }
  for (const std::string& name : n)
    if (unnamed(name)) {
      wrout(" %RTFRDR-ERR: term with an atom without a name ignored");
      return;
    }
  // A multiplicity of 3 stores three identical entries in a row, while zero or a negative number
  // stores none. Capacity is tested for each copy, so a nearly full list may take only some of
  // them.
  for (std::int64_t c = 0; c < copies; ++c) store_term(s, action, n);
}

void template_statement(bool residue, const Switches& sw) {
  Rtf& t = rtf();
  Reader& r = rdr();
  std::string name = kBlank4;
  nexta4("NAME=", name);
  const std::int64_t kind = residue ? 0 : 1;
  for (std::int64_t q = 1; q <= t.RT_RESIDUE_COUNT; ++q)
    if (t.RT_RESIDUE_NAME(q) == name && t.RT_RESIDUE_IS_PATCH(q) == kind)
      wrout(" %RTFRDR-ERR: duplicate (P-)RESIdue name " + name);
  // The lists continue where the last template's end (entries of a refused
  // template are overwritten by the next one).
  for (int k = 0; k < 5; ++k) t.used[static_cast<std::size_t>(k)] = t.end(k, t.RT_RESIDUE_COUNT);
  // The fill of the exclusion list has no slot in the template ends; it is recovered from the last
  // atom kept, so names belonging to a discarded template are given up as well.
  t.used_excl = t.used[RT_ATOMS] > 0 ? t.RT_ATOM_EXCL_END(t.used[RT_ATOMS]) : 0;
  // Stays 0 when the template table is full: the block is still read through to its END, but no
  // ends are recorded for it.
  std::int64_t r_index = 0;
  if (t.RT_RESIDUE_COUNT >= MXRTRS) {
    wrndie(-5, "RTFRDR", "exceeded MXRTRS (RTF) parameter --> recompile program");
  } else {
    r_index = ++t.RT_RESIDUE_COUNT;
    t.RT_RESIDUE_NAME.ensure(r_index);
    t.RT_RESIDUE_IS_PATCH.ensure(r_index, 0);
    t.RT_RESIDUE_ENDS.ensure(r_index);
    t.RT_RESIDUE_NAME(r_index) = name;
    t.RT_RESIDUE_IS_PATCH(r_index) = kind;
  }
  // Snapshot of the fills before reading. The template's own entries run from start + 1 to the
  // current fill; with 12 atoms stored earlier, its first atom is number 13.
  const std::array<std::int64_t, 5> start = t.used;
  std::int64_t group = 0;
  bool undefined_mass = false;

  pusend("RESIDUE>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd("RESIDUE>");
    std::string k = word_key(4);
    std::string action = residue ? kBlank4 : "ADD ";
    bool prefix = true;
    // In a residue only OMIT is a prefix; ADD, DELE and MODI count as prefixes in patches alone.
    // Once a prefix is found, the following word becomes the statement keyword.
    if (k == "OMIT") action = "OMIT";
    else if (!residue && word_is("ADD")) action = "ADD ";
    else if (!residue && k == "DELE") action = "DELE";
    else if (!residue && k == "MODI") action = "MODI";
    else prefix = false;
    if (prefix) {
      nextwd("RESIdue>");
      k = word_key(4);
    }
    if (k == "ATOM") {
      atom_statement(action, residue, start[RT_ATOMS] + 1, group, undefined_mass);
    } else if (k == "BOND") {
      term_statement(kBond, action);
    } else if (k == "ANGL") {
      term_statement(kAngle, action);
    } else if (k == "DIHE") {
      term_statement(kDihedral, action);
    } else if (k == "IMPR") {
      term_statement(kImproper, action);
    } else if (k == "DONO") {
      // The names are read and dropped; left unread, they would be taken as keywords by the loop.
      name5("DONOr-hydrogen=");
      name5("DONOr-atom=");
    } else if (k == "ACCE") {
      name5("ACCEptor-atom=");
      name5("ANTEcedent-atom=");
    } else if (k == "GROU") {
      ++group;
    } else {
      chkend("RESIDUE>", r.PARSER_DONE);
    }
  }
  r.PARSER_DONE = false;

  // Generated entries of a patch act like its unprefixed entries (they add);
  // blank actions would make them inert and change their meaning on re-reading.
  const std::string_view generated = residue ? std::string_view(kBlank4) : std::string_view("ADD ");
  // Generation waits until the block has ended because it needs all the bonds and all the explicit
  // or omitted terms. With a switch off, OMIT entries of that kind stay in the list.
  if (sw.angles) {
    std::int64_t last = t.used[RT_ANGLES];
    autoan(start[RT_BONDS] + 1, t.used[RT_BONDS], start[RT_ANGLES] + 1, last, generated);
  }
  if (sw.dihedrals) {
    std::int64_t last = t.used[RT_DIHEDRALS];
    autodi(start[RT_BONDS] + 1, t.used[RT_BONDS], start[RT_DIHEDRALS] + 1, last, generated);
  }
  // Recorded last, after generation has added entries and removed omitted ones; earlier ends would
  // cut off or misplace the terms.
  if (r_index != 0) t.RT_RESIDUE_ENDS(r_index) = t.used;
  if (undefined_mass) {
    wrout(" %RTFIO-warning: undefined masses in residue " + name);
    wrndie(5, "RTFIO", "there are undefined masses.");
  }
}

void rtfrdr_statement() {
  Reader& r = rdr();
  // The switches live for one TOPOlogy statement and begin switched off. AUTOgenerate affects only
  // the templates that follow it.
  Switches sw;
  pusend("RTFRDR>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd("RTFRDR>");
    bool used = false;
    miscom("RTFRDR>", used);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-topology");
    else if (k == "RESE") rtfini();
    else if (k == "?   ") rtwrit("OUTPUT");
    else if (k == "MASS") mass_statement();
    else if (k == "RESI" || k == "PRES") template_statement(k == "RESI", sw);
    else if (k == "AUTO") autogenerate(sw);
    else chkend("RTFRDR>", r.PARSER_DONE);
  }
  r.PARSER_DONE = false;
}

// ---- The writer ----

std::string fixed(double v, int w) { return ff::F(v, w, 4); }

void write_template(std::int64_t unit, std::int64_t r) {
  const Rtf& t = rtf();
  auto put = [unit](const std::string& s) { put_line(unit, s); };
  put(" !-----------------------------------------------------------");
  put(" ");
  put((t.is_patch(r) ? " PRESidue " : " RESIdue ") + name_word(t.RT_RESIDUE_NAME(r)));
  put(" ");
  std::int64_t last_group = 0;
  for (std::int64_t a = t.first(RT_ATOMS, r); a <= t.last(RT_ATOMS, r); ++a) {
    // A GROUp line is printed where the group number changes from one atom to the next. The
    // numbers themselves are not written; reading the text back counts the GROUp lines anew.
    if (t.RT_ATOM_GROUP(a) != last_group) {
      put(" GROUp");
      last_group = t.RT_ATOM_GROUP(a);
    }
    std::string line = "      ";
    if (t.RT_ATOM_ACTION(a) != kBlank4) line += t.RT_ATOM_ACTION(a);
    line += " ATOM  " + name_word(t.RT_ATOM_NAME(a));
    line += t.RT_ATOM_TYPE(a) == kBlank4 ? std::string(" ") : " TYPE=" + name_word(t.RT_ATOM_TYPE(a));
    line += rt_given(t.RT_ATOM_CHARGE(a)) ? " CHARge=" + fixed(t.RT_ATOM_CHARGE(a), 10) : std::string(" ");
    line += rt_given(t.RT_ATOM_MASS(a)) ? " MASS=" + fixed(t.RT_ATOM_MASS(a), 10) + "  " : std::string(" ");
    const std::int64_t e0 = t.excl_first(a), e1 = t.RT_ATOM_EXCL_END(a);
    // An end below the first index means the atom has no exclusions, so its END goes on the same
    // line.
    if (e1 < e0) {
      put(line + " END");
      continue;
    }
    put(line);
    put("        EXCLude=(");
    std::string names;
    int on_line = 0;
    for (std::int64_t e = e0; e <= e1; ++e) {
      names += name_word(t.RT_EXCL_NAME(e)) + " ";
      // Thirteen names fill a line, and the test after the loop prints the remainder: 28 names
      // give lines of 13, 13 and 2, while 26 leave no empty third line.
      if (++on_line == 13) {
        put("          " + names);
        names.clear();
        on_line = 0;
      }
    }
    if (on_line > 0) put("          " + names);
    put("        )");
    put("      END !ATOM");
  }
  if (last_group != 0) put(" !END GROUp");

  // Prints one list of the template, or nothing at all, not even the blank line, when it has no
  // entries. The callback builds each line, since the kinds differ in columns and number of atoms.
  auto section = [&](int kind, const char* word, auto names) {
    const std::int64_t e0 = t.first(kind, r), e1 = t.last(kind, r);
    if (e1 < e0) return;
    put(" ");
    for (std::int64_t e = e0; e <= e1; ++e) put(names(e, word));
  };
  section(RT_BONDS, " BOND  ", [&](std::int64_t e, const char* w) {
    return " " + t.RT_BOND_ACTION(e) + w + name_word(t.RT_BOND_I(e)) + " " + name_word(t.RT_BOND_J(e));
  });
  section(RT_ANGLES, " ANGLe  ", [&](std::int64_t e, const char* w) {
    return " " + t.RT_ANGLE_ACTION(e) + w + name_word(t.RT_ANGLE_I(e)) + " " + name_word(t.RT_ANGLE_J(e)) + " " +
           name_word(t.RT_ANGLE_K(e));
  });
  section(RT_DIHEDRALS, " DIHEdral  ", [&](std::int64_t e, const char* w) {
    return " " + t.RT_DIHEDRAL_ACTION(e) + w + name_word(t.RT_DIHEDRAL_I(e)) + " " + name_word(t.RT_DIHEDRAL_J(e)) +
           " " + name_word(t.RT_DIHEDRAL_K(e)) + " " + name_word(t.RT_DIHEDRAL_L(e));
  });
  section(RT_IMPROPERS, " IMPRoper  ", [&](std::int64_t e, const char* w) {
    return " " + t.RT_IMPROPER_ACTION(e) + w + name_word(t.RT_IMPROPER_I(e)) + " " + name_word(t.RT_IMPROPER_J(e)) +
           " " + name_word(t.RT_IMPROPER_K(e)) + " " + name_word(t.RT_IMPROPER_L(e));
  });
  put(" ");
  put(" ");
  put(" END ! RESIdue " + name_word(t.RT_RESIDUE_NAME(r)));
}

}  // namespace

void rtfrdr() { rtfrdr_statement(); }

void rtwrit(const std::string& file) {
  const Rtf& t = rtf();
  std::int64_t unit = 0;
  bool error = false;
  assfil(file, unit, "WRITE", "FORMATTED", error);
  if (error) return;
  if (file != "OUTPUT") wrtitl(unit, 0);
  put_line(unit, " ");
  // Types are written ahead of the templates because an ATOM without a mass of its own looks up
  // its type at the moment it is read.
  for (std::int64_t i = 1; i <= t.RT_TYPE_COUNT; ++i)
    put_line(unit, " MASS " + name_word(t.RT_TYPE_NAME(i)) + " " + ff::F(t.RT_TYPE_MASS(i), 8, 4));
  for (std::int64_t r = 1; r <= t.RT_RESIDUE_COUNT; ++r) write_template(unit, r);
  vclose(unit, "KEEP", error);
}

namespace {
const StatementRegistrar topo_reg("TOPO", rtfrdr);
const RoutineRegistrar rtfini_reg("rtfini", rtfini);
// The flag's value is of no interest; initialising it runs the lambda, which installs rtwrit as
// the dispatcher's writer without a direct call from here.
const bool writer_registered = [] {
  dispatch_hooks().rtwrit = rtwrit;
  return true;
}();
}  // namespace

}  // namespace zeb
