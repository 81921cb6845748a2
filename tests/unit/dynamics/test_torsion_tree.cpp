// The tree of rigid bodies of DYNAmics TORSion on small molecules: rotatable bonds and the
// force-constant rule, FIX and FREE declarations, closed loops, the choice of the base,
// chains, link weights of one-atom bodies, the limits, and the life of the tree storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "dyn_fixture.hpp"
#include "dynamics/dtorsion_top.hpp"
#include "services/heap.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

using namespace test::dyn;
using i64 = std::int64_t;

// qryalloc answers in text, so the number is parsed back out of it; stoll skips leading blanks and
// throws when no digits follow.
i64 heap_bytes_in_use() {
  std::string t;
  qryalloc(2, t, 40);
  return std::stoll(t);
}

// ---- Molecules ----

struct Mol {
  // Entry k belongs to atom k + 1, because atoms are numbered from 1 everywhere else in these
  // tests.
  std::vector<double> mass;
  std::vector<BondSpec> bonds;
  std::vector<TorsionSpec> dihedrals;
  std::vector<std::tuple<i64, i64, i64, i64, double>> impropers;
  std::vector<i64> fixed;

  // The size after the push is the 1-based number of the new atom, so the first call returns 1.
  i64 atom(double m = 12.0) {
    mass.push_back(m);
    return static_cast<i64>(mass.size());
  }
  void bond(i64 a, i64 b) { bonds.push_back({a, b, 300.0, 1.5}); }
  // A centre atom with terminal hydrogens: one rigid unit.
  i64 unit(int hydrogens) {
    // The centre is made before its hydrogens and so has the lowest number of its unit: unit(2) on
    // an empty molecule makes centre 1 with hydrogens 2 and 3, and the next unit starts at 4.
    const i64 c = atom();
    for (int h = 0; h < hydrogens; ++h) bond(c, atom(1.0));
    return c;
  }
  // The torsion cases vary the force constant alone; the last two values are the same for every
  // dihedral.
  void dihedral(i64 i, i64 j, i64 k, i64 l, double kp) { dihedrals.push_back({i, j, k, l, kp, 3, 0.0}); }
  void improper(i64 i, i64 j, i64 k, i64 l, double kp) { impropers.emplace_back(i, j, k, l, kp); }
};

// Turns the description into the program's own tables. The modules are started first, the atoms
// are laid on the x axis 1.5 apart, and make_molecule takes masses, bonds and dihedrals. Impropers
// and fixed atoms are not among its arguments, so they are written straight into the topology
// arrays afterwards.
void load(const Mol& mol) {
  start_modules();
  std::vector<std::array<double, 3>> pos;
  for (std::size_t k = 0; k < mol.mass.size(); ++k) pos.push_back({1.5 * static_cast<double>(k), 0.0, 0.0});
  make_molecule(mol.mass, pos, mol.bonds, {}, mol.dihedrals);
  Mtf& m = mtf();
  m.NIMPHI = static_cast<i64>(mol.impropers.size());
  m.reserve_impropers(m.NIMPHI);
  for (i64 t = 1; t <= m.NIMPHI; ++t) {
    // The topology arrays count from 1 and the vector from 0, hence t - 1.
    const auto& [i, j, k, l, kp] = mol.impropers[static_cast<std::size_t>(t - 1)];
    m.IMPROPER_I(t) = i, m.IMPROPER_J(t) = j, m.IMPROPER_K(t) = k, m.IMPROPER_L(t) = l;
    m.IMPROPER_ENERGY_CONSTANT(t) = kp, m.IMPROPER_PERIODICITY(t) = 0, m.IMPROPER_MINIMUM_ANGLE(t) = 0.0;
    m.IMPROPER_ENERGY_CONSTANT_T(t) = m.IMPROPER_MINIMUM_ANGLE_T(t) = m.IMPROPER_PERIODICITY_T(t) = false;
  }
  for (i64 a : mol.fixed) m.FIXED(a) = 1;
}

// Three 3-atom units in a line, 1-2-3 (centres 1, 4, 7), the bond 1-4 listed before 4-7.
Mol line3() {
  // Declarators are evaluated from left to right, so the centres are 1, 4 and 7 and the hydrogens
  // 2, 3, 5, 6, 8 and 9. Many cases below name atoms by these numbers, so a change here changes
  // their expected values.
  Mol m;
  const i64 a = m.unit(2), b = m.unit(2), c = m.unit(2);
  m.bond(a, b);
  m.bond(b, c);
  return m;
}

// A methyl on each side of C-C-O-C-C: the oxygen is a one-atom body inside the chain.
Mol ether() {
  // The numbers in use are methyl centre 1, chain carbon 5, oxygen 8, chain carbon 9 and methyl
  // centre 12.
  Mol m;
  const i64 m1 = m.unit(3), e1 = m.unit(2), o = m.atom(16.0), e2 = m.unit(2), m2 = m.unit(3);
  m.bond(m1, e1);
  m.bond(e1, o);
  m.bond(o, e2);
  m.bond(e2, m2);
  return m;
}

// A centre without hydrogens carrying three methyls and a methoxy group: four chains start at it.
Mol branched() {
  // Atom 1 is the bare centre, 2, 7, 11 and 15 are the methyl centres and 6 is the oxygen. The
  // methyl at 7 hangs on the oxygen, the other three on the centre.
  Mol m;
  const i64 c0 = m.atom();
  const i64 ma = m.unit(3), o = m.atom(16.0), mb = m.unit(3), mc = m.unit(3), md = m.unit(3);
  m.bond(c0, ma);
  m.bond(c0, o);
  m.bond(o, mb);
  m.bond(c0, mc);
  m.bond(c0, md);
  return m;
}

