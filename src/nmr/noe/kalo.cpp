// Ambiguous NOE assignment: the KALO statement, equivalent groups of atoms and the group flips.
#include "nmr/noe/kalo.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "nmr/noe/kalman.hpp"
#include "nmr/noe/kalvio.hpp"
#include "nmr/noe/noe.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Atom i's entry of a per-atom array (atoms 1-based).
template <class T>
T& at(std::span<T> a, std::int64_t i) {
  // Atom numbers run from 1 and the span from 0, so entry 0 ("no group") must not be used as an
  // atom here: i = 0 would index before the array.
  return a[static_cast<std::size_t>(i - 1)];
}
template <class T>
const T& at(std::span<const T> a, std::int64_t i) {
  return a[static_cast<std::size_t>(i - 1)];
}

// Cuts or blank-pads to exactly 4 characters, so that "CA" and "HG11" line up in the warning of
// allgrp.
std::string pad4(const std::string& s) {
  std::string t = s.substr(0, std::min<std::size_t>(s.size(), 4));
  t.resize(4, ' ');
  return t;
}

// Steps 3 and 4 of a new group: members sorted, each in a group.
void link_group(const std::vector<std::int64_t>& s, bool overwrite, std::span<std::int64_t> equiv) {
  // Precondition: each member has a positive entry, because the loop below uses that entry as an
  // atom number. newgrp drops the other atoms, and allgrp collects members with positive entries.
  if (s.empty()) return;
  for (std::int64_t m : s) {
    const std::int64_t e = at(equiv, m);
    // An entry that points to itself is a free atom. For the group {2,5}, EQUIV(2) = 5 and
    // EQUIV(5) = 2, so member 2 finds e = 5 and EQUIV(5) is not 5. Without overwrite the function
    // then returns before anything was written, so a refused group leaves the chains as they were.
    if (at(equiv, e) == e) continue;
    if (!overwrite) return;  // a larger group keeps its member
    at(equiv, e) = e;
  }
  // Closes the chain: {3,7,9} gives EQUIV(3) = 9, EQUIV(7) = 3 and EQUIV(9) = 7. A single member 4
  // gives EQUIV(4) = 4. The members must be ascending and distinct, since frstel and nexthy
  // recognise the first member by its upward link.
  at(equiv, s.front()) = s.back();
  for (std::size_t k = 1; k < s.size(); ++k) at(equiv, s[k]) = s[k - 1];
}

struct KaloStatement {
  bool warned = false;  // the work-array warning of this statement
};
KaloStatement& statement() {
  static KaloStatement k;
  return k;
}

}  // namespace

// In the group {3,7,9} atom 3 points up to 9 and is the first; 7 and 9 point down and are not. A
// lone atom points to itself and passes; an entry of 0 fails the second test.
bool frstel(std::int64_t i, std::span<const std::int64_t> equiv) {
  const std::int64_t e = at(equiv, i);
  return e >= i && e > 0;
}

// Traced on {3,7,9}: from 3 to 9 (more, as 9 > 7), to 7 (more, as 7 > 3), to 3 (stop, as 3 < 9). A
// lone atom steps onto itself and stops at once, so the do-while of the callers visits it once.
void nexthy(std::int64_t& j, std::span<const std::int64_t> equiv, bool& more) {
  j = at(equiv, j);
  more = j > 0 && j > at(equiv, j);
}

// Rewrites each entry, so groups built earlier are dissolved.
void hgrini(std::span<std::int64_t> equiv) {
  const auto n = static_cast<std::int64_t>(equiv.size());
  for (std::int64_t i = 1; i <= n; ++i) at(equiv, i) = hydrog(i) ? i : 0;
}

void newgrp(std::span<std::int64_t> flags, bool overwrite, std::span<std::int64_t> equiv) {
  std::vector<std::int64_t> members;
  const auto n = static_cast<std::int64_t>(std::min(flags.size(), equiv.size()));
  for (std::int64_t i = 1; i <= n; ++i) {
    // Atoms with entry 0 lose their flag before link_group could follow that entry as an atom
    // number. The caller sees the shortened selection in flags.
    if (at(flags, i) == 1 && at(equiv, i) <= 0) at(flags, i) = 0;
    // The ascending scan delivers the members sorted and distinct, as link_group needs them.
    if (at(flags, i) == 1) members.push_back(i);
  }
  link_group(members, overwrite, equiv);
}

