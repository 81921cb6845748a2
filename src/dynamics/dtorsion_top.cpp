// Torsion-angle dynamics set-up: the DYNAmics TORSion statement, rotatable bonds, closed loops and the tree of rigid bodies.
#include "dynamics/dtorsion_top.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dynamics/dcartesian.hpp"
#include "dynamics/dynio.hpp"
#include "energy/codes.hpp"
#include "energy/energy.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

using i64 = std::int64_t;
using Ints = HeapArray<i64>;
using Reals = HeapArray<double>;

// ---- Small helpers ----

std::size_t z(i64 i) { return static_cast<std::size_t>(i); }

// The counting passes below start from these zeros, so an array has to pass through here before
// its elements are incremented. An empty array gives an empty range and nothing is written.
template <class T>
void zero(HeapArray<T>& a) {
  std::fill(a.span().begin(), a.span().end(), T{});
}

// Pads with blanks or cuts to exactly four characters, so labels line up: "A" becomes "A   " and
// "ABCDE" becomes "ABCD".
std::string field4(std::string s) {
  s.resize(4, ' ');
  return s;
}

// An unordered atom pair as one hash key.
std::uint64_t pair_key(i64 a, i64 b) {
  // The smaller atom goes to the upper half of the key, so (5, 3) and (3, 5) both give 3 in the
  // upper 32 bits and 5 in the lower. Bond direction then does not matter in any lookup that uses
  // this key.
  if (a > b) std::swap(a, b);
  return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint64_t>(b);
}

// An ordered pair of counts as one key.
std::uint64_t ordered_key(i64 a, i64 b) { return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint64_t>(b); }

// A list of atom pairs in insertion order with a hash index for membership in either order.
class PairList {
 public:
  // The arrays start with at least 16 slots because append grows them by doubling, which would get
  // nowhere from a length of zero.
  explicit PairList(i64 capacity) : a_(std::max<i64>(capacity, 16)), b_(std::max<i64>(capacity, 16)) {
    keys_.reserve(static_cast<std::size_t>(std::max<i64>(capacity, 16)));
  }
  i64 size() const { return n_; }
  i64 first(i64 k) const { return a_[k]; }
  i64 second(i64 k) const { return b_[k]; }
  bool contains(i64 i, i64 j) const { return keys_.count(pair_key(i, j)) != 0; }
  // Does not test for duplicates: a repeated pair takes another list slot but leaves the key set
  // unchanged. Callers that walk the list by index must test contains first, as getdih does; the
  // fixed and freed lists are consulted through contains alone.
  void append(i64 i, i64 j) {
    if (n_ == a_.size()) {
      a_.resize(2 * n_);
      b_.resize(2 * n_);
    }
    a_[n_] = i;
    b_[n_] = j;
    ++n_;
    keys_.insert(pair_key(i, j));
  }

 private:
  Ints a_, b_;
  i64 n_ = 0;
  std::unordered_set<std::uint64_t> keys_;
};

// The clock is read only when timing output is switched on; at level 0 the call costs a
// comparison.
void cpu_line(std::string_view what) {
  if (timer().TIMING_LEVEL > 0) wrout(" CPU time: " + std::string(what) + ff::F(vcpu(), 12, 5));
}

// An impossible state: reported; when the run goes on the build ends.
bool coding_error() {
  wrndie(-5, "TORSION:SETUP", "Fatal Coding Error");
  return false;
}

// Excludes bond b (atoms a1, a2 in that order) unless it is already excluded; true when it was added.
bool exclude_bond(TorsionLists& l, i64 b, i64 a1, i64 a2, std::string_view routine) {
  // The flag test keeps each bond in the list at most once. This is what lets a second set-up pass
  // run getcon again over the same lists without adding its bonds twice.
  if (l.XCLFLAG[b - 1] != 0) return false;
  // Both limits are tested because the list was sized from the bond count at allocation; the
  // append below would otherwise write past XCLA and XCLB.
  if (l.NBNDXCL >= mtf().NBOND || l.NBNDXCL >= l.XCLA.size()) {
    wrndie(-5, routine, "NBNDXCL exceeds NBONDS. Fatal coding error");
    return false;
  }
  l.XCLA[l.NBNDXCL] = a1;
  l.XCLB[l.NBNDXCL] = a2;
  ++l.NBNDXCL;
  l.XCLFLAG[b - 1] = 1;
  return true;
}

// Appends to a growable list of the statement.
void push(Ints& a, i64 n, i64 v) {
  // Grows to twice the length, with a floor of 16 so that an empty array can grow too. The element
  // is written at n and the caller raises its own count, so two parallel arrays can be pushed with
  // the same n.
  if (n >= a.size()) a.resize(std::max<i64>(16, 2 * a.size()));
  a[n] = v;
}

const std::string kEchoRule = " " + std::string(37, '-') + std::string(38, '-');
constexpr const char* kReportRequest = " Please report this problem, with the input that led to it, to the program's maintainers.";

}  // namespace

// ---- Tree storage ----

TorsionTree& dtorsn() {
  // One tree for the whole program, built on first use. It outlives a statement, which is how a
  // later run can continue on the same topology.
  static TorsionTree t;
  return t;
}

namespace {

// Every tree array with its length for g groups, tr trees and n atoms.
template <class FI, class FR>
void each_tree_array(TorsionTree& t, i64 g, i64 tr, i64 n, FI&& ints, FR&& reals) {
  // Three slots per group are enough for the link arrays. A chain takes its length plus one slot,
  // each non-base group is a non-first link of one chain, and a chain has at least one such group
  // unless the base stands alone. For g groups in one tree this gives at most (g - 1) + 2 (g - 1)
  // = 3g - 3 slots, or 2 for a lone base.
  const i64 slots = 3 * g;
  ints(t.NJOINT, g);
  ints(t.LINKGRP, slots);
  ints(t.INATM, slots);
  ints(t.OUTATM, slots);
  ints(t.NAM1, g);
  ints(t.CHAINLEN, g);
  ints(t.NCHAIN, tr);
  reals(t.COEFIN, slots);
  reals(t.COEFOUT, slots);
  ints(t.GRPSET, g);
  // One entry more than there are trees, and one more than there are groups for LINKBASE: the last
  // entry holds the end of the last range, so a range is read as base[k] to base[k + 1].
  ints(t.CHAINBASE, tr + 1);
  ints(t.LINKBASE, g + 1);
  for (Reals* a : {&t.XCM, &t.YCM, &t.ZCM}) reals(*a, g);
  reals(t.MBODY, 36 * g);
  reals(t.VBODY, 6 * g);
  for (Reals* a : {&t.QUAT1, &t.QUAT2, &t.QUAT3, &t.QUAT4}) reals(*a, g);
  for (Reals* a : {&t.XREL, &t.YREL, &t.ZREL}) reals(*a, n);
  for (Reals* a : {&t.THETADOT, &t.JAXX, &t.JAXY, &t.JAXZ, &t.JPOSX, &t.JPOSY, &t.JPOSZ}) reals(*a, g);
  reals(t.GAMMA, n);
  for (Reals* a : {&t.FBODY, &t.HAXIS, &t.ACOR}) reals(*a, 6 * g);
  reals(t.PHI, 36 * g);
  reals(t.PA, 36 * g);
  reals(t.ZA, 6 * g);
  reals(t.ALPHA, 6 * g);
  for (Reals* a : {&t.QSAVE1, &t.QSAVE2, &t.QSAVE3, &t.QSAVE4}) reals(*a, g);
  reals(t.BASEA, 6 * g);
  for (Reals* a : {&t.TWRK1, &t.TWRK2, &t.THETADDOT, &t.TWRK3, &t.TWRK4, &t.TWRK5}) reals(*a, g);
}

}  // namespace

// Puts the tree in the state "topology still to be built" without returning storage. To give the
// storage back, torhp must run first, as the reset at the end of the file does.
void torini() {
  TorsionTree& t = dtorsn();
  t.QTOPO = true;
  t.NDOF = 0;
  // At start-up the heap is new: indices left from before are forgotten, not released.
  t.GRPPTR.release();
  t.GRPLIST.release();
  each_tree_array(t, 0, 0, 0, [](Ints& a, i64) { a.release(); }, [](Reals& a, i64) { a.release(); });
}

// Drops the tree arrays and, for n of at least 1, allocates them again zeroed for the current
// NGROUP and MAXTREE. Those two must therefore be final before the call. With release false
// GRPLIST and GRPPTR survive, which build needs because the group analysis has just filled them.
void torhp(i64 n, bool release) {
  TorsionTree& t = dtorsn();
  if (release) {
    t.GRPLIST.reset();
    t.GRPPTR.reset();
  }
  each_tree_array(t, 0, 0, 0, [](Ints& a, i64) { a.reset(); }, [](Reals& a, i64) { a.reset(); });
  t.ALCNATOM = n;
  t.ALCNGROUP = t.NGROUP;
  t.ALCMAXTREE = t.MAXTREE;
  t.ALCMAXCHAIN = t.MAXCHAIN;
  t.ALCMAXLENGTH = t.MAXLENGTH;
  // A call with n = 0 ends here, after the arrays were dropped, and so serves as a plain release.
  if (n < 1) return;
  // NGROUP and MAXTREE can hold values that make no length, such as the -1 that stands for "not
  // given"; both are brought to zero or above before they become array sizes.
  const i64 g = std::max<i64>(t.ALCNGROUP, 0);
  // A tree holds at least one group, so no more trees than groups are stored.
  const i64 tr = std::clamp<i64>(t.ALCMAXTREE, 0, g);
  each_tree_array(
      t, g, tr, n,
      [](Ints& a, i64 len) {
        a = Ints(len);
        zero(a);
      },
      [](Reals& a, i64 len) {
        a = Reals(len);
        zero(a);
      });
}

// The user lists start with one slot per atom and the exclusion lists have one per bond. FIXGRP
// never needs more, since fix_group lists an atom once; the torsion lists grow through push when a
// statement names more torsions than there are atoms.
void TorsionLists::allocate(i64 natom, i64 nbond) {
  for (Ints* a : {&FIXJ, &FIXK, &FREEJ, &FREEK, &FIXGRP}) {
    *a = Ints(natom);
    zero(*a);
  }
  for (Ints* a : {&XCLA, &XCLB, &XCLFLAG}) {
    *a = Ints(nbond);
    zero(*a);
  }
  NFIXTOR = NFREETOR = NFIXGRP = NBNDXCL = 0;
}

// Gives segment, residue number, residue name and atom name in fixed four-character fields joined
// by dashes, so a label is always 19 characters long.
std::string atom_label(i64 a) {
  const Mtf& m = mtf();
  return field4(m.SEGID(a)) + "-" + field4(m.RESID(a)) + "-" + field4(m.RESNAME(a)) + "-" + field4(m.NAME(a));
}

TorsionIntegratorHooks& torsion_integrator_hooks() {
  static TorsionIntegratorHooks h;
  return h;
}

// ---- Rotatable bonds and rigid groups ----

namespace {

// Work arrays of one pass of the set-up.  Per-atom lists share the offsets
// of the bond counts (the atom's bonds over all bonds), so they take no more
// room than the bonds themselves.
struct SetupWork {
  i64 natom = 0;
  // Atoms count from 1 while slots count from 0, so atom a owns the slots off[a-1] up to, but not
  // including, off[a]. bondat and conn are both addressed this way.
  Ints off;               // natom+1: first slot of each atom
  Ints nbondat, bondat;   // neighbours over all bonds
  Ints nconn, conn;       // neighbours over the bonds not excluded
  // cand holds the candidate bonds in bond order. fixed and freed are membership sets over atom
  // pairs: fixed holds a bond rigid, and freed overrides it in cntdih.
  PairList cand, fixed, freed;
  Ints nrotat, roff, rotat;  // rotatable partners (offsets from the counting pass)

