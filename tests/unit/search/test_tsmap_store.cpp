// The row-sparse coefficient stores: look-up, insertion and growth, the count-keeping release and re-sizing, the statistics and the store lifecycle.
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "search/tsmapdlm.hpp"
#include "search/tsmaplm.hpp"
#include "services/dmemory.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;
using cd = std::complex<double>;

// Starts each test with empty stores and fails it if heap blocks remain after the final reset.
// Rows that belong to no store are not reached by that reset and must go through drop.
class TsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::zeb_fresh_start();
    tslmrst();
    live_ = dmemory_live_blocks();
  }
  void TearDown() override {
    tslmrst();
    EXPECT_EQ(dmemory_live_blocks(), live_) << "the stores left heap blocks behind";
  }
  // A lone row outside any store; its blocks are released by hand.
  static void drop(TsRow& r) {
    TsRow one[1] = {r};
    // Sizes 2 and 1 describe a half grid of exactly one row. The row is copied in and back out, so
    // the caller sees its handles cleared and its count kept.
    freizcf(2, 1, one);
    r = one[0];
  }
  std::int64_t live_ = 0;
};

// Copies just the keys in use, count of them and not capacity, so a row can be compared with a
// plain list.
std::vector<std::int64_t> keys(const TsRow& r) {
  const auto k = row_keys(r);
  return {k.begin(), k.end()};
}

// Positions count from 1. For an absent key the position is where it would be inserted: among {2,
// 4} the key 3 gives 2, the key 5 gives 3, and an empty row gives 1.
TEST(TsFindInRow, PositionsAndFoundFlag) {
  std::vector<std::int64_t> k25;
  // Long enough for the binary phase of the search; key 37 = 3 * 12 + 1 sits at position 13 of 25.
  for (std::int64_t i = 0; i < 25; ++i) k25.push_back(3 * i + 1);  // 1, 4, ..., 73
  struct Case {
    std::vector<std::int64_t> keys;
    std::int64_t key, position;
    bool found;
  };
  const std::vector<Case> cases = {
      {{}, 7, 1, false},      {{2, 4}, 5, 3, false}, {{2, 4}, 2, 1, true},  {{2, 4}, 3, 2, false},
      {{2, 4}, 4, 2, true},   {{2, 4}, 0, 1, false}, {k25, 37, 13, true},   // the middle, found while binary
      {k25, 38, 14, false},   {k25, 0, 1, false},    {k25, 73, 25, true},   {k25, 74, 26, false},
      {k25, 1, 1, true},      {k25, 70, 24, true},   {k25, 2, 2, false},
  };
  for (const Case& c : cases) {
    const RowPosition p = findinrow(c.keys, c.key);
    EXPECT_EQ(p.position, c.position) << "key " << c.key << " among " << c.keys.size();
    EXPECT_EQ(p.found, c.found) << "key " << c.key << " among " << c.keys.size();
  }
}

TEST_F(TsStoreTest, AddingKeepsKeysAscendingAndSumsRepeats) {
  const cd a(1, 2), b(-3, 0.5), c(0.25, -1), d(4, 4);
  TsRow fresh;
  add2row(fresh, 6, a);
  // A row without blocks gets room for exactly one key on its first add.
  EXPECT_EQ(fresh.count, 1);
  EXPECT_EQ(fresh.capacity, 1);
  EXPECT_EQ(keys(fresh), std::vector<std::int64_t>{6});
  EXPECT_EQ(row_coefs(fresh)[0], a);
  add2row(fresh, 6, b);  // the same key: summed, nothing grows
  EXPECT_EQ(fresh.count, 1);
  EXPECT_EQ(fresh.capacity, 1);
  EXPECT_EQ(row_coefs(fresh)[0], a + b);
  // This row is in no store, so without the drop TearDown would find its blocks still live.
  drop(fresh);

  TsRow r;
  add2row(r, 5, a);
  add2row(r, 3, b);
  add2row(r, 9, c);
  // Key 3 is already present, so its value becomes b + d and the count stays at 3.
  add2row(r, 3, d);
  EXPECT_EQ(r.count, 3);
  EXPECT_GE(r.capacity, 3);
  EXPECT_EQ(keys(r), (std::vector<std::int64_t>{3, 5, 9}));
  // The coefficients move together with their keys: a was added first but ends second, behind key
  // 3.
  const auto f = row_coefs(r);
  EXPECT_EQ(f[0], b + d);
  EXPECT_EQ(f[1], a);
  EXPECT_EQ(f[2], c);
  drop(r);
  EXPECT_EQ(r.capacity, 0);
  EXPECT_EQ(r.keys, 0);
  EXPECT_EQ(r.coefs, 0);
  EXPECT_EQ(r.count, 3);  // the size hint survives the release
}