void allgrp(std::int64_t minimum, std::span<std::int64_t> equiv, std::int64_t row_length) {
  const Mtf& m = mtf();
  const auto natom = static_cast<std::int64_t>(equiv.size());
  const auto len = static_cast<std::size_t>(row_length);
  // row is a flat table of natom rows with row_length places each; count[k] tells how many places
  // of atom k + 1 are filled.
  std::vector<std::int64_t> count(equiv.size(), 0), row(equiv.size() * len, 0);
  std::vector<bool> full(equiv.size(), false);
  auto append = [&](std::int64_t atom, std::int64_t member) {
    const auto k = static_cast<std::size_t>(atom - 1);
    if (count[k] < row_length) {
      row[k * len + static_cast<std::size_t>(count[k]++)] = member;
    } else if (!full[k]) {
      full[k] = true;
      wrout(" EQUIvalent-warning: more than " + ff::I(row_length, 0) + " group members bonded to atom " +
            pad4(m.SEGID(atom)) + " " + pad4(m.RESID(atom)) + " " + pad4(m.RESNAME(atom)) + " " +
            pad4(m.NAME(atom)) + "; the others are left out");
    }
  };
  for (std::int64_t b = 1; b <= m.NBOND; ++b) {
    const std::int64_t i = m.BOND_I(b), j = m.BOND_J(b);
    // Bonds with an end outside 1..natom are passed over, since both ends are used as indices.
    if (i <= 0 || j <= 0 || i > natom || j > natom) continue;
    // Each end that belongs to a group is entered in the row of the other end. A carbon 5 bonded
    // to hydrogens 6, 7 and 8 thus collects the row 6, 7, 8.
    if (at(equiv, j) > 0) append(i, j);
    if (at(equiv, i) > 0) append(j, i);
  }
  std::vector<std::int64_t> members;
  for (std::int64_t i = 1; i <= natom; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    // Centres are atoms in no group, such as carbons after hgrini. With the defaults that kalset
    // writes, each atom has a group of its own and no centre is found.
    if (at(equiv, i) != 0 || count[k] == 0) continue;
    const auto first = row.begin() + static_cast<std::ptrdiff_t>(k * len);
    if (count[k] >= minimum) {
      members.assign(first, first + count[k]);
      // link_group needs ascending, distinct members. A bond listed twice would repeat an atom,
      // and the repeated entry would point to itself and cut the chain.
      std::sort(members.begin(), members.end());
      members.erase(std::unique(members.begin(), members.end()), members.end());
      link_group(members, false, equiv);
    } else {
      // Below the minimum nothing is joined: a lone member is linked to itself again, and a member
      // of a larger group is refused by link_group and keeps its chain.
      for (std::int64_t r = 0; r < count[k]; ++r) link_group({first[r]}, false, equiv);
    }
  }
}

void eqvgrp(std::span<std::int64_t> equiv) {
  parse_block("EQUIvalent>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-kalo-analyse-equivalent");
    } else if (key == "METH") {
      allgrp(3, equiv);
    } else if (key == "1-2 ") {
      allgrp(2, equiv);
    } else if (key == "NONE" || key == "INIT") {
      hgrini(equiv);
    } else if (key == "SELE") {
      HeapArray<std::int64_t> flags(static_cast<std::int64_t>(equiv.size()));
      std::int64_t n = 0;
      // The flags are cleared first, so that atoms left out by the selection cannot carry leftover
      // values into newgrp.
      std::fill(flags.span().begin(), flags.span().end(), 0);
      // A refused selection makes no group.
      if (read_atom_selection("EQUIvalent", flags.span(), n)) newgrp(flags.span(), true, equiv);
    } else {
      return false;
    }
    return true;
  });
}

KaloAnalysisHooks& kalo_analysis_hooks() {
  static KaloAnalysisHooks h;
  return h;
}