  // Sizes the neighbour storage from the bond table in two steps: count the bonds of each atom,
  // then turn the counts into offsets. The lists themselves stay empty until getdih and getcon
  // fill them.
  SetupWork(i64 n, i64 nbond, i64 fix_capacity, i64 free_capacity)
      : natom(n), cand(nbond), fixed(fix_capacity), freed(free_capacity) {
    off = Ints(n + 1);
    nbondat = Ints(n);
    nconn = Ints(n);
    nrotat = Ints(n);
    roff = Ints(n + 1);
    for (Ints* a : {&off, &nbondat, &nconn, &nrotat, &roff}) zero(*a);
    const Mtf& m = mtf();
    for (i64 k = 1; k <= m.NBOND; ++k) {
      ++off[m.BOND_I(k)];
      ++off[m.BOND_J(k)];
    }
    // off[i] becomes the first slot of atom i+1 (0-based atoms).
    i64 sum = 0;
    // Each count is read from off[i+1] before a later turn overwrites it, so the sum runs in
    // place. For a chain of three atoms the counts 1, 2, 1 become the offsets 0, 1, 3, 4, and the
    // last entry is the total number of slots.
    for (i64 i = 0; i <= n; ++i) {
      const i64 c = i < n ? off[i + 1] : 0;
      off[i] = sum;
      sum += c;
    }
    bondat = Ints(sum);
    conn = Ints(sum);
    zero(bondat);
    zero(conn);
  }
  i64 capacity(i64 a) const { return off[a] - off[a - 1]; }
  // The span covers the filled part of the atom's slots, not its full capacity, so it grows as the
  // list is filled.
  std::span<const i64> neighbours(i64 a) const { return bondat.span().subspan(z(off[a - 1]), z(nbondat[a - 1])); }
  std::span<const i64> partners(i64 a) const { return conn.span().subspan(z(off[a - 1]), z(nconn[a - 1])); }
  std::span<const i64> rotatable(i64 a) const { return rotat.span().subspan(z(roff[a - 1]), z(nrotat[a - 1])); }
  // A linear search over the atom's own bonds, which are few. It sees the connectivity of getcon,
  // so a bond that was excluded does not count as a bond here.
  bool is_partner(i64 a, i64 b) const {
    for (i64 n : partners(a))
      if (n == b) return true;
    return false;
  }
};

// Candidate rotatable bonds: both ends have another free neighbour.
void getdih(SetupWork& w) {
  // Fills the neighbour lists over all bonds first, since the test for a candidate looks past the
  // bond itself at the other neighbours of both ends. Exclusions play no part yet; cntdih removes
  // excluded bonds from the candidates later.
  const Mtf& m = mtf();
  zero(w.nbondat);
  for (i64 k = 1; k <= m.NBOND; ++k) {
    const i64 i = m.BOND_I(k), j = m.BOND_J(k);
    w.bondat[w.off[i - 1] + w.nbondat[i - 1]++] = j;
    w.bondat[w.off[j - 1] + w.nbondat[j - 1]++] = i;
  }
  // Turning about a bond moves something only if each end carries a further atom. In a chain
  // 1-2-3-4 of free atoms the bond 2-3 passes, while 1-2 fails because atom 1 has no neighbour
  // besides atom 2.
  auto other_free = [&](i64 a, i64 b) {
    for (i64 n : w.neighbours(a))
      if (n != b && m.FIXED(n) == 0) return true;
    return false;
  };
  for (i64 k = 1; k <= m.NBOND; ++k) {
    const i64 i = m.BOND_I(k), j = m.BOND_J(k);
    // The contains test matters when the bond table lists a pair twice: cntdih would otherwise
    // count that bond as two rotatable partners.
    if (other_free(i, j) && other_free(j, i) && !w.cand.contains(i, j)) w.cand.append(i, j);
  }
}

// Bonds to fixed atoms are excluded; the connectivity holds the bonds not excluded.
void getcon(SetupWork& w, TorsionLists& l) {
  const Mtf& m = mtf();
  // Exclusions are settled before any connectivity is stored, so conn also leaves out the bonds
  // that were excluded earlier by FREE BOND or by the loop search of a previous pass.
  zero(w.nconn);
  for (i64 k = 1; k <= m.NBOND; ++k) {
    const i64 i = m.BOND_I(k), j = m.BOND_J(k);
    if (m.FIXED(i) == 1 || m.FIXED(j) == 1) exclude_bond(l, k, i, j, "GETCON");
  }
  const i64 maxbnd = dtorsn().MAXBND;
  for (i64 k = 1; k <= m.NBOND; ++k) {
    if (l.XCLFLAG[k - 1] != 0) continue;
    const i64 i = m.BOND_I(k), j = m.BOND_J(k);
    // The capacity test keeps an atom from writing into the slots of the next one, since the lists
    // lie back to back. MAXBND is the largest bond count of an atom, set in tormd2 before the
    // statement is read.
    if (w.nconn[i - 1] >= std::min(maxbnd, w.capacity(i)) || w.nconn[j - 1] >= std::min(maxbnd, w.capacity(j))) {
      wrndie(-5, "TORSION:GETCON", "MAXBND exceeded. Fatal coding error");
      continue;
    }
    w.conn[w.off[i - 1] + w.nconn[i - 1]++] = j;
    w.conn[w.off[j - 1] + w.nconn[j - 1]++] = i;
  }
}

// The user's lists: pairs held by FIX GROUp and FIX TORSion, pairs freed by FREE TORSion.
void fillxcl(SetupWork& w, const TorsionLists& l) {
  // Marks the group atoms first, so a bond is held only when both of its ends are in the FIX GROUp
  // selection. Such a pair is met from both ends and appended twice, which does no harm in a list
  // used for membership.
  Ints in_group(w.natom + 1);
  zero(in_group);
  for (i64 k = 0; k < l.NFIXGRP; ++k) in_group[l.FIXGRP[k]] = 1;
  for (i64 k = 0; k < l.NFIXGRP; ++k) {
    const i64 a = l.FIXGRP[k];
    for (i64 n : w.partners(a))
      if (in_group[n] != 0) w.fixed.append(a, n);
  }
  // Central atoms that are not bonded end the program.
  for (i64 k = 0; k < l.NFIXTOR; ++k) {
    if (!w.is_partner(l.FIXJ[k], l.FIXK[k])) die();
    w.fixed.append(l.FIXJ[k], l.FIXK[k]);
  }
  for (i64 k = 0; k < l.NFREETOR; ++k) {
    if (!w.is_partner(l.FREEJ[k], l.FREEK[k])) die();
    w.freed.append(l.FREEJ[k], l.FREEK[k]);
  }
}

// The force-constant rule: a candidate is held when a dihedral or chain
// improper about it reaches KDIHmax (no such term counts as constant 0).
void xcldih(SetupWork& w) {
  // The force constants read below come from a lookup that may be pending. It is done here on
  // demand and its flag cleared, so that a later user of the codes does not repeat it.
  if (upcod().dihedrals) {
    coddih();
    upcod().dihedrals = false;
  }
  if (upcod().impropers) {
    codimp();
    upcod().impropers = false;
  }
  const Mtf& m = mtf();
  const double kmax = dtorsn().KDIHMAX;
  // A bond named by FREE TORSion is left alone, so the user's choice outranks the force constants.
  // The bond need not be a candidate: cntdih walks the candidate list and merely asks whether a
  // pair is fixed.
  auto hold = [&](i64 i, i64 j) {
    if (!w.fixed.contains(i, j) && !w.freed.contains(i, j)) w.fixed.append(i, j);
  };
  // An improper describes a rotation about its central bond only when its four atoms are bonded in
  // a row, I-J-K-L; other impropers are ignored here.
  auto chain_improper = [&](i64 t) {
    return w.is_partner(m.IMPROPER_I(t), m.IMPROPER_J(t)) && w.is_partner(m.IMPROPER_J(t), m.IMPROPER_K(t)) &&
           w.is_partner(m.IMPROPER_K(t), m.IMPROPER_L(t));
  };
  std::unordered_set<std::uint64_t> about;  // central pairs of the dihedrals and chain impropers
  about.reserve(z(m.NPHI + m.NIMPHI));
  for (i64 t = 1; t <= m.NPHI; ++t) about.insert(pair_key(m.DIHEDRAL_J(t), m.DIHEDRAL_K(t)));
  for (i64 t = 1; t <= m.NIMPHI; ++t)
    if (chain_improper(t)) about.insert(pair_key(m.IMPROPER_J(t), m.IMPROPER_K(t)));
  // A candidate without any term has constant 0, which reaches a limit of 0 or below. With the
  // default limit of 100 this block is skipped and such bonds stay rotatable.
  if (kmax <= 0.0) {
    for (i64 k = 0; k < w.cand.size(); ++k)
      if (about.count(pair_key(w.cand.first(k), w.cand.second(k))) == 0) hold(w.cand.first(k), w.cand.second(k));
  }
  // The comparison includes equality: with a limit of 100 a constant of 100 holds the bond and
  // 99.9 leaves it free. One term that reaches the limit is enough, whatever the other terms about
  // the same bond say.
  for (i64 t = 1; t <= m.NPHI; ++t)
    if (m.DIHEDRAL_ENERGY_CONSTANT(t) >= kmax) hold(m.DIHEDRAL_J(t), m.DIHEDRAL_K(t));
  for (i64 t = 1; t <= m.NIMPHI; ++t)
    if (m.IMPROPER_ENERGY_CONSTANT(t) >= kmax && chain_improper(t)) hold(m.IMPROPER_J(t), m.IMPROPER_K(t));
}

// The rotatable-bond table: count mode raises MAXDPA and sizes the table;
// fill mode stores both directions and drops bonds to terminal atoms.
void cntdih(SetupWork& w, const TorsionLists& l, bool count) {
  // Has to run twice on the same lists, first with count true and then false. The first run fixes
  // the offsets and the size of rotat, the second writes into them, so a change to cand, fixed,
  // freed or the exclusions in between would make the entries miss their slots.
  std::unordered_set<std::uint64_t> excluded;
  excluded.reserve(z(l.NBNDXCL));
  for (i64 k = 0; k < l.NBNDXCL; ++k) excluded.insert(pair_key(l.XCLA[k], l.XCLB[k]));
  TorsionTree& tr = dtorsn();
  zero(w.nrotat);
  for (i64 k = 0; k < w.cand.size(); ++k) {
    const i64 i = w.cand.first(k), j = w.cand.second(k);
    // freed is tested after fixed and wins when a bond is in both lists, but an excluded bond is
    // out in either case: it no longer joins anything.
    const bool rot = (!w.fixed.contains(i, j) || w.freed.contains(i, j)) && excluded.count(pair_key(i, j)) == 0;
    if (!rot) continue;
    if (count) {
      ++w.nrotat[i - 1];
      ++w.nrotat[j - 1];
      tr.MAXDPA = std::max({tr.MAXDPA, w.nrotat[i - 1], w.nrotat[j - 1]});
    } else {
      w.rotat[w.roff[i - 1] + w.nrotat[i - 1]++] = j;
      w.rotat[w.roff[j - 1] + w.nrotat[j - 1]++] = i;
    }
  }
  // Turns the counts into offsets and ends the count mode. The counts are left standing and are
  // cleared again at the start of the fill mode, where they serve as write positions.
  if (count) {
    w.roff[0] = 0;
    for (i64 a = 1; a <= w.natom; ++a) w.roff[a] = w.roff[a - 1] + w.nrotat[a - 1];
    w.rotat = Ints(w.roff[w.natom]);
    zero(w.rotat);
    return;
  }
  // An atom can pass the candidate test and still end up with one bond, because candidates are
  // drawn from all bonds and nconn counts those not excluded. Cutting a ring at such an atom is an
  // example; turning it about its last bond would move nothing.
  auto terminal = [&](i64 a) { return w.nconn[a - 1] == 1; };
  for (i64 a = 1; a <= w.natom; ++a)
    if (terminal(a) && w.nrotat[a - 1] == 1) {
      w.nrotat[a - 1] = 0;
      w.rotat[w.roff[a - 1]] = 0;
    }
  // Removes the same bonds from the partner's side, packing the entries that stay to the front.
  // Both sides must agree, because getpntr looks at a bond from its lower-numbered atom alone.
  for (i64 a = 1; a <= w.natom; ++a) {
    const i64 base = w.roff[a - 1];
    i64 kept = 0;
    for (i64 k = 0; k < w.nrotat[a - 1]; ++k) {
      const i64 p = w.rotat[base + k];
      if (!terminal(p)) w.rotat[base + kept++] = p;
    }
    for (i64 k = kept; k < w.nrotat[a - 1]; ++k) w.rotat[base + k] = 0;
    w.nrotat[a - 1] = kept;
  }
}

// Rigid groups: free atoms joined by bonds that are not rotatable, numbered by
// the surviving label of a merge-as-you-go labelling over the atoms in order.
// Labels are kept per set of a union-find forest, so a merge costs no relabelling pass.
void getpntr(SetupWork& w) {
  // Walks the atoms in order, joins an atom with the partners it cannot rotate against, and then
  // sorts the free atoms by group. GRPPTR and GRPLIST come out as offsets and members: group k has
  // the entries GRPPTR[k-1] up to GRPPTR[k] of GRPLIST.
  const Mtf& m = mtf();
  TorsionTree& tr = dtorsn();
  const i64 n = w.natom;
  Ints parent(n + 1), label(n + 1);  // parent 0: not labelled yet
  zero(parent);
  zero(label);
  // Returns the root of the set and points every atom on the way straight at it, so later searches
  // are short. It must be called for labelled atoms only: a parent of 0 is no root.
  auto find = [&](i64 a) {
    i64 r = a;
    while (parent[r] != r) r = parent[r];
    while (parent[a] != r) {
      const i64 next = parent[a];
      parent[a] = r;
      a = next;
    }
    return r;
  };
  i64 counter = 0;
  for (i64 i = 1; i <= n; ++i) {
    if (m.FIXED(i) != 0) continue;
    if (parent[i] == 0) {
      parent[i] = i;
      label[i] = ++counter;
    }
    const std::span<const i64> rot = w.rotatable(i);
    for (i64 p : w.partners(i)) {
      // A bond is handled once, from its lower atom. Rotatable partners are skipped, which is what
      // separates one rigid group from the next.
      if (p <= i || std::find(rot.begin(), rot.end(), p) != rot.end()) continue;
      const i64 ri = find(i);
      if (parent[p] == 0) {
        parent[p] = ri;
        continue;
      }
      const i64 rp = find(p);
      // Group numbers depend on which label survives. With bonds 1-3 and 2-3, atom 1 gets label 1
      // and passes it to 3; atom 2 first gets label 2, then joins the set of 3 and takes label 1.
      // Hanging rp below ri instead would renumber the groups.
      if (rp != ri) {
        // The set of i takes the label of p's set.
        parent[ri] = rp;
      }
    }
  }
  // Groups in increasing label, atoms in increasing number; labels that
  // vanished in merges leave no gap.
  Ints start(counter + 1);
  zero(start);
  i64 nfree = 0;
  for (i64 i = 1; i <= n; ++i)
    if (m.FIXED(i) == 0) {
      // start first counts the atoms of each label. The loop after it replaces the count by the
      // first position of the group, and the last loop uses that as a moving write position.
      ++start[label[find(i)]];
      ++nfree;
    }
  tr.GRPPTR[0] = 0;
  tr.NGROUP = 0;
  // With no free atom there are no groups, and GRPPTR[0] = 0 is the one entry written.
  if (nfree == 0) return;
  i64 end = 0;
  for (i64 k = 1; k <= counter; ++k) {
    const i64 size = start[k];
    if (size == 0) continue;
    start[k] = end;
    end += size;
    ++tr.NGROUP;
    tr.GRPPTR[tr.NGROUP] = end;
  }
  for (i64 i = 1; i <= n; ++i)
    if (m.FIXED(i) == 0) tr.GRPLIST[start[label[find(i)]]++] = i;
}

// ---- Joints and closed loops ----

// Group of every atom of a group (0 for the others).
Ints atom_groups(i64 natom) {
  // The array is indexed by atom number from 1. Fixed atoms are in no group and keep 0, which the
  // callers use to skip their bonds.
  const TorsionTree& tr = dtorsn();
  Ints g(natom + 1);
  zero(g);
  for (i64 k = 1; k <= tr.NGROUP; ++k)
    for (i64 a : tr.atoms(k)) g[a] = k;
  return g;
}

// Joint counts per group (0-based), from the bonds not excluded between two groups.
Ints joint_counts(const Ints& atmgrp, const TorsionLists& l) {
  // A joint is a bond between two different groups and raises the count of both. Two groups joined
  // by two bonds have two joints, and this is how a ring across two groups becomes visible.
  const Mtf& m = mtf();
  Ints count(dtorsn().NGROUP);
  zero(count);
  for (i64 k = 1; k <= m.NBOND; ++k) {
    if (l.XCLFLAG[k - 1] != 0) continue;
    const i64 g = atmgrp[m.BOND_I(k)], h = atmgrp[m.BOND_J(k)];
    // This condition also stands in dtorest and TreeBuilder::joints, which fill tables sized from
    // the counts made here. The three have to stay the same, or the tables overflow or keep gaps.
    if (g == h || g == 0 || h == 0) continue;
    ++count[g - 1];
    ++count[h - 1];
  }
  return count;
}

// MAXJNT is the largest joint count of one group. It is set anew in each pass; the tree builder
// checks its own counts against it.
void dtorjnt(const TorsionLists& l) {
  TorsionTree& tr = dtorsn();
  const Ints atmgrp = atom_groups(mtf().NATOM);
  const Ints count = joint_counts(atmgrp, l);
  tr.MAXJNT = 0;
  for (i64 g = 0; g < tr.NGROUP; ++g) tr.MAXJNT = std::max(tr.MAXJNT, count[g]);
}

// What dtorest found for the size limits: trees, chains per tree and chain length. loops tells
// build that bonds were cut, in which case the numbers describe the connectivity before the cuts.
struct Estimates {
  i64 maxtree = 0, maxchain = 0, maxlength = 0;
  bool loops = false;
};

// Depth-first walk over the groups and joints: distinct bodies, unbranched
// chains, and the joints it does not use, which close loops and are excluded.
Estimates dtorest(TorsionLists& l) {
  const Mtf& m = mtf();
  const TorsionTree& tr = dtorsn();
  const i64 ng = tr.NGROUP;
  const Ints atmgrp = atom_groups(m.NATOM);
  const Ints count = joint_counts(atmgrp, l);
  Ints off(ng + 1);
  off[0] = 0;
  // Each joint takes one slot in both of its groups, so the last offset is twice the number of
  // joints.
  for (i64 g = 0; g < ng; ++g) off[g + 1] = off[g] + count[g];
  Ints jntgrp(off[ng]), jntnum(off[ng]), fill(ng);
  zero(fill);
  const i64 nj = off[ng] / 2;
  Ints jntbnd(nj + 1), chainid(nj + 1);
  zero(chainid);
  i64 n = 0;
  for (i64 k = 1; k <= m.NBOND; ++k) {
    if (l.XCLFLAG[k - 1] != 0) continue;
    const i64 g = atmgrp[m.BOND_I(k)], h = atmgrp[m.BOND_J(k)];
    if (g == h || g == 0 || h == 0) continue;
    ++n;
    // Both slots carry the same joint number n, so a joint walked from one side is recognised from
    // the other. jntbnd leads from the joint back to its bond, needed when the joint must be cut.
    const i64 sg = off[g - 1] + fill[g - 1]++, sh = off[h - 1] + fill[h - 1]++;
    jntgrp[sg] = h, jntnum[sg] = n;
    jntgrp[sh] = g, jntnum[sh] = n;
    jntbnd[n] = k;
  }

  // The walk keeps its own stack, so a long chain of groups cannot exhaust the call stack. A group
  // is pushed once, when treeid changes from -1, so ng + 1 entries are enough.
  Ints treeid(ng + 1), stkgrp(ng + 1), stkpos(ng + 1);
  std::fill(treeid.span().begin(), treeid.span().end(), -1);
  i64 bodies = 0, chains = 0, maxchain = 0;
  for (i64 root = 1; root <= ng; ++root) {
    if (treeid[root] != -1) continue;
    const i64 b = ++bodies;
    i64 body_chains = 0;
    i64 top = 0;
    stkgrp[0] = root, stkpos[0] = 0, treeid[root] = b;
    while (top >= 0) {
      const i64 g = stkgrp[top];
      // stkpos remembers which joint of the group was tried last, so the walk resumes with the
      // next one when it comes back to this group.
      const i64 f = ++stkpos[top];
      const i64 deg = count[g - 1];
      if (f > deg) {
        --top;
        continue;
      }
      const i64 s = off[g - 1] + f - 1;
      const i64 next = jntgrp[s];
      if (treeid[next] == -1) {
        i64 c = 0;
        // A group with two joints passes on the chain of its other joint: slot 1 when leaving by
        // the first joint, slot 0 when leaving by the second. If that joint has not been walked
        // the value is 0 and a new chain starts, as it does at a group with three or more joints.
        if (deg == 2) c = chainid[jntnum[off[g - 1] + (f == 1 ? 1 : 0)]];
        if (c == 0) {
          ++body_chains;
          c = ++chains;
          maxchain = std::max(maxchain, body_chains);
        }
        chainid[jntnum[s]] = c;
        treeid[next] = b;
        ++top;
        // A neighbour already in this tree is either the group the walk came from or one closing a
        // loop. Nothing is recorded for it, so a closing joint keeps chain number 0. A neighbour
        // from another tree cannot occur if the joints are listed from both sides.
        stkgrp[top] = next, stkpos[top] = 0;
      } else if (treeid[next] != b) {
        wrndie(0, "<DTOREST2>", "check algorithm");
      }
    }
  }

  // Chain lengths, and the joints left out of the walk.
  Ints length(chains + 1);
  zero(length);
  i64 maxlength = 0, loops = 0;
  // A walk over connected groups uses one joint fewer than there are groups, so each joint left at
  // 0 closes a loop. Three groups in a ring have 3 joints; the walk uses 2 and the third is cut
  // here.
  for (i64 j = 1; j <= nj; ++j) {
    if (chainid[j] != 0) {
      maxlength = std::max(maxlength, ++length[chainid[j]]);
      continue;
    }
    ++loops;
    const i64 k = jntbnd[j];
    // The exclusion goes into the lists that outlast the pass, so the repeated pass finds the bond
    // gone and the rings open.
    if (exclude_bond(l, k, m.BOND_I(k), m.BOND_J(k), "DTOREST2"))
      wrout(" Loop detected: bond \"" + atom_label(m.BOND_I(k)) + "\" and \"" + atom_label(m.BOND_J(k)) +
            "\" unfixed.");
  }
  auto stat = [](const char* text, i64 v) { wrout(std::string(" DTOREST2: ") + text + ff::I(v, 10)); };
  stat("total number of groups ", ng);
  stat("total number of joints ", nj);
  stat("total number of closed loops ", loops);
  stat("total number of distinct bodies ", bodies);
  stat("total number of chains ", chains);
  stat("maximum number of chains (per distinct body) ", maxchain);
  stat("maximum unbranched chain length ", maxlength);
  Estimates e{bodies, maxchain, maxlength, loops > 0};
  // The walk counts more tightly than the builder. Three groups in a row give 1 chain of length 2,
  // since joints are counted, whereas the builder stores 3 links, and 2 chains if the middle group
  // is the base. Adding 2 raises the limits to 3 and 4. With loops the pass is repeated, so no
  // adjustment is made.
  if (!e.loops) {
    e.maxchain += 2;
    e.maxlength += 2;
    stat("adj. max. number of chains (per distinct body) ", e.maxchain);
    stat("adj. maximum unbranched chain length ", e.maxlength);
  }
  return e;
}

}  // namespace

