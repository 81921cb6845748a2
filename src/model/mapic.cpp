// Applying a new atom order (with removals) to every atom-indexed table, and compacting the term lists.
#include "model/mapic.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "services/cstack.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/sort.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"

namespace zeb {

namespace {

using Order = std::span<const std::int64_t>;

// T'(i) = T(order(i)) for i = 1..n through one scratch of words.
void permute_real(Order order, Vec1<double>& t, std::span<double> scratch) {
  // Gathers into scratch first, because order may name a position that an in-place pass would
  // already have overwritten. Entries of order are old 1-based atom numbers: with order {3, 1} the
  // column (a, b, c) becomes (c, a), and its third cell keeps its old content.
  const std::size_t n = order.size();
  double* a = t.data();
  for (std::size_t i = 0; i < n; ++i) scratch[i] = a[order[i] - 1];
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n), a);
}
void permute_int(Order order, std::int64_t* a, std::span<std::int64_t> scratch) {
  const std::size_t n = order.size();
  for (std::size_t i = 0; i < n; ++i) scratch[i] = a[order[i] - 1];
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n), a);
}
void permute_bool(Order order, Vec1<bool>& t, std::span<std::int64_t> scratch) {
  // A vector<bool> has no plain bool array behind it, so the flags travel through the integer
  // scratch as -1 or 0.
  const std::size_t n = order.size();
  std::vector<bool>& a = t.vec();
  for (std::size_t i = 0; i < n; ++i) scratch[i] = a[static_cast<std::size_t>(order[i] - 1)] ? -1 : 0;
  for (std::size_t i = 0; i < n; ++i) a[i] = scratch[i] != 0;
}
void permute_text(Order order, TextColumn& t, std::span<char> cells, std::vector<std::string>& fallback) {
  permute_names(1, order, t, cells, fallback);
}

}  // namespace

// Character fields go through 4-character cells (the fields hold at most four).
void permute_names(std::int64_t first, std::span<const std::int64_t> order, TextColumn& t, std::span<char> cells,
                   std::vector<std::string>& fallback) {
  // order holds absolute old numbers, while the results land from position first on: with first =
  // 5 and order {6, 5} the names at 5 and 6 trade places. Both branches read all their sources
  // before the first write.
  const std::size_t n = order.size();
  const std::size_t base = static_cast<std::size_t>(first - 1);
  if (cells.size() >= 4 * n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& s = t[static_cast<std::size_t>(order[i] - 1)];
      char* c = cells.data() + 4 * i;
      const std::size_t len = std::min<std::size_t>(s.size(), 4);
      std::memcpy(c, s.data(), len);
      // Blank padding lets the second pass find the length again without storing it: "CA" waits
      // with two blanks behind it and comes back as "CA". A name of blanks alone comes back empty.
      std::memset(c + len, ' ', 4 - len);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const char* c = cells.data() + 4 * i;
      std::size_t len = 4;
      while (len > 0 && c[len - 1] == ' ') --len;
      t[base + i].assign(c, len);
    }
    return;
  }
  // The work-space stack refused the cells (already reported): keep going
  // with a private copy so the structure stays consistent.
  fallback.resize(n);
  for (std::size_t i = 0; i < n; ++i) fallback[i] = t[static_cast<std::size_t>(order[i] - 1)];
  for (std::size_t i = 0; i < n; ++i) t[base + i].swap(fallback[i]);
}

void release_stores() {
  StoreArrays& st = STORE_ARRAYS();
  for (std::size_t k = 0; k < st.index.size(); ++k) {
    // The size to give back comes from the recorded length, so the length is cleared afterwards.
    // Clearing the index makes a second call do nothing.
    if (st.index[k] != 0) frehp(st.index[k], ireal8(st.length[k]));
    st.index[k] = 0;
    st.length[k] = 0;
  }
}

void mapic(std::span<const std::int64_t> atom_map, std::span<const std::int64_t> new_order,
           std::span<std::int64_t> group_keys, std::int64_t marker) {
  Mtf& m = mtf();
  HeapArray<std::int64_t> exclusions(std::max<std::int64_t>(m.NNB, 1));
  HeapArray<std::int64_t> bounds(std::max<std::int64_t>(m.NATOM, 1));
  mapic(atom_map, new_order, group_keys, exclusions.span(), bounds.span(), marker);
}

