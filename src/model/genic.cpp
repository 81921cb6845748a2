// Building the structure from templates: residue generation, the patch engine and the PATCh statement.
#include "model/genic.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/mapic.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "model/rtfio.hpp"
#include "services/array.hpp"
#include "services/cstack.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/sort.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

namespace {

// Builds the molecular structure from topology templates. genres appends one residue with its
// atoms, groups, terms and exclusions. patch changes existing atoms that are named through a
// PatchRefs list: an Application object edits the atoms, renumbers the tail of the atom list if
// needed, and then edits terms and exclusions under the new numbers. Deleted terms are marked with
// kRemoved and left for cmpric at the end. patset reads a PATC statement into such a list and
// calls patch. This constant is the answer of the name lookups when no atom fits.
constexpr std::int64_t kNotFound = -9999;

}  // namespace

// Labels are packed four characters per entry into cells_ until these are full. Then the labels so
// far are copied to own_, which is used from there on: with 8 cells the third label causes the
// move.
void PatchRefs::add(std::string_view l, std::int64_t a) {
  const std::size_t n = atom.size();
  if (!spilled_ && 4 * (n + 1) > cells_.size()) {
    own_.assign(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(4 * n));
    spilled_ = true;
  }
  const std::string p = padw(l.substr(0, std::min<std::size_t>(l.size(), 4)), 4);
  if (spilled_) own_ += p;
  else std::memcpy(cells_.data() + 4 * n, p.data(), 4);
  atom.push_back(a);
}

// Copies the label together with the atom number, whichever storage is in use. The entry at from
// stays as it was, so the caller has to truncate after closing gaps.
void PatchRefs::move(std::size_t to, std::size_t from) {
  atom[to] = atom[from];
  char* c = spilled_ ? own_.data() : cells_.data();
  std::memmove(c + 4 * to, c + 4 * from, 4);
}

// own_ must be cut as well, because add appends at its end; in cells_ add writes at a place
// computed from the entry count, so nothing has to be cleared.
void PatchRefs::truncate(std::size_t n) {
  if (n >= atom.size()) return;
  atom.resize(n);
  if (spilled_) own_.resize(4 * n);
}

// ---------------------------------------------------------------------------
// Residue generation

