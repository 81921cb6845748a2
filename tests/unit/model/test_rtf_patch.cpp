// The patch engine: where added atoms go, groups, term changes, re-applying, and the tail re-ordering.
#include <gtest/gtest.h>

#include <random>

#include "model/mapic.hpp"
#include "services/cstack.hpp"
#include "rtf_fixture.hpp"
#include "store/coord.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb::test {
namespace {

// Lists the atoms as "resid:name" in storage order, so one comparison checks both which atoms
// exist and where they stand. Atoms count from 1 but the vector from 0: atom 10 is names()[9].
std::vector<std::string> names() {
  std::vector<std::string> v;
  for (std::int64_t a = 1; a <= mtf().NATOM; ++a) v.push_back(mtf().RESID(a) + ":" + mtf().NAME(a));
  return v;
}
// GROUP_BASE(g) is the number of the last atom before group g, not of its first atom. A single TRI
// with the groups A B, C and D gives 0, 2, 3.
std::vector<std::int64_t> group_starts() {
  std::vector<std::int64_t> v;
  for (std::int64_t g = 1; g <= mtf().NGRP; ++g) v.push_back(mtf().GROUP_BASE(g));
  return v;
}

// SetUp builds the model and both topologies from nothing, and some tests call it again in
// mid-test to get back to that state. No atoms exist after it; each test makes its own segment.
class PatchEngine : public SettingsTest {
 protected:
  void SetUp() override {
    fresh_model();
    run_model(test_topology());
    run_model(R"(topology
      mass X 1.0
      residue TRI  group atom A type=X end atom B type=X end  group atom C type=X end  group atom D type=X end
                   bond A B  bond B C  bond C D  bond D B end
      presidue ADD0  add atom +E type=X end  add atom +F type=X end  end
      presidue ADD1  group add atom +G type=X end  add atom +H type=X end  end
      presidue CHRG  modify atom +A charge=0.5 type=X end  modify atom +C charge=-0.5 end end
      presidue DBND  delete bond +C +B end
      presidue ANGL  add angle +A +B +C  add bond +A +C  end
      presidue NILP  modify atom A charge=2.0 end  add atom Z type=X end  end
    end)");
  }
  // Makes 12 atoms in 9 groups with 12 bonds. Residue r holds the atoms 4(r-1)+1 to 4r in the
  // order A B C D, which is where the plain atom numbers in the tests come from.
  void three_tri() { run_model("segment name=T molecule name=TRI number=3 end end"); }
  // Binds every atom of one residue to a single label and calls the engine directly, without
  // parsing a PATCh statement. Only the residue number is compared, so it suits models where that
  // number is unique. No output comes back; tests that read the messages go through run_model
  // instead.
  void apply(const std::string& patch, std::string_view label, const std::string& resid) {
    PatchRefs refs;
    for (std::int64_t a = 1; a <= mtf().NATOM; ++a)
      if (mtf().RESID(a) == resid) refs.add(label, a);
    patch_statement(patch, refs);
  }
  static void patch_statement(const std::string& name, PatchRefs& refs) {
    patch(name, mtf().NATOM + 50, refs, false);
  }
};

TEST_F(PatchEngine, AtomsWithoutOffsetFollowTheFirstAtomOfTheirSet) {
  three_tri();
  apply("ADD0", "+", "2");
  // E goes behind A, the first atom of the set, and F behind E, pushing B, C and D back by two.
  // The first group of residue 2 grows from two atoms to four, so the base after 4 becomes 8
  // instead of 6.
  EXPECT_EQ(names(), (std::vector<std::string>{"1:A", "1:B", "1:C", "1:D", "2:A", "2:E", "2:F", "2:B", "2:C", "2:D",
                                               "3:A", "3:B", "3:C", "3:D"}));
  // They join the group of A.
  EXPECT_EQ(group_starts(), (std::vector<std::int64_t>{0, 2, 3, 4, 8, 9, 10, 12, 13}));
}

TEST_F(PatchEngine, AtomsWithOffsetOneFormANewGroupAfterTheirReference) {
  three_tri();
  apply("ADD1", "+", "2");
  // G goes behind the whole group of its reference, so after B and not directly after A, and H
  // joins the group that G opened.
  EXPECT_EQ(names(), (std::vector<std::string>{"1:A", "1:B", "1:C", "1:D", "2:A", "2:B", "2:G", "2:H", "2:C", "2:D",
                                               "3:A", "3:B", "3:C", "3:D"}));
  // The new group holds atoms 7 and 8, hence the extra base 6 between 4 and 8. One group more than
  // the nine of three_tri makes 10.
  EXPECT_EQ(group_starts(), (std::vector<std::int64_t>{0, 2, 3, 4, 6, 8, 9, 10, 12, 13}));
  EXPECT_EQ(mtf().NGRP, 10);
}

TEST_F(PatchEngine, ModifyingChargesAndTypesMovesNothing) {
  three_tri();
  const auto before = names();
  const auto groups = group_starts();
  const std::int64_t nbond = mtf().NBOND;
  apply("CHRG", "+", "2");
  EXPECT_EQ(names(), before);
  EXPECT_EQ(group_starts(), groups);
  EXPECT_EQ(mtf().NBOND, nbond);
  // A and C of residue 2 are the atoms 4 + 1 = 5 and 4 + 3 = 7.
  EXPECT_DOUBLE_EQ(mtf().CHARGE(5), 0.5);
  EXPECT_DOUBLE_EQ(mtf().CHARGE(7), -0.5);
  EXPECT_EQ(mtf().CHEMICAL(5), "X");
}

TEST_F(PatchEngine, DeletingABondStoredTheOtherWayRound) {
  three_tri();
  apply("DBND", "+", "1");  // names C-B; the residue holds B-C
  const Mtf& m = mtf();
  // Looks for the bond between atoms 2 and 3 in both directions. The count below then shows that
  // nothing else went: 3 residues with 4 bonds each, less one, is 11.
  for (std::int64_t b = 1; b <= m.NBOND; ++b)
    EXPECT_FALSE((m.BOND_I(b) == 2 && m.BOND_J(b) == 3) || (m.BOND_I(b) == 3 && m.BOND_J(b) == 2));
  EXPECT_EQ(m.NBOND, 11);
}

TEST_F(PatchEngine, ApplyingTwiceAddsTermsAgainWithOneWarningPerKind) {
  three_tri();
  apply("ANGL", "+", "1");
  // Taken after the first application, so that the second one alone accounts for the + 1 in each
  // count. Terms that already exist are reported but still added.
  const std::int64_t nbond = mtf().NBOND, ntheta = mtf().NTHETA;
  recorded_errors().clear();
  std::string out = run_model("patch ANGL reference=+=( resid 1 ) end");
  EXPECT_EQ(mtf().NBOND, nbond + 1);
  EXPECT_EQ(mtf().NTHETA, ntheta + 1);
  EXPECT_NE(out.find(" %PATCH-warning: PATCH=ANGL adds angle +A    +B    +C    which exists"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" %PATCH-warning: PATCH=ANGL adds bond +A    +C    which exists already"), std::string::npos);
  // A first application raises no warning.
  SetUp();
  three_tri();
  out = run_model("patch ANGL reference=+=( resid 1 ) end");
  EXPECT_EQ(out.find("PATCH-warning"), std::string::npos) << out;
}

// SEGMent takes eleven rule columns of 2000 names and 150 list labels from the
// work-space stack, PATCh its NATOM + 50 labels, a re-ordering of the atoms
// NATOM cells for the names; every cell comes back.
TEST_F(PatchEngine, StatementsTakeTheirScratchFromTheWorkSpaceStack) {
  struct Case {
    const char* what;
    const char* script;
    std::int64_t peak;
  };
  // The peaks are 11 * 2000 + 150 = 22150 cells for a plain SEGMent, 22172 when a patch makes the
  // 22 atoms move, and 12 + 50 = 62 for PATCh. The last row adds and deletes no atom, so no cells
  // for names come on top.
  const Case cases[] = {
      {"SEGMent", "segment name=S molecule name=TRI number=1 end end", 11 * 2000 + 150},
      // the patch of the last residue re-orders the 12 + 8 + 2 atoms: NATOM cells on top
      {"SEGMent with a patch", "segment name=S chain link ADD0 head - TRI tail + TRI end sequence TRI TRI end end end",
       11 * 2000 + 150 + 22},
      {"PATCh over 12 atoms, nothing re-ordered", "patch CHRG reference=+=( resid 2 ) end", 12 + 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    three_tri();
    // Has to come after the model is set up and directly before the script, because the peak
    // checked below is that of the script alone.
    cinist(false);
    run_model(c.script);
    EXPECT_EQ(cstack().maximum, c.peak);
    EXPECT_EQ(cstack().current, 0);
  }
  // The last row was the CHRG patch on residue 2, whose A is atom 5. The charge shows that the
  // labels were really used and not only given room.
  EXPECT_DOUBLE_EQ(mtf().CHARGE(5), 0.5);  // the labels on the stack bound the patch
}

// The labels live in the lent cells while they fit, then in the list's own
// memory; compaction and clearing keep entries and labels together.
TEST(PatchReferences, LabelsInLentCellsAndPastThem) {
  // A label takes four characters, filled up with blanks or cut: "-" becomes "-   " and "+LONG"
  // becomes "+LON". Eight characters hold two of them. The list works on these cells through a
  // span, so the string has to outlive it.
  std::string cells(8, '#');  // room for two labels
  PatchRefs refs(std::span<char>(cells.data(), cells.size()));
  refs.add("-", 1);
  refs.add("NIL", 2);
  EXPECT_EQ(cells, "-   NIL ");
  refs.add("+LONG", 3);  // past the cells: all three move to the list's memory
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs.label(0), "-   ");
  EXPECT_EQ(refs.label(1), "NIL ");
  EXPECT_EQ(refs.label(2), "+LON");
  // Copies entry 2 onto entry 0, target first. Cutting the list to one entry then leaves atom 3
  // with its label, which shows that both parts moved together.
  refs.move(0, 2);
  refs.truncate(1);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs.atom[0], 3);
  EXPECT_EQ(refs.label(0), "+LON");
  refs.clear();
  refs.add("A", 7);  // back in the cells
  EXPECT_EQ(cells.substr(0, 4), "A   ");
  EXPECT_EQ(refs.label(0), "A   ");
}