// Four 3-atom units in a ring (centres 1, 4, 7, 10).
Mol ring4() {
  // The closing bond 10-1 is listed last; it is the one the loop search is expected to open.
  Mol m;
  const i64 a = m.unit(2), b = m.unit(2), c = m.unit(2), d = m.unit(2);
  m.bond(a, b);
  m.bond(b, c);
  m.bond(c, d);
  m.bond(d, a);
  return m;
}

// Two rigid pairs a1-a2 and b1-b2 (held by large dihedrals) joined by two bonds, a1-b1 before a2-b2.
Mol double_joint() {
  // The numbers are a1 = 1 with hydrogen 2, a2 = 3, b1 = 4 with hydrogen 5, and b2 = 6. The
  // constants of 200 lie above the default limit of 100, so bonds 1-3 and 4-6 are held and the
  // groups become {1, 2, 3} and {4, 5, 6}.
  Mol m;
  const i64 a1 = m.unit(1), a2 = m.atom(), b1 = m.unit(1), b2 = m.atom();
  m.bond(a1, a2);
  m.bond(b1, b2);
  m.bond(a1, b1);
  m.bond(a2, b2);
  m.dihedral(a1 + 1, a1, a2, b2, 200.0);
  m.dihedral(b1 + 1, b1, b2, a2, 200.0);
  return m;
}

// ---- What a build left ----

std::vector<std::vector<i64>> groups() {
  // Group k lands at index k - 1, with its atoms in stored order, so the comparisons in the cases
  // also check that order.
  const TorsionTree& t = dtorsn();
  std::vector<std::vector<i64>> g;
  for (i64 k = 1; k <= t.NGROUP; ++k) g.emplace_back(t.atoms(k).begin(), t.atoms(k).end());
  return g;
}

// Searches the group lists themselves and not a reverse table, so it also works on a tree that is
// only partly trusted by the test.
i64 group_of(i64 atom) {
  const TorsionTree& t = dtorsn();
  for (i64 k = 1; k <= t.NGROUP; ++k)
    for (i64 a : t.atoms(k))
      if (a == atom) return k;
  // Groups are numbered from 1, so 0 stands for an atom in no group, as a fixed atom is.
  return 0;
}

// Lists the groups from link 1, the inner end, outwards; a chain's first entry repeats the group
// it hangs from.
std::vector<i64> chain(i64 tree, i64 c) {
  TorsionTree& t = dtorsn();
  std::vector<i64> links;
  for (i64 l = 1; l <= t.chainlen(tree, c); ++l) links.push_back(t.linkgrp(tree, c, l));
  return links;
}

// Counts occurrences of the piece, not lines, so a piece that stands twice on one line counts
// twice. Pieces ending in a number check a value as well as a count.
i64 count_lines(const std::string& out, const std::string& piece) {
  i64 n = 0;
  for (std::size_t p = out.find(piece); p != std::string::npos; p = out.find(piece, p + 1)) ++n;
  return n;
}

// The released state is more than freed arrays: QTOPO is set again, which makes the next statement
// build a tree, and the degrees of freedom are back at 0.
bool tree_released() {
  const TorsionTree& t = dtorsn();
  return t.QTOPO && !t.GRPLIST.allocated() && !t.GRPPTR.allocated() && !t.NJOINT.allocated() &&
         !t.LINKGRP.allocated() && !t.TWRK5.allocated() && t.NDOF == 0;
}

// A bond may be stored either way round, so both orders of the pair are compared.
bool bonded(i64 a, i64 b) {
  const Mtf& m = mtf();
  for (i64 k = 1; k <= m.NBOND; ++k)
    if ((m.BOND_I(k) == a && m.BOND_J(k) == b) || (m.BOND_I(k) == b && m.BOND_J(k) == a)) return true;
  return false;
}

// Every free atom in exactly one group, none fixed; every group once in the
// trees; every chain starts at the base or at the last link of an earlier
// chain; consecutive links are joined by the bond OUTATM-INATM.
void expect_tree_invariants() {
  TorsionTree& t = dtorsn();
  const Mtf& m = mtf();
  // One slot more than there are atoms lets the 1-based atom number index directly; slot 0 stays
  // unused.
  std::vector<int> seen(static_cast<std::size_t>(m.NATOM + 1), 0);
  for (const auto& g : groups())
    for (i64 a : g) ++seen[static_cast<std::size_t>(a)];
  // A fixed atom must have been seen 0 times and a free one exactly once, which catches both lost
  // and doubled atoms.
  for (i64 a = 1; a <= m.NATOM; ++a)
    EXPECT_EQ(seen[static_cast<std::size_t>(a)], m.FIXED(a) == 0 ? 1 : 0) << "atom " << a;
  std::vector<int> placed(static_cast<std::size_t>(t.NGROUP + 1), 0);
  for (i64 tr = 1; tr <= t.NTREE; ++tr) {
    // The base is link 1 of the first chain and is counted here once for the whole tree.
    const i64 base = t.linkgrp(tr, 1, 1);
    ++placed[static_cast<std::size_t>(base)];
    std::vector<i64> ends;
    // Link 1 is left out of the count below because it repeats the base or the end of an earlier
    // chain. Counting from link 2 is what makes exactly one placement per group the right
    // expectation.
    for (i64 c = 1; c <= t.nchain(tr); ++c) {
      const i64 first = t.linkgrp(tr, c, 1);
      EXPECT_TRUE(first == base || std::find(ends.begin(), ends.end(), first) != ends.end())
          << "chain " << c << " of tree " << tr << " starts at group " << first;
      for (i64 l = 2; l <= t.chainlen(tr, c); ++l) {
        ++placed[static_cast<std::size_t>(t.linkgrp(tr, c, l))];
        // A joint is stored in two places: its outer atom as INATM of link l, its inner atom as
        // OUTATM of link l - 1. Each must lie in the group of its own link, and the two must share
        // a bond.
        const i64 in = t.inatm(tr, c, l), out = t.outatm(tr, c, l - 1);
        EXPECT_EQ(group_of(in), t.linkgrp(tr, c, l));
        EXPECT_EQ(group_of(out), t.linkgrp(tr, c, l - 1));
        EXPECT_TRUE(bonded(in, out)) << in << "-" << out;
      }
      // The end is added only after the chain has been checked, so a chain cannot be justified by
      // its own last link.
      ends.push_back(t.linkgrp(tr, c, t.chainlen(tr, c)));
    }
  }
  for (i64 g = 1; g <= t.NGROUP; ++g) EXPECT_EQ(placed[static_cast<std::size_t>(g)], 1) << "group " << g;
}