void genres(std::string_view resname, std::string_view resid, std::string_view segid) {
  Mtf& m = mtf();
  const Rtf& t = rtf();
  const std::string ren = padw(resname, 4);
  const std::int64_t r = rtf_find(ren, false);
  if (r == 0) {
    wrout(" %GENRES-ERR: residue " + ren + " not found in topology files. Add topology definition.");
    wrndie(-5, "GENRES", "missing topology definition for residue");
    return;
  }
  const std::string rn = trim4(resname), ri = trim4(resid), si = trim4(segid);
  const std::int64_t first_atom = m.NATOM + 1;

  // Names resolve within this residue only, to its first atom of the name.
  std::unordered_map<std::string, std::int64_t> by_name;
  // Names are looked up trimmed, as they are stored in NAME. An omitted atom has no entry here, so
  // a term that names it is reported as undefined and left out.
  auto find = [&](const std::string& name5) {
    auto it = by_name.find(trim4(name5));
    return it == by_name.end() ? kNotFound : it->second;
  };

  std::int64_t previous_group = 0;
  for (std::int64_t a = t.first(RT_ATOMS, r); a <= t.last(RT_ATOMS, r); ++a) {
    if (t.RT_ATOM_ACTION(a) == "OMIT") continue;  // never generated
    if (m.NATOM >= MAXA) {
      wrndie(-5, "GENRES", "exceeded MAXA parameter --> recompile program");
      continue;
    }
    const std::int64_t n = ++m.NATOM;
    m.reserve_atoms(n);
    m.SEGID(n) = si;
    m.RESID(n) = ri;
    m.RESNAME(n) = rn;
    m.NAME(n) = trim4(t.RT_ATOM_NAME(a));
    m.CHEMICAL(n) = trim4(t.RT_ATOM_TYPE(a));
    m.CHARGE(n) = t.RT_ATOM_CHARGE(a);
    m.MASS(n) = t.RT_ATOM_MASS(a);
    m.NONB_TYPE(n) = 0;
    m.FIXED(n) = 0;
    m.NONB_TYPE_T(n) = true;
    m.IBLO(n) = a;  // the template atom, until the exclusions are made
    atmini(n, n);
    // A group starts where the template's group number changes. If the first new atom is 11 and
    // the numbers are 1, 1, 2, the new bases are 10 and 12. A template that starts with group 0
    // continues the last group of the structure, unless there is none.
    if (t.RT_ATOM_GROUP(a) != previous_group || m.NGRP == 0) {
      if (m.NGRP >= MAXGRP) {
        wrndie(-5, "GENRES", "exceeded MAXGRP parameter --> recompile program");
      } else {
        ++m.NGRP;
        m.reserve_groups(m.NGRP);
        m.GROUP_BASE(m.NGRP) = n - 1;
      }
    }
    previous_group = t.RT_ATOM_GROUP(a);
    by_name.try_emplace(m.NAME(n), n);
  }
  m.reserve_groups(m.NGRP);
  m.GROUP_BASE(m.NGRP + 1) = m.NATOM;

  auto undefined = [&](const char* kind, std::initializer_list<const std::string*> names, const char* middle) {
    std::string s = std::string(" %GENRES-ERR: atom(s) in ") + kind + " ";
    bool firstn = true;
    for (const std::string* n : names) {
      s += (firstn ? "" : " ") + *n;
      firstn = false;
    }
    wrout(s + middle + ren);
  };
  constexpr const char* kIn = " are undefined in topology residue ";

  // Terms are made after the atom loop, since a name may refer to an atom further down the
  // template. An unresolved term is reported and left out while the others go on; angles,
  // dihedrals and impropers follow the same pattern.
  for (std::int64_t e = t.first(RT_BONDS, r); e <= t.last(RT_BONDS, r); ++e) {
    if (t.RT_BOND_ACTION(e) == "OMIT") continue;
    const std::int64_t i = find(t.RT_BOND_I(e)), j = find(t.RT_BOND_J(e));
    if (i == kNotFound || j == kNotFound) {
      undefined("bond", {&t.RT_BOND_I(e), &t.RT_BOND_J(e)}, kIn);
      continue;
    }
    if (m.NBOND >= MAXB) {
      wrndie(-5, "GENRES", "exceeded MAXB parameter --> recompile program");
      continue;
    }
    const std::int64_t b = ++m.NBOND;
    m.reserve_bonds(b);
    m.BOND_I(b) = i;
    m.BOND_J(b) = j;
    m.BOND_MINIMUM_DISTANCE_T(b) = m.BOND_ENERGY_CONSTANT_T(b) = true;
  }
  for (std::int64_t e = t.first(RT_ANGLES, r); e <= t.last(RT_ANGLES, r); ++e) {
    if (t.RT_ANGLE_ACTION(e) == "OMIT") continue;
    const std::int64_t i = find(t.RT_ANGLE_I(e)), j = find(t.RT_ANGLE_J(e)), k = find(t.RT_ANGLE_K(e));
    if (i == kNotFound || j == kNotFound || k == kNotFound) {
      undefined("angle", {&t.RT_ANGLE_I(e), &t.RT_ANGLE_J(e), &t.RT_ANGLE_K(e)}, kIn);
      continue;
    }
    if (m.NTHETA >= MAXT) {
      wrndie(-5, "GENRES", "exceeded MAXT parameter --> recompile program");
      continue;
    }
    const std::int64_t a = ++m.NTHETA;
    m.reserve_angles(a);
    m.ANGLE_I(a) = i;
    m.ANGLE_J(a) = j;
    m.ANGLE_K(a) = k;
    m.ANGLE_MINIMUM_ANGLE_T(a) = m.ANGLE_ENERGY_CONSTANT_T(a) = true;
    m.UB_MINIMUM_DISTANCE_T(a) = m.UB_ENERGY_CONSTANT_T(a) = true;
  }
  for (std::int64_t e = t.first(RT_DIHEDRALS, r); e <= t.last(RT_DIHEDRALS, r); ++e) {
    if (t.RT_DIHEDRAL_ACTION(e) == "OMIT") continue;
    const std::int64_t i = find(t.RT_DIHEDRAL_I(e)), j = find(t.RT_DIHEDRAL_J(e)), k = find(t.RT_DIHEDRAL_K(e)),
                       l = find(t.RT_DIHEDRAL_L(e));
    if (i == kNotFound || j == kNotFound || k == kNotFound || l == kNotFound) {
      undefined("dihedral", {&t.RT_DIHEDRAL_I(e), &t.RT_DIHEDRAL_J(e), &t.RT_DIHEDRAL_K(e), &t.RT_DIHEDRAL_L(e)},
                kIn);
      continue;
    }
    if (m.NPHI >= MAXP) {
      wrndie(-5, "GENRES", "exceeded MAXP parameter --> recompile program");
      continue;
    }
    const std::int64_t p = ++m.NPHI;
    m.reserve_dihedrals(p);
    m.DIHEDRAL_I(p) = i;
    m.DIHEDRAL_J(p) = j;
    m.DIHEDRAL_K(p) = k;
    m.DIHEDRAL_L(p) = l;
    m.DIHEDRAL_MINIMUM_ANGLE_T(p) = m.DIHEDRAL_ENERGY_CONSTANT_T(p) = m.DIHEDRAL_PERIODICITY_T(p) = true;
  }
  for (std::int64_t e = t.first(RT_IMPROPERS, r); e <= t.last(RT_IMPROPERS, r); ++e) {
    if (t.RT_IMPROPER_ACTION(e) == "OMIT") continue;
    const std::int64_t i = find(t.RT_IMPROPER_I(e)), j = find(t.RT_IMPROPER_J(e)), k = find(t.RT_IMPROPER_K(e)),
                       l = find(t.RT_IMPROPER_L(e));
    if (i == kNotFound || j == kNotFound || k == kNotFound || l == kNotFound) {
      undefined("improper", {&t.RT_IMPROPER_I(e), &t.RT_IMPROPER_J(e), &t.RT_IMPROPER_K(e), &t.RT_IMPROPER_L(e)},
                kIn);
      continue;
    }
    if (m.NIMPHI >= MAXIMP) {
      wrndie(-5, "GENRES", "exceeded MAXIMP parameter --> recompile program");
      continue;
    }
    const std::int64_t p = ++m.NIMPHI;
    m.reserve_impropers(p);
    m.IMPROPER_I(p) = i;
    m.IMPROPER_J(p) = j;
    m.IMPROPER_K(p) = k;
    m.IMPROPER_L(p) = l;
    m.IMPROPER_MINIMUM_ANGLE_T(p) = m.IMPROPER_ENERGY_CONSTANT_T(p) = m.IMPROPER_PERIODICITY_T(p) = true;
  }
  // IBLO(n) is read as the template atom before it is replaced by the end of the exclusion list.
  // The atoms are taken in rising order because a list starts where that of atom n-1 ends; an atom
  // without exclusions just repeats the previous end.
  for (std::int64_t n = first_atom; n <= m.NATOM; ++n) {
    const std::int64_t ta = m.IBLO(n);
    for (std::int64_t e = t.excl_first(ta); e <= t.RT_ATOM_EXCL_END(ta); ++e) {
      const std::int64_t x = find(t.RT_EXCL_NAME(e));
      if (x == kNotFound) {
        wrout(" %GENRES-ERR: atom in exclusion " + t.RT_EXCL_NAME(e) + " is undefined in topology residue " + ren);
        continue;
      }
      if (m.NNB >= MAXNB) {
        wrndie(-5, "GENRES", "exceeded MAXNB parameter --> recompile program");
        continue;
      }
      ++m.NNB;
      m.reserve_exclusions(m.NNB);
      m.INB(m.NNB) = x;
    }
    m.IBLO(n) = m.NNB;
  }
}

// ---------------------------------------------------------------------------
// Re-ordering of the tail of the atom list

namespace {

// Puts the old entry order[i] at first + i: with first = 4 and order 6, 4, 5 the old entries 6, 4,
// 5 become 4, 5, 6. The values are lifted into scratch before any is written, since old and new
// places overlap. An old number may occur only once in order, because its value is moved away.
template <class Table, class T>
void gather_tail(std::int64_t first, std::span<const std::int64_t> order, Table& table, std::vector<T>& scratch) {
  const std::size_t w = order.size();
  scratch.resize(w);
  for (std::size_t i = 0; i < w; ++i) scratch[i] = std::move(table(order[i]));
  for (std::size_t i = 0; i < w; ++i) table(first + static_cast<std::int64_t>(i)) = std::move(scratch[i]);
}
void gather_tail_flags(std::int64_t first, std::span<const std::int64_t> order, Vec1<bool>& table,
                       std::vector<char>& scratch) {
  const std::size_t w = order.size();
  scratch.resize(w);
  for (std::size_t i = 0; i < w; ++i) scratch[i] = table(order[i]) ? 1 : 0;
  for (std::size_t i = 0; i < w; ++i) table(first + static_cast<std::int64_t>(i)) = scratch[i] != 0;
}

}  // namespace