TEST_F(PatchEngine, NilLabelBindsUnprefixedNames) {
  three_tri();
  apply("NILP", "NIL", "3");
  // A of residue 3 is atom 9. Z has no offset and so lands right behind it as atom 10, index 9 in
  // the vector.
  EXPECT_DOUBLE_EQ(mtf().CHARGE(9), 2.0);
  EXPECT_EQ(names().back(), "3:D");
  EXPECT_EQ(names()[9], "3:Z");
}

TEST_F(PatchEngine, DeletedAtomsGoWithTheirTermsAndExclusions) {
  run_model("segment name=P chain sequence CYS CYS end end end");
  const std::int64_t before = mtf().NATOM;
  run_model("patch DISU reference=1=( resid 1 ) reference=2=( resid 2 ) end");
  const Mtf& m = mtf();
  // Each of the two residues loses its HG. The loops below then check that no term or exclusion
  // still points at a removed atom or past the new end.
  EXPECT_EQ(m.NATOM, before - 2);
  for (std::int64_t a = 1; a <= m.NATOM; ++a) EXPECT_NE(m.NAME(a), "HG");
  auto inside = [&](std::int64_t a) { return a >= 1 && a <= m.NATOM; };
  for (std::int64_t b = 1; b <= m.NBOND; ++b) EXPECT_TRUE(inside(m.BOND_I(b)) && inside(m.BOND_J(b)));
  for (std::int64_t t = 1; t <= m.NTHETA; ++t)
    EXPECT_TRUE(inside(m.ANGLE_I(t)) && inside(m.ANGLE_J(t)) && inside(m.ANGLE_K(t)));
  for (std::int64_t p = 1; p <= m.NPHI; ++p)
    EXPECT_TRUE(inside(m.DIHEDRAL_I(p)) && inside(m.DIHEDRAL_L(p)));
  // IBLO(a) is the running end of the exclusions of atom a in INB, so the value for the last atom
  // must equal the total.
  EXPECT_EQ(m.IBLO(m.NATOM), m.NNB);
  for (std::int64_t e = 1; e <= m.NNB; ++e) EXPECT_TRUE(inside(m.INB(e)));
}