void kalo_warn_work_arrays() {
  KaloStatement& k = statement();
  if (k.warned) return;
  const NoeStore& s = noe_store();
  for (std::int64_t c = 1; c <= s.NOE_CLASS_COUNT; ++c) {
    const auto u = static_cast<std::size_t>(c);
    // Any switch other than OFF counts, the static time average STAT included.
    if (s.NOE_TAVE_SWITCH[u] == "OFF" && s.NOE_RAVE_SWITCH[u] == "OFF") continue;
    // Set only when a class is found, so a later call of the same statement still warns if
    // averaging is switched on in between. The message names the first such class and the scan
    // ends there.
    k.warned = true;
    wrout(" KALO-warning: class " + s.NOE_CLASS_NAMES[u] +
          " averages over time or a run; KALO overwrites NOE_TAVG and NOE_RAVG");
    wrout(" KALO-warning: set them again with NOE TAVErage and RAVErage, RESEt CURRent or CONStant");
    return;
  }
}

bool kalfli(std::int64_t a, std::int64_t b, std::span<const std::int64_t> equiv) {
  // Members in chain order: the first, then the others downwards.
  auto members = [&](std::int64_t f) {
    std::vector<std::int64_t> v{f};
    // From the first member the chain jumps to the last and then descends: {3,7,9} is collected as
    // 3, 9, 7. The walk ends at the first member, whose entry points upwards. f must belong to a
    // group, as its entry is used as an index.
    for (std::int64_t cur = at(equiv, f); at(equiv, cur) > 0 && at(equiv, cur) < cur; cur = at(equiv, cur))
      v.push_back(cur);
    return v;
  };
  const std::vector<std::int64_t> ga = members(a), gb = members(b);
  if (ga.size() != gb.size()) return false;
  NoeStore& s = noe_store();
  // With no stored pairs there is nothing to rewrite, and the exchange counts as done.
  if (s.NOE_PAIR_COUNT < 1) return true;
  auto exchange = [&](std::int64_t* list, std::int64_t used) {
    for (std::int64_t e = 1; e <= used; ++e) {
      for (std::size_t k = 0; k < ga.size(); ++k) {
        // Partners share the position k in ga and gb. The break after a replacement is essential:
        // without it the new atom number could be matched again and swapped back. Calling kalfli
        // twice with the same groups restores the lists, which is how flip undoes an exchange.
        if (list[e] == ga[k]) {
          list[e] = gb[k];
          break;
        }
        if (list[e] == gb[k]) {
          list[e] = ga[k];
          break;
        }
      }
    }
  };
  // The pointer of the last pair is the index of the last used list entry; the lists are filled
  // from index 1.
  exchange(s.NOE_ILIST.data(), s.NOE_IPTR[s.NOE_PAIR_COUNT]);
  exchange(s.NOE_JLIST.data(), s.NOE_JPTR[s.NOE_PAIR_COUNT]);
  return true;
}