TEST_F(TsStoreTest, LongRowFindsInTheMiddleAndShiftsOnAFrontInsert) {
  TsRow r;
  // The keys are 10, 12, ..., 58, each with its own index as value, so a misplaced coefficient can
  // be recognised.
  for (std::int64_t i = 0; i < 25; ++i) add2row(r, 10 + 2 * i, cd(static_cast<double>(i), 0));
  ASSERT_EQ(r.count, 25);
  // Growth is geometric: 25 keys took a handful of re-sizes, not 25.
  EXPECT_LT(r.capacity, 50);
  add2row(r, 34, cd(0, 1));  // key 34 is number 13: reached in the binary phase
  EXPECT_EQ(r.count, 25);
  EXPECT_EQ(row_coefs(r)[12], cd(12, 1));
  // Smaller than every key present, so all 25 entries have to move up by one, keys and
  // coefficients alike.
  add2row(r, 1, cd(-1, -1));
  ASSERT_EQ(r.count, 26);
  const auto k = row_keys(r);
  const auto f = row_coefs(r);
  EXPECT_EQ(k[0], 1);
  EXPECT_EQ(f[0], cd(-1, -1));
  for (std::int64_t i = 0; i < 25; ++i) {
    EXPECT_EQ(k[static_cast<std::size_t>(i + 1)], 10 + 2 * i);
    EXPECT_EQ(f[static_cast<std::size_t>(i + 1)].real(), static_cast<double>(i));
  }
  drop(r);
}

TEST_F(TsStoreTest, ReleaseKeepsCountsAndResizingGivesExactCapacities) {
  TsStore& s = tsstores().U;
  tslm_prepare(s, {6, 2, 8});  // 3 x 2 rows
  std::span<TsRow> rows = ts_rows(s);
  ASSERT_EQ(rows.size(), 6u);
  // Row 0 gets three distinct keys out of order; its count of 3 is what the later re-sizing goes
  // by.
  for (std::int64_t w : {7, 1, 4}) add2row(rows[0], w, cd(1, 0));
  add2row(rows[4], 2, cd(2, 0));
  freizcf(6, 2, rows);
  for (const TsRow& r : rows) {
    EXPECT_EQ(r.capacity, 0);
    EXPECT_EQ(r.keys, 0);
    EXPECT_EQ(r.coefs, 0);
  }
  // The count outlives the blocks and now serves as a size hint, not as a number of stored
  // coefficients.
  EXPECT_EQ(rows[0].count, 3);
  EXPECT_EQ(rows[4].count, 1);

  // Turns each count into a capacity and sets the count to 0; rows with a count of 0 get no
  // blocks.
  allizcf(6, 2, rows);
  const std::vector<std::int64_t> cap = {3, 0, 0, 0, 1, 0};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].capacity, cap[i]) << "row " << i;
    EXPECT_EQ(rows[i].count, 0) << "row " << i;
    EXPECT_EQ(rows[i].keys != 0, cap[i] > 0) << "row " << i;
  }
  // Filling a pre-sized row to its old count moves no block.
  const std::int64_t k0 = rows[0].keys, c0 = rows[0].coefs;
  // Three other keys fit the capacity of 3: the hint is about the number of keys, not which ones
  // they are.
  for (std::int64_t w : {5, 0, 3}) add2row(rows[0], w, cd(1, 0));
  EXPECT_EQ(rows[0].keys, k0);
  EXPECT_EQ(rows[0].coefs, c0);
  EXPECT_EQ(keys(rows[0]), (std::vector<std::int64_t>{0, 3, 5}));
  // A row with no hint gets its blocks on first use.
  add2row(rows[1], 6, cd(0, 1));
  EXPECT_EQ(rows[1].count, 1);
  EXPECT_EQ(rows[1].capacity, 1);
  freizcf(6, 2, rows);
}

TEST_F(TsStoreTest, StatisticsLines) {
  TsStore& s = tsstores().V;
  tslm_prepare(s, {8, 5, 10});  // 4 x 5 = 20 rows, 200 cells
  const std::string empty = test::capture_stdout([&] { rowinfostat(8, 5, 10, ts_rows(s)); });
  // With no filled row the minimum is printed as N3 = 10, since no row lowers it, and the mean is
  // 0 although there is nothing to divide by.
  EXPECT_EQ(empty,
            " TSMAP: Number of non-empty rows =           0 =     0.00 % of 2D array\n"
            " TSMAP: Total number of coefficients =           0 =     0.00 % of 3D array\n"
            " TSMAP: Minimum number of coefficients per non-empty row =          10\n"
            " TSMAP: Maximum number of coefficients per non-empty row =           0\n"
            " TSMAP:    Mean number of coefficients per non-empty row =    0.00000    \n"
            " \n");
  std::span<TsRow> rows = ts_rows(s);
  for (std::int64_t w = 0; w < 7; ++w) add2row(rows[3], w, cd(1, 0));
  // Row 19 is the last of the 20, so the scan has to run to the end to find the minimum of 1.
  add2row(rows[19], 9, cd(1, 0));
  add2row(rows[11], 2, cd(1, 0));
  add2row(rows[11], 8, cd(1, 0));
  const std::string some = test::capture_stdout([&] { rowinfostat(8, 5, 10, ts_rows(s)); });
  // The total is 7 + 1 + 2 = 10 of 200 cells, 5 %, in 3 of 20 rows, 15 %, and the mean is 10 / 3.
  EXPECT_EQ(some,
            " TSMAP: Number of non-empty rows =           3 =    15.00 % of 2D array\n"
            " TSMAP: Total number of coefficients =          10 =     5.00 % of 3D array\n"
            " TSMAP: Minimum number of coefficients per non-empty row =           1\n"
            " TSMAP: Maximum number of coefficients per non-empty row =           7\n"
            " TSMAP:    Mean number of coefficients per non-empty row =    3.33333    \n"
            " \n");
  freizcf(8, 5, rows);
}