// ---- The tail re-ordering gives what mapic gives over the whole list ----

struct Snapshot {
  std::vector<std::string> text;
  std::vector<double> real;
  std::vector<std::int64_t> integer;
  bool operator==(const Snapshot&) const = default;
};
// Gathers columns from the structure, coordinate, derivative and constraint stores, so that a
// column left behind by a re-ordering shows up as a difference. Reals are compared exactly, which
// is right here because both ways only move values and compute none.
Snapshot snapshot() {
  Snapshot s;
  const Mtf& m = mtf();
  for (std::int64_t a = 1; a <= m.NATOM; ++a) {
    for (auto* v : {&m.NAME, &m.RESID, &m.RESNAME, &m.SEGID, &m.CHEMICAL, &m.ALTID}) s.text.push_back((*v)(a));
    s.real.push_back(m.CHARGE(a));
    s.real.push_back(m.MASS(a));
    s.real.push_back(coord().X(a));
    s.real.push_back(deriv().VY(a));
    s.real.push_back(cnstd().REFZ(a));
    s.integer.push_back(m.FIXED(a));
    s.integer.push_back(m.IBLO(a));
    s.integer.push_back(m.NONB_TYPE_T(a) ? 1 : 0);
  }
  for (auto n : {m.NATOM, m.NBOND, m.NTHETA, m.NPHI, m.NIMPHI, m.NNB, m.NGRP}) s.integer.push_back(n);
  for (std::int64_t b = 1; b <= m.NBOND; ++b) s.integer.insert(s.integer.end(), {m.BOND_I(b), m.BOND_J(b)});
  for (std::int64_t t = 1; t <= m.NTHETA; ++t)
    s.integer.insert(s.integer.end(), {m.ANGLE_I(t), m.ANGLE_J(t), m.ANGLE_K(t)});
  for (std::int64_t p = 1; p <= m.NPHI; ++p)
    s.integer.insert(s.integer.end(), {m.DIHEDRAL_I(p), m.DIHEDRAL_J(p), m.DIHEDRAL_K(p), m.DIHEDRAL_L(p)});
  for (std::int64_t e = 1; e <= m.NNB; ++e) s.integer.push_back(m.INB(e));
  // Runs one past the last group, since the extra entry closes that group.
  for (std::int64_t g = 1; g <= m.NGRP + 1; ++g) s.integer.push_back(m.GROUP_BASE(g));
  return s;
}