// ---- Tree of rigid bodies ----

namespace {

// The unplaced groups by (joints, atoms): the first one at or after a
// position that reaches given minimums, for the choice of a tree's base.
class Unplaced {
 public:
  // A binary tree of maxima stored in arrays: node k has the children 2k and 2k + 1, and group g
  // sits at leaf size_ + g - 1. With 5 groups size_ is 8 and group 3 is leaf 10. Unused leaves
  // hold -1 and cannot satisfy a minimum of 0 or more.
  Unplaced(const Ints& njoint, const TorsionTree& tr) : n_(tr.NGROUP) {
    size_ = 1;
    while (size_ < std::max<i64>(n_, 1)) size_ *= 2;
    j_ = Ints(2 * size_);
    a_ = Ints(2 * size_);
    std::fill(j_.span().begin(), j_.span().end(), -1);
    std::fill(a_.span().begin(), a_.span().end(), -1);
    for (i64 g = 1; g <= n_; ++g) {
      j_[size_ + g - 1] = njoint[g - 1];
      a_[size_ + g - 1] = tr.natoms(g);
    }
    for (i64 k = size_ - 1; k >= 1; --k) pull(k);
  }
  // A placed group gets -1 for both values and so drops out of later searches; the maxima are then
  // corrected from its parent up to the root.
  void place(i64 g) {
    i64 k = size_ + g - 1;
    j_[k] = a_[k] = -1;
    for (k /= 2; k >= 1; k /= 2) pull(k);
  }
  // First unplaced group after p with at least jmin joints and amin atoms, or 0.
  i64 first(i64 p, i64 jmin, i64 amin) const { return descend(1, 1, size_, p + 1, jmin, amin); }

