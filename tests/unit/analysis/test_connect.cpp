// Covalently connected sets of selected atoms, and the copy of per-atom values into named atom properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/connect.hpp"
#include "services/heap.hpp"
#include "services/report.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/interpreter/script_fixture.hpp"

namespace zeb {
namespace {

// Checks two separate things: how bonded atoms are numbered into sets, and how a vector of values
// is copied into a named per-atom array. For the first, bonds are written as pairs of atom numbers
// counted from 1, and sets_of splits them into the two index columns that connected_sets reads.
// For the second, the fixture gives the topology three atoms and routes reports into a shared
// list, so a test can tell a refused name from an accepted one. The fixture's teardown then frees
// the stores in use and sets the atom count back to zero.
std::vector<std::int64_t> sets_of(std::int64_t natom, const std::vector<std::pair<std::int64_t, std::int64_t>>& bonds,
                                  std::vector<std::int64_t> selected, std::int64_t& nset) {
  std::vector<std::int64_t> bi, bj, set(static_cast<std::size_t>(natom), -7);
  for (const auto& b : bonds) bi.push_back(b.first), bj.push_back(b.second);
  // An empty selection stands for all atoms, so a case that selects none has to spell out its
  // zeros, as {0, 0, 0} does.
  if (selected.empty()) selected.assign(static_cast<std::size_t>(natom), 1);
  nset = connected_sets(natom, bi, bj, selected, set);
  return set;
}

struct SetCase {
  const char* what;
  std::int64_t natom;
  std::vector<std::pair<std::int64_t, std::int64_t>> bonds;
  std::vector<std::int64_t> selected;  // empty: all
  std::int64_t nset;
  std::vector<std::int64_t> set;
};

TEST(ConnectSets, TableOfStructures) {
  std::vector<std::pair<std::int64_t, std::int64_t>> metal;
  // Atom 1 is bonded to atoms 2 to 15. Atom 16 of that case has no bond, so it must come out alone
  // as set 2.
  for (std::int64_t k = 2; k <= 15; ++k) metal.push_back({1, k});  // 14 partners: beyond 12
  const std::vector<SetCase> cases = {
      {"no bonds: every atom alone", 3, {}, {}, 3, {1, 2, 3}},
      {"one water", 3, {{1, 2}, {1, 3}}, {}, 1, {1, 1, 1}},
      {"unselected middle atom splits a chain", 5, {{1, 2}, {2, 3}, {3, 4}, {4, 5}}, {1, 1, 0, 1, 1}, 2,
       {1, 1, 0, 2, 2}},
      {"sets numbered by their lowest atom", 4, {{3, 1}, {2, 4}}, {}, 2, {1, 2, 1, 2}},
      {"nothing selected", 3, {{1, 2}}, {0, 0, 0}, 0, {0, 0, 0}},
      {"a ring closes on itself", 4, {{1, 2}, {2, 3}, {3, 4}, {4, 1}}, {}, 1, {1, 1, 1, 1}},
      {"metal site with 14 partners and a lone ion", 16, metal, {}, 2,
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
  };
  test::run_script_text("");
  for (const SetCase& c : cases) {
    std::int64_t nset = -1;
    EXPECT_EQ(sets_of(c.natom, c.bonds, c.selected, nset), c.set) << c.what;
    EXPECT_EQ(nset, c.nset) << c.what;
  }
}

TEST(ConnectSets, LongChainNeedsNoRecursion) {
  test::run_script_text("");
  const std::int64_t n = 300000;
  std::vector<std::pair<std::int64_t, std::int64_t>> bonds;
  // The higher atom comes first in each pair: {2, 1}, {3, 2} and so on, 299999 bonds in one chain.
  // Set number 1 must therefore reach atom 300000.
  for (std::int64_t i = 1; i < n; ++i) bonds.push_back({i + 1, i});
  std::int64_t nset = 0;
  const auto set = sets_of(n, bonds, {}, nset);
  EXPECT_EQ(nset, 1);
  EXPECT_EQ(set.back(), 1);
}

class Cpatpr : public test::SettingsTest {
 protected:
  // Static, because the report handlers capture nothing and must still reach the list. It outlives
  // a single test, so SetUp empties it.
  static std::vector<std::string>& errors() {
    static std::vector<std::string> e;
    return e;
  }
  void SetUp() override {
    test::run_script_text("");
    errors().clear();
    ReportHandlers h;
    h.dsperr = [](std::string_view routine, std::string_view message) {
      errors().push_back(std::string(routine) + ":" + std::string(message));
    };
    h.wrndie = [](std::int64_t, std::string_view routine, std::string_view message) {
      errors().push_back(std::string(routine) + ":" + std::string(message));
    };
    h.die = [] { throw RunAborted{}; };
    set_report_handlers(h);
    mtf().NATOM = 3;
    mtf().reserve_atoms(3);
  }
  void TearDown() override {
    StoreArrays& st = STORE_ARRAYS();
    // Index 0 marks a store that was never allocated. The length is cleared after frehp because
    // the size to free is worked out from it.
    for (std::size_t s = 0; s < 9; ++s)
      if (st.index[s] != 0) frehp(st.index[s], ireal8(st.length[s])), st.length[s] = 0;
    mtf().NATOM = 0;
  }
};

TEST_F(Cpatpr, NamedPropertiesReceiveEveryAtom) {
  const std::vector<double> v = {3.0, 0.0, 5.0};
  EXPECT_TRUE(cpatpr("B", v));
  EXPECT_EQ(coord().B(1), 3.0);
  EXPECT_EQ(coord().B(2), 0.0);
  EXPECT_EQ(coord().B(3), 5.0);
  EXPECT_TRUE(cpatpr("HARMonic", v));
  EXPECT_EQ(cnstd().HARMONIC(3), 5.0);
  EXPECT_TRUE(cpatpr("XCOMP", v));
  EXPECT_EQ(coordc().XCOMP(1), 3.0);
  // Velocities are given in A/ps and kept in the internal time unit.
  EXPECT_TRUE(cpatpr("VX", v));
  // The third value becomes 5.0 * 0.04888821 = 0.24444105, while the properties above are copied
  // unscaled.
  EXPECT_DOUBLE_EQ(deriv().VX(3), 5.0 * 0.04888821);
  EXPECT_TRUE(errors().empty());
}

TEST_F(Cpatpr, StoreIsCreatedOnFirstUse) {
  ASSERT_EQ(STORE_ARRAYS().index[0], 0);
  EXPECT_TRUE(cpatpr("STORE1", std::vector<double>{1, 2, 3}));
  const StoreArrays& st = STORE_ARRAYS();
  ASSERT_NE(st.index[0], 0);
  EXPECT_EQ(st.length[0], 3);
  // The heap pointer counts from 0, so element 2 belongs to atom 3.
  EXPECT_EQ(heap_r8(st.index[0])[2], 3.0);
}

TEST_F(Cpatpr, UnknownNamesChangeNothing) {
  // A marker value: if a near miss such as BX were taken for B, the 7 would overwrite it.
  coord().B(1) = 42.0;
  for (const char* name : {"STORE0", "NAME", "BX", "STORE"}) {
    errors().clear();
    EXPECT_FALSE(cpatpr(name, std::vector<double>{7, 7, 7})) << name;
    // Stops here on a wrong count, because the next line reads the first element.
    ASSERT_EQ(errors().size(), 1u) << name;
    EXPECT_EQ(errors()[0], "CPATPR: invalid atom object for this command") << name;
  }
  EXPECT_EQ(coord().B(1), 42.0);
  EXPECT_EQ(STORE_ARRAYS().index[0], 0);
}

}  // namespace
}  // namespace zeb