using TailReorder = SettingsTest;  // fresh_model installs recording reporters

TEST_F(TailReorder, SameResultAsMapicOverTheWholeList) {
  // The fixed seed makes the forty trials repeat from run to run, so a failing trial number can be
  // looked up again.
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    fresh_model();
    run_model(test_topology());
    run_model("segment name=R chain sequence CYS ALA CYS GLY CYS ALA end end end");
    Mtf& m = mtf();
    // Gives each atom its own coordinate, velocity and reference value, so two swapped atoms
    // cannot look alike. The one-letter ALTID repeats after 26 atoms and FIXED marks every third.
    for (std::int64_t a = 1; a <= m.NATOM; ++a) {
      coord().X(a) = static_cast<double>(a);
      deriv().VY(a) = 2.0 * static_cast<double>(a);
      cnstd().REFZ(a) = 3.0 * static_cast<double>(a);
      m.ALTID(a) = std::string(1, static_cast<char>('A' + a % 26));
      m.FIXED(a) = a % 3 == 0;
    }
    const std::int64_t n = m.NATOM;
    // Picks a group from 1 to NGRP, and the tail starts at the first atom of that group. The part
    // in front thus consists of whole groups.
    const std::int64_t g = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(m.NGRP));
    const std::int64_t first = m.GROUP_BASE(g) + 1;
    // A shuffled tail with some atoms removed and fresh group keys.
    std::vector<std::int64_t> tail;
    for (std::int64_t a = first; a <= n; ++a) tail.push_back(a);
    std::shuffle(tail.begin(), tail.end(), rng);
    std::vector<std::int64_t> kept, keys;
    for (std::int64_t a : tail)
      if (rng() % 5 != 0) kept.push_back(a);
    // Puts three atoms in each new group. With g = 4 the keys run 400, 400, 400, 500 and so on;
    // the part in front gets 100 to 300 below, so no tail atom falls into an old group.
    for (std::size_t i = 0; i < kept.size(); ++i) keys.push_back(100 * (g + static_cast<std::int64_t>(i / 3)));
    const std::int64_t natom = first - 1 + static_cast<std::int64_t>(kept.size());

    // Whole-list form.
    std::vector<std::int64_t> map(static_cast<std::size_t>(n), kRemoved), order, full_keys(static_cast<std::size_t>(n));
    // map goes from old atom to new number and order from new place to old atom; both are the
    // identity in front of the tail. Atoms that were not kept keep the value kRemoved in map.
    for (std::int64_t a = 1; a < first; ++a) {
      map[static_cast<std::size_t>(a - 1)] = a;
      order.push_back(a);
    }
    for (std::int64_t a = 1; a < first; ++a) {
      std::int64_t grp = 1;
      while (m.GROUP_BASE(grp + 1) < a) ++grp;
      full_keys[static_cast<std::size_t>(a - 1)] = 100 * grp;
    }
    // With first = 10 and kept = 12, 10, atom 12 becomes 10 and atom 10 becomes 11, while order
    // gets 12 and then 10. full_keys is indexed by the old atom number, unlike keys, which follows
    // the new order.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      map[static_cast<std::size_t>(kept[i] - 1)] = first + static_cast<std::int64_t>(i);
      order.push_back(kept[i]);
      full_keys[static_cast<std::size_t>(kept[i] - 1)] = keys[i];
    }
    // Apply both to copies of the same structure.
    const Mtf saved_m = m;
    // m refers to the shared structure, so real copies are needed: the whole-list run changes all
    // four stores, and the tail run must begin from the same state.
    const Coord saved_c = coord();
    const Deriv saved_d = deriv();
    const Cnstd saved_k = cnstd();
    // The new atom count is set before the re-ordering in both runs, and cmpric follows in both,
    // so the snapshots compare structures at the same stage.
    m.NATOM = natom;
    mapic(map, order, full_keys, kRemoved);
    cmpric(kRemoved, false);
    const Snapshot whole = snapshot();

    m = saved_m;
    coord() = saved_c;
    deriv() = saved_d;
    cnstd() = saved_k;
    // Only the index is shifted, so entry 0 belongs to atom first. The values remain atom numbers
    // in the whole list. order is cut at the same place because its front part also has first - 1
    // entries.
    std::vector<std::int64_t> tail_map(map.begin() + (first - 1), map.end());
    std::vector<std::int64_t> tail_order(order.begin() + (first - 1), order.end());
    m.NATOM = natom;
    reorder_tail(first, tail_map, tail_order, keys, kRemoved);
    cmpric(kRemoved, false);
    EXPECT_TRUE(snapshot() == whole) << "trial " << trial << " first " << first;
  }
}