// ---- Builds through the statement ----

struct Build {
  std::string out;
  bool aborted = false;
};

// One row of the table: a molecule, the statement run on it and the checks special to it. A row
// with builds set to false must either abort or leave a released tree.
struct TreeCase {
  const char* name;
  std::function<Mol()> molecule;
  std::string statement;
  std::function<void(const Build&)> check;
  bool builds = true;  // the build reaches the hand-over
};

// Must stay above kCases: objects at namespace scope in one source file are initialised in order
// of definition, and the table copies this string.
const std::string kDefault = "dynamics torsion end";

// The first end closes the topology block and the second the dynamics statement.
std::string with_topology(const std::string& lines) { return "dynamics torsion topology " + lines + " end end"; }

const TreeCase kCases[] = {
    {"ThreeGroupsInALineHangFromTheMiddle", line3, kDefault,
     [](const Build&) {
       // The middle group has two joints and the outer ones one each, so it becomes the base and
       // the tree is two chains of two links, {2, 1} and {2, 3}.
       TorsionTree& t = dtorsn();
       ASSERT_EQ(t.NGROUP, 3);
       EXPECT_EQ(groups()[0], (std::vector<i64>{1, 2, 3}));
       ASSERT_EQ(t.NTREE, 1);
       EXPECT_EQ(t.nchain(1), 2);
       EXPECT_EQ(chain(1, 1), (std::vector<i64>{2, 1}));
       EXPECT_EQ(chain(1, 2), (std::vector<i64>{2, 3}));
       // Chain 1 crosses the bond 1-4 outwards, so the outer atom is 1 and the inner one 4; chain
       // 2 leaves from the same atom 4 to atom 7.
       EXPECT_EQ(t.inatm(1, 1, 2), 1);
       EXPECT_EQ(t.outatm(1, 1, 1), 4);
       EXPECT_EQ(t.inatm(1, 2, 2), 7);
       EXPECT_EQ(t.outatm(1, 2, 1), 4);
       // The base has no link before it, so it has no inward atom.
       EXPECT_EQ(t.inatm(1, 1, 1), 0);
       for (i64 c = 1; c <= 2; ++c) EXPECT_EQ(t.coefin(t.NTREE, c, 2), 1.0);
       // NAM1 holds the number of atoms less one: 2 for a group of three.
       EXPECT_EQ(t.NAM1[0], 2);
       // The limits are sized with room to spare: the tree uses 2 chains of 2 links against limits
       // of 3 and 4.
       EXPECT_EQ((std::vector<i64>{t.MAXTREE, t.MAXCHAIN, t.MAXLENGTH}), (std::vector<i64>{1, 3, 4}));
     }},
    {"GroupsAreNumberedByTheirSurvivingLabel",
     [] {
       // 1-5, 4-6 and 5-6 join four atoms; atom 4 is labelled after the pair 2-3, and
       // the set of 1 and 5 takes its label when 5 meets 6: the pair becomes group 1.
       Mol m;
       for (int k = 0; k < 6; ++k) m.atom();
       m.bond(1, 5);
       m.bond(2, 3);
       m.bond(4, 6);
       m.bond(5, 6);
       return m;
     },
     with_topology("kdihmax=0"),
     [](const Build&) {
       // The pair comes first although atom 1, the lowest number, lies in the other set; sorting
       // groups by their lowest atom would fail here.
       ASSERT_EQ(dtorsn().NGROUP, 2);
       EXPECT_EQ(groups()[0], (std::vector<i64>{2, 3}));
       EXPECT_EQ(groups()[1], (std::vector<i64>{1, 4, 5, 6}));
     }},
    {"TiesForTheBaseGoToTheLaterGroup",
     [] {
       Mol m;
       const i64 a = m.unit(2), b = m.unit(2), c = m.unit(2), d = m.unit(2);
       m.bond(a, b);
       m.bond(b, c);
       m.bond(c, d);
       return m;
     },
     kDefault,
     [](const Build&) {
       TorsionTree& t = dtorsn();
       // Groups 2 and 3 are the inner ones of a line of four, so only the tie rule decides between
       // them.
       EXPECT_EQ(t.linkgrp(1, 1, 1), 3) << "groups 2 and 3 both have two joints and three atoms";
       EXPECT_EQ(chain(1, 1), (std::vector<i64>{3, 2, 1}));
       EXPECT_EQ(chain(1, 2), (std::vector<i64>{3, 4}));
     }},
    {"AnIsolatedAtomHasNoBase",
     [] {
       // The extra atom is number 10 and has no bond, so it forms a tree of one group.
       Mol m = line3();
       m.atom();
       return m;
     },
     kDefault,
     [](const Build& b) {
       EXPECT_TRUE(contains(b.out, "   ERROR: A single-group tree does not have an"));
       EXPECT_TRUE(reports().has("TORSION:TOPOLOGY: Fatal Topology Error"));
       // The count of bodies is missing because the build ends before that line is printed.
       EXPECT_FALSE(contains(b.out, " TOPOLOGY: number of distinct bodies"));
     },
     false},
    {"AOneAtomBodySharesItsJointAtomWithTheNext", ether, kDefault,
     [](const Build&) {
       TorsionTree& t = dtorsn();
       const i64 o = group_of(8);
       ASSERT_EQ(t.NAM1[o - 1], 0);
       ASSERT_EQ(t.NTREE, 1);
       // The base is an end of the molecule here, so one unbranched chain runs through all five
       // groups.
       ASSERT_EQ(t.nchain(1), 1);
       const std::vector<i64> links = chain(1, 1);
       ASSERT_EQ(links.size(), 5u);
       EXPECT_EQ(links[0], group_of(12)) << "of the two methyls, equal in joints and atoms, the later is the base";
       // find gives a position from 0 and links count from 1, hence the + 1. The oxygen is the
       // middle one of five, link 3.
       const i64 l = std::find(links.begin(), links.end(), o) - links.begin() + 1;
       ASSERT_EQ(l, 3);
       // A one-atom body needs a second point and borrows the joint atom of the next link. That
       // atom then counts in both bodies, half in each: 0.5 as COEFOUT of the oxygen's link and
       // 0.5 as COEFIN of link 4, together one whole atom.
       EXPECT_EQ(t.coefin(1, 1, l), 1.0);
       EXPECT_EQ(t.coefout(1, 1, l), 0.5);
       EXPECT_EQ(t.coefin(1, 1, l + 1), 0.5);
       EXPECT_EQ(t.coefout(1, 1, l + 1), 1.0);
       // The set mark stays 0 because the oxygen has not swallowed a leaf; compare the setup test
       // below, where it becomes 1.
       EXPECT_EQ(t.GRPSET[o - 1], 0);
     }},
    {"AOneAtomBranchPointTakesItsSecondPointFromTheChainWithAOneAtomLink", branched, kDefault,
     [](const Build&) {
       TorsionTree& t = dtorsn();
       const i64 c0 = group_of(1), o = group_of(6);
       ASSERT_EQ(t.NTREE, 1);
       // The candidates are the methyls at 2, 7, 11 and 15, and the highest group wins.
       EXPECT_EQ(t.linkgrp(1, 1, 1), group_of(15)) << "the last of four equal methyls is the base";
       ASSERT_EQ(chain(1, 1).back(), c0);
       // One chain leads from the base to the branch point and three go on from there: two to
       // methyls and one through the oxygen.
       ASSERT_EQ(t.nchain(1), 4);
       const i64 len = t.chainlen(1, 1);
       // The slot after the last link holds the borrowed second point, here the oxygen, atom 6,
       // taken from one of the chains that follow.
       EXPECT_EQ(t.inatm(1, 1, len + 1), 6);
       EXPECT_EQ(t.coefout(1, 1, len), 0.5);
       for (i64 c = 2; c <= 4; ++c) {
         ASSERT_EQ(t.linkgrp(1, c, 1), c0);
         // Only the chain entered through the oxygen shares its atom with the branch point; the
         // two methyl chains keep full weight.
         EXPECT_EQ(t.coefin(1, c, 2), t.linkgrp(1, c, 2) == o ? 0.5 : 1.0) << "chain " << c;
       }
     }},
    {"ARingOfGroupsIsOpenedOnceAtTheFirstGroupsOtherJoint", ring4, kDefault,
     [](const Build& b) {
       EXPECT_EQ(count_lines(b.out, " Loop detected: bond "), 1);
       EXPECT_TRUE(contains(b.out, " Loop detected: bond \"MOL -1   -MOL -A10 \" and \"MOL -1   -MOL -A1  \" unfixed."));
       // Opening a loop takes two passes: the first finds one closed loop and excludes a bond, the
       // second starts over and finds none. Hence one line each with the counts 1 and 0.
       EXPECT_EQ(count_lines(b.out, " TORMD2: re-running topology setup due to closed loops."), 1);
       EXPECT_EQ(count_lines(b.out, " DTOREST2: total number of closed loops          1"), 1);
       EXPECT_EQ(count_lines(b.out, " DTOREST2: total number of closed loops          0"), 1);
       // Timing lines must not appear unless timing is switched on.
       EXPECT_EQ(count_lines(b.out, " CPU time: before call to GETDIH"), 0);
       EXPECT_EQ(dtorsn().NGROUP, 4);
     }},
    {"TwoBondsBetweenTwoGroupsLoseTheLaterOne", double_joint, kDefault,
     [](const Build& b) {
       EXPECT_EQ(count_lines(b.out, " Loop detected: bond "), 1);
       // Bond 1-4 is listed before 3-6, so it stays as the joint and 3-6 is the one cut.
       EXPECT_TRUE(contains(b.out, "-A3  \" and \"MOL -1   -MOL -A6  \" unfixed."));
       EXPECT_EQ(dtorsn().NGROUP, 2);
       EXPECT_EQ(count_lines(b.out, " DTOREST2: total number of joints          1"), 1);
     }},
    {"KdihmaxZeroHoldsEveryCandidate",
     [] {
       // The constant of 0 equals the limit of 0 and so holds bond 1-4. Bond 4-7 has no dihedral
       // at all and is held too, which leaves a single group.
       Mol m = line3();
       m.dihedral(2, 1, 4, 5, 0.0);
       return m;
     },
     with_topology("kdihmax=0"), [](const Build&) { EXPECT_EQ(dtorsn().NGROUP, 1); }},
    {"AConstantEqualToKdihmaxHoldsItsBond",
     [] {
       // The comparison includes the limit: 100.0 at the default of 100 holds bond 1-4, while
       // 99.999 leaves bond 4-7 free.
       Mol m = line3();
       m.dihedral(2, 1, 4, 5, 100.0);
       m.dihedral(5, 4, 7, 8, 99.999);
       return m;
     },
     kDefault,
     [](const Build&) {
       EXPECT_EQ(dtorsn().NGROUP, 2);
       EXPECT_EQ(group_of(1), group_of(4));
       EXPECT_NE(group_of(4), group_of(7));
     }},
    {"APlanarityImproperNeverHolds",
     [] {
       // Atom 4 is bonded to each of the other three, so the four atoms form a star and there is
       // no central bond to hold, however large the constant.
       Mol m = line3();
       m.improper(4, 1, 7, 5, 500.0);
       return m;
     },
     kDefault, [](const Build&) { EXPECT_EQ(dtorsn().NGROUP, 3); }},
    {"AChainImproperHoldsItsCentralBond",
     [] {
       // Here 2-1, 1-4 and 4-7 are all bonds, so the improper runs along a chain and acts on its
       // middle bond, 1-4, as a dihedral would.
       Mol m = line3();
       m.improper(2, 1, 4, 7, 500.0);
       return m;
     },
     kDefault,
     [](const Build&) {
       EXPECT_EQ(dtorsn().NGROUP, 2);
       EXPECT_EQ(group_of(1), group_of(4));
     }},
    {"FreeTorsionBeatsFixGroup", line3, with_topology("fix group (all) free torsion (name A2) (name A1) (name A4) (name A5)"),
     [](const Build&) {
       // Fixing all atoms as a group would leave one body. Freeing the torsion about 1-4 splits it
       // there, while 4-7 stays held.
       EXPECT_EQ(dtorsn().NGROUP, 2);
       EXPECT_EQ(group_of(4), group_of(7));
     }},
    {"FreeTorsionBeatsFixTorsion", line3,
     with_topology("fix torsion (name A2) (name A1) (name A4) (name A5) "
                   "free torsion (name A2) (name A1) (name A4) (name A5)"),
     [](const Build&) { EXPECT_EQ(dtorsn().NGROUP, 3); }},
    {"FreeTorsionBeatsAForceConstant",
     [] {
       // Without the declaration the constant of 500 would hold bond 1-4 and give two groups.
       Mol m = line3();
       m.dihedral(2, 1, 4, 5, 500.0);
       return m;
     },
     with_topology("free torsion (name A2) (name A1) (name A4) (name A5)"),
     [](const Build&) { EXPECT_EQ(dtorsn().NGROUP, 3); }},
    {"FreeTorsionDoesNotBeatAnExclusion",
     [] {
       Mol m = line3();
       m.bond(1, 4);  // listed twice: one candidate, two joints, the later one cut
       return m;
     },
     with_topology("free torsion (name A2) (name A1) (name A4) (name A5)"),
     [](const Build& b) {
       // The second listing of 1-4 closes a loop of two joints. Once the bond is excluded it no
       // longer rotates, and FREE does not bring it back, so atoms 1 to 6 form one group and 7 to
       // 9 the other.
       EXPECT_EQ(count_lines(b.out, " Loop detected: bond "), 1);
       EXPECT_EQ(dtorsn().NGROUP, 2);
       EXPECT_EQ(group_of(1), group_of(4));
     }},
    {"FreeTorsionOfAnExcludedBondEndsTheProgram", line3,
     with_topology("free bond (name A1) (name A4) free torsion (name A2) (name A1) (name A4) (name A5)"),
     [](const Build& b) {
       EXPECT_TRUE(b.aborted);
       // The program ends before any group totals are printed.
       EXPECT_FALSE(contains(b.out, " DTOREST2:"));
     },
     false},
    {"FixedAtomsLeaveTheTreeAndTheirBondsStopRotating",
     [] {
       Mol m = line3();
       m.fixed = {7, 8, 9};
       return m;
     },
     kDefault,
     [](const Build&) {
       // Only the units at 1 and 4 are left, still joined by a rotatable bond.
       EXPECT_EQ(dtorsn().NGROUP, 2);
       EXPECT_EQ(group_of(7), 0);
     }},
    {"MaxchainGivenStaysAndIsReportedWhenTooSmall", branched, with_topology("maxchain=2"),
     [](const Build& b) {
       EXPECT_TRUE(contains(b.out, " Please increase the \"maximum number of chains\" (torsion_maxchain) and re-run."));
       EXPECT_TRUE(reports().has("TORSION:TOPOLOGY: Fatal Topology Error"));
       // A limit given by the user is kept, even though the molecule needs four chains; the two
       // limits not given have still been sized.
       EXPECT_EQ(dtorsn().MAXCHAIN, 2);
       EXPECT_GT(dtorsn().MAXTREE, 0);
       EXPECT_GT(dtorsn().MAXLENGTH, 0);
     },
     false},
    {"MaxlengthGivenStaysWhileTheOthersAreSized", line3, with_topology("maxlength=20"),
     [](const Build&) {
       EXPECT_EQ((std::vector<i64>{dtorsn().MAXTREE, dtorsn().MAXCHAIN, dtorsn().MAXLENGTH}),
                 (std::vector<i64>{1, 3, 20}));
     }},
    {"MaxtreeTooSmallForTwoMolecules",
     [] {
       Mol m = line3();
       // The second molecule needs a tree of its own, one more than maxtree=1 allows.
       const i64 a = m.unit(2), b = m.unit(2);
       m.bond(a, b);
       return m;
     },
     with_topology("maxtree=1"),
     [](const Build& b) {
       EXPECT_TRUE(contains(b.out, "  Please increase the \"maximum number of distinct bodies\" (torsion_maxtree) and re-run."));
     },
     false},
    {"TheListingsAtMessageLevelAll", line3, "set message=all end " + kDefault,
     [](const Build& b) {
       EXPECT_TRUE(contains(b.out, "TREE TOPOLOGY FOLLOWS:\n"));
       EXPECT_TRUE(contains(b.out, "The base is group     2\n"));
       // Group 1 is a leaf, so its link has an inward atom but an OUTATM of 0.
       EXPECT_TRUE(contains(b.out, "Link     2 is group     1 INATM =     1 OUTATM =     0\n"));
       EXPECT_TRUE(contains(b.out, "Link     2: COEFIN = 1.0 COEFOUT = 1.0\n"));
     }},
    {"TimingLinesComeInTheOrderOfTheBuild", ring4, "set timing=on end " + kDefault,
     [](const Build& b) {
       const char* order[] = {"GETDIH", "GETCON", "FILLXCL", "XCLDIH", "CNTDIH", "CNTDIH", "GETPNTR", "DTORJNT", "DTOREST"};
       std::size_t p = 0;
       for (int pass = 0; pass < 2; ++pass)
         for (const char* r : order) {
           // The search resumes where the last match was found, so the names must come in this
           // order. Stepping one character on afterwards makes the second CNTDIH match a later
           // line instead of the same one again.
           p = b.out.find(std::string(" CPU time: before call to ") + r, p);
           ASSERT_NE(p, std::string::npos) << r << " in pass " << pass;
           ++p;
           if (pass == 0 && std::string(r) == "DTOREST") {
             // The re-run message must stand between the last call of the first pass and the first
             // call of the second.
             p = b.out.find(" TORMD2: re-running topology setup due to closed loops.", p);
             ASSERT_NE(p, std::string::npos);
           }
         }
       const std::size_t before = b.out.find(" CPU time: before call to TOPOLOGY", p);
       ASSERT_NE(before, std::string::npos);
       EXPECT_NE(b.out.find(" CPU time: after call to TOPOLOGY", before), std::string::npos);
       // Two passes of nine calls plus the one to TOPOLOGY make 19; the exact count rules out
       // calls that the ordered search would skip over.
       EXPECT_EQ(count_lines(b.out, " CPU time: before call to "), 19);
     }},
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its messages
// instead of the raw bytes of the row.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class TreeBuild : public test::SettingsTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(TreeBuild, GivesTheSpecifiedTree) {
  const TreeCase& c = GetParam();
  load(c.molecule());
  const ScriptRun r = run_statements(c.statement);
  const Build b{r.out, r.aborted};
  // An ASSERT inside the check returns from that lambda only, so the general checks below still
  // run after it fails.
  c.check(b);
  if (c.builds) {
    EXPECT_FALSE(b.aborted) << b.out;
    EXPECT_FALSE(dtorsn().QTOPO);
    EXPECT_TRUE(contains(b.out, " -------------------------- Torsion Angle Dynamics ")) << b.out;
    expect_tree_invariants();
  } else if (!b.aborted) {
    // An aborted program is left out of this check; only a build that ended with an error must
    // have released its tree.
    EXPECT_TRUE(tree_released()) << "an ended build leaves no tree";
  }
}

