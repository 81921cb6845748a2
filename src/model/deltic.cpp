// The DELEte and DUPLicate statements: removing selected atoms, and appending copies of them with their terms.
#include "model/deltic.hpp"

#include <algorithm>
#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/mapic.hpp"
#include "model/mtfio.hpp"
#include "selection/selrpn.hpp"
#include "services/array.hpp"
#include "services/heap_array.hpp"
#include "services/report.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

namespace {

// Removes selected atoms from the structure or appends copies of them. Both statements read their
// words to the end first and act only if no selection was refused. Deletion builds an old-to-new
// map and its inverse, which mapic uses before cmpric is called. Duplication works out what it
// would add, checks the limits, and then appends atoms, terms, exclusions and groups through one
// map from original to copy; the atoms come first because they fill that map. After a change both
// call scratc and show.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Group number of every atom (entry i-1 for atom i).
void group_numbers(std::span<std::int64_t> out) {
  const Mtf& m = mtf();
  // GROUP_BASE(g) is the last atom before group g: bases 0, 3, 5 put atoms 1 to 3 in group 1 and
  // atoms 4 and 5 in group 2.
  for (std::int64_t g = 1; g <= m.NGRP; ++g)
    for (std::int64_t i = m.GROUP_BASE(g) + 1; i <= m.GROUP_BASE(g + 1) && i <= m.NATOM; ++i)
      if (i >= 1) out[static_cast<std::size_t>(i - 1)] = g;
}

// False once a selection of the statement was refused (the statement then acts on none).
void select_into(std::span<std::int64_t> flags, std::int64_t& count, bool& whole) {
  const std::int64_t n = mtf().NATOM;
  Coord& c = coord();
  // The call stands left of && so that the selection is read even after an earlier one was
  // refused; the other way round its words would stay unread in the input.
  whole = static_cast<bool>(selcta(flags, count, c.X.span(n), c.Y.span(n), c.Z.span(n), true)) && whole;
}

}  // namespace

void deltic() {
  Mtf& m = mtf();
  Reader& r = rdr();
  const std::int64_t natom = m.NATOM;
  HeapArray<std::int64_t> flags(natom), map(natom), order(natom), groups(natom), nb_work(m.NNB), at_work(natom);
  // Zero flags and a zero count make a statement without a selection delete nothing, unlike COOR,
  // where it means the whole structure.
  std::fill(flags.span().begin(), flags.span().end(), 0);
  std::int64_t count = 0;
  bool sort = false, whole = true;
  pusend("DELETE>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd("DELETE>");
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-delete");
    else if (k == "SORT") nextlo("SORT=", sort);
    else if (k == "SELE") select_into(flags.span(), count, whole);
    else chkend("DELETE>", r.PARSER_DONE);
  }
  r.PARSER_DONE = false;
  if (!whole) {
    selection_refused("DELETE", "no atom deleted");
    return;
  }
  if (count > 0) {
    // The group numbers depend on the old NATOM and GROUP_BASE, so they are taken before either
    // changes.
    group_numbers(groups.span());
    std::int64_t kept = 0;
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (flags[i - 1] == 1) {
        map[i - 1] = kRemoved;
      } else {
        // map goes from old to new numbers, order from new to old. Deleting 2 and 4 of five atoms
        // gives map 1, removed, 2, removed, 3 and order 1, 3, 5.
        order[kept] = i;
        map[i - 1] = ++kept;
      }
    }
    // mapic is called with NATOM already at the new count, while map and groups still cover the
    // old atoms. cmpric gets the same marker that stands in the map and has to run after mapic.
    m.NATOM = kept;
    mapic(map.span(), order.span(), groups.span(), nb_work.span(), at_work.span(), kRemoved);
    cmpric(kRemoved, sort);
    scratc();
  }
  show();
}