// Moves the atoms from first on into a new order and repairs what refers to them. map turns an old
// tail number into the new one or the marker, order turns a new position into the old number, and
// keys holds the group key by new position. NATOM must already be the new count. from gives the
// first entry of each term kind that may refer to the tail; first_marked receives the first entry
// that took the marker.
void reorder_tail(std::int64_t first, std::span<const std::int64_t> map, std::span<const std::int64_t> order,
                  std::span<const std::int64_t> keys, std::int64_t marker, const std::array<std::int64_t, 4>& from,
                  std::array<std::int64_t, 4>* first_marked) {
  Mtf& m = mtf();
  const std::int64_t natom = m.NATOM;
  if (timer().MESSAGE_LEVEL >= 10) wrout(" MAPIC: Atom numbers being modified");

  // The per-atom tables, as mapic moves them; the names through the NATOM
  // cells of the work-space stack that mapic takes.
  std::vector<double> rs;
  std::vector<std::int64_t> is;
  std::vector<std::string> ts;
  std::vector<char> fs;
  {
    StackNames names(natom);
    const std::span<char> cells = names.chars();
    permute_names(first, order, m.CHEMICAL, cells, ts);
    gather_tail(first, order, m.NONB_TYPE, is);
    gather_tail_flags(first, order, m.NONB_TYPE_T, fs);
    gather_tail(first, order, m.MASS, rs);
    gather_tail(first, order, m.CHARGE, rs);
    for (auto* v : {&m.NAME, &m.RESNAME, &m.RESID, &m.SEGID}) permute_names(first, order, *v, cells, ts);
    gather_tail(first, order, m.FIXED, is);
    Coord& c = coord();
    for (auto* v : {&c.X, &c.Y, &c.Z, &c.B, &c.Q}) gather_tail(first, order, *v, rs);
    CoordC& cc = coordc();
    for (auto* v : {&cc.XCOMP, &cc.YCOMP, &cc.ZCOMP, &cc.BCOMP, &cc.QCOMP}) gather_tail(first, order, *v, rs);
    Deriv& d = deriv();
    for (auto* v : {&d.DX, &d.DY, &d.DZ, &d.VX, &d.VY, &d.VZ}) gather_tail(first, order, *v, rs);
    Cnstd& cn = cnstd();
    for (auto* v : {&cn.RMSD, &cn.HARMONIC, &cn.ZHARMONIC, &cn.REFX, &cn.REFY, &cn.REFZ, &cn.FBETA})
      gather_tail(first, order, *v, rs);
    permute_names(first, order, m.ALTID, cells, ts);
  }

  release_stores();

  // Only references into the tail change, and only entries from `from` on hold them.
  const auto nmap = static_cast<std::int64_t>(map.size());
  std::int64_t marked_at = 0;
  // Rewrites the references of one column from entry start on, keeping signs: with first = 10 and
  // map giving 15 for atom 12, an entry 12 becomes 15 and -12 becomes -15. The marker is tested
  // first so that it is not taken for an atom number. marked_at keeps the lowest entry, counted
  // from 1, that took the marker.
  auto renumber = [&](Vec1<std::int64_t>& list, std::int64_t start, std::int64_t n) {
    std::int64_t* a = list.data();
    for (std::int64_t e = std::max<std::int64_t>(start, 1) - 1; e < n; ++e) {
      const std::int64_t v = a[e];
      if (v == marker) continue;
      if (v >= first && v - first < nmap) a[e] = map[static_cast<std::size_t>(v - first)];
      else if (v <= -first && -v - first < nmap) a[e] = -map[static_cast<std::size_t>(-v - first)];
      else continue;
      if (a[e] == marker && (marked_at == 0 || e + 1 < marked_at)) marked_at = e + 1;
    }
  };
  // The order bonds, angles, dihedrals, impropers is also that of from and first_marked, and of
  // floors_ and first_marked_ in Application.
  const std::array<std::pair<std::vector<Vec1<std::int64_t>*>, std::int64_t>, 4> lists{{
      {{&m.BOND_I, &m.BOND_J}, m.NBOND},
      {{&m.ANGLE_I, &m.ANGLE_J, &m.ANGLE_K}, m.NTHETA},
      {{&m.DIHEDRAL_I, &m.DIHEDRAL_J, &m.DIHEDRAL_K, &m.DIHEDRAL_L}, m.NPHI},
      {{&m.IMPROPER_I, &m.IMPROPER_J, &m.IMPROPER_K, &m.IMPROPER_L}, m.NIMPHI},
  }};
  for (std::size_t k = 0; k < 4; ++k) {
    marked_at = 0;
    for (Vec1<std::int64_t>* col : lists[k].first) renumber(*col, from[k], lists[k].second);
    // Count plus one stands for no marked entry: it lies just past the end of the list.
    if (first_marked) (*first_marked)[k] = marked_at == 0 ? lists[k].second + 1 : marked_at;
  }

  // Exclusions: blocks before the tail stay where they are (their entries
  // may name tail atoms, so all are renumbered).
  renumber(m.INB, 1, m.NNB);
  const std::int64_t base = first > 1 ? m.IBLO(first - 1) : 0;
  // The new lists are gathered aside because IBLO and INB must keep their old layout until the
  // last block is read. Deleted atoms are not in order, so their blocks disappear, and marked
  // entries in the kept blocks are dropped.
  std::vector<std::int64_t> entries, ends(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::int64_t o = order[i];
    const std::int64_t lo = (o > 1 ? m.IBLO(o - 1) : 0) + 1, hi = m.IBLO(o);
    for (std::int64_t e = lo; e <= hi; ++e)
      if (m.INB(e) != marker) entries.push_back(m.INB(e));
    ends[i] = base + static_cast<std::int64_t>(entries.size());
  }
  m.NNB = base + static_cast<std::int64_t>(entries.size());
  m.reserve_exclusions(m.NNB);
  std::copy(entries.begin(), entries.end(), m.INB.data() + base);
  for (std::size_t i = 0; i < order.size(); ++i) m.IBLO(first + static_cast<std::int64_t>(i)) = ends[i];

  // Groups: those before the tail stay; runs of equal keys make the rest.
  const std::int64_t* gb = m.GROUP_BASE.data();
  // Counts the groups whose base lies below first - 1: with bases 0, 3, 5, 8 and first = 4 that is
  // one, so group 1 stays. The closing base is searched too, hence the min in the next statement.
  std::int64_t ngrp = std::lower_bound(gb, gb + m.NGRP + 1, first - 1) - gb;
  m.NGRP = std::min(ngrp, m.NGRP);
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A change of key opens a group: keys 100, 100, 200 with first = 4 give bases 3 and 5. The
    // starting value -1 differs from the keys that reorder makes, so the first atom opens one.
    if (keys[i] == previous) continue;
    previous = keys[i];
    if (m.NGRP >= MAXGRP) {
      wrndie(-5, "MAPIC", "exceeded MAXGRP parameter --> recompile program");
      continue;
    }
    ++m.NGRP;
    m.reserve_groups(m.NGRP);
    m.GROUP_BASE(m.NGRP) = first + static_cast<std::int64_t>(i) - 1;
  }
  m.reserve_groups(m.NGRP);
  m.GROUP_BASE(m.NGRP + 1) = natom;
}