 private:
  void pull(i64 k) {
    j_[k] = std::max(j_[2 * k], j_[2 * k + 1]);
    a_[k] = std::max(a_[2 * k], a_[2 * k + 1]);
  }
  i64 descend(i64 k, i64 lo, i64 hi, i64 from, i64 jmin, i64 amin) const {
    // A node passes when its maxima reach both minimums, but they may come from two different
    // groups. The left half can therefore fail after passing this test, and the right half is
    // tried next.
    if (hi < from || j_[k] < jmin || a_[k] < amin) return 0;
    if (lo == hi) return lo;
    const i64 mid = (lo + hi) / 2;
    const i64 r = descend(2 * k, lo, mid, from, jmin, amin);
    return r != 0 ? r : descend(2 * k + 1, mid + 1, hi, from, jmin, amin);
  }
  i64 n_, size_ = 1;
  Ints j_, a_;
};

// Builds the trees of one topology from the groups in dtorsn(). An object is good for one run: the
// placement marks, base pointers and chain counter move forward and are not set back. Bonds it has
// to cut are added to the caller's lists.
class TreeBuilder {
 public:
  explicit TreeBuilder(TorsionLists& l) : l_(l), tr_(dtorsn()), m_(mtf()) {}
  bool run();

 private:
  i64 natoms(i64 g) const { return tr_.natoms(g); }
  i64 njoint(i64 g) const { return tr_.NJOINT[g - 1]; }
  // The joint tables use groups and joints counted from 1. The three accessors share one slot,
  // which gives the group's own atom, the bond and the group on the other side.
  i64& jatom(i64 g, i64 j) { return jointatom_[off_[g - 1] + j - 1]; }
  i64& jbond(i64 g, i64 j) { return jointbond_[off_[g - 1] + j - 1]; }
  i64& jgroup(i64 g, i64 j) { return jointgroup_[off_[g - 1] + j - 1]; }
  void remove_joint(i64 g, i64 j);
  i64 joint_with_bond(i64 g, i64 b);
  void list_cut(i64 b, i64 a1, i64 a2);
  // Every group enters a tree through this call. The mark, the count that ends run() and the
  // search structure have to change together, or a group could be chosen as a base twice.
  void place(i64 g) {
    placed_[g - 1] = 1;
    ++nplaced_;
    unplaced_->place(g);
  }
  bool error_block(std::initializer_list<std::string_view> lines);
  bool limit_error(const char* lead, const char* what, const char* name);
  bool joints();
  void networks();
  bool choose_base(i64& h);
  i64 chain_estimate(i64 h);
  bool start_chain(i64 t, i64 first, i64 second);
  bool extend();
  bool build_tree(i64 t, i64 h);
  void hinge_atoms();
  void report();

  TorsionLists& l_;
  TorsionTree& tr_;
  const Mtf& m_;
  Ints atmgrp_, off_, jointatom_, jointbond_, jointgroup_, onjoint_, placed_, netnum_, netoff_, netlist_;
  // expanded_ marks groups whose further joints were already turned into chains, so that a group
  // found at the end of a chain is branched once.
  Ints expanded_;
  std::unique_ptr<Unplaced> unplaced_;
  // Base candidates: the highest group of each kind not yet placed.
  i64 ptr_lone_ = 0, ptr_three_ = 0, ptr_two_ = 0;
  // Joint counts change through cuts, but a cut joins two groups that are both placed. The values
  // of unplaced groups stay as run() recorded them, so these keys and the entries in Unplaced
  // remain valid during the build.
  std::vector<std::vector<i64>> by_key_;  // groups of each (joints, atoms) key, for the last equal one
  std::unordered_map<std::uint64_t, std::size_t> key_index_;
  // slots_ is the first free slot of the link arrays and chains_ counts over all trees, whereas
  // estimate_ is the number of chains expected in the tree being built.
  i64 nplaced_ = 0, chains_ = 0, slots_ = 0, estimate_ = 0;
  bool cut_ = false;
};

}  // namespace