// SEGMent patches the end of a growing chain and looks only at recent terms;
// the same patches applied afterwards by PATCh, over the whole structure,
// must give the same atoms and the same terms.
struct Built {
  std::vector<std::string> atoms;
  std::vector<std::vector<std::int64_t>> terms;  // sorted tuples of each kind, then exclusions, groups
  bool operator==(const Built&) const = default;
};
// Terms may be stored in a different order in the two ways of building, so they are sorted before
// comparing. The order of the atoms, their exclusions and the groups is kept and must agree as it
// stands.
Built built() {
  const Mtf& m = mtf();
  Built b;
  b.atoms = names();
  auto sorted = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::int64_t> bonds, angles, dihedrals, excl;
  // Packs the atoms of a term into one number, which keeps their direction: bond 4-6 gives 400006
  // and 6-4 gives 600004. Angles and dihedrals use steps of 1000, which is unique only below 1000
  // atoms; the chain here has 151.
  for (std::int64_t e = 1; e <= m.NBOND; ++e) bonds.push_back(m.BOND_I(e) * 100000 + m.BOND_J(e));
  for (std::int64_t e = 1; e <= m.NTHETA; ++e)
    angles.push_back((m.ANGLE_I(e) * 1000 + m.ANGLE_J(e)) * 1000 + m.ANGLE_K(e));
  for (std::int64_t e = 1; e <= m.NPHI; ++e)
    dihedrals.push_back(((m.DIHEDRAL_I(e) * 1000 + m.DIHEDRAL_J(e)) * 1000 + m.DIHEDRAL_K(e)) * 1000 +
                        m.DIHEDRAL_L(e));
  for (std::int64_t a = 1; a <= m.NATOM; ++a) {
    // The negative entry opens the list of each atom, so the same exclusions shared out
    // differently between atoms do not compare equal. Atom 1 has no predecessor, so its list
    // starts from 0.
    excl.push_back(-m.IBLO(a));
    for (std::int64_t e = (a > 1 ? m.IBLO(a - 1) : 0) + 1; e <= m.IBLO(a); ++e) excl.push_back(m.INB(e));
  }
  b.terms = {sorted(bonds), sorted(angles), sorted(dihedrals), excl, group_starts()};
  return b;
}

