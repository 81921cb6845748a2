/*
 * Checks how the molecule's tables are renumbered when atoms are removed or reordered. The fixture
 * fills the global stores with a five-atom molecule, and most tests hand mapic an old-to-new map,
 * a new-to-old order and group keys. mapic renumbers atom references, moves the per-atom data and
 * rebuilds exclusions and groups; cmpric then drops bonds and angles that hold a removed atom and,
 * when its flag is true, sorts the rest. Tests that remove atoms set NATOM to the new count before
 * calling mapic.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "model/mapic.hpp"
#include "services/heap.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"
#include "unit/interpreter/script_fixture.hpp"

namespace zeb {
namespace {

using V = std::vector<std::int64_t>;

struct Mapic : ::testing::Test {
  void SetUp() override {
    test::run_script_text("");
    Mtf& m = mtf();
    // The stores are global, so they are overwritten in place: m stays valid and no values of an
    // earlier test remain in them.
    m = Mtf{};
    coord() = Coord{};
    deriv() = Deriv{};
    const std::int64_t n = 5;
    m.reserve_atoms(n);
    m.NATOM = n;
    // Values derive from the old atom number, so a moved value shows its origin: atom 4 has NAME
    // A4, ALTID d, X 40 and VX 4.
    for (std::int64_t i = 1; i <= n; ++i) {
      m.NAME(i) = "A" + std::to_string(i);
      m.ALTID(i) = std::string(1, static_cast<char>('a' + i - 1));
      m.CHARGE(i) = 0.1 * static_cast<double>(i);
      coord().X(i) = static_cast<double>(10 * i);
      deriv().VX(i) = static_cast<double>(i);
    }
    m.reserve_bonds(3);
    m.NBOND = 3;
    const std::int64_t b[3][2] = {{1, 2}, {2, 3}, {4, 5}};
    for (int k = 0; k < 3; ++k) {
      m.BOND_I(k + 1) = b[k][0];
      m.BOND_J(k + 1) = b[k][1];
      m.BOND_MINIMUM_DISTANCE(k + 1) = 1.0 + k;
    }
    // vec() counts from 0 while the accessors count from 1, so this clears the flag of bond 2.
    m.BOND_ENERGY_CONSTANT_T.vec()[1] = false;
    m.reserve_angles(2);
    m.NTHETA = 2;
    const std::int64_t a[2][3] = {{3, 2, 1}, {1, 2, 3}};
    for (int k = 0; k < 2; ++k) {
      m.ANGLE_I(k + 1) = a[k][0];
      m.ANGLE_J(k + 1) = a[k][1];
      m.ANGLE_K(k + 1) = a[k][2];
      m.ANGLE_MINIMUM_ANGLE(k + 1) = 100.0 + k;
    }
    m.ANGLE_ENERGY_CONSTANT_T.vec()[0] = false;
    // Exclusions: atom 1 excludes 3 and 4, atom 3 excludes 5.
    m.reserve_exclusions(3);
    m.NNB = 3;
    m.INB(1) = 3;
    m.INB(2) = 4;
    m.INB(3) = 5;
    // IBLO(i) is the running end of atom i's stretch in INB: atom 1 owns entries 1 and 2, atom 2
    // repeats the 2 and owns none, atom 3 owns entry 3.
    const std::int64_t iblo[5] = {2, 2, 3, 3, 3};
    for (int i = 0; i < 5; ++i) m.IBLO(i + 1) = iblo[i];
    m.reserve_groups(2);
    m.NGRP = 2;
    m.GROUP_BASE(1) = 0;
    m.GROUP_BASE(2) = 2;
    // Group g covers atoms GROUP_BASE(g)+1 to GROUP_BASE(g+1), so two groups need a third, closing
    // entry equal to NATOM.
    m.GROUP_BASE(3) = 5;
  }
};

V bonds() {
  V v;
  for (std::int64_t b = 1; b <= mtf().NBOND; ++b) {
    v.push_back(mtf().BOND_I(b));
    v.push_back(mtf().BOND_J(b));
  }
  return v;
}
// Partners come first, then -1 as a divider, then the running ends per atom.
V exclusions() {
  V v;
  for (std::int64_t k = 1; k <= mtf().NNB; ++k) v.push_back(mtf().INB(k));
  v.push_back(-1);
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) v.push_back(mtf().IBLO(i));
  return v;
}
V group_bases() {
  V v;
  for (std::int64_t g = 1; g <= mtf().NGRP + 1; ++g) v.push_back(mtf().GROUP_BASE(g));
  return v;
}

TEST_F(Mapic, IdentityKeepsTablesButReleasesStoresAndRebuildsGroups) {
  STORE_ARRAYS().index[4] = allhp(ireal8(5));
  STORE_ARRAYS().length[4] = 5;
  V map{1, 2, 3, 4, 5}, order{1, 2, 3, 4, 5}, keys{7, 7, 7, 9, 9};
  mapic(map, order, keys, kRemoved);
  cmpric(kRemoved, false);
  EXPECT_EQ(bonds(), (V{1, 2, 2, 3, 4, 5}));
  EXPECT_EQ(exclusions(), (V{3, 4, 5, -1, 2, 2, 3, 3, 3}));
  EXPECT_EQ(group_bases(), (V{0, 3, 5}));
  EXPECT_EQ(STORE_ARRAYS().index[4], 0);
  EXPECT_EQ(STORE_ARRAYS().length[4], 0);
}

TEST_F(Mapic, RemovingAnAtomDropsItsTermsAndExclusions) {
  Mtf& m = mtf();
  // Remove atom 3.
  V map{1, 2, kRemoved, 3, 4}, order{1, 2, 4, 5}, keys{1, 1, 2, 2, 2};
  m.NATOM = 4;
  mapic(map, order, keys, kRemoved);
  cmpric(kRemoved, false);
  EXPECT_EQ(bonds(), (V{1, 2, 3, 4}));
  EXPECT_DOUBLE_EQ(m.BOND_MINIMUM_DISTANCE(2), 3.0);  // the record moved whole
  // Old bond 2 had this flag cleared; true here means that slot 2 now carries the flag of old bond
  // 3.
  EXPECT_TRUE(m.BOND_ENERGY_CONSTANT_T.vec()[1]);
  EXPECT_EQ(m.NTHETA, 0);
  // Atom 1 excluded 3 and 4: 3 is gone and 4 is now 3. The exclusion of 5 goes with its owner, old
  // atom 3, so the running end stays at 1.
  EXPECT_EQ(exclusions(), (V{3, -1, 1, 1, 1, 1}));
  EXPECT_EQ(group_bases(), (V{0, 2, 4}));
  const char* names[] = {"A1", "A2", "A4", "A5"};
  const char* alt[] = {"a", "b", "d", "e"};
  const double x[] = {10, 20, 40, 50};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m.NAME(i + 1), names[i]);
    EXPECT_EQ(m.ALTID(i + 1), alt[i]);
    EXPECT_DOUBLE_EQ(coord().X(i + 1), x[i]);
    EXPECT_DOUBLE_EQ(deriv().VX(i + 1), x[i] / 10);
  }
}

TEST_F(Mapic, GroupsFromRunsOfKeys) {
  V map{1, 2, 3, 4, 5}, order{1, 2, 3, 4, 5}, keys{100, 100, 103, 103, 200};
  mapic(map, order, keys, kRemoved);
  EXPECT_EQ(group_bases(), (V{0, 2, 4, 5}));
}

TEST_F(Mapic, RemovingEverything) {
  V map(5, kRemoved), order, keys{1, 1, 1, 1, 1};
  mtf().NATOM = 0;
  mapic(map, order, keys, kRemoved);
  cmpric(kRemoved, false);
  const Mtf& m = mtf();
  EXPECT_EQ(m.NNB, 0);
  EXPECT_EQ(m.NGRP, 0);
  // The leading 0 has to be there even with no groups, because group 1 would start from it.
  EXPECT_EQ(m.GROUP_BASE(1), 0);
  EXPECT_EQ(m.NBOND + m.NTHETA + m.NPHI + m.NIMPHI, 0);
}

TEST_F(Mapic, SortMovesWholeRecordsAndLeavesBondsAsStored) {
  Mtf& m = mtf();
  m.BOND_I(1) = 5;
  m.BOND_J(1) = 3;
  cmpric(kRemoved, true);
  // Bond 5-3 sorts by its stored first atom and ends up last; swapped to 3-5 it would have come
  // second.
  EXPECT_EQ(bonds(), (V{2, 3, 4, 5, 5, 3}));
  EXPECT_DOUBLE_EQ(m.BOND_MINIMUM_DISTANCE(3), 1.0);
  EXPECT_EQ(m.ANGLE_I(1), 1);
  EXPECT_EQ(m.ANGLE_K(1), 3);
  EXPECT_DOUBLE_EQ(m.ANGLE_MINIMUM_ANGLE(1), 101.0);
  EXPECT_TRUE(m.ANGLE_ENERGY_CONSTANT_T.vec()[0]);
  EXPECT_FALSE(m.ANGLE_ENERGY_CONSTANT_T.vec()[1]);
}

TEST_F(Mapic, MarkedTermsGoEvenWithoutRemovedAtoms) {
  mtf().BOND_I(2) = kRemoved;
  V map{1, 2, 3, 4, 5}, order{1, 2, 3, 4, 5}, keys{1, 1, 2, 2, 2};
  mapic(map, order, keys, kRemoved);
  // mapic passes the mark through unchanged; dropping the record is left to cmpric.
  EXPECT_EQ(mtf().BOND_I(2), kRemoved);
  cmpric(kRemoved, false);
  EXPECT_EQ(bonds(), (V{1, 2, 4, 5}));
}

TEST_F(Mapic, APermutationAndItsInverseRestoreTheStructure) {
  const V before_b = bonds(), before_x = exclusions();
  V order{4, 1, 5, 2, 3}, map(5), keys{1, 2, 3, 4, 5};
  // Inverts order: order[0] is 4, so map[3] becomes 1. The whole map is 2, 4, 5, 1, 3.
  for (std::int64_t i = 0; i < 5; ++i) map[static_cast<std::size_t>(order[static_cast<std::size_t>(i)] - 1)] = i + 1;
  mapic(map, order, keys, kRemoved);
  EXPECT_EQ(mtf().NAME(1), "A4");
  EXPECT_EQ(mtf().ALTID(1), "d");
  // Exclusions are held by their atoms' new positions: atom 1 is now 2.
  EXPECT_EQ(exclusions(), (V{5, 1, 3, -1, 0, 2, 2, 2, 3}));
  V inverse_order(5), inverse_map(5), keys2(keys);
  for (std::int64_t i = 0; i < 5; ++i) {
    inverse_order[static_cast<std::size_t>(i)] = map[static_cast<std::size_t>(i)];
    inverse_map[static_cast<std::size_t>(i)] = order[static_cast<std::size_t>(i)];
  }
  mapic(inverse_map, inverse_order, keys2, kRemoved);
  EXPECT_EQ(bonds(), before_b);
  EXPECT_EQ(exclusions(), before_x);
  EXPECT_EQ(mtf().NAME(3), "A3");
}

}  // namespace
}  // namespace zeb