// ---------------------------------------------------------------------------
// The patch engine

std::int64_t patom(std::string_view name5, const PatchRefs& refs) {
  const Mtf& m = mtf();
  // In a NIL set the name has to match as a whole. In a labelled set its first character is
  // compared with that of the label and the rest is the atom name, so 1CA finds atom CA of set 1.
  // The first hit in list order wins.
  const std::string whole = trim4(name5);
  const std::string rest = name5.size() > 1 ? trim4(name5.substr(1)) : std::string();
  const char prefix = name5.empty() ? ' ' : name5[0];
  for (std::size_t e = 0; e < refs.size(); ++e) {
    const std::int64_t a = refs.atom[e];
    if (a < 1 || a > m.NATOM) continue;
    if (refs.label(e) == "NIL ") {
      if (m.NAME(a) == whole) return a;
    } else if (refs.label(e)[0] == prefix && m.NAME(a) == rest) {
      return a;
    }
  }
  return kNotFound;
}

namespace {

// Exact atom tuple of a term (unused places 0).
using Tuple = std::array<std::int64_t, 4>;
// Equal tuples hash alike, which is what the map needs. A tuple and its reverse are different
// keys, so callers have to look up both.
struct TupleHash {
  std::size_t operator()(const Tuple& t) const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::int64_t v : t) h = (h ^ static_cast<std::uint64_t>(v)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

// The terms of one kind whose atoms all belong to the reference list: the
// only ones an entry of the patch can name.  Entries stay in list order.
struct TermIndex {
  // Entry numbers by atom tuple, in rising order; there are several when the same term is stored
  // more than once.
  std::unordered_map<Tuple, std::vector<std::int64_t>, TupleHash> at;
  std::int64_t existing = 0;  // entries up to this number were there before the patch
  bool warned = false;

  // Returns the lowest entry of the tuple and forgets it, or returns 0 if there is none. Two
  // deletions of a term stored as entries 5 and 9 thus take 5 and then 9.
  std::int64_t take_first(const Tuple& t) {
    auto it = at.find(t);
    if (it == at.end() || it->second.empty()) return 0;
    const std::int64_t e = it->second.front();
    it->second.erase(it->second.begin());
    return e;
  }
  // Looking at the lowest entry is enough: terms added by this patch have numbers above existing
  // and do not count.
  bool had(const Tuple& t) const {
    auto it = at.find(t);
    return it != at.end() && !it->second.empty() && it->second.front() <= existing;
  }
};

const char* past_tense(const std::string& action) {
  if (action == "DELE") return "deleted";
  if (action == "ADD ") return "added";
  return "modified";
}

// One application of one patch. The atom pass collects deletions and new sort keys, which reorder
// carries out in one go. The caller's reference list follows the renumbering, so names still
// resolve in the later steps and after the call.
class Application {
 public:
  Application(std::string_view name, std::int64_t capacity, PatchRefs& refs, bool sort, PatchHint* hint)
      : name_(padw(name, 4)), capacity_(capacity), refs_(refs), sort_(sort), hint_(hint), m_(mtf()), t_(rtf()) {}

  // The order of steps matters. Added atoms must exist before terms and exclusions can name them,
  // and reorder comes in between so that these are written with final numbers. Marked terms are
  // dropped last, since the term index works with entry numbers that a compression would shift.
  void run() {
    r_ = rtf_find(name_, true);
    if (r_ == 0) {
      wrout(" %PATCH-ERR: patch " + name_ + " not found in topology file ");
      return;
    }
    natom0_ = m_.NATOM;
    // No change reaches below the first group of a listed atom.
    std::int64_t reach = natom0_ + 1;
    for (std::int64_t a : refs_.atom)
      if (a >= 1 && a <= natom0_) reach = std::min(reach, group_start(group_of(a)));
    // The hint is used when the patch cannot reach below its first_atom. Term scans then begin at
    // the hinted entries; otherwise they begin at entry 1.
    if (hint_ && reach >= hint_->first_atom)
      for (std::size_t k = 0; k < 4; ++k) floors_[k] = std::max<std::int64_t>(hint_->first_term[k], 1);
    // The largest number stands for nothing marked yet; it is cut to count plus one before cmpric
    // gets it.
    for (std::size_t k = 0; k < 4; ++k) first_marked_[k] = std::numeric_limits<std::int64_t>::max();
    atoms();
    if (changed_) reorder();
    terms();
    exclusions();
    if (error_) {
      wrout(" " + std::string(78, '%'));
      wrout("");
    }
    // With sorting, cmpric runs even if nothing was deleted. Without it, cmpric is called only
    // after a deletion and is told where the first marked entry may be.
    if (sort_) {
      cmpric(kRemoved, true);
    } else if (marked_) {
      const std::array<std::int64_t, 4> counts{m_.NBOND, m_.NTHETA, m_.NPHI, m_.NIMPHI};
      std::array<std::int64_t, 4> from{};
      for (std::size_t k = 0; k < 4; ++k) from[k] = std::min(first_marked_[k], counts[k] + 1);
      cmpric(kRemoved, from);
    }
  }

 private:
  // ---- Error report ----
  std::string ids(std::int64_t a) const {
    return padw(m_.SEGID(a), 4) + " " + padw(m_.RESID(a), 4) + " " + padw(m_.RESNAME(a), 4) + " " +
           padw(m_.NAME(a), 4);
  }
  void heading() {
    // error_ holds back a second heading and later makes run print the closing bar, so reports
    // have to go through here.
    if (error_) return;
    error_ = true;
    wrout(" " + std::string(78, '%'));
    wrout(" %PATCH-ERR: PATCH=" + name_);
    const std::size_t n = refs_.size();
    for (std::size_t i = 0; i < n;) {
      // j ends on the last entry of a run with the same label, so a large set is shown by its
      // first and last atom; those between appear at a higher message level.
      std::size_t j = i;
      while (j + 1 < n && refs_.label(j + 1) == refs_.label(i)) ++j;
      const std::string lead = " %PATCH-ERR: REFErence=" + std::string(refs_.label(i));
      if (i == j) {
        wrout(lead + "   atom=(" + ids(refs_.atom[i]) + ")");
      } else {
        wrout(lead + "   first atom=(" + ids(refs_.atom[i]) + ")");
        if (timer().MESSAGE_LEVEL > 5)
          for (std::size_t k = i + 1; k < j; ++k)
            wrout(" %PATCH-ERR:" + std::string(29, ' ') + "(" + ids(refs_.atom[k]) + ")");
        wrout(" %PATCH-ERR:" + std::string(19, ' ') + "last atom=(" + ids(refs_.atom[j]) + ")");
      }
      i = j + 1;
    }
  }
  void report(const std::string& line) {
    heading();
    wrout(line);
  }
  void not_found(const std::string& action, const char* kind, std::initializer_list<std::string> names) {
    std::string s = std::string(" %PATCH-ERR: to be ") + past_tense(action) + " " + kind;
    for (const std::string& n : names) s += " " + n;
    report(s + " not found in molecular structure.");
  }
  void atom_note(const std::string& name5, std::int64_t a) const {
    if (timer().MESSAGE_LEVEL <= 5) return;
    if (a >= 1 && a <= m_.NATOM) wrout(" %PATCH-ERR:      atom " + name5 + " = (" + ids(a) + ")");
    else wrout(" %PATCH-ERR:      atom " + name5 + " =  not found");
  }
  void progress(std::int64_t a, const char* what) const {
    if (timer().MESSAGE_LEVEL > 5)
      wrout(" PATCH: atom " + padw(m_.SEGID(a), 4) + " " + padw(m_.RESID(a), 4) + " " + padw(m_.NAME(a), 4) + what);
  }

  // ---- Sort keys: 100 g and the atom number, unless the patch set others ----
  std::int64_t group_of(std::int64_t k) const {
    // A base is the number of atoms before its group, so the count of bases below k is the group
    // of k. With bases 0, 3, 5, 8, atom 3 is in group 1 and atom 4 in group 2; an added atom 9
    // gives 4, one past the last group.
    const std::int64_t* gb = m_.GROUP_BASE.data();
    return std::lower_bound(gb, gb + m_.NGRP + 1, k) - gb;
  }
  std::int64_t group_start(std::int64_t g) const {
    return g >= 1 && g <= m_.NGRP ? m_.GROUP_BASE(g) + 1 : natom0_ + 1;
  }
  std::pair<std::int64_t, std::int64_t> key(std::int64_t k) const {
    // Atoms without a key of their own sort by present group and number. The step of 100 leaves
    // room for new groups: atom 7 of group 3 has key (300, 7), and a group inserted after it can
    // have 301.
    auto it = keys_.find(k);
    if (it != keys_.end()) return it->second;
    return {100 * group_of(k), k};
  }
  // A key for an entry with group offset d > 0, next to base.
  std::int64_t offset_key(std::int64_t base, std::int64_t d) {
    // Consecutive entries with the same offset share one key and so form one group, even if their
    // reference atoms differ. Base 300 with offset 1 gives 301; an offset of 100 would reach 400,
    // the key of the next group, hence the limit.
    if (d != last_offset_) {
      if (d >= 100) wrndie(-5, "PATCH", "exceeded GPOFF (routine PATCH2) parameter");
      new_key_ = base + d;
      last_offset_ = d;
    }
    return new_key_;
  }

  // ---- Atom entries ----
  void atoms() {
    const std::int64_t a0 = t_.first(RT_ATOMS, r_);
    for (std::int64_t a = a0; a <= t_.last(RT_ATOMS, r_); ++a) {
      const std::string& action = t_.RT_ATOM_ACTION(a);
      const std::string& name = t_.RT_ATOM_NAME(a);
      // index is the place within the patch; as the second sort key it keeps the atoms of a new
      // group in template order.
      const std::int64_t d = t_.RT_ATOM_GROUP(a), index = a - a0 + 1;
      if (action == "ADD ") {
        add_atom(a, index);
        continue;
      }
      const std::int64_t at = patom(name, refs_);
      if (at == kNotFound) {
        not_found(action, "atom", {name});
        continue;
      }
      if (action == "DELE") {
        progress(at, " will be deleted");
        // The atom is noted here and leaves in reorder. Until then patom still finds it, so adding
        // an atom of the same name later in the same patch is reported as a duplicate.
        deleted_.push_back(at);
        changed_ = true;
      } else if (action == "MODI") {
        progress(at, " specifications will be modified");
        // A blank type keeps the present type, mass and nonbonded entry. The charge is judged
        // separately, and a group offset of 0 leaves the atom in its group.
        if (t_.RT_ATOM_TYPE(a) != "    ") {
          m_.CHEMICAL(at) = trim4(t_.RT_ATOM_TYPE(a));
          m_.MASS(at) = t_.RT_ATOM_MASS(a);
          m_.NONB_TYPE(at) = 0;
          m_.NONB_TYPE_T(at) = true;
        }
        if (rt_given(t_.RT_ATOM_CHARGE(a))) m_.CHARGE(at) = t_.RT_ATOM_CHARGE(a);
        if (d > 0) {
          keys_[at] = {offset_key(key(at).first, d), index};
          changed_ = true;
        }
      }
    }
  }

  void add_atom(std::int64_t a, std::int64_t index) {
    const std::string& name = t_.RT_ATOM_NAME(a);
    if (m_.NATOM >= capacity_ || m_.NATOM >= MAXA) {
      wrndie(-5, "PATCH", "exceeded NADD (routine PATCH) or MAXA parameter");
      return;
    }
    const std::int64_t dup = patom(name, refs_);
    if (dup != kNotFound) {
      report(" %PATCH-ERR: attempt to add duplicate atom =" + name);
      atom_note(name, dup);
      return;
    }
    // The first fitting entry of the list serves as the model: the new atom takes its segment and
    // residue names and, with group offset 0, its place.
    std::size_t set = refs_.size();
    for (std::size_t e = 0; e < refs_.size(); ++e)
      if (refs_.label(e) == "NIL " || refs_.label(e)[0] == name[0]) {
        set = e;
        break;
      }
    if (set == refs_.size()) {
      report(std::string(" %PATCH-ERR: no refe=") + name[0] + " set found for atom to be added");
      return;
    }
    // The label is copied because refs_.add may move the labels to other storage.
    const std::string label(refs_.label(set));
    const std::int64_t ref = refs_.atom[set];
    const std::int64_t n = ++m_.NATOM;
    m_.reserve_atoms(n);
    m_.CHEMICAL(n) = trim4(t_.RT_ATOM_TYPE(a));
    m_.MASS(n) = t_.RT_ATOM_MASS(a);
    m_.CHARGE(n) = t_.RT_ATOM_CHARGE(a);
    m_.SEGID(n) = m_.SEGID(ref);
    m_.RESNAME(n) = m_.RESNAME(ref);
    m_.RESID(n) = m_.RESID(ref);
    m_.FIXED(n) = 0;
    m_.NONB_TYPE(n) = 0;
    m_.NONB_TYPE_T(n) = true;
    m_.NAME(n) = label == "NIL " ? trim4(name) : trim4(std::string_view(name).substr(1));
    refs_.add(label, n);
    // The new atom starts with an empty exclusion list at the end of the entries.
    m_.IBLO(n) = m_.NNB;
    const std::int64_t d = t_.RT_ATOM_GROUP(a);
    const auto rk = key(ref);
    // With offset 0 the new atom gets the very key of its reference atom, and the tie is broken by
    // atom number. A new atom 21 with reference 7 in group 3 also has (300, 7), so it lands after
    // 7 and before 8.
    keys_[n] = d == 0 ? rk : std::pair<std::int64_t, std::int64_t>{offset_key(rk.first, d), index};
    atmini(n, n);
    progress(n, " added");
    changed_ = true;
  }

  // ---- New order: one sort over the atoms from the first changed group on ----
  void reorder() {
    const std::int64_t total = m_.NATOM;
    if (deleted_.size() > 1) {
      std::span<std::int64_t> dl(deleted_);
      sort(static_cast<std::int64_t>(dl.size()), exch5({dl}), order5({dl}));
    }
    // std::unique removes neighbouring duplicates only, which is why the list is sorted first. An
    // atom can be in it twice if two entries of the patch delete it.
    deleted_.erase(std::unique(deleted_.begin(), deleted_.end()), deleted_.end());
    marked_ = marked_ || !deleted_.empty();

    // lo becomes the lowest atom whose number or group can change. A moved atom lowers it to the
    // start of the group it leaves and of the group its key belongs to (301 / 100 = 3). Working
    // from group starts keeps reorder_tail from cutting a group in two.
    std::int64_t lo = total + 1;
    auto cover = [&](std::int64_t atom_or_key_group) { lo = std::min(lo, group_start(atom_or_key_group)); };
    for (std::int64_t a : deleted_) cover(a <= natom0_ ? group_of(a) : m_.NGRP + 1);
    for (const auto& [atom, k] : keys_) {
      if (atom <= natom0_) cover(group_of(atom));
      cover(std::max<std::int64_t>(1, k.first / 100));
    }
    if (total > natom0_) lo = std::min(lo, natom0_ + 1);
    lo = std::max<std::int64_t>(lo, 1);
    const std::int64_t w = total - lo + 1;
    if (w <= 0) return;

    // Work arrays of the application, on the heap.
    HeapArray<std::int64_t> gk_block(w), sk_block(w), perm_block(w), map_block(w), order_block(w), keys_block(w);
    std::span<std::int64_t> gk = gk_block.span(), sk = sk_block.span(), perm = perm_block.span();
    std::span<std::int64_t> map = map_block.span(), order = order_block.span(), keys = keys_block.span();
    for (std::int64_t i = 0; i < w; ++i) {
      const auto k = key(lo + i);
      gk[static_cast<std::size_t>(i)] = k.first;
      sk[static_cast<std::size_t>(i)] = k.second;
    }
    std::vector<std::int64_t> stack;
    // perm receives positions within the tail, counted from 1. Group key, second key and old
    // position decide in turn, so untouched atoms keep their order.
    sortp2(
        w, perm,
        [&](std::int64_t i, std::int64_t j) {
          const std::size_t a = static_cast<std::size_t>(i - 1), b = static_cast<std::size_t>(j - 1);
          if (gk[a] != gk[b]) return gk[a] < gk[b];
          if (sk[a] != sk[b]) return sk[a] < sk[b];
          return i <= j;
        },
        stack);

    // Deleted atoms are marked in the map first, then the kept ones numbered.
    std::fill(map.begin(), map.end(), 0);
    for (std::int64_t a : deleted_) map[static_cast<std::size_t>(a - lo)] = kRemoved;
    std::size_t count = 0;
    // For atoms 4, 5, 6 with perm 3, 1, 2 and atom 5 deleted, atom 6 becomes 4 and atom 4 becomes
    // 5. That gives map 5, removed, 4 and order 6, 4, and NATOM is 5.
    for (std::int64_t p : perm) {
      const std::size_t i = static_cast<std::size_t>(p - 1);
      if (map[i] == kRemoved) continue;
      map[i] = lo + static_cast<std::int64_t>(count);
      order[count] = lo + p - 1;
      keys[count] = gk[i];
      ++count;
    }
    m_.NATOM = lo - 1 + static_cast<std::int64_t>(count);
    std::array<std::int64_t, 4> marked{1, 1, 1, 1};
    // mapic takes the group keys by old atom (gk), reorder_tail by new position (keys). The mapic
    // call does not fill marked, so it stays at 1 and a later compression starts at the first
    // entry.
    if (lo == 1) mapic(map, order.first(count), gk, kRemoved);
    else reorder_tail(lo, map, order.first(count), keys.first(count), kRemoved, floors_, &marked);
    for (std::size_t k = 0; k < 4; ++k) first_marked_[k] = std::min(first_marked_[k], marked[k]);
    if (hint_) hint_->moved_from = lo;

    std::size_t kept = 0;
    // The reference list is renumbered too, since terms and exclusions resolve names through it.
    // Deleted atoms drop out; kept never passes e, so the list can be closed up in place.
    for (std::size_t e = 0; e < refs_.size(); ++e) {
      std::int64_t a = refs_.atom[e];
      if (a >= lo) a = map[static_cast<std::size_t>(a - lo)];
      if (a == kRemoved) continue;
      refs_.move(kept, e);
      refs_.atom[kept] = a;
      ++kept;
    }
    refs_.truncate(kept);
  }

  // ---- Term entries ----
  bool in_refs(std::int64_t a) const { return std::binary_search(ref_atoms_.begin(), ref_atoms_.end(), a); }

  template <std::size_t N>
  void build(TermIndex& index, std::int64_t from, std::int64_t count,
             const std::array<const Vec1<std::int64_t>*, N>& cols) {
    // The count at this moment separates old terms from those the patch adds. The loop leaves out
    // a term at its first unlisted atom, and the range test spares the binary search for atoms far
    // outside.
    index.existing = count;
    for (std::int64_t e = from; e <= count; ++e) {
      Tuple tp{};
      bool inside = true;
      for (std::size_t c = 0; c < N && inside; ++c) {
        tp[c] = (*cols[c])(e);
        inside = tp[c] >= ref_lo_ && tp[c] <= ref_hi_ && in_refs(tp[c]);
      }
      if (inside) index.at[tp].push_back(e);
    }
  }

  template <std::size_t N>
  void term_kind(int kind, const char* word, const std::array<const Vec1<std::string>*, N>& names,
                 const std::array<Vec1<std::int64_t>*, N>& cols, std::int64_t& count, std::int64_t capacity,
                 const char* capacity_message, void (Mtf::*reserve)(std::int64_t)) {
    const std::int64_t e0 = t_.first(kind, r_), e1 = t_.last(kind, r_);
    if (e1 < e0) return;
    TermIndex index;
    std::array<const Vec1<std::int64_t>*, N> ccols{};
    for (std::size_t c = 0; c < N; ++c) ccols[c] = cols[c];
    // The kind constant minus one is the place of this kind in floors_ and first_marked_.
    const std::size_t slot = static_cast<std::size_t>(kind - 1);
    build(index, floors_[slot], count, ccols);
    for (std::int64_t e = e0; e <= e1; ++e) {
      const std::string& action = kind == RT_BONDS       ? t_.RT_BOND_ACTION(e)
                                  : kind == RT_ANGLES    ? t_.RT_ANGLE_ACTION(e)
                                  : kind == RT_DIHEDRALS ? t_.RT_DIHEDRAL_ACTION(e)
                                                         : t_.RT_IMPROPER_ACTION(e);
      Tuple tp{}, rev{};
      bool found = true;
      for (std::size_t c = 0; c < N; ++c) {
        tp[c] = patom((*names[c])(e), refs_);
        found = found && tp[c] != kNotFound;
      }
      // An angle 4-5-6 is the same term as 6-5-4 and may be stored either way, so both tuples are
      // looked up. Unused places stay 0 in both.
      for (std::size_t c = 0; c < N; ++c) rev[c] = tp[N - 1 - c];
      auto missing = [&] {
        std::string s = std::string(" %PATCH-ERR: to be ") + past_tense(action) + " " + word;
        for (std::size_t c = 0; c < N; ++c) s += " " + (*names[c])(e);
        report(s + " not found in molecular structure.");
        for (std::size_t c = 0; c < N; ++c) atom_note((*names[c])(e), tp[c]);
      };
      if (!found) {
        missing();
        continue;
      }
      if (action == "ADD ") {
        if (count >= capacity) {
          wrndie(-5, "PATCH", capacity_message);
          continue;
        }
        if (!index.warned && (index.had(tp) || index.had(rev))) {
          index.warned = true;
          std::string s = " %PATCH-warning: PATCH=" + name_ + " adds " + word;
          for (std::size_t c = 0; c < N; ++c) s += " " + (*names[c])(e);
          wrout(s + " which exists already (stored again; further ones of this kind not reported)");
        }
        const std::int64_t n = ++count;
        (m_.*reserve)(n);
        for (std::size_t c = 0; c < N; ++c) (*cols[c])(n) = tp[c];
        set_flags(kind, n);
        index.at[tp].push_back(n);
      } else if (action == "DELE") {
        std::int64_t hit = index.take_first(tp);
        if (hit == 0) hit = index.take_first(rev);
        if (hit == 0) {
          missing();
          continue;
        }
        (*cols[0])(hit) = kRemoved;
        // The entry is marked in its first atom column and stays where it is, so the other entry
        // numbers in the index remain valid until cmpric runs.
        first_marked_[slot] = std::min(first_marked_[slot], hit);
        marked_ = true;
      }
    }
  }

  void set_flags(int kind, std::int64_t n) {
    switch (kind) {
      case RT_BONDS:
        m_.BOND_MINIMUM_DISTANCE_T(n) = m_.BOND_ENERGY_CONSTANT_T(n) = true;
        break;
      case RT_ANGLES:
        m_.ANGLE_MINIMUM_ANGLE_T(n) = m_.ANGLE_ENERGY_CONSTANT_T(n) = true;
        m_.UB_MINIMUM_DISTANCE_T(n) = m_.UB_ENERGY_CONSTANT_T(n) = true;
        break;
      case RT_DIHEDRALS:
        m_.DIHEDRAL_MINIMUM_ANGLE_T(n) = m_.DIHEDRAL_ENERGY_CONSTANT_T(n) = m_.DIHEDRAL_PERIODICITY_T(n) = true;
        break;
      default:
        m_.IMPROPER_MINIMUM_ANGLE_T(n) = m_.IMPROPER_ENERGY_CONSTANT_T(n) = m_.IMPROPER_PERIODICITY_T(n) = true;
        break;
    }
  }

  void terms() {
    // The copy is taken after reorder and so holds the new numbers, sorted for in_refs. An empty
    // list gives the range 1 to 0, into which no atom falls.
    ref_atoms_ = refs_.atom;
    std::sort(ref_atoms_.begin(), ref_atoms_.end());
    ref_lo_ = ref_atoms_.empty() ? 1 : ref_atoms_.front();
    ref_hi_ = ref_atoms_.empty() ? 0 : ref_atoms_.back();
    const Rtf& t = t_;
    term_kind<2>(RT_BONDS, "bond", {&t.RT_BOND_I, &t.RT_BOND_J}, {&m_.BOND_I, &m_.BOND_J}, m_.NBOND, MAXB,
                 "exceeded MAXB parameter --> recompile program", &Mtf::reserve_bonds);
    term_kind<3>(RT_ANGLES, "angle", {&t.RT_ANGLE_I, &t.RT_ANGLE_J, &t.RT_ANGLE_K},
                 {&m_.ANGLE_I, &m_.ANGLE_J, &m_.ANGLE_K}, m_.NTHETA, MAXT,
                 "exceeded MAXT parameter --> recompile program", &Mtf::reserve_angles);
    term_kind<4>(RT_DIHEDRALS, "dihedral", {&t.RT_DIHEDRAL_I, &t.RT_DIHEDRAL_J, &t.RT_DIHEDRAL_K, &t.RT_DIHEDRAL_L},
                 {&m_.DIHEDRAL_I, &m_.DIHEDRAL_J, &m_.DIHEDRAL_K, &m_.DIHEDRAL_L}, m_.NPHI, MAXP,
                 "exceeded MAXP parameter --> recompile program", &Mtf::reserve_dihedrals);
    term_kind<4>(RT_IMPROPERS, "improper", {&t.RT_IMPROPER_I, &t.RT_IMPROPER_J, &t.RT_IMPROPER_K, &t.RT_IMPROPER_L},
                 {&m_.IMPROPER_I, &m_.IMPROPER_J, &m_.IMPROPER_K, &m_.IMPROPER_L}, m_.NIMPHI, MAXIMP,
                 "exceeded MAXIMP parameter --> recompile program", &Mtf::reserve_impropers);
  }

  // ---- Exclusion lists: replaced as a whole ----
  void exclusions() {
    for (std::int64_t a = t_.first(RT_ATOMS, r_); a <= t_.last(RT_ATOMS, r_); ++a) {
      const std::int64_t x0 = t_.excl_first(a), x1 = t_.RT_ATOM_EXCL_END(a);
      // An atom entry without exclusion names leaves the present list alone.
      if (x1 < x0) continue;
      const std::string& name = t_.RT_ATOM_NAME(a);
      const std::int64_t at = patom(name, refs_);
      if (at == kNotFound) {
        report(" %PATCH-ERR: to be deleted exclusion list atom " + name + " not found in molecular structure.");
        continue;
      }
      const std::int64_t s = at > 1 ? m_.IBLO(at - 1) : 0, old_end = m_.IBLO(at);
      std::vector<std::int64_t> list;
      for (std::int64_t x = x0; x <= x1; ++x) {
        const std::int64_t b = patom(t_.RT_EXCL_NAME(x), refs_);
        if (b == kNotFound) {
          report(" %PATCH-ERR: to be deleted exclusion list atom " + t_.RT_EXCL_NAME(x) +
                 " not found in molecular structure.");
          continue;
        }
        if (m_.NNB - (old_end - s) + static_cast<std::int64_t>(list.size()) >= MAXNB) {
          wrndie(-5, "PATCH", "exceeded MAXNB parameter --> recompile program");
          continue;
        }
        list.push_back(b);
      }
      const std::int64_t delta = static_cast<std::int64_t>(list.size()) - (old_end - s);
      const std::int64_t nnb = m_.NNB + delta;
      // The entries behind the list are copied out first, since they move by delta and old and new
      // places can overlap. inb is fetched after the reserve, which may move the array.
      const std::vector<std::int64_t> tail(m_.INB.data() + old_end, m_.INB.data() + m_.NNB);
      m_.reserve_exclusions(std::max(nnb, m_.NNB));
      std::int64_t* inb = m_.INB.data();
      std::copy(list.begin(), list.end(), inb + s);
      std::copy(tail.begin(), tail.end(), inb + s + static_cast<std::int64_t>(list.size()));
      m_.NNB = nnb;
      // The ends shift from this atom on. Replacing three entries by one gives delta = -2: a total
      // of 20 becomes 18, and each end from here on drops by 2.
      for (std::int64_t k = at; k <= m_.NATOM; ++k) m_.IBLO(k) += delta;
    }
  }

  std::string name_;
  std::int64_t capacity_;
  PatchRefs& refs_;
  bool sort_;
  // May be null; term scans then start at entry 1 and no moved_from is handed back.
  PatchHint* hint_;
  std::array<std::int64_t, 4> floors_{1, 1, 1, 1};  // term scans start here
  std::array<std::int64_t, 4> first_marked_{};      // first entry that may carry the marker
  Mtf& m_;
  const Rtf& t_;
  std::int64_t r_ = 0;
  std::int64_t natom0_ = 0;
  bool error_ = false, changed_ = false, marked_ = false;
  // Sort keys of the atoms that were added or put in another group, by their number before
  // reorder; the others get theirs from key().
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>> keys_;
  std::int64_t last_offset_ = 0, new_key_ = 0;
  std::vector<std::int64_t> deleted_;
  std::vector<std::int64_t> ref_atoms_;
  std::int64_t ref_lo_ = 1, ref_hi_ = 0;
};

}  // namespace

void patch(std::string_view name, std::int64_t capacity, PatchRefs& refs, bool sort, PatchHint* hint) {
  // 0 tells the caller that no atom was renumbered; reorder replaces it by the first atom of the
  // tail it rebuilt.
  if (hint) hint->moved_from = 0;
  Application(name, capacity, refs, sort, hint).run();
}

// ---------------------------------------------------------------------------
// The PATCh statement

void patset() {
  Mtf& m = mtf();
  Reader& r = rdr();
  // Leaves room for 50 added atoms, within MAXA; add_atom refuses further ones.
  const std::int64_t capacity = std::min(m.NATOM + 50, MAXA);
  HeapArray<std::int64_t> flag_block(capacity);
  std::span<std::int64_t> flags = flag_block.span().first(static_cast<std::size_t>(m.NATOM));
  // The atoms' labels, then (compacted in place) the reference list's.
  StackNames labels(capacity);
  std::string pname = "    ";
  nexta4("patch-residue=", pname);
  bool sort_terms = false, whole = true;
  pusend("PATCH>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd("PATCH>");
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-patch");
    } else if (k == "REFE") {
      std::string label = "    ";
      nexta4("reference=", label);
      // The flags are cleared for each REFE clause, so atoms of an earlier set do not get the new
      // label as well.
      fill4(flags, 0);
      std::int64_t count = 0;
      if (!read_atom_selection("PATSET", flags, count)) {
        whole = false;
        continue;
      }
      bool overlap = false;
      for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] != 1) continue;
        const auto a = static_cast<std::int64_t>(i);
        // A label that is already there means that two sets share the atom. The later label
        // replaces the earlier one, the error flag is raised, and reading goes on.
        if (labels.name(a) != "    ") {
          overlap = true;
          r.ERROR_FLAG = true;
        }
        labels.set(a, label);
      }
      if (overlap) wrout(" %PATSET-ERR: referenced sets have to be disjoint");
    } else if (k == "SORT") {
      nextlo("SORT=", sort_terms);
    } else {
      chkend("PATCH>", r.PARSER_DONE);
    }
  }
  r.PARSER_DONE = false;
  if (!whole) return selection_refused("PATCh", "nothing patched");
  // refs writes its labels into the very cells that the loop still reads. With labels on atoms 3
  // and 5 they go to entries 0 and 1, which the loop has already passed.
  PatchRefs refs(labels.chars());
  for (std::int64_t i = 0; i < m.NATOM; ++i) {
    const std::string label(labels.name(i));  // entry n <= i is written over it
    if (label != "    ") refs.add(label, i + 1);
  }
  patch(pname, capacity, refs, sort_terms);
  scratc();
  call_routine("show");
}

namespace {
const StatementRegistrar patc_reg("PATC", patset);
}  // namespace

}  // namespace zeb