TEST_F(TsStoreTest, PreparationReusesTheSameGridAndRebuildsForANewOne) {
  TsStore& s = tsstores().U;
  EXPECT_FALSE(s.allocated());
  // An unused store holds -1, which no real grid can match, so the first preparation has to build
  // it.
  EXPECT_EQ(s.N1, -1);
  tslm_prepare(s, {4, 3, 5});
  ASSERT_TRUE(s.allocated());
  EXPECT_EQ(s.flag, 1);
  // Each row takes 4 words, and N1 = 4 and N2 = 3 make 2 * 3 rows, so 24 words.
  EXPECT_EQ(heap_block_length(s.rows), 4 * 2 * 3);
  add2row(ts_rows(s)[5], 4, cd(1, 1));
  // The blocks must be released between passes; the count of 1 in row 5 stays behind as the hint
  // tested next.
  freizcf(4, 3, ts_rows(s));
  const std::int64_t array = s.rows;

  tslm_prepare(s, {4, 3, 5});  // same grid: same row array, rows sized from their counts
  EXPECT_EQ(s.rows, array);
  EXPECT_EQ(ts_rows(s)[5].capacity, 1);
  EXPECT_EQ(ts_rows(s)[5].count, 0);
  freizcf(4, 3, ts_rows(s));

  // Any changed dimension: the old array goes and the new one starts from zero.
  const std::vector<std::array<std::int64_t, 3>> grids = {{4, 3, 6}, {4, 4, 6}, {6, 4, 6}};
  for (const auto& g : grids) {
    const std::int64_t live = dmemory_live_blocks();
    tslm_prepare(s, g);
    // One array is released and one allocated, so the number of live blocks does not change.
    EXPECT_EQ(dmemory_live_blocks(), live) << "the old row array is released";
    EXPECT_EQ(s.N1, g[0]);
    EXPECT_EQ(s.N2, g[1]);
    EXPECT_EQ(s.N3, g[2]);
    EXPECT_EQ(heap_block_length(s.rows), ts_row_words(g[0], g[1]));
    for (const TsRow& r : ts_rows(s)) {
      EXPECT_EQ(r.count, 0);
      EXPECT_EQ(r.capacity, 0);
    }
    // Leaves a count in row 0, which the next grid would show if the old array were carried over.
    add2row(ts_rows(s)[0], 1, cd(1, 0));
    freizcf(s.N1, s.N2, ts_rows(s));
  }
}

TEST_F(TsStoreTest, ResetsEmptyAndReleaseOnlyWhatIsHeld) {
  const std::int64_t live = dmemory_live_blocks();
  tslmrst();  // empty stores: nothing to release
  EXPECT_EQ(dmemory_live_blocks(), live);
  tslm_prepare(tsstores().U, {4, 2, 2});
  tslm_prepare(tsstores().V, {8, 2, 4});
  freizcf(8, 2, ts_rows(tsstores().V));
  add2row(ts_rows(tsstores().U)[1], 1, cd(1, 0));  // a pass cut short: blocks still live
  // Two row arrays plus the key and coefficient blocks of the one filled row.
  EXPECT_EQ(dmemory_live_blocks(), live + 4);
  tslmrst();
  EXPECT_EQ(dmemory_live_blocks(), live);
  for (const TsStore* s : {&tsstores().U, &tsstores().V}) {
    EXPECT_EQ(s->flag, 0);
    EXPECT_EQ(s->rows, 0);
    EXPECT_EQ(s->N1, -1);
    EXPECT_EQ(s->N3, -1);
  }

  // tslmini forgets without releasing (the heap is new when it runs).
  tslm_prepare(tsstores().V, {4, 2, 2});
  // Both are saved before tslmini clears the handle, since the block must then be released by
  // hand.
  const std::int64_t held = tsstores().V.rows, words = ts_row_words(4, 2);
  tslmini();
  EXPECT_EQ(tsstores().V.flag, 0);
  EXPECT_EQ(tsstores().V.rows, 0);
  // The block is still allocated at full length, so tslmini has dropped the handle only.
  EXPECT_EQ(heap_block_length(held), words);
  std::int64_t h = held;
  frehp(h, words);
}

}  // namespace