namespace {

const std::string kTopologyHeader = " -------------------------- Torsion Topology " + std::string(35, '-');

// Returns false so that callers can report and leave in one statement; the value travels up
// through build_tree and run to the driver, which then takes no step.
bool TreeBuilder::error_block(std::initializer_list<std::string_view> lines) {
  wrout(kTopologyHeader);
  for (std::string_view s : lines) wrout(s);
  wrndie(-5, "TORSION:TOPOLOGY", "Fatal Topology Error");
  return false;
}

// lead: the blanks before the line (two for the trees, one for the chains).
bool TreeBuilder::limit_error(const char* lead, const char* what, const char* name) {
  const std::string line = std::string(lead) + "Please increase the \"" + what + "\" (" + name + ") and re-run.";
  return error_block({kReportRequest, line});
}

// Closes the gap by moving the later joints down, so the order of the rest is kept. The joint that
// followed j now has number j, and a loop that removes while walking must not advance.
void TreeBuilder::remove_joint(i64 g, i64 j) {
  const i64 n = njoint(g);
  for (i64 k = j; k < n; ++k) {
    jatom(g, k) = jatom(g, k + 1);
    jbond(g, k) = jbond(g, k + 1);
    jgroup(g, k) = jgroup(g, k + 1);
  }
  --tr_.NJOINT[g - 1];
}

// Returns the joint number counted from 1, or 0 when the bond is no longer among the joints of g.
i64 TreeBuilder::joint_with_bond(i64 g, i64 b) {
  for (i64 j = 1; j <= njoint(g); ++j)
    if (jbond(g, j) == b) return j;
  return 0;
}

// The heading is printed with the first cut alone. Setting cut_ also decides the outcome: run()
// completes and prints the topology, then ends with an error.
void TreeBuilder::list_cut(i64 b, i64 a1, i64 a2) {
  if (!cut_) {
    wrout(kTopologyHeader);
    wrout(" Closed bonding networks have been detected. The bonds between the following");
    wrout("   atoms will not be constrained:");
    cut_ = true;
  }
  if (exclude_bond(l_, b, a1, a2, "TOPOLOGY"))
    wrout("    %atoms \"" + atom_label(a1) + "\" and \"" + atom_label(a2) + "\"");
}

// Joints of every group from the bonds not excluded, in bond order.
bool TreeBuilder::joints() {
  // Counts the joints first to get the offsets, then goes over the bonds again and uses NJOINT as
  // the write position of each group. When the loop ends NJOINT holds the true count.
  const i64 ng = tr_.NGROUP;
  atmgrp_ = atom_groups(m_.NATOM);
  const Ints count = joint_counts(atmgrp_, l_);
  off_ = Ints(ng + 1);
  off_[0] = 0;
  for (i64 g = 0; g < ng; ++g) {
    if (count[g] > tr_.MAXJNT) {
      wrndie(-5, "TORSION:TOPOLOGY", "MAXJNT exceeded. Fatal coding error");
      return false;
    }
    off_[g + 1] = off_[g] + count[g];
  }
  jointatom_ = Ints(off_[ng]);
  jointbond_ = Ints(off_[ng]);
  jointgroup_ = Ints(off_[ng]);
  for (i64 g = 0; g < ng; ++g) tr_.NJOINT[g] = 0;
  for (i64 b = 1; b <= m_.NBOND; ++b) {
    if (l_.XCLFLAG[b - 1] != 0) continue;
    const i64 i = m_.BOND_I(b), j = m_.BOND_J(b);
    const i64 g = atmgrp_[i], h = atmgrp_[j];
    if (g == h || g == 0 || h == 0) continue;
    const i64 ng_ = ++tr_.NJOINT[g - 1], nh = ++tr_.NJOINT[h - 1];
    jatom(g, ng_) = i, jbond(g, ng_) = b, jgroup(g, ng_) = h;
    jatom(h, nh) = j, jbond(h, nh) = b, jgroup(h, nh) = g;
  }
  onjoint_ = Ints(ng);
  // The counts before any cut are kept, since the chain estimate was made with them and is
  // corrected by them when a joint is removed.
  for (i64 g = 0; g < ng; ++g) onjoint_[g] = tr_.NJOINT[g];
  return true;
}

// Networks: groups connected by joints share a number; their members are listed together.
void TreeBuilder::networks() {
  // A breadth-first walk numbers each set of connected groups. The members are then listed
  // together, so chain_estimate reads one network instead of scanning all groups for every tree.
  const i64 ng = tr_.NGROUP;
  netnum_ = Ints(ng + 1);
  zero(netnum_);
  Ints queue(ng);
  i64 nets = 0;
  for (i64 s = 1; s <= ng; ++s) {
    if (netnum_[s] != 0) continue;
    netnum_[s] = ++nets;
    i64 head = 0, tail = 0;
    queue[tail++] = s;
    while (head < tail) {
      const i64 g = queue[head++];
      for (i64 j = 1; j <= njoint(g); ++j) {
        const i64 n = jgroup(g, j);
        if (netnum_[n] == 0) {
          netnum_[n] = nets;
          queue[tail++] = n;
        }
      }
    }
  }
  netoff_ = Ints(nets + 2);
  zero(netoff_);
  // Counting one place higher makes the running sum give the start of each network directly:
  // network k has the entries netoff_[k] up to netoff_[k + 1].
  for (i64 g = 1; g <= ng; ++g) ++netoff_[netnum_[g] + 1];
  for (i64 k = 1; k <= nets + 1; ++k) netoff_[k] += netoff_[k - 1];
  netlist_ = Ints(ng);
  Ints fill(nets + 1);
  zero(fill);
  for (i64 g = 1; g <= ng; ++g) netlist_[netoff_[netnum_[g]] + fill[netnum_[g]]++] = g;
}

// The base of the next tree: the last group without joints of 2 or more
// atoms, overridden by the last group with joints of 3 or more atoms (else
// of 2), then moved forward over the unplaced groups to each later one with
// at least as many joints and atoms.
bool TreeBuilder::choose_base(i64& h) {
  const i64 ng = tr_.NGROUP;
  // A single atom without joints has no rotation to describe and cannot be a base. The check runs
  // before the first tree and reports each such atom before it gives up.
  if (nplaced_ == 0) {
    bool lone = false;
    for (i64 g = 1; g <= ng; ++g) {
      if (njoint(g) != 0 || natoms(g) >= 2) continue;
      lone = true;
      error_block({"   ERROR: A single-group tree does not have an", "            acceptable base.",
                   "   There are certain limitations with the current", "   implementation of torsion angle dynamics.",
                   "   The problem is caused by isolated", "   (not covalently bonded) atoms.",
                   "   We have made every effort to capture these", "   situations automatically.  However, in some",
                   "   cases you may still encounter this problem.", "   In order to fix this problem",
                   "   (a) fix (fix atom selection) the offending", "       atoms",
                   "   (b) if everything fails, use the Cartesian", "       dynamics option."});
    }
    if (lone) return false;
  }
  // Moves a pointer down to the highest unplaced group of the wanted kind. It never has to go back
  // up, because placed groups stay placed and unplaced ones keep their joints and atoms.
  auto highest = [&](i64& ptr, auto&& kind) {
    while (ptr >= 1 && (placed_[ptr - 1] != 0 || !kind(ptr))) --ptr;
    return ptr;
  };
  h = highest(ptr_lone_, [&](i64 g) { return njoint(g) == 0 && natoms(g) >= 2; });
  // A jointed group of 3 or more atoms replaces a lone group found above. Jointed groups of 2
  // atoms are considered only when both of the other searches found nothing.
  if (const i64 c = highest(ptr_three_, [&](i64 g) { return njoint(g) >= 1 && natoms(g) >= 3; }); c != 0) h = c;
  if (h == 0) h = highest(ptr_two_, [&](i64 g) { return njoint(g) >= 1 && natoms(g) >= 2; });
  if (h == 0) {
    wrout(kTopologyHeader);
    for (const char* s : {"   ERROR: There are no suitable base groups.     ", "   This problem can be caused by isolated ",
                          "   bonding networks with undefined or weak ", "   dihedral force constants. ",
                          "   The atoms that cannot be placed in a tree ", "   are listed below: "})
      wrout(s);
    for (i64 g = 1; g <= ng; ++g) {
      if (placed_[g - 1] != 0) continue;
      for (i64 a : tr_.atoms(g))
        wrout("    %atoms \"" + field4(m_.SEGID(a)) + "\"-" + field4(m_.RESID(a)) + "-" + field4(m_.RESNAME(a)) + "-" +
              field4(m_.NAME(a)));
    }
    wrndie(-5, "TORSION:TOPOLOGY", "Fatal Topology Error");
    return false;
  }
  // Ties go to the later group: an equal group moves the base without
  // raising the bar, so only the last equal one after the last rise counts.
  i64 x = njoint(h), a = natoms(h), p = 0;
  // Searches from the first group, not from h, for one that has more joints or more atoms and not
  // less of the other. Take groups 2 and 5 with 3 joints and 4 atoms, and group 7 with 1 and 3:
  // the start is 7, the search moves to 2, and the tie rule below then picks 5.
  for (;;) {
    const i64 d1 = unplaced_->first(p, x + 1, a), d2 = unplaced_->first(p, x, a + 1);
    const i64 d = (d1 == 0) ? d2 : (d2 == 0 ? d1 : std::min(d1, d2));
    if (d != 0) {
      h = d, x = njoint(d), a = natoms(d), p = d;
      continue;
    }
    // The key exists because x and a belong to a group that was registered in run(). Placed groups
    // are dropped from the end of the list for good, so the work over all trees stays in
    // proportion to the number of groups.
    std::vector<i64>& same = by_key_[key_index_.at(ordered_key(x, a))];
    while (!same.empty() && placed_[same.back() - 1] != 0) same.pop_back();
    if (!same.empty() && same.back() > p) h = same.back();
    return true;
  }
}

// Each joint of the base starts a chain, and any other group with three or more joints starts one
// for each joint except the one it was reached by. A base with 2 joints and one group with 3 give
// 2 + 2 = 4. Groups with one or two joints add nothing.
i64 TreeBuilder::chain_estimate(i64 h) {
  i64 e = njoint(h);
  const i64 net = netnum_[h];
  for (i64 k = netoff_[net]; k < netoff_[net + 1]; ++k) {
    const i64 g = netlist_[k];
    if (g != h && njoint(g) >= 3) e += njoint(g) - 1;
  }
  return e;
}

// A new chain of tree t with its first link (and its second when not 0).
bool TreeBuilder::start_chain(i64 t, i64 first, i64 second) {
  const i64 k = chains_;
  // The position is worked out when the next chain starts, because extend has lengthened the
  // previous chain since. The extra 1 leaves room for the INATM entry one past the last link.
  if (k > 0) slots_ = tr_.LINKBASE[k - 1] + tr_.CHAINLEN[k - 1] + 1;
  if (k >= tr_.CHAINLEN.size() || slots_ + 3 > tr_.LINKGRP.size()) return coding_error();
  ++chains_;
  ++tr_.nchain(t);
  tr_.LINKBASE[k] = slots_;
  tr_.LINKGRP[slots_] = first;
  tr_.CHAINLEN[k] = 1;
  if (second != 0) {
    tr_.LINKGRP[slots_ + 1] = second;
    tr_.CHAINLEN[k] = 2;
    // The first link is already placed, as the base or as the end of an earlier chain, so only the
    // second is marked here.
    place(second);
  }
  return true;
}

// Extends the newest chain through groups of exactly two joints.
bool TreeBuilder::extend() {
  // Needs a chain of at least two links, since it reads the link before the last to know where it
  // came from. It stops at a group with one joint, the end of a branch, or with three or more,
  // which build_tree expands later.
  const i64 k = chains_ - 1;
  for (;;) {
    const i64 len = tr_.CHAINLEN[k];
    const i64 cur = tr_.LINKGRP[tr_.LINKBASE[k] + len - 1], prev = tr_.LINKGRP[tr_.LINKBASE[k] + len - 2];
    if (njoint(cur) != 2) return true;
    // Of the two joints, the one that does not lead back to the previous link. If both lead back,
    // the second is taken and the test for a placed group catches the loop.
    const i64 fwd = jgroup(cur, 1) == prev ? 2 : 1;
    const i64 n = jgroup(cur, fwd);
    if (placed_[n - 1] != 0) {
      // Cut B: the bond of n that ends at cur's forward joint atom.
      const i64 a = jatom(cur, fwd);
      i64 jn = 0;
      for (i64 j = 1; j <= njoint(n) && jn == 0; ++j)
        if (m_.BOND_I(jbond(n, j)) == a || m_.BOND_J(jbond(n, j)) == a) jn = j;
      if (jn == 0) return coding_error();
      const i64 b = jbond(n, jn);
      list_cut(b, a, m_.BOND_I(b) == a ? m_.BOND_J(b) : m_.BOND_I(b));
      remove_joint(n, jn);
      remove_joint(cur, fwd);
      if (onjoint_[n - 1] >= 2) --estimate_;
      return true;
    }
    place(n);
    // Stops with an error when the chain would pass the limit. The limit is either the user's
    // MAXLength or the estimate, so a value set too small shows up here.
    if (len + 1 > tr_.MAXLENGTH)
      return limit_error(" ", "maximum unbranched chain length", "torsion_maxlength");
    const i64 s = tr_.LINKBASE[k] + len;
    if (s + 2 > tr_.LINKGRP.size()) return coding_error();
    tr_.LINKGRP[s] = n;
    tr_.CHAINLEN[k] = len + 1;
  }
}

// Builds tree t from its base in two stages: one chain per joint of the base, then chains from the
// branching groups at the ends of those chains. A chain is numbered after the one that contains
// its first link, an order prepare_bodies depends on.
bool TreeBuilder::build_tree(i64 t, i64 h) {
  if (t - 1 >= tr_.NCHAIN.size()) return coding_error();
  tr_.CHAINBASE[t - 1] = chains_;
  tr_.NCHAIN[t - 1] = 0;
  place(h);
  // A group without joints still gets a chain of one link, so that link 1 of chain 1 is the base
  // of every tree.
  if (njoint(h) == 0) return start_chain(t, h, 0);
  // Chains at the base, in the order of its joints.
  for (i64 zj = 1; zj <= njoint(h);) {
    const i64 n = jgroup(h, zj);
    if (placed_[n - 1] != 0) {
      // Cut A.
      const i64 b = jbond(h, zj);
      list_cut(b, m_.BOND_J(b), m_.BOND_I(b));
      if (const i64 jn = joint_with_bond(n, b); jn != 0) remove_joint(n, jn);
      remove_joint(h, zj);
      estimate_ -= onjoint_[n - 1] >= 3 ? 2 : 1;
      // zj stays as it is, because removing the joint has moved the next one into its place.
      continue;
    }
    if (tr_.nchain(t) + 1 > tr_.MAXCHAIN) return limit_error(" ", "maximum number of chains", "torsion_maxchain");
    if (tr_.MAXLENGTH < 2) return limit_error(" ", "maximum unbranched chain length", "torsion_maxlength");
    if (!start_chain(t, h, n) || !extend()) return false;
    ++zj;
  }
  // Branch passes: each pass expands the last groups of the chains the
  // previous pass made (earlier chains were looked at already).
  expanded_[h - 1] = 1;
  i64 from = 1;
  // Example: the base has one joint to group 2, which is also joined to groups 3 and 4, so the
  // estimate is 1 + 2 = 3. The first stage makes the chain 1-2, the first pass adds 2-3 and 2-4,
  // and with three chains the loop ends.
  while (tr_.nchain(t) < estimate_) {
    const i64 last = tr_.nchain(t);
    if (from > last) break;  // nothing left to expand (only a loop makes the estimate too high)
    for (i64 c = from; c <= last; ++c) {
      const i64 len = tr_.chainlen(t, c);
      const i64 zg = tr_.linkgrp(t, c, len);
      // Skips chains that hold a lone base, chains that end in a group with a single joint, and
      // groups already expanded. What is left is a branching group reached for the first time.
      if (len < 2 || njoint(zg) < 2 || expanded_[zg - 1] != 0) continue;
      expanded_[zg - 1] = 1;
      const i64 prev = tr_.linkgrp(t, c, len - 1);
      for (i64 j = 1; j <= njoint(zg);) {
        const i64 n = jgroup(zg, j);
        // The joint by which the chain arrived is passed over; taking it would lead back into the
        // chain and look like a loop.
        if (n == prev) {
          ++j;
          continue;
        }
        if (placed_[n - 1] != 0) {
          // Cut C: every bond between zg and n.
          for (i64 jz = 1; jz <= njoint(zg);) {
            if (jgroup(zg, jz) != n) {
              ++jz;
              continue;
            }
            const i64 b = jbond(zg, jz);
            list_cut(b, m_.BOND_I(b), m_.BOND_J(b));
            if (const i64 jn = joint_with_bond(n, b); jn != 0) remove_joint(n, jn);
            remove_joint(zg, jz);
            estimate_ -= onjoint_[n - 1] >= 3 ? 2 : 1;
          }
          continue;
        }
        if (tr_.nchain(t) + 1 > tr_.MAXCHAIN) return limit_error(" ", "maximum number of chains", "torsion_maxchain");
        if (!start_chain(t, zg, n) || !extend()) return false;
        ++j;
      }
    }
    from = last + 1;
  }
  return true;
}

// INATM and OUTATM: the ends of the bond that joins consecutive links.
void TreeBuilder::hinge_atoms() {
  std::vector<std::pair<i64, i64>> shared;  // (atom of h, bond) of the bonds between g and h
  for (i64 t = 1; t <= tr_.NTREE; ++t)
    for (i64 c = 1; c <= tr_.nchain(t); ++c) {
      const i64 len = tr_.chainlen(t, c);
      // Clears one entry more than there are links. That extra entry lies in the slot start_chain
      // reserved, and setup() may fill it with an atom of the next body.
      for (i64 l = 1; l <= len + 1; ++l) tr_.inatm(t, c, l) = 0;
      for (i64 l = 1; l <= len; ++l) tr_.outatm(t, c, l) = 0;
      for (i64 l = 1; l < len; ++l) {
        const i64 g = tr_.linkgrp(t, c, l), h = tr_.linkgrp(t, c, l + 1);
        shared.clear();
        // Gathers the bonds between the two links, then takes the last joint of h whose atom is
        // among them. With a single bond from atom 7 in g to atom 8 in h, INATM of link l + 1
        // becomes 8 and OUTATM of link l becomes 7.
        for (i64 j = 1; j <= njoint(h); ++j) {
          if (jgroup(h, j) != g) continue;
          auto it = std::find_if(shared.begin(), shared.end(), [&](const auto& p) { return p.first == jatom(h, j); });
          if (it == shared.end()) shared.emplace_back(jatom(h, j), jbond(h, j));
          else it->second = jbond(h, j);
        }
        for (i64 j = njoint(h); j >= 1; --j) {
          const i64 a = jatom(h, j);
          auto it = std::find_if(shared.begin(), shared.end(), [&](const auto& p) { return p.first == a; });
          if (it == shared.end()) continue;
          const i64 b = it->second;
          tr_.inatm(t, c, l + 1) = a;
          tr_.outatm(t, c, l) = m_.BOND_I(b) == a ? m_.BOND_J(b) : m_.BOND_I(b);
          break;
        }
      }
    }
}

// Not just output: NAM1 is set here whether or not the listing is on. setup() and prepare_bodies
// read it, so this call has to come before them.
void TreeBuilder::report() {
  const bool listing = timer().MESSAGE_LEVEL > 9;
  if (listing) {
    wrout("TREE TOPOLOGY FOLLOWS:");
    wrout("The number of trees is " + ff::I(tr_.NTREE, 5));
  }
  i64 maxchain = 0, maxlen = 0;
  for (i64 t = 1; t <= tr_.NTREE; ++t) {
    if (listing) {
      wrout("Tree " + ff::I(t, 5) + " has " + ff::I(tr_.nchain(t), 5) + " chains");
      wrout("The base is group " + ff::I(tr_.linkgrp(t, 1, 1), 5));
    }
    maxchain = std::max(maxchain, tr_.nchain(t));
    for (i64 c = 1; c <= tr_.nchain(t); ++c) {
      if (listing) wrout("Chain Number " + ff::I(c, 5));
      maxlen = std::max(maxlen, tr_.chainlen(t, c));
      for (i64 l = 1; l <= tr_.chainlen(t, c); ++l) {
        const i64 g = tr_.linkgrp(t, c, l);
        // Number of atoms less one, so 0 marks a one-atom group.
        tr_.NAM1[g - 1] = natoms(g) - 1;
        if (listing)
          wrout("Link " + ff::I(l, 5) + " is group " + ff::I(g, 5) + " INATM = " + ff::I(tr_.inatm(t, c, l), 5) +
                " OUTATM = " + ff::I(tr_.outatm(t, c, l), 5));
      }
    }
  }
  wrout(" TOPOLOGY: number of distinct bodies " + ff::I(tr_.NTREE, 10));
  wrout(" TOPOLOGY: maximum number of chains (per distinct body) " + ff::I(maxchain, 10));
  wrout(" TOPOLOGY: maximum unbranched chain length " + ff::I(maxlen, 10));
}

// Joints come first because networks, search structure and keys are all made from them. Trees are
// then built until every group is placed; with no groups the loop is not entered and NTREE stays
// 0.
bool TreeBuilder::run() {
  const i64 ng = tr_.NGROUP;
  tr_.NTREE = 0;
  if (!joints()) return false;
  networks();
  placed_ = Ints(ng);
  expanded_ = Ints(ng);
  zero(placed_);
  zero(expanded_);
  unplaced_ = std::make_unique<Unplaced>(tr_.NJOINT, tr_);
  ptr_lone_ = ptr_three_ = ptr_two_ = ng;
  // Groups are entered in increasing number, so the last element of a list is the highest group
  // with that key, as the tie rule in choose_base requires.
  for (i64 g = 1; g <= ng; ++g) {
    const auto [it, fresh] = key_index_.try_emplace(ordered_key(njoint(g), natoms(g)), by_key_.size());
    if (fresh) by_key_.emplace_back();
    by_key_[it->second].push_back(g);
  }
  for (i64 t = 1; ng >= 1; ++t) {
    if (t > tr_.MAXTREE) return limit_error("  ", "maximum number of distinct bodies", "torsion_maxtree");
    i64 h = 0;
    if (!choose_base(h)) return false;
    estimate_ = chain_estimate(h);
    if (!build_tree(t, h)) return false;
    tr_.NTREE = t;
    // Stops at the tree that placed the last group; one more turn would look for a base among
    // nothing and report an error.
    if (nplaced_ >= ng) break;
  }
  // Writes the closing entries of CHAINBASE and LINKBASE, so the last tree and the last chain have
  // an end like the others.
  if (chains_ > 0) slots_ = tr_.LINKBASE[chains_ - 1] + tr_.CHAINLEN[chains_ - 1] + 1;
  if (tr_.NTREE > 0) {
    tr_.CHAINBASE[tr_.NTREE] = chains_;
    tr_.LINKBASE[chains_] = slots_;
  }
  if (cut_) {
    wrout(" " + std::string(79, '-'));
    wrout(" ");
  }
  hinge_atoms();
  report();
  if (cut_) {
    wrout(" You have reached this point due to a program error.");
    wrout(" Reason: loops detected in TOPOLOGY.");
    wrout(kReportRequest);
    wrndie(-5, "TORSION:TOPOLOGY", "Fatal Topology Error");
    return false;
  }
  return true;
}

}  // namespace