namespace {

// The two atoms of CFLI, VFLI and FLIP (a < b): a selection that keeps
// exactly two atoms with known coordinates (for FLIP, first members of
// their groups).
bool two_atoms(std::span<std::int64_t> flags, std::span<const std::int64_t> equiv, bool first_members,
               std::int64_t& a, std::int64_t& b) {
  std::fill(flags.begin(), flags.end(), 0);
  std::int64_t count = 0;
  if (!read_atom_selection("KALO", flags, count)) return false;  // refused: nothing exchanged
  if (count == 0) return false;
  const Coord& c = coord();
  const auto n = static_cast<std::int64_t>(flags.size());
  for (std::int64_t i = 1; i <= n; ++i) {
    if (at(flags, i) != 1) continue;
    // CFLI and VFLI pass an empty equiv. The test of first_members comes before frstel, so the
    // empty span is not indexed for them.
    if (!initia(i, c.X, c.Y, c.Z) || (first_members && !frstel(i, equiv))) at(flags, i) = 0;
  }
  // makind packs the numbers of the flagged atoms to the front of flags and returns how many there
  // are, so from here on flags holds atom numbers instead of 0 and 1.
  if (makind(flags) != 2) return false;
  a = flags[0];
  b = flags[1];
  return true;
}

void exchange_coordinates(std::span<std::int64_t> flags, bool positions) {
  std::int64_t a = 0, b = 0;
  if (!two_atoms(flags, {}, false, a, b)) return;
  Coord& c = coord();
  Deriv& d = deriv();
  // b is the larger atom number, so room up to b covers both atoms in the velocity arrays.
  for (Vec1<double>* v : {&d.VX, &d.VY, &d.VZ}) v->ensure(b);
  if (positions)
    for (Vec1<double>* v : {&c.X, &c.Y, &c.Z}) std::swap((*v)(a), (*v)(b));
  // CFLI and VFLI share this step; CFLI has exchanged the positions before it.
  for (Vec1<double>* v : {&d.VX, &d.VY, &d.VZ}) std::swap((*v)(a), (*v)(b));
}

void flip(std::span<std::int64_t> flags, std::span<const std::int64_t> equiv) {
  std::int64_t a = 0, b = 0;
  if (!two_atoms(flags, equiv, true, a, b)) return;
  double e1 = 0.0, e2 = 0.0;
  // Mode NOAN evaluates the whole restraint list. It also adds to DX, DY and DZ and advances the
  // averages of classes that keep them.
  enoe(e1, "NOAN", 0);
  wrout(" KALFLI: " + ff::F(e1, 15, 5));
  // False for groups of different size; nothing has changed then and there is nothing to undo. An
  // equal energy counts as no gain, so that exchange is taken back too.
  const bool exchanged = kalfli(a, b, equiv);
  enoe(e2, "NOAN", 0);
  wrout(" KALFLI: " + ff::F(e2, 15, 5));
  // The exchange stays only where it lowers the NOE energy.
  if (exchanged && !(e2 < e1)) (void)kalfli(a, b, equiv);  // the same groups just exchanged, so it cannot refuse
}

void kalse2(std::span<std::int64_t> flags, std::span<std::int64_t> list, std::span<std::int64_t> equiv,
            std::span<std::int64_t> calgroup) {
  parse_block("KALO>", [&] {
    const std::string key = word_key(4);
    KaloAnalysisHooks& h = kalo_analysis_hooks();
    if (key == "HELP") {
      zebhelp("zeb-kalo");
    } else if (word_key(2) == "DO") {
      // Two characters are compared here, the length of the keyword, while the other words are
      // compared by four, padded with blanks.
      kalman();
    } else if (key == "CFLI") {
      exchange_coordinates(flags, true);
    } else if (key == "VFLI") {
      exchange_coordinates(flags, false);
    } else if (key == "FLIP") {
      flip(flags, equiv);
    } else if (key == "?   ") {
      noe_counts(8, 6);
    } else if (key == "COUN") {
      kalo_countviolations();
    } else if (key == "CALI") {
      if (!h.calibrate) dsperr("KALO", "CALIbrate is not available");
      else h.calibrate(flags, calgroup);
    } else if (key == "ANAL") {
      if (!h.analyse) dsperr("KALO", "ANALyse is not available");
      else h.analyse(equiv, flags, list);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

void kalset() {
  KaloWords& k = noe_store().kalo;
  const std::int64_t natom = mtf().NATOM;
  // Arrays of another atom count belong to an older structure.
  if (k.KALO_EQUIV.allocated() && k.KALO_EQUIV.size() != natom) k.KALO_EQUIV.reset();
  // Both arrays are indexed by atom number, so they are kept from one KALO statement to the next
  // only while the atom count stays the same.
  if (k.KALO_CALGROUP.allocated() && k.KALO_CALGROUP.size() != natom) k.KALO_CALGROUP.reset();
  if (!k.KALO_EQUIV.allocated()) {
    k.KALO_EQUIV = HeapArray<std::int64_t>(natom);
    // At first each atom is a group of its own, non-hydrogens included; INIT of EQUIvalent later
    // puts those in no group.
    for (std::int64_t i = 1; i <= natom; ++i) k.KALO_EQUIV[i - 1] = i;
  }
  if (!k.KALO_CALGROUP.allocated()) {
    k.KALO_CALGROUP = HeapArray<std::int64_t>(natom);
    std::fill(k.KALO_CALGROUP.span().begin(), k.KALO_CALGROUP.span().end(), 0);
  }
  // Arms the work-array warning again, which makes it once per statement.
  statement() = KaloStatement{};
  HeapArray<std::int64_t> flags(natom), list(natom);
  kalse2(flags.span(), list.span(), k.KALO_EQUIV.span(), k.KALO_CALGROUP.span());
  // Released in the reverse order of their allocation.
  list.reset();
  flags.reset();
}

namespace {
const StatementRegistrar kalo_stmt("KALO", [] { kalset(); });
}  // namespace

}  // namespace zeb