TEST_F(TailReorder, ChainPatchedWhileGrowingEqualsChainPatchedAfterwards) {
  const std::string topology = R"(topology
    mass X 1.0
    residue RX
      group atom N type=X end  atom H type=X end  atom CA type=X end
      group atom C type=X end  atom O type=X exclusion=( N ) end
      bond N H  bond N CA  bond CA C  bond C O
      angle H N CA  angle N CA C  angle CA C O  dihedral H N CA C  dihedral N CA C O
    end
    presidue LKX                       ! removes +H, adds -X in a group of its own
      delete atom +H end
      group add atom -X type=X exclusion=( -O +N ) end
      bond -C +N  bond -C -X
      angle -CA -C +N  angle -O -C +N  angle -C +N +CA
      dihedral -N -CA -C +N  dihedral -CA -C +N +CA
      delete angle -CA -C -O
    end
    presidue FST  delete atom +H end  add atom +H1 type=X end  bond +N +H1 end
    presidue LST  modify atom -C charge=1.0 end  group add atom -OT type=X end  bond -C -OT end
  end)";
  std::string seq;
  // Breaks the line after every tenth name, so the thirty residues take three input lines.
  for (int i = 0; i < 30; ++i) seq += i % 10 == 9 ? "RX\n" : "RX ";

  fresh_model();
  run_model(topology);
  run_model("segment name=G chain link LKX head - RX tail + RX end first FST tail + RX end "
            "last LST head - RX end sequence " + seq + " end end end");
  // Has to be taken now, because the next fresh_model discards the structure.
  const Built growing = built();
  EXPECT_EQ(mtf().NATOM, 30 * 5 + 1);  // every patch but LST removes as many atoms as it adds

  fresh_model();
  run_model(topology);
  // Repeats by hand what the rules do along the chain: FST on residue 1, LKX on the 29
  // neighbouring pairs from (1, 2) to (29, 30), and LST on residue 30.
  std::string script = "segment name=G chain sequence " + seq + " end end end\n"
                       "patch FST reference=+=( resid 1 ) end\n";
  for (int i = 1; i < 30; ++i)
    script += "patch LKX reference=-=( resid " + std::to_string(i) + " ) reference=+=( resid " +
              std::to_string(i + 1) + " ) end\n";
  script += "patch LST reference=-=( resid 30 ) end\n";
  run_model(script);
  EXPECT_TRUE(built() == growing);
  // Already covered by the comparison above, but on failure this one prints the two atom lists,
  // where the other says only false.
  EXPECT_EQ(built().atoms, growing.atoms);
}

}  // namespace
}  // namespace zeb::test
