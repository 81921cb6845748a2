// The rotation-peak store of SEARch CLUSter: its allocation, its growth by 100, its lifetime over statements, and the operator exchange around the clustering.
#include <gtest/gtest.h>

#include <string>

#include "geometry/xsymm.hpp"
#include "search/cluster.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb {
namespace {

std::string peaks(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i)
    text += " peak " + std::to_string(i) + " " + std::to_string(i + 1000) + " " + std::to_string(i + 2000) + " 0." +
            std::to_string(i) + "\n";
  return text;
}

TEST(PeakStore, FirstStatementAllocatesAndTheHundredFirstPeakGrowsKeepingTheFirst) {
  test::zeb_fresh_start();
  PeakStore& p = peak_store();
  EXPECT_EQ(p.PEAK_CAPACITY, 0);
  EXPECT_FALSE(p.PEAK_SCORE.allocated());
  ASSERT_FALSE(test::zeb_run("xray search cluster end end").aborted);
  EXPECT_EQ(p.PEAK_CAPACITY, 100);
  EXPECT_EQ(p.PEAK_COUNT, 0);
  ASSERT_FALSE(test::zeb_run("xray search cluster\n" + peaks(1, 100) + " end end").aborted);
  EXPECT_EQ(p.PEAK_CAPACITY, 100);
  // The 101st in a later statement: one growth of every array, the first 100 kept.
  ASSERT_FALSE(test::zeb_run("xray search cluster\n" + peaks(101, 101) + " end end").aborted);
  EXPECT_EQ(p.PEAK_COUNT, 101);
  EXPECT_EQ(p.PEAK_CAPACITY, 200);
  for (HeapArray<double>* a : {&p.PEAK_ANG1, &p.PEAK_ANG2, &p.PEAK_ANG3, &p.PEAK_SCORE}) EXPECT_EQ(a->size(), 200);
  for (int i = 1; i <= 101; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    ASSERT_EQ(p.PEAK_ANG1.span()[k], i);
    ASSERT_EQ(p.PEAK_ANG2.span()[k], i + 1000);
    ASSERT_EQ(p.PEAK_ANG3.span()[k], i + 2000);
    ASSERT_EQ(p.PEAK_SCORE.span()[k], -std::stod("0." + std::to_string(i)));
  }
  // Released at teardown, the counts left; start-up empties it again.
  clusfre();
  EXPECT_FALSE(p.PEAK_ANG1.allocated());
  EXPECT_FALSE(p.PEAK_SCORE.allocated());
  EXPECT_EQ(p.PEAK_COUNT, 101);
  clusini();
  EXPECT_EQ(p.PEAK_CAPACITY, 0);
  EXPECT_EQ(p.PEAK_COUNT, 0);
}

TEST(PeakStore, ClusteringUnderTheStatementsOperatorsLeavesTheCrystalsInPlace) {
  test::zeb_fresh_start();
  XCrystI& x = ixcryst();
  const std::vector<std::int64_t> crystal = x.SYMMOP;
  const test::ZebRun run = test::zeb_run(
      "xray search cluster peak 10 20 30 0.9 peak 10 20 210 0.8 symmetry=(-x,-y,z) symmetry=(x,-y,-z)\n"
      " cluster=true symbol=t end end");
  ASSERT_FALSE(run.aborted) << run.out;
  // The two-fold of the statement joined the two peaks ...
  EXPECT_NE(run.out.find("      2      1 [  1,  2] ("), std::string::npos) << run.out;
  // ... and the crystal has its one operator and its list as before.
  EXPECT_EQ(x.NSYMOP, 1);
  EXPECT_EQ(x.SYMMOP, crystal);
  // A statement's operators do not reach the next one.
  ClusterOperators fresh;
  EXPECT_EQ(fresh.count, 1);
}

}  // namespace
}  // namespace zeb