void mapic(std::span<const std::int64_t> atom_map, std::span<const std::int64_t> new_order,
           std::span<std::int64_t> group_keys, std::span<std::int64_t> exclusion_work,
           std::span<std::int64_t> boundary_work, std::int64_t marker) {
  // The two maps must describe the same change from opposite sides. If atom 2 of 4 goes, atom_map
  // is {1, marker, 2, 3} and new_order is {1, 3, 4}: columns are gathered through new_order,
  // stored atom numbers are translated through atom_map.
  Mtf& m = mtf();
  const std::int64_t natom = std::max<std::int64_t>(m.NATOM, 0);
  const Order order = new_order.first(static_cast<std::size_t>(natom));

  // 1. One numeric scratch (reals and integers share its words) and the cells for names.
  const std::int64_t nscr = std::max({natom, m.NBOND, m.NTHETA, m.NPHI, m.NIMPHI, std::int64_t{1}});
  HeapArray<double> scratch_block(nscr);
  std::span<double> rs = scratch_block.span();
  std::span<std::int64_t> is(reinterpret_cast<std::int64_t*>(rs.data()), rs.size());
  const std::int64_t ncell = ichar4(natom);
  const std::int64_t cell = callst(ncell);
  // A refused request leaves an empty span, which sends permute_names to its fallback strings.
  std::span<char> cells = cell != 0 ? cstack_chars(cell, ncell) : std::span<char>();
  std::vector<std::string> fallback;

  // 2.
  if (timer().MESSAGE_LEVEL >= 10) wrout(" MAPIC: Atom numbers being modified");

  // 3. The per-atom tables, in their fixed order.
  permute_text(order, m.CHEMICAL, cells, fallback);
  permute_int(order, m.NONB_TYPE.data(), is);
  permute_bool(order, m.NONB_TYPE_T, is);
  permute_real(order, m.MASS, rs);
  permute_real(order, m.CHARGE, rs);
  permute_text(order, m.NAME, cells, fallback);
  permute_text(order, m.RESNAME, cells, fallback);
  permute_text(order, m.RESID, cells, fallback);
  permute_text(order, m.SEGID, cells, fallback);
  permute_int(order, m.FIXED.data(), is);
  Coord& c = coord();
  for (auto* t : {&c.X, &c.Y, &c.Z, &c.B, &c.Q}) permute_real(order, *t, rs);
  CoordC& cc = coordc();
  for (auto* t : {&cc.XCOMP, &cc.YCOMP, &cc.ZCOMP, &cc.BCOMP, &cc.QCOMP}) permute_real(order, *t, rs);
  Deriv& d = deriv();
  for (auto* t : {&d.DX, &d.DY, &d.DZ, &d.VX, &d.VY, &d.VZ}) permute_real(order, *t, rs);
  Cnstd& k = cnstd();
  for (auto* t : {&k.RMSD, &k.HARMONIC, &k.ZHARMONIC, &k.REFX, &k.REFY, &k.REFZ, &k.FBETA})
    permute_real(order, *t, rs);
  // The alternate-location identifier follows its atom as well.
  permute_text(order, m.ALTID, cells, fallback);

  // 4.
  release_stores();

  // 5. Atom references of the term lists (not compacted yet).
  auto renumber = [&](Vec1<std::int64_t>& list, std::int64_t n) {
    std::int64_t* a = list.data();
    const auto mo = static_cast<std::int64_t>(atom_map.size());
    for (std::int64_t e = 0; e < n; ++e) {
      std::int64_t& v = a[e];
      // The marker has to be caught before the sign test. At -9999 it would pass for a negated
      // reference to atom 9999 once the map covers that many atoms. Zero names no atom and has no
      // map entry.
      if (v == marker || v == 0) continue;
      if (v > 0 && v <= mo)
        v = atom_map[static_cast<std::size_t>(v - 1)];
      else if (v < 0 && -v <= mo)
        v = -atom_map[static_cast<std::size_t>(-v - 1)];
    }
  };
  renumber(m.BOND_I, m.NBOND);
  renumber(m.BOND_J, m.NBOND);
  renumber(m.ANGLE_I, m.NTHETA);
  renumber(m.ANGLE_J, m.NTHETA);
  renumber(m.ANGLE_K, m.NTHETA);
  for (auto* l : {&m.DIHEDRAL_I, &m.DIHEDRAL_J, &m.DIHEDRAL_K, &m.DIHEDRAL_L}) renumber(*l, m.NPHI);
  for (auto* l : {&m.IMPROPER_I, &m.IMPROPER_J, &m.IMPROPER_K, &m.IMPROPER_L}) renumber(*l, m.NIMPHI);

  // 6.
  permute_int(order, group_keys.data(), is);

  // 7. Exclusions, block by block in the new order.
  renumber(m.INB, m.NNB);
  std::int64_t count = 0;
  if (natom > 0) {
    for (std::int64_t i = 1; i <= natom; ++i) {
      const std::int64_t o = order[static_cast<std::size_t>(i - 1)];
      // IBLO(o) is the end of atom o's block in INB, and the block starts just after the end of
      // atom o-1. With IBLO = (2, 2, 3) and order {3, 1}, entry 3 is taken first, then entries 1
      // and 2; when none is marked the new ends are 1 and 3. Atom 2 has an empty block.
      const std::int64_t first = (o > 1 ? m.IBLO(o - 1) : 0) + 1;
      const std::int64_t last = m.IBLO(o);
      for (std::int64_t e = first; e <= last; ++e) {
        const std::int64_t v = m.INB(e);
        // A removed atom's own block vanishes because order does not name it. Each kept atom comes
        // once, so count cannot pass the old NNB.
        if (v != marker) exclusion_work[static_cast<std::size_t>(count++)] = v;
      }
      // The new ends wait here because IBLO is read by old atom numbers until the loop is over.
      boundary_work[static_cast<std::size_t>(i - 1)] = count;
    }
    std::copy(exclusion_work.begin(), exclusion_work.begin() + count, m.INB.data());
    std::copy(boundary_work.begin(), boundary_work.begin() + natom, m.IBLO.data());
  }
  m.NNB = count;

  // 8. Groups from runs of equal keys.
  m.NGRP = 0;
  std::int64_t previous = -1;
  m.reserve_groups(1);
  for (std::int64_t i = 1; i <= natom; ++i) {
    const std::int64_t key = group_keys[static_cast<std::size_t>(i - 1)];
    // Only neighbours are compared: keys 7, 7, 9, 7 give three groups, with bases 0, 2 and 3 and
    // the closing entry 4.
    if (key == previous) continue;
    previous = key;
    if (m.NGRP >= MAXGRP) {
      // previous is already updated, so a run that finds no room is reported once and not for each
      // atom. Where wrndie returns, those atoms fall to the last group.
      wrndie(-5, "MAPIC", "exceeded MAXGRP parameter --> recompile program");
      continue;
    }
    ++m.NGRP;
    m.reserve_groups(m.NGRP);
    // A base counts the atoms before its group, so group g covers atoms GROUP_BASE(g) + 1 to
    // GROUP_BASE(g + 1).
    m.GROUP_BASE(m.NGRP) = i - 1;
  }
  // The closing entry gives the last group its end. With no atoms it is still written, as
  // GROUP_BASE(1) = 0.
  m.GROUP_BASE(m.NGRP + 1) = natom;

  // 9.
  if (cell != 0) cfrest(ncell);
}