bool topology(TorsionLists& lists) { return TreeBuilder(lists).run(); }

// ---- Link weights and one-atom bodies ----

bool setup() {
  // Gives each link its two weights and settles what to do with one-atom groups. Needs NAM1, INATM
  // and the chain lengths from topology(), and may shorten chains, so it must run once per built
  // tree.
  TorsionTree& tr = dtorsn();
  const i64 ng = tr.NGROUP;
  for (i64 g = 0; g < ng; ++g) tr.GRPSET[g] = 0;
  auto one_atom = [&](i64 g) { return tr.NAM1[g - 1] == 0; };
  // The chosen chain of a group where chains start: the last chain from it
  // whose link 2 is a one-atom group, else the last chain from it.
  Ints last_any(ng + 1), last_one(ng + 1);
  zero(last_any);
  zero(last_one);
  auto chosen = [&](i64 g) { return last_one[g] != 0 ? last_one[g] : last_any[g]; };
  for (i64 t = 1; t <= tr.NTREE; ++t) {
    const i64 base = tr.linkgrp(t, 1, 1);
    // Covers the chains that start at the base. A lone base has no joints, so the bound is 0 and
    // its single chain gets no weight here.
    for (i64 c = 1; c <= std::min(tr.NJOINT[base - 1], tr.nchain(t)); ++c) tr.coefin(t, c, 1) = tr.coefout(t, c, 1) = 1.0;
    for (i64 c = 1; c <= tr.nchain(t); ++c) {
      const i64 p = tr.linkgrp(t, c, 1);
      last_any[p] = last_one[p] = 0;
    }
    for (i64 c = 1; c <= tr.nchain(t); ++c) {
      const i64 p = tr.linkgrp(t, c, 1);
      last_any[p] = c;
      if (tr.chainlen(t, c) >= 2 && one_atom(tr.linkgrp(t, c, 2))) last_one[p] = c;
    }
    for (i64 c = 1; c <= tr.nchain(t); ++c) {
      const i64 len0 = tr.chainlen(t, c);
      for (i64 mk = 2; mk <= len0; ++mk) {
        const i64 b = tr.linkgrp(t, c, mk), p = tr.linkgrp(t, c, mk - 1);
        // An atom next to a one-atom group is shared: the preceding link gives it COEFOUT 0.5 and
        // this link COEFIN 0.5, together 1. When the one-atom group starts several chains it can
        // share with one of them, so the chosen chain gets 0.5 and the others 1.0.
        if (!one_atom(p)) tr.coefin(t, c, mk) = 1.0;
        else if (mk - 1 >= 2) tr.coefin(t, c, mk) = 0.5;
        else tr.coefin(t, c, mk) = chosen(p) == c ? 0.5 : 1.0;
        if (!one_atom(b)) {
          tr.coefout(t, c, mk) = 1.0;
          continue;
        }
        // A one-atom group inside the chain reaches on to the atom of the next link. Usually both
        // take half of it, and the next turn of the loop supplies the other half.
        if (mk < tr.chainlen(t, c)) {
          const i64 n = tr.linkgrp(t, c, mk + 1);
          if (one_atom(n) && tr.NJOINT[n - 1] == 1) {
            // The one-atom leaf goes with b, which carries its atom at full mass.
            --tr.chainlen(t, c);
            // Dropping the last link leaves its INATM entry in place one past the new end, where
            // prepare_bodies still reads it. In a chain of 4 whose links 3 and 4 are one-atom
            // groups, the length becomes 3 and link 3 uses the atom of slot 4 with weight 1.
            tr.GRPSET[b - 1] = 1;
            tr.coefout(t, c, mk) = 1.0;
            break;
          }
          tr.coefout(t, c, mk) = 0.5;
          continue;
        }
        // A one-atom group at the very end has no further atom to borrow, so it cannot form a
        // body, and the build ends. This is reached when the group before it has more than one
        // atom or starts the chain.
        if (tr.NJOINT[b - 1] == 1) {
          wrout(" ---------------------------- Torsion Setup " + std::string(36, '-'));
          wrout("   ERROR: A forbidden topology has been detected.");
          wrout("   Atom \"" + atom_label(tr.inatm(t, c, mk)) + "\" is involved.");
          wrout("            Please alter topology and re-run.");
          wrout("");
          wrndie(-5, "TORSION:SETUP", "Fatal Setup Error");
          return false;
        }
        // The one-atom group branches, so its next atom lies in another chain: the entry past the
        // end of this chain is taken from link 2 of the chosen one. That chain gave the same atom
        // COEFIN 0.5 by the same rule.
        const i64 k = chosen(b);
        if (k == 0 || tr.chainlen(t, k) < 2) return coding_error();
        tr.inatm(t, c, mk + 1) = tr.inatm(t, k, 2);
        tr.coefout(t, c, mk) = 0.5;
      }
    }
  }
  if (timer().MESSAGE_LEVEL > 9) {
    wrout("More topology information");
    for (i64 t = 1; t <= tr.NTREE; ++t) {
      wrout("Tree number " + ff::I(t, 5));
      for (i64 c = 1; c <= tr.nchain(t); ++c) {
        wrout("Chain number " + ff::I(c, 5));
        for (i64 mk = 2; mk <= tr.chainlen(t, c); ++mk)
          wrout("Link " + ff::I(mk, 5) + ":" + " COEFIN = " + ff::F(tr.coefin(t, c, mk), 3, 1) +
                " COEFOUT = " + ff::F(tr.coefout(t, c, mk), 3, 1));
      }
    }
  }
  return true;
}

// ---- Set-up driver ----