// The names become part of the test names, so each must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Torsion, TreeBuild, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The life of the tree ----

using TorsionStorage = test::SettingsTest;

TEST_F(TorsionStorage, AChangeOfTheAtomListReleasesEverythingAndTheNextStatementBuildsAfresh) {
  load(line3());
  // Taken after loading, so the molecule's own storage is in the baseline and any later difference
  // belongs to the tree.
  const std::int64_t empty = heap_bytes_in_use();
  run_statements("dynamics torsion topology kdihmax=0 maxtree=5 end end");
  ASSERT_FALSE(dtorsn().QTOPO);
  EXPECT_GT(heap_bytes_in_use(), empty);
  run_statements("delete selection=( name A9 ) end");
  EXPECT_TRUE(tree_released());
  // Comparing the byte count covers every array, where tree_released looks at a few of them.
  EXPECT_EQ(heap_bytes_in_use(), empty);
  scratc();  // a second change releases nothing more
  EXPECT_TRUE(tree_released());
  const ScriptRun r = run_statements(kDefault);
  EXPECT_TRUE(contains(r.out, " DTOREST2: total number of groups          3")) << r.out;
  // The release also drops the options of the first statement: KDIHMAX goes from 0 back to 100,
  // and MAXTREE is sized afresh as 1 instead of staying 5.
  EXPECT_EQ(dtorsn().KDIHMAX, 100.0);
  EXPECT_EQ(dtorsn().MAXTREE, 1);
  expect_tree_invariants();
}