namespace {

// Moves entry `from` of a term list to `to` (all columns of the record).
struct BondCols {
  Mtf& m;
  std::int64_t n() const { return m.NBOND; }
  bool marked(std::int64_t e, std::int64_t mk) const { return m.BOND_I(e) == mk || m.BOND_J(e) == mk; }
  void move(std::int64_t to, std::int64_t from) {
    m.BOND_I(to) = m.BOND_I(from);
    m.BOND_J(to) = m.BOND_J(from);
    m.BOND_MINIMUM_DISTANCE(to) = m.BOND_MINIMUM_DISTANCE(from);
    m.BOND_ENERGY_CONSTANT(to) = m.BOND_ENERGY_CONSTANT(from);
    move_flag(m.BOND_MINIMUM_DISTANCE_T, to, from);
    move_flag(m.BOND_ENERGY_CONSTANT_T, to, from);
  }
  void swap(std::int64_t a, std::int64_t b) {
    std::swap(m.BOND_I(a), m.BOND_I(b));
    std::swap(m.BOND_J(a), m.BOND_J(b));
    std::swap(m.BOND_MINIMUM_DISTANCE(a), m.BOND_MINIMUM_DISTANCE(b));
    std::swap(m.BOND_ENERGY_CONSTANT(a), m.BOND_ENERGY_CONSTANT(b));
    swap_flag(m.BOND_MINIMUM_DISTANCE_T, a, b);
    swap_flag(m.BOND_ENERGY_CONSTANT_T, a, b);
  }
  // The first atom decides and the second breaks ties: (2, 9) comes before (3, 1) and after (2,
  // 5). Equal pairs count as in order either way round.
  bool before(std::int64_t a, std::int64_t b) const {
    if (m.BOND_I(a) != m.BOND_I(b)) return m.BOND_I(a) < m.BOND_I(b);
    return m.BOND_J(a) <= m.BOND_J(b);
  }
  // Elements of a vector<bool> are proxies, not bool objects, so the flags are exchanged by hand
  // through a plain bool.
  static void swap_flag(Vec1<bool>& f, std::int64_t a, std::int64_t b) {
    std::vector<bool>& v = f.vec();
    const bool t = v[static_cast<std::size_t>(a - 1)];
    v[static_cast<std::size_t>(a - 1)] = v[static_cast<std::size_t>(b - 1)];
    v[static_cast<std::size_t>(b - 1)] = t;
  }
  static void move_flag(Vec1<bool>& f, std::int64_t to, std::int64_t from) {
    std::vector<bool>& v = f.vec();
    v[static_cast<std::size_t>(to - 1)] = v[static_cast<std::size_t>(from - 1)];
  }
};

// Every column of an angle record has to appear in both move and swap. One left out would stay
// behind and give its parameter to another angle.
struct AngleCols {
  Mtf& m;
  std::int64_t n() const { return m.NTHETA; }
  bool marked(std::int64_t e, std::int64_t mk) const {
    return m.ANGLE_I(e) == mk || m.ANGLE_J(e) == mk || m.ANGLE_K(e) == mk;
  }
  void move(std::int64_t to, std::int64_t from) {
    for (auto* v : {&m.ANGLE_I, &m.ANGLE_J, &m.ANGLE_K}) (*v)(to) = (*v)(from);
    for (auto* v : {&m.ANGLE_MINIMUM_ANGLE, &m.ANGLE_ENERGY_CONSTANT, &m.UB_MINIMUM_DISTANCE, &m.UB_ENERGY_CONSTANT})
      (*v)(to) = (*v)(from);
    for (auto* v : {&m.ANGLE_MINIMUM_ANGLE_T, &m.ANGLE_ENERGY_CONSTANT_T, &m.UB_MINIMUM_DISTANCE_T,
                    &m.UB_ENERGY_CONSTANT_T})
      BondCols::move_flag(*v, to, from);
  }
  void swap(std::int64_t a, std::int64_t b) {
    for (auto* v : {&m.ANGLE_I, &m.ANGLE_J, &m.ANGLE_K}) std::swap((*v)(a), (*v)(b));
    for (auto* v : {&m.ANGLE_MINIMUM_ANGLE, &m.ANGLE_ENERGY_CONSTANT, &m.UB_MINIMUM_DISTANCE, &m.UB_ENERGY_CONSTANT})
      std::swap((*v)(a), (*v)(b));
    for (auto* v : {&m.ANGLE_MINIMUM_ANGLE_T, &m.ANGLE_ENERGY_CONSTANT_T, &m.UB_MINIMUM_DISTANCE_T,
                    &m.UB_ENERGY_CONSTANT_T})
      BondCols::swap_flag(*v, a, b);
  }
  bool before(std::int64_t a, std::int64_t b) const {
    for (auto* v : {&m.ANGLE_I, &m.ANGLE_J}) {
      if ((*v)(a) != (*v)(b)) return (*v)(a) < (*v)(b);
    }
    return m.ANGLE_K(a) <= m.ANGLE_K(b);
  }
};

// Dihedrals and impropers share one record layout.
struct TorsionCols {
  // A copy taken when the view is built, unlike the live counts of the other two. After NPHI or
  // NIMPHI changes, a new view is needed.
  std::int64_t count;
  Vec1<std::int64_t>&i, &j, &k, &l, &per;
  Vec1<double>&phase, &konst;
  Vec1<bool>&phase_t, &konst_t, &per_t;
  std::int64_t n() const { return count; }
  bool marked(std::int64_t e, std::int64_t mk) const { return i(e) == mk || j(e) == mk || k(e) == mk || l(e) == mk; }
  void move(std::int64_t to, std::int64_t from) {
    for (auto* v : {&i, &j, &k, &l, &per}) (*v)(to) = (*v)(from);
    phase(to) = phase(from);
    konst(to) = konst(from);
    for (auto* v : {&phase_t, &konst_t, &per_t}) BondCols::move_flag(*v, to, from);
  }
  void swap(std::int64_t a, std::int64_t b) {
    for (auto* v : {&i, &j, &k, &l, &per}) std::swap((*v)(a), (*v)(b));
    std::swap(phase(a), phase(b));
    std::swap(konst(a), konst(b));
    for (auto* v : {&phase_t, &konst_t, &per_t}) BondCols::swap_flag(*v, a, b);
  }
  // Periodicity and parameters are not compared, so several terms on the same four atoms rank as
  // equal.
  bool before(std::int64_t a, std::int64_t b) const {
    for (auto* v : {&i, &j, &k}) {
      if ((*v)(a) != (*v)(b)) return (*v)(a) < (*v)(b);
    }
    return l(a) <= l(b);
  }
};

// Slides the unmarked entries down in place. With 5 entries, 2 and 4 of them marked, entry 3 moves
// to 2, entry 5 to 3, and the result is 3. The list's count is not changed here: the caller must
// store the result.
template <class Cols>
std::int64_t compact(Cols cols, std::int64_t marker, std::int64_t from = 1) {
  const std::int64_t n = cols.n();
  // Entries before from are kept unseen. The clamp makes a start of 0 or less mean the whole list,
  // and a start past the end mean that n is returned unchanged.
  std::int64_t kept = std::clamp<std::int64_t>(from, 1, n + 1) - 1;
  for (std::int64_t e = kept + 1; e <= n; ++e) {
    if (cols.marked(e, marker)) continue;
    ++kept;
    if (kept != e) cols.move(kept, e);
  }
  return kept;
}

template <class Cols>
void sort_list(Cols cols, std::vector<std::int64_t>& stack) {
  sort2(
      cols.n(), [&](std::int64_t a, std::int64_t b) { cols.swap(a, b); },
      [&](std::int64_t a, std::int64_t b) { return cols.before(a, b); }, stack);
}

// The initialisers go by position and must follow the fields of TorsionCols. Exchanging minimum
// angle and energy constant would still compile, as both have the same type.
TorsionCols dihedrals(Mtf& m) {
  return TorsionCols{m.NPHI,
                     m.DIHEDRAL_I,
                     m.DIHEDRAL_J,
                     m.DIHEDRAL_K,
                     m.DIHEDRAL_L,
                     m.DIHEDRAL_PERIODICITY,
                     m.DIHEDRAL_MINIMUM_ANGLE,
                     m.DIHEDRAL_ENERGY_CONSTANT,
                     m.DIHEDRAL_MINIMUM_ANGLE_T,
                     m.DIHEDRAL_ENERGY_CONSTANT_T,
                     m.DIHEDRAL_PERIODICITY_T};
}
TorsionCols impropers(Mtf& m) {
  return TorsionCols{m.NIMPHI,
                     m.IMPROPER_I,
                     m.IMPROPER_J,
                     m.IMPROPER_K,
                     m.IMPROPER_L,
                     m.IMPROPER_PERIODICITY,
                     m.IMPROPER_MINIMUM_ANGLE,
                     m.IMPROPER_ENERGY_CONSTANT,
                     m.IMPROPER_MINIMUM_ANGLE_T,
                     m.IMPROPER_ENERGY_CONSTANT_T,
                     m.IMPROPER_PERIODICITY_T};
}

}  // namespace

void cmpric(std::int64_t marker, const std::array<std::int64_t, 4>& from) {
  Mtf& m = mtf();
  m.NBOND = compact(BondCols{m}, marker, from[0]);
  m.NTHETA = compact(AngleCols{m}, marker, from[1]);
  m.NPHI = compact(dihedrals(m), marker, from[2]);
  m.NIMPHI = compact(impropers(m), marker, from[3]);
}

void cmpric(std::int64_t marker, bool sort) {
  Mtf& m = mtf();
  m.NBOND = compact(BondCols{m}, marker);
  m.NTHETA = compact(AngleCols{m}, marker);
  m.NPHI = compact(dihedrals(m), marker);
  m.NIMPHI = compact(impropers(m), marker);
  if (!sort) return;
  std::vector<std::int64_t> stack;
  sort_list(BondCols{m}, stack);
  sort_list(AngleCols{m}, stack);
  // The view is built again because the one used above holds the count from before the compaction;
  // sorting with that would mix dropped terms in among the kept ones.
  sort_list(dihedrals(m), stack);
  sort_list(impropers(m), stack);
}

}  // namespace zeb