void duplic() {
  Mtf& m = mtf();
  Reader& r = rdr();
  const std::int64_t natom0 = m.NATOM;
  // flags2 and map have a slot for 0 and are indexed by the atom number itself; the entries of
  // flags and groups are at the number minus one.
  HeapArray<std::int64_t> flags(natom0), flags2(natom0 + 1), list(natom0), map(natom0 + 1), groups(natom0);
  std::fill(flags.span().begin(), flags.span().end(), 0);
  std::string nsegid = "    ", nresid = "    ";
  std::int64_t count = 0;
  bool whole = true;
  pusend("DUPLicate>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd("DUPLicate>");
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-duplicate");
    else if (k == "SELE") select_into(flags.span(), count, whole);
    else if (k == "SEGI") nexta4("SEGId=", nsegid);
    else if (k == "RESI") nexta4("RESIdue=", nresid);
    else chkend("DUPLicate>", r.PARSER_DONE);
  }
  r.PARSER_DONE = false;
  if (!whole) {
    selection_refused("DUPLicate", "no atom duplicated");
    return;
  }
  if (count <= 0) return;
  const std::string seg = rtrim(nsegid), res = rtrim(nresid);
  // With both blank the copies would carry the same segment, residue and atom names as their
  // originals.
  if (seg.empty() && res.empty()) {
    wrndie(-5, "DUPLI2", "Non-blank SEGId or RESIdue (or both) have to be specified");
    return;
  }

  // 1. Selected list, identity map, group numbers.
  flags2[0] = 0;
  for (std::int64_t i = 1; i <= natom0; ++i) {
    flags2[i] = flags[i - 1];
    list[i - 1] = flags[i - 1];
    map[i] = i;
  }
  map[0] = 0;
  // makind replaces the flags in list by the numbers of the selected atoms; flags2 keeps the flags
  // for later tests.
  const std::int64_t nsel = makind(list.span());
  group_numbers(groups.span());
  // The upper bound makes the new copies count as unselected, and slot 0 is 0, so an atom number
  // of 0 does not count either.
  auto selected = [&](std::int64_t a) { return a >= 0 && a <= natom0 && flags2[a] == 1; };

  // What the copy adds, so that a capacity is checked before anything changes.
  std::int64_t add_b = 0, add_t = 0, add_p = 0, add_i = 0, add_nb = 0, add_g = 0;
  // Each test adds 0 or 1, so a bond with both atoms selected is counted once. The tests have to
  // match those of step 4, or the limits and reserved space would be wrong.
  for (std::int64_t b = 1; b <= m.NBOND; ++b) add_b += selected(m.BOND_I(b)) || selected(m.BOND_J(b));
  for (std::int64_t t = 1; t <= m.NTHETA; ++t)
    add_t += selected(m.ANGLE_I(t)) || selected(m.ANGLE_J(t)) || selected(m.ANGLE_K(t));
  for (std::int64_t p = 1; p <= m.NPHI; ++p)
    add_p += selected(m.DIHEDRAL_I(p)) || selected(m.DIHEDRAL_J(p)) || selected(m.DIHEDRAL_K(p)) ||
             selected(m.DIHEDRAL_L(p));
  for (std::int64_t p = 1; p <= m.NIMPHI; ++p)
    add_i += selected(m.IMPROPER_I(p)) || selected(m.IMPROPER_J(p)) || selected(m.IMPROPER_K(p)) ||
             selected(m.IMPROPER_L(p));
  {
    // Starting from the last group means that copies of its atoms, if they come first, extend that
    // group instead of opening a new one. Step 6 starts the same way, so add_g fits.
    std::int64_t prev = m.NGRP;
    for (std::int64_t k = 0; k < nsel; ++k) {
      const std::int64_t i = list[k];
      add_nb += m.IBLO(i) - (i > 1 ? m.IBLO(i - 1) : 0);
      if (groups[i - 1] != prev) {
        ++add_g;
        prev = groups[i - 1];
      }
    }
  }
  const struct {
    std::int64_t now, add, cap;
    const char* message;
  } caps[] = {{natom0, nsel, MAXA, "exceeded MAXA parameter --> recompile program"},
              {m.NBOND, add_b, MAXB, "exceeded MAXB parameter --> recompile program"},
              {m.NTHETA, add_t, MAXT, "exceeded MAXT parameter --> recompile program"},
              {m.NPHI, add_p, MAXP, "exceeded MAXP parameter --> recompile program"},
              {m.NIMPHI, add_i, MAXIMP, "exceeded MAXIMP parameter --> recompile program"},
              {m.NNB, add_nb, MAXNB, "exceeded MAXNB parameter --> recompile program"},
              {m.NGRP, add_g, MAXGRP, "exceeded MAXGRP parameter --> recompile program"}};
  for (const auto& c : caps) {
    if (c.now + c.add > c.cap) {
      wrndie(-5, "DUPLI3", c.message);
      return;  // the run goes on (ABORT OFF): nothing is copied
    }
  }

  // 2. Atoms.
  m.reserve_atoms(natom0 + nsel);
  Coord& x = coord();
  CoordC& xc = coordc();
  Deriv& d = deriv();
  Cnstd& k = cnstd();
  for (std::int64_t s = 0; s < nsel; ++s) {
    const std::int64_t i = list[s];
    // Copies are numbered in list order: with 10 atoms and a list of 3 and 7, map[3] becomes 11
    // and map[7] becomes 12, while the other atoms map to themselves. Coordinates are copied too,
    // so a copy starts on top of its original.
    const std::int64_t j = ++m.NATOM;
    m.NAME(j) = m.NAME(i);
    m.CHEMICAL(j) = m.CHEMICAL(i);
    m.RESNAME(j) = m.RESNAME(i);
    m.RESID(j) = res.empty() ? m.RESID(i) : res;
    m.SEGID(j) = seg.empty() ? m.SEGID(i) : seg;
    m.ALTID(j) = m.ALTID(i);
    m.CHARGE(j) = m.CHARGE(i);
    m.MASS(j) = m.MASS(i);
    m.NONB_TYPE(j) = m.NONB_TYPE(i);
    m.NONB_TYPE_T.vec()[static_cast<std::size_t>(j - 1)] = m.NONB_TYPE_T.vec()[static_cast<std::size_t>(i - 1)];
    m.FIXED(j) = m.FIXED(i);
    for (auto* v : {&x.X, &x.Y, &x.Z, &x.B, &x.Q, &xc.XCOMP, &xc.YCOMP, &xc.ZCOMP, &xc.BCOMP, &xc.QCOMP, &d.DX, &d.DY,
                    &d.DZ, &d.VX, &d.VY, &d.VZ, &k.HARMONIC, &k.ZHARMONIC, &k.REFX, &k.REFY, &k.REFZ, &k.FBETA,
                    &k.RMSD})
      (*v)(j) = (*v)(i);
    map[i] = j;
  }

  // 3.
  release_stores();

  // 4. Terms with at least one selected atom.
  auto flag = [](Vec1<bool>& f, std::int64_t e) { return static_cast<bool>(f.vec()[static_cast<std::size_t>(e - 1)]); };
  auto set = [](Vec1<bool>& f, std::int64_t e, bool v) { f.vec()[static_cast<std::size_t>(e - 1)] = v; };
  // The loops run to these old counts, since the live counts grow while copies are appended.
  const std::int64_t nb0 = m.NBOND, nt0 = m.NTHETA, np0 = m.NPHI, ni0 = m.NIMPHI;
  m.reserve_bonds(nb0 + add_b);
  for (std::int64_t b = 1; b <= nb0; ++b) {
    if (!selected(m.BOND_I(b)) && !selected(m.BOND_J(b))) continue;
    const std::int64_t e = ++m.NBOND;
    // An unselected partner maps to itself: with 3 selected and 5 not, and 11 the copy of 3, bond
    // 3-5 gives 11-5 and ties the copy to the old neighbour.
    m.BOND_I(e) = map[m.BOND_I(b)];
    m.BOND_J(e) = map[m.BOND_J(b)];
    m.BOND_MINIMUM_DISTANCE(e) = m.BOND_MINIMUM_DISTANCE(b);
    m.BOND_ENERGY_CONSTANT(e) = m.BOND_ENERGY_CONSTANT(b);
    set(m.BOND_MINIMUM_DISTANCE_T, e, flag(m.BOND_MINIMUM_DISTANCE_T, b));
    set(m.BOND_ENERGY_CONSTANT_T, e, flag(m.BOND_ENERGY_CONSTANT_T, b));
  }
  m.reserve_angles(nt0 + add_t);
  for (std::int64_t t = 1; t <= nt0; ++t) {
    if (!selected(m.ANGLE_I(t)) && !selected(m.ANGLE_J(t)) && !selected(m.ANGLE_K(t))) continue;
    const std::int64_t e = ++m.NTHETA;
    m.ANGLE_I(e) = map[m.ANGLE_I(t)];
    m.ANGLE_J(e) = map[m.ANGLE_J(t)];
    m.ANGLE_K(e) = map[m.ANGLE_K(t)];
    for (auto* v : {&m.ANGLE_MINIMUM_ANGLE, &m.ANGLE_ENERGY_CONSTANT, &m.UB_MINIMUM_DISTANCE, &m.UB_ENERGY_CONSTANT})
      (*v)(e) = (*v)(t);
    for (auto* f : {&m.ANGLE_MINIMUM_ANGLE_T, &m.ANGLE_ENERGY_CONSTANT_T, &m.UB_MINIMUM_DISTANCE_T,
                    &m.UB_ENERGY_CONSTANT_T})
      set(*f, e, flag(*f, t));
  }
  // Refers to the count and columns of one torsion kind, so that one loop serves dihedrals and
  // impropers. Raising T.count changes NPHI or NIMPHI directly, while old stays at the count
  // before copying.
  struct Torsion {
    std::int64_t& count;
    std::int64_t old, add;
    Vec1<std::int64_t>&i, &j, &k, &l, &per;
    Vec1<double>&phase, &konst;
    Vec1<bool>&phase_t, &konst_t, &per_t;
    void (Mtf::*reserve)(std::int64_t);
  };
  Torsion torsions[] = {
      {m.NPHI, np0, add_p, m.DIHEDRAL_I, m.DIHEDRAL_J, m.DIHEDRAL_K, m.DIHEDRAL_L, m.DIHEDRAL_PERIODICITY,
       m.DIHEDRAL_MINIMUM_ANGLE, m.DIHEDRAL_ENERGY_CONSTANT, m.DIHEDRAL_MINIMUM_ANGLE_T, m.DIHEDRAL_ENERGY_CONSTANT_T,
       m.DIHEDRAL_PERIODICITY_T, &Mtf::reserve_dihedrals},
      {m.NIMPHI, ni0, add_i, m.IMPROPER_I, m.IMPROPER_J, m.IMPROPER_K, m.IMPROPER_L, m.IMPROPER_PERIODICITY,
       m.IMPROPER_MINIMUM_ANGLE, m.IMPROPER_ENERGY_CONSTANT, m.IMPROPER_MINIMUM_ANGLE_T, m.IMPROPER_ENERGY_CONSTANT_T,
       m.IMPROPER_PERIODICITY_T, &Mtf::reserve_impropers},
  };
  for (Torsion& T : torsions) {
    (m.*T.reserve)(T.old + T.add);
    for (std::int64_t p = 1; p <= T.old; ++p) {
      if (!selected(T.i(p)) && !selected(T.j(p)) && !selected(T.k(p)) && !selected(T.l(p))) continue;
      const std::int64_t e = ++T.count;
      T.i(e) = map[T.i(p)];
      T.j(e) = map[T.j(p)];
      T.k(e) = map[T.k(p)];
      T.l(e) = map[T.l(p)];
      T.per(e) = T.per(p);
      T.phase(e) = T.phase(p);
      T.konst(e) = T.konst(p);
      for (Vec1<bool>* f : {&T.phase_t, &T.konst_t, &T.per_t}) set(*f, e, flag(*f, p));
    }
  }

  // 5. Exclusion lists of the selected atoms, through the map.
  m.reserve_exclusions(m.NNB + add_nb);
  for (std::int64_t s = 0; s < nsel; ++s) {
    const std::int64_t i = list[s];
    for (std::int64_t e = (i > 1 ? m.IBLO(i - 1) : 0) + 1; e <= m.IBLO(i); ++e) {
      const std::int64_t partner = m.INB(e);
      m.INB(++m.NNB) = partner >= 0 && partner <= natom0 ? map[partner] : partner;
    }
    // The end is written even for an empty list, where it equals the end before it. This works
    // because the copies are handled in rising order of their new numbers.
    m.IBLO(map[i]) = m.NNB;
  }

  // 6. Groups.
  m.reserve_groups(m.NGRP + add_g);
  std::int64_t prev = m.NGRP;
  for (std::int64_t s = 0; s < nsel; ++s) {
    const std::int64_t i = list[s];
    if (groups[i - 1] == prev) continue;
    ++m.NGRP;
    m.GROUP_BASE(m.NGRP) = map[i] - 1;
    if (m.GROUP_BASE(m.NGRP) != natom0 + s) wrndie(-5, "DUPL3", "Programming error");
    prev = groups[i - 1];
  }
  // The entry after the last group closes it at the last copied atom.
  m.GROUP_BASE(m.NGRP + 1) = m.NATOM;

  // 7.
  scratc();
  show();
}

namespace {
const StatementRegistrar reg_dele("DELE", deltic);
const StatementRegistrar reg_dupl("DUPL", duplic);
}  // namespace

}  // namespace zeb