TEST_F(TorsionStorage, ALaterStatementReusesTheTreeUntilTheFixedAtomsChange) {
  load(line3());
  run_statements(kDefault);
  // The heap index serves as the identity of the array: if it is unchanged, the tree was kept and
  // not allocated anew.
  const i64 index = dtorsn().NJOINT.index();
  ScriptRun r = run_statements("dynamics torsion reassign=true end");
  EXPECT_TRUE(contains(r.out, " Info: Velocities and coordinates taken from main coordinates (x,y,z) and velocities (vx, vy, vz)."));
  EXPECT_FALSE(contains(r.out, " DTOREST2:"));
  EXPECT_EQ(dtorsn().NJOINT.index(), index);
  // Fixing the whole third unit must force a rebuild although a tree exists; its group would
  // otherwise still contain fixed atoms.
  r = run_statements("fix selection=( name A7 or name A8 or name A9 ) end\n" + kDefault);
  EXPECT_TRUE(contains(r.out, " TORMD2: fixed atoms changed; torsion topology rebuilt.\n"));
  EXPECT_TRUE(contains(r.out, " DTOREST2: total number of groups          2"));
  EXPECT_EQ(group_of(7), 0);
  expect_tree_invariants();
}

// ---- The hand-over to the integrator ----

// The integrator's hooks replaced for one test, restored afterwards.
struct RecordingIntegrator {
  std::vector<TorsionBody> bodies;
  std::vector<TorsionRun> runs;
  std::vector<i64> ndof_at_bodies;
  // Member initialisers run before the constructor body, so the original hooks are copied before
  // they are replaced.
  TorsionIntegratorHooks saved = torsion_integrator_hooks();
  RecordingIntegrator() {
    // The hook captures this, so the recorder has to stay where it is until its destructor puts
    // the old hooks back.
    torsion_integrator_hooks().grprop = [this](const TorsionBody& b) {
      bodies.push_back(b);
      // The count is read at the moment of the call, since it may have changed by the end of the
      // statement.
      ndof_at_bodies.push_back(dtorsn().NDOF);
    };
    torsion_integrator_hooks().tormd3 = [this](TorsionRun& r) {
      EXPECT_EQ(static_cast<i64>(r.xcmsav.size()), dtorsn().NTREE);
      EXPECT_EQ(static_cast<i64>(r.sumvel.size()), 7 * dtorsn().NTREE);
      runs.push_back(r);
      runs.back().csel = {};
    };
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~RecordingIntegrator() { torsion_integrator_hooks() = saved; }
};

using TorsionHandOver = test::SettingsTest;

TEST_F(TorsionHandOver, EveryBodyIsPreparedAfterItsParentThenTheRunGetsTheSettings) {
  load(branched());
  RecordingIntegrator rec;
  run_statements("dynamics torsion nstep=7 dt=0.002 nprint=3 tcoupling=true cmperiodic=4 nsavc=2 "
                 "reassign=false temperature=310 end");
  TorsionTree& t = dtorsn();
  EXPECT_FALSE(t.QTOPO);
  EXPECT_FALSE(t.REASSIGN);
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(reports().errors.empty()) << reports().errors.front();
  ASSERT_EQ(static_cast<i64>(rec.bodies.size()), t.NGROUP) << "REASsign=FALSE does not stop a new tree";
  // Bodies handled so far. Looking up each parent here proves the order: a parent prepared later,
  // or not at all, would not be found.
  std::vector<i64> prepared;
  for (const TorsionBody& b : rec.bodies) {
    if (b.base) {
      EXPECT_EQ(b.parent, 0);
      EXPECT_EQ(b.e, 0);
    } else {
      EXPECT_NE(std::find(prepared.begin(), prepared.end(), b.parent), prepared.end()) << "body " << b.body;
      // The joint is given by two atoms, e in the body itself and g in its parent.
      EXPECT_EQ(group_of(b.e), b.body);
      EXPECT_EQ(group_of(b.g), b.parent);
      // A one-atom body such as the oxygen must be passed without atoms of its own.
      EXPECT_EQ(b.own_atoms, t.natoms(b.body) > 1);
    }
    prepared.push_back(b.body);
  }
  EXPECT_EQ(rec.ndof_at_bodies.front(), 0);
  ASSERT_EQ(rec.runs.size(), 1u);
  const TorsionRun& r = rec.runs[0];
  EXPECT_EQ((std::vector<i64>{r.nstep, r.nprint, r.cmperiodic, r.nsavc, r.unit}), (std::vector<i64>{7, 3, 4, 2, 0}));
  EXPECT_EQ(r.timestep, 0.002);
  EXPECT_TRUE(r.tcoupl && r.first && r.cmremove && !r.vscale);
  EXPECT_EQ(dener().TBATH, 310.0);

  // A later statement continues from the tree; REASsign=TRUE prepares the bodies again.
  rec.bodies.clear();
  ScriptRun again = run_statements("dynamics torsion end");
  EXPECT_TRUE(rec.bodies.empty());
  // The temperature of 310 does not carry over: a statement without the option goes back to 298.
  EXPECT_EQ(dener().TBATH, 298.0);
  // A planted value, so that the 0 seen at the first body can only come from a reset by the next
  // statement.
  t.NDOF = 99;
  rec.ndof_at_bodies.clear();
  again = run_statements("dynamics torsion reassign=true end");
  EXPECT_EQ(static_cast<i64>(rec.bodies.size()), t.NGROUP);
  ASSERT_FALSE(rec.ndof_at_bodies.empty());
  EXPECT_EQ(rec.ndof_at_bodies.front(), 0) << "the degrees of freedom are counted again from 0";
  // Each of the three statements reached the integrator, whether or not it prepared the bodies
  // again.
  EXPECT_EQ(rec.runs.size(), 3u);
}

TEST_F(TorsionHandOver, WithoutAnIntegratorTheTrajectoryIsClosedEmpty) {
  load(line3());
  const TorsionIntegratorHooks saved = torsion_integrator_hooks();
  torsion_integrator_hooks() = TorsionIntegratorHooks{};
  const std::string path = tmp_path(".trj");
  run_statements("dynamics torsion trajectory=" + path + " end");
  // Put back before the checks, so a failure below cannot leave the hooks empty for later tests.
  torsion_integrator_hooks() = saved;
  EXPECT_TRUE(reports().has("parse TORMD2: torsion-angle integration is not available"));
  std::ifstream in(path, std::ios::binary);
  // good() has to be asked before peek(), which sets the end-of-file flag on an empty file.
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof());
  std::remove(path.c_str());
}