namespace {

// One pass of the rigid-group and loop analysis (the steps before the tree arrays exist).
Estimates setup_pass(TorsionLists& l) {
  // The work arrays are new in each pass while the lists carry over, so bonds cut by the first
  // pass are already missing in the second. The steps depend on each other in this order:
  // connectivity before the user's lists, those before the force constants, and both before the
  // table.
  const Mtf& m = mtf();
  SetupWork w(m.NATOM, m.NBOND, m.NBOND + l.NFIXTOR, l.NFREETOR);
  cpu_line("before call to GETDIH");
  getdih(w);
  cpu_line("before call to GETCON");
  getcon(w, l);
  cpu_line("before call to FILLXCL");
  fillxcl(w, l);
  cpu_line("before call to XCLDIH");
  xcldih(w);
  cpu_line("before call to CNTDIH");
  cntdih(w, l, true);
  cpu_line("before call to CNTDIH");
  cntdih(w, l, false);
  cpu_line("before call to GETPNTR");
  getpntr(w);
  cpu_line("before call to DTORJNT");
  dtorjnt(l);
  cpu_line("before call to DTOREST");
  return dtorest(l);
}

// Builds the tree; false when an error ended the build.
bool build(TorsionLists& l) {
  // Runs the analysis, sizes the tree arrays from it, then builds the trees and the weights. The
  // arrays cannot be allocated earlier because the number of groups is a result of the analysis.
  TorsionTree& tr = dtorsn();
  Estimates e = setup_pass(l);
  // Cutting a bond can leave atoms with one bond and so change which bonds rotate, and with that
  // the groups. One repeat has to find no loops; if it does, the build stops.
  if (e.loops) {
    wrout(" TORMD2: re-running topology setup due to closed loops.");
    e = setup_pass(l);
    if (e.loops) return coding_error();
  }
  // A limit of zero or less counts as not given and takes the estimate. A positive value from the
  // user stands, even when it is too small, and then ends in a limit error.
  if (tr.MAXTREE <= 0) tr.MAXTREE = e.maxtree;
  if (tr.MAXLENGTH <= 0) tr.MAXLENGTH = e.maxlength;
  if (tr.MAXCHAIN <= 0) tr.MAXCHAIN = e.maxchain;
  // false keeps the group lists that the pass has just written.
  torhp(mtf().NATOM, false);
  cpu_line("before call to TOPOLOGY");
  if (!topology(l)) return false;
  cpu_line("after call to TOPOLOGY");
  return setup();
}

void close_trajectory(i64 unit, const char* disposition) {
  if (unit <= 0 || unit == 6) return;
  bool err = false;
  vclose(unit, disposition, err);
}

// Body properties in tree order: every body after the one it hangs from.
void prepare_bodies() {
  // Calls the hook once per body. Link 1 of a chain is not visited there, since it is the base or
  // a link of an earlier chain and has been prepared already.
  TorsionTree& tr = dtorsn();
  const auto& grprop = torsion_integrator_hooks().grprop;
  if (!grprop) return;
  for (i64 t = 1; t <= tr.NTREE; ++t) {
    TorsionBody base;
    base.body = tr.linkgrp(t, 1, 1);
    grprop(base);
    for (i64 c = 1; c <= tr.nchain(t); ++c)
      for (i64 l = 2; l <= tr.chainlen(t, c); ++l) {
        TorsionBody b;
        b.parent = tr.linkgrp(t, c, l - 1);
        b.body = tr.linkgrp(t, c, l);
        b.own_atoms = tr.NAM1[b.body - 1] >= 1;
        b.base = false;
        b.e = tr.inatm(t, c, l);
        // Reads one entry past the last link when l is the end of the chain. It holds 0 unless
        // setup() stored an atom there or dropped the link it belonged to.
        b.f = tr.inatm(t, c, l + 1);
        b.g = tr.outatm(t, c, l - 1);
        b.we = tr.coefin(t, c, l);
        b.wf = tr.coefout(t, c, l);
        b.grpset = tr.GRPSET[b.body - 1] != 0;
        grprop(b);
      }
  }
}

// Builds the topology if needed, refreshes the bodies and hands over to the integrator. QTOPO is
// read once at the start because the later steps depend on whether this call did the build.
void run_driver(TorsionRun& run, TorsionLists& l) {
  TorsionTree& tr = dtorsn();
  const bool built = tr.QTOPO;
  if (built && !build(l)) {
    // The trajectory file was opened while the statement was processed. As no step will be
    // written, it is removed and QTOPO stays true, which makes tormd drop the half-built tree.
    close_trajectory(run.unit, "DELETE");
    return;
  }
  wrout(" -------------------------- Torsion Angle Dynamics -----------------------------");
  if (built) {
    wrout(" WARNING: Current Velocities Taken ");
    wrout("          Bad Initial Velocities May Result ");
  } else {
    wrout(std::string(" Info: Velocities and coordinates taken from ") +
          (tr.REASSIGN ? "main coordinates (x,y,z) and velocities (vx, vy, vz)." : "last torsion angle dynamics step."));
  }
  wrout(" -------------------------------------------------------------------------------");
  if (built || tr.REASSIGN) {
    // The hook adds to NDOF body by body, so the count must start from zero or a reassignment
    // would add the same degrees of freedom again.
    tr.NDOF = 0;
    prepare_bodies();
    // A request to reassign holds for one run; the next one continues from the torsion velocities
    // unless asked again.
    tr.REASSIGN = false;
  }
  if (const auto& tormd3 = torsion_integrator_hooks().tormd3; tormd3) {
    const i64 nt = tr.NTREE;
    // These buffers live until the end of this block, and run holds spans into them. The
    // integrator may use them during the call but must not keep them.
    Reals xs(nt), ys(nt), zs(nt), sp(7 * nt), sv(7 * nt);
    for (Reals* a : {&xs, &ys, &zs, &sp, &sv}) zero(*a);
    run.xcmsav = xs.span(), run.ycmsav = ys.span(), run.zcmsav = zs.span();
    run.sumpos = sp.span(), run.sumvel = sv.span();
    tormd3(run);
  } else {
    dsperr("TORMD2", "torsion-angle integration is not available");
    close_trajectory(run.unit, "KEEP");
  }
  // From here on the tree counts as built, and the next statement inherits it.
  tr.QTOPO = false;
}

// ---- The statement ----

// A selection read for the statement; a refused one (whole turns false) selects nothing.
i64 read_selection(Ints& flags, bool& whole) {
  // whole is turned false on a refusal but never back to true, so one flag can collect the result
  // of all selections in the statement.
  i64 count = 0;
  if (!read_atom_selection("TORSION", flags.span(), count)) {
    whole = false;
    zero(flags);
    return 0;
  }
  return count;
}

// The one atom of a selection of exactly one atom, else 0 (with the message
// unless the selection was refused).
i64 one_atom_selection(Ints& flags, bool& whole) {
  // A local flag separates a refused selection from one with the wrong number of atoms. The first
  // stops the whole statement through whole; the second prints a message and makes the torsion be
  // ignored.
  bool read_whole = true;
  const i64 count = read_selection(flags, read_whole);
  if (!read_whole) {
    whole = false;
    return 0;
  }
  if (count != 1) {
    wrout(" %TORSION-ERR: selection has to contain exactly one atom.");
    return 0;
  }
  for (i64 a = 1; a <= flags.size(); ++a)
    if (flags[a - 1] == 1) return a;
  return 0;
}

// FIX or FREE TORSion: four one-atom selections, the central two kept.
void read_torsion(Ints& first, Ints& second, i64& n, Ints& flags, bool& whole) {
  i64 atoms[4];
  bool ok = true;
  // Reads all four selections even after one has failed, so that the input stays in step and the
  // next word is the next statement. Atoms 2 and 3 of the torsion are kept because they span the
  // bond it turns about.
  for (i64& a : atoms) {
    a = one_atom_selection(flags, whole);
    ok = ok && a != 0;
  }
  if (!ok) return;
  push(first, n, atoms[1]);
  push(second, n, atoms[2]);
  ++n;
}

void fix_group(TorsionLists& l, Ints& flags, bool& whole) {
  read_selection(flags, whole);
  // Atoms listed by earlier FIX GROUp statements are marked first. An atom thus enters once, which
  // keeps FIXGRP within its one slot per atom; several statements add up to one common list.
  Ints listed(flags.size() + 1);
  zero(listed);
  for (i64 k = 0; k < l.NFIXGRP; ++k) listed[l.FIXGRP[k]] = 1;
  for (i64 a = 1; a <= flags.size(); ++a)
    if (flags[a - 1] == 1 && listed[a] == 0) {
      listed[a] = 1;
      l.FIXGRP[l.NFIXGRP++] = a;
    }
}

void free_bond(TorsionLists& l, Ints& flags, Ints& flags2, bool& whole) {
  // Both selections are read before either count is tested, so an empty first one does not leave
  // the second unread in the input.
  const i64 n1 = read_selection(flags, whole), n2 = read_selection(flags2, whole);
  const bool info = timer().MESSAGE_LEVEL >= 10;
  if (n1 == 0 && info) wrout(" %TORSION-info: no atoms in 1st selection for FREE BOND.");
  if (n2 == 0 && info) wrout(" %TORSION-info: no atoms in 2nd selection for FREE BOND.");
  if (n1 == 0 || n2 == 0) return;
  const Mtf& m = mtf();
  for (i64 b = 1; b <= m.NBOND; ++b) {
    const i64 i = m.BOND_I(b), j = m.BOND_J(b);
    // The bond may be stored in either direction, so both assignments of its ends to the two
    // selections are tried. Such a bond is excluded altogether: it joins no groups and gets no
    // hinge.
    const bool joins = (flags[i - 1] == 1 && flags2[j - 1] == 1) || (flags[j - 1] == 1 && flags2[i - 1] == 1);
    if (joins) exclude_bond(l, b, i, j, "TORSION");
  }
}

// A sub-statement with its own END level: own() returns false for the words it leaves to chkend.
template <class F>
void sub_statement(const char* prompt, F&& own) {
  // own() is asked only about words that the general commands did not take, and chkend alone can
  // end the loop. A new sub-statement therefore has to return false for END.
  pusend(prompt);
  bool done = false;
  while (!done) {
    nextwd(prompt);
    bool used = false;
    miscom(prompt, used);
    if (!used && !own()) chkend(prompt, done);
  }
}

// "Torsion Topology>" for a new tree: declarations and size limits.
void topology_declarations(TorsionLists& l, Ints& flags, Ints& flags2, bool& whole) {
  // Changes nothing but the lists and the limits in the tree; they take effect when run_driver
  // calls build after the whole statement was read.
  TorsionTree& tr = dtorsn();
  sub_statement("Torsion Topology>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-dynamics-torsion-topology");
    } else if (word_is("FIX")) {
      nextwd("FIX-qualifier=");
      const std::string q = word_key(4);
      if (q == "TORS") read_torsion(l.FIXJ, l.FIXK, l.NFIXTOR, flags, whole);
      else if (q == "GROU") fix_group(l, flags, whole);
      else dsperr("TORMD2", "unknown FIX qualifier");
    } else if (k == "FREE") {
      nextwd("FREE-qualifier=");
      const std::string q = word_key(4);
      if (q == "TORS") read_torsion(l.FREEJ, l.FREEK, l.NFREETOR, flags, whole);
      else if (q == "BOND") free_bond(l, flags, flags2, whole);
      else dsperr("TORMD2", "unknown FREE qualifier");
    } else if (k == "KDIH") {
      nextf("KDIHmax=", tr.KDIHMAX);
    } else if (k == "MAXT") {
      nexti("MAXTree=", tr.MAXTREE);
    } else if (k == "MAXC") {
      nexti("MAXChain=", tr.MAXCHAIN);
    } else if (k == "MAXL") {
      nexti("MAXLength=", tr.MAXLENGTH);
    } else if (k == "MAXD" || k == "MAXJ" || k == "MAXB") {
      const bool dihe = k == "MAXD", joint = k == "MAXJ";
      // The number is still read, into a variable that is dropped, so that old input with these
      // options keeps its place.
      i64 ignored = 0;
      nexti(dihe ? "MAXDihe=" : joint ? "MAXJoint=" : "MAXBond=", ignored);
      wrout(dihe ? " Obsolete option: MAXDihe. Ignored" : joint ? " Obsolete option: MAXJnt. Ignored"
                                                              : " Obsolete option: MAXBond. Ignored");
    } else {
      return false;
    }
    return true;
  });
}