// ---- Link weights of hand-made trees (shapes the rigid-group search never makes) ----

// One tree of the given group sizes (atoms numbered in group order) and
// joint counts; chains are lists of groups, INATM of a link its group's first atom.
void lay_out_tree(const std::vector<i64>& sizes, const std::vector<i64>& joints,
                  const std::vector<std::vector<i64>>& chains) {
  // No bonds are needed: the groups and chains are written in by hand below, past the search that
  // would derive them.
  Mol m;
  for (i64 s : sizes)
    for (i64 k = 0; k < s; ++k) m.atom();
  load(m);
  TorsionTree& t = dtorsn();
  const i64 natom = mtf().NATOM, ng = static_cast<i64>(sizes.size());
  t.GRPPTR = HeapArray<i64>(natom + 2);
  t.GRPLIST = HeapArray<i64>(natom);
  t.NGROUP = ng;
  t.MAXTREE = 1;
  torhp(natom, false);
  std::vector<i64> first(static_cast<std::size_t>(ng + 1));
  t.GRPPTR[0] = 0;
  for (i64 g = 1, a = 1; g <= ng; ++g) {
    first[static_cast<std::size_t>(g)] = a;
    for (i64 k = 0; k < sizes[static_cast<std::size_t>(g - 1)]; ++k, ++a) t.GRPLIST[a - 1] = a;
    // The inner loop has already moved a past the group, so a - 1 is the position where the next
    // one starts. Sizes {3, 1, 1} give 0, 3, 4, 5, and group g takes the entries from GRPPTR[g -
    // 1] up to, but not including, GRPPTR[g].
    t.GRPPTR[g] = a - 1;
    t.NJOINT[g - 1] = joints[static_cast<std::size_t>(g - 1)];
    t.NAM1[g - 1] = sizes[static_cast<std::size_t>(g - 1)] - 1;
  }
  t.NTREE = 1;
  t.CHAINBASE[0] = 0;
  t.NCHAIN[0] = static_cast<i64>(chains.size());
  i64 slot = 0;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    t.LINKBASE[static_cast<i64>(c)] = slot;
    t.CHAINLEN[static_cast<i64>(c)] = static_cast<i64>(chains[c].size());
    for (std::size_t l = 0; l < chains[c].size(); ++l) {
      t.LINKGRP[slot + static_cast<i64>(l)] = chains[c][l];
      // Link 1 is skipped because it repeats the base or a branch point and has no inward atom in
      // this chain.
      if (l > 0) t.INATM[slot + static_cast<i64>(l)] = first[static_cast<std::size_t>(chains[c][l])];
    }
    // One spare slot follows each chain, since setup stores a second point past the last link.
    // Chains {1, 2}, {2, 3} and {2, 4} start at 0, 3 and 6; without the gap that entry would fall
    // on the next chain.
    slot += static_cast<i64>(chains[c].size()) + 1;
  }
}

using TorsionSetup = test::SettingsTest;

TEST_F(TorsionSetup, AOneAtomLeafAfterAOneAtomBodyIsCarriedByIt) {
  // base (3 atoms) - X (1 atom) - Y (1 atom, a leaf)
  lay_out_tree({3, 1, 1}, {1, 2, 1}, {{1, 2, 3}});
  std::string out;
  bool ok = false;
  out = captured([&] { ok = setup(); });
  ASSERT_TRUE(ok) << out;
  TorsionTree& t = dtorsn();
  // The leaf is taken off the chain, which shrinks from 3 links to 2, and group 2 is marked as
  // carrying it.
  EXPECT_EQ(t.chainlen(1, 1), 2);
  EXPECT_EQ(t.GRPSET[1], 1);
  // No atom is shared between two links any more, so both weights stay whole.
  EXPECT_EQ(t.coefin(1, 1, 2), 1.0);
  EXPECT_EQ(t.coefout(1, 1, 2), 1.0);
  EXPECT_EQ(t.inatm(1, 1, 3), 5) << "the dropped leaf's atom stays past the last link";
  EXPECT_EQ(t.coefin(1, 1, 1), 1.0);
}

TEST_F(TorsionSetup, AOneAtomLeafOnABodyOfSeveralAtomsIsForbidden) {
  lay_out_tree({3, 1}, {1, 1}, {{1, 2}});
  // Starts as the opposite of the expected result, so the check cannot pass unless setup has
  // assigned it.
  bool ok = true;
  const std::string out = captured([&] { ok = setup(); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(out, " ---------------------------- Torsion Setup ------------------------------------\n"));
  EXPECT_TRUE(contains(out, "   ERROR: A forbidden topology has been detected.\n"
                            "   Atom \"MOL -1   -MOL -A4  \" is involved.\n"
                            "            Please alter topology and re-run.\n\n"));
  EXPECT_TRUE(reports().has("TORSION:SETUP: Fatal Setup Error"));
}

TEST_F(TorsionSetup, AOneAtomLeafOnAOneAtomBranchPointIsForbidden) {
  // base (3) - Z (1 atom, 3 joints) at link 2; chains from Z: to a one-atom leaf and to a 2-atom leaf
  lay_out_tree({3, 1, 1, 2}, {1, 3, 1, 1}, {{1, 2}, {2, 3}, {2, 4}});
  bool ok = true;
  const std::string out = captured([&] { ok = setup(); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(out, "   Atom \"MOL -1   -MOL -A5  \" is involved.\n"));
  TorsionTree& t = dtorsn();
  // The weights are worked out before the topology is refused, so they can still be read after the
  // failure.
  EXPECT_EQ(t.inatm(1, 1, 3), 5) << "Z takes its second point from its chain with a one-atom link 2";
  EXPECT_EQ(t.coefout(1, 1, 2), 0.5);
  EXPECT_EQ(t.coefin(1, 2, 2), 0.5);
}

// ---- A closed loop that reaches the tree builder ----

using TorsionTopology = test::SettingsTest;

TEST_F(TorsionTopology, ALoopStillClosedIsCutListedAndReported) {
  load(ring4());
  // A normal build comes first to provide the tree storage; in it the ring has already been
  // opened.
  run_statements(kDefault);
  ASSERT_FALSE(dtorsn().QTOPO);
  TorsionTree& t = dtorsn();
  t.MAXJNT = 2;
  TorsionLists lists;
  lists.allocate(mtf().NATOM, mtf().NBOND);  // nothing excluded: the ring is whole again
  bool ok = true;
  // Calls the tree builder directly, past the loop search that normally opens rings before it.
  const std::string out = captured([&] { ok = topology(lists); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(out, " -------------------------- Torsion Topology -----------------------------------\n"
                            " Closed bonding networks have been detected. The bonds between the following\n"
                            "   atoms will not be constrained:\n"));
  EXPECT_EQ(count_lines(out, "    %atoms \""), 1);
  // The builder records its own cut in the lists, which started with no excluded bond.
  EXPECT_EQ(lists.NBNDXCL, 1);
  EXPECT_TRUE(contains(out, " You have reached this point due to a program error.\n Reason: loops detected in TOPOLOGY.\n"));
  EXPECT_TRUE(contains(out, " TOPOLOGY: number of distinct bodies          1\n"));
  EXPECT_TRUE(reports().has("TORSION:TOPOLOGY: Fatal Topology Error"));
}

}  // namespace
}  // namespace zeb