// "Torsion Topology>" on an inherited tree: only HELP, RESEt and END are read.
void topology_inherited(bool& reset) {
  sub_statement("Torsion Topology>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-dynamics-torsion-topology");
    } else if (k == "RESE") {
      // Marks the tree for rebuilding and tells tormd2 to leave without a run. tormd then releases
      // the storage, and the next statement starts with new declarations.
      dtorsn().QTOPO = true;
      reset = true;
    } else if (word_key(3) == "END") {
      return false;
    } else {
      wrout(" +++++++++++++++++++++++++++++ Torsion Topology +++++++++++++++++++++++++++++++");
      wrout("   WARNING: The previous topology is inherited. ");
      wrout("            Topology statements will not be parsed.  ");
      wrout(" +++++++++++++++++++++++++++++++++++++++");
      wrout("+++++++++++++++++++++++++++++++++++++++");
    }
    return true;
  });
}

void echo(const TorsionRun& run, const std::string& cfile) {
  const double tbath = dener().TBATH;
  wrout(kEchoRule);
  wrout(" Torsion Dynamics: ");
  wrout("   NSTEp=" + ff::I(run.nstep, 9) + "   TIMEstep=" + ff::F(run.timestep, 12, 7));
  wrout("   Initial COM removal: CMREmove = " + ff::L(run.cmremove, 1));
  wrout("   Periodic COM removal: CMPEriodic = " + ff::I(run.cmperiodic, 6));
  if (run.tcoupl) wrout("   TCOUpling=true  TEMPerature= " + ff::F(tbath, 10, 4));
  if (run.vscale) wrout("   VSCAling=true  TEMPerature= " + ff::F(tbath, 10, 4));
  std::string file = cfile;
  file.resize(264, ' ');
  wrout("   Trajectory  Info:  TRAJectory-file = " + file);
  wrout("                      is written every " + ff::I(run.nsavc, 6) + " steps");
  wrout(kEchoRule);
}

// Reads the statement, checks that a run is possible and starts it. Early returns leave QTOPO as
// it is, so a new tree is dropped by tormd while an inherited one stays usable.
void tormd2(Ints& flags, Ints& flags2, Ints& csel, TorsionLists& l) {
  TorsionTree& tr = dtorsn();
  const Mtf& m = mtf();
  Reader& r = rdr();
  const i64 natom = m.NATOM;
  if (tr.QTOPO) {
    // Before a build the free atoms form one group.
    tr.REASSIGN = true;
    tr.KDIHMAX = 100.0;
    tr.MAXTREE = tr.MAXCHAIN = tr.MAXLENGTH = -1;
    // This single group is provisional and build replaces it. Its end, GRPPTR[1], is the number of
    // free atoms, which the check for a fully fixed system reads below.
    tr.NGROUP = 1;
    tr.GRPPTR[0] = 0;
    i64 nfree = 0;
    for (i64 i = 1; i <= natom; ++i)
      if (m.FIXED(i) == 0) tr.GRPLIST[nfree++] = i;
    tr.GRPPTR[1] = nfree;
  }
  // flags is borrowed as a bond counter for MAXBND before the selections use it. It is indexed by
  // atom number less one.
  zero(flags);
  for (i64 b = 1; b <= m.NBOND; ++b) {
    ++flags[m.BOND_I(b) - 1];
    ++flags[m.BOND_J(b) - 1];
  }
  tr.MAXBND = 0;
  for (i64 i = 0; i < natom; ++i) tr.MAXBND = std::max(tr.MAXBND, flags[i]);

  TorsionRun run;
  // The bath temperature goes back to 298 at each statement, so a value from an earlier run is not
  // carried over.
  dener().TBATH = 298.0;
  fill4(csel.span(), 1);
  std::string cfile;
  bool reset = false, whole = true;
  const char* prompt = "Torsion Dynamics>";
  pusend(prompt);
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    bool used = false;
    miscom(prompt, used);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-dynamics-torsion");
    } else if (k == "?   ") {
      echo(run, cfile);
    } else if (k == "TOPO") {
      if (tr.QTOPO) topology_declarations(l, flags, flags2, whole);
      else topology_inherited(reset);
    } else if (k == "TIME" || word_is("DT")) {
      nextf("TIMEstep=", run.timestep);
    } else if (k == "NSTE") {
      nexti("NSTEp=", run.nstep);
    } else if (word_key(5) == "NSAVC") {
      nexti("NSAVC=", run.nsavc);
    } else if (k == "FORM") {
      std::string f = run.form;
      nextst("FORMat=", f, 10);
      if (check_traj_format("TORMD", f)) run.form = f;
    } else if (k == "SCAL") {
      nextf("SCALe=", run.scale);
    } else if (k == "OFFS") {
      nextf("OFFSet=", run.offset);
    } else if (k == "TRAJ") {
      nextfi("TRAJectory-file=", cfile, 264);
    } else if (k == "CSEL") {
      read_selection(csel, whole);
    } else if (k == "ASCI") {
      nextlo("ASCIi=", run.ascii);
    } else if (k == "REAS") {
      nextlo("REASsign=", tr.REASSIGN);
    } else if (k == "CMRE") {
      nextlo("CMREmove=", run.cmremove);
    } else if (k == "CMPE") {
      nexti("CMPEriodic=", run.cmperiodic);
    } else if (k == "NTRF") {
      i64 v = run.cmremove ? 1 : 0;
      nexti("NTRFrq=", v);
      run.cmremove = v > 0;
    } else if (k == "NPRI") {
      nexti("NPRINt=", run.nprint);
    } else if (k == "TCOU") {
      // Coupling and velocity scaling exclude each other: switching one on turns the other off, so
      // the one named last wins.
      nextlo("TCOUpling=", run.tcoupl);
      if (run.tcoupl) {
        wrout(" TORMD: temperature coupling (TCOUpl) enabled");
        if (run.vscale) {
          run.vscale = false;
          wrout(" TORMD: velocity rescaling (VSCAle) disabled");
        }
      }
    } else if (k == "VSCA") {
      nextlo("VSCAling=", run.vscale);
      if (run.vscale) {
        wrout(" TORMD: velocity rescaling (VSCAle) enabled");
        if (run.tcoupl) {
          run.tcoupl = false;
          wrout(" TORMD: temperature coupling (TCOUpl) disabled");
        }
      }
    } else if (k == "TBAT" || k == "TEMP") {
      nextf("TEMPerature=", dener().TBATH);
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  // Cleared again because the flag is shared by the parser; left true, it could end the loop of an
  // enclosing statement.
  r.PARSER_DONE = false;

  // Tested before the selections and masses, since after RESEt the rest of the statement is not
  // carried out.
  if (reset) return;
  if (!whole) {
    selection_refused("DYNAmics TORSion", "no step taken");
    return;
  }
  if (tr.GRPPTR[1] == 0) {
    wrndie(-5, "TORMD2", "All atoms are fixed.  Molecular dynamics not performed.");
    return;
  }
  if (trimm(cfile) > 0) {
    i64 unit = 0;
    bool err = false;
    // Opened after the checks above, so a refused statement does not create a file. If opening
    // fails, run.unit keeps its default.
    assfil(cfile, unit, "WRITE", run.ascii ? "FORMATTED" : "UNFORMATTED", err);
    if (!err) run.unit = unit;
  }
  // Turns the flags into a list of the selected atoms at the front of the same array. run.csel
  // refers to that part, so csel has to live as long as the run.
  const i64 ncsel = makind(csel.span());
  run.csel = csel.span().first(z(ncsel));
  for (i64 i = 1; i <= natom; ++i)
    if (m.MASS(i) > 9998.0) {
      wrndie(-5, "TORMD2", "there are undefined or very large (> 9998 amu) masses.");
      // One such atom is enough for the message; the loop ends so that it is not repeated for each
      // of them.
      break;
    }
  run_driver(run, l);
}

// A reused tree must list exactly the atoms that are free now.
bool tree_matches_fixed() {
  // Compares sizes first, then counts, then members. GRPLIST names each atom once, so equal counts
  // and no fixed atom in the list mean that the two sets are the same.
  const TorsionTree& tr = dtorsn();
  const Mtf& m = mtf();
  if (!tr.GRPLIST.allocated() || tr.GRPLIST.size() != m.NATOM || tr.NGROUP < 1) return false;
  const i64 listed = tr.GRPPTR[tr.NGROUP];
  i64 nfree = 0;
  for (i64 i = 1; i <= m.NATOM; ++i) nfree += m.FIXED(i) == 0 ? 1 : 0;
  if (listed != nfree) return false;
  for (i64 k = 0; k < listed; ++k)
    if (m.FIXED(tr.GRPLIST[k]) != 0) return false;
  return true;
}

// The storage of a statement that ends without a run goes; the next one starts afresh.
void forget_tree() {
  // Releases the group lists as well and clears NDOF, so nothing of the old tree is taken for
  // valid by the next statement.
  TorsionTree& tr = dtorsn();
  torhp(0, true);
  tr.QTOPO = true;
  tr.NDOF = 0;
}

}  // namespace

// Decides between a new and an inherited tree, provides the storage for reading the statement, and
// cleans up. QTOPO carries the decision: true means a topology has to be built, false that one is
// ready.
void tormd() {
  TorsionTree& tr = dtorsn();
  const Mtf& m = mtf();
  // Bodies contain free atoms only, so a change of the fixed atoms makes the tree wrong for the
  // current system. It is rebuilt without the need for a RESEt.
  if (!tr.QTOPO && !tree_matches_fixed()) {
    wrout(" TORMD2: fixed atoms changed; torsion topology rebuilt.");
    forget_tree();
  }
  if (tr.QTOPO) {
    tr.GRPLIST = Ints(m.NATOM);
    // Two entries more than atoms: the offsets need one per group and one for the start, and there
    // are at most as many groups as atoms.
    tr.GRPPTR = Ints(m.NATOM + 2);
    zero(tr.GRPLIST);
    zero(tr.GRPPTR);
    tr.ALCNATOM = m.NATOM;
  }
  {
    // These arrays last for the statement and are gone before the tree is dropped below; nothing
    // in the tree may refer to them.
    Ints flags(m.NATOM), flags2(m.NATOM), csel(m.NATOM);
    zero(flags2);
    TorsionLists lists;
    lists.allocate(m.NATOM, m.NBOND);
    tormd2(flags, flags2, csel, lists);
  }
  // Still true when no run was reached, be it through an error, a refused selection or RESEt. The
  // partly filled tree is then discarded.
  if (tr.QTOPO) forget_tree();
}

namespace {
const RoutineRegistrar torini_routine("torini", [] { torini(); });
const RoutineRegistrar torhp_routine("torhp", [] { torhp(0, true); });
// Runs when the program loads and connects the module: the statement is entered through the hook.
// On a scratch reset the storage is released first and the state set afterwards, because torini
// forgets the arrays without returning them.
const bool registered = [] {
  register_scratc(ScratcStep::Torsion, {{}, [] {
                                          torhp(0, true);
                                          torini();
                                        }});
  dynamics_hooks().torsion = [] { tormd(); };
  return true;
}();
}  // namespace

}  // namespace zeb
