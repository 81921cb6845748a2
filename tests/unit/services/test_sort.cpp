// Quicksort: sorted results against std::stable_sort, the pivot draws, the standard keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "services/sort.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"

namespace zeb {
namespace {

using I64 = std::int64_t;

// Draws of the generator between two seeds (the generator's own recurrence).
I64 draws_between(double from, double to) {
  double s = from;
  // The bound ends the search when "to" is not on the sequence; the -1 returned then matches no
  // expected count.
  for (I64 k = 0; k < 10000000; ++k) {
    // Tested before stepping, so equal seeds count as 0 draws.
    if (s == to) return k;
    if (s < 1.0) s = 314564.0;
    s = std::fmod(16807.0 * s, 2147483647.0);
  }
  return -1;
}

// The stable order of items 1..n by a "less" on item numbers.
std::vector<I64> stable_reference(I64 n, const std::function<bool(I64, I64)>& less) {
  std::vector<I64> p(static_cast<std::size_t>(n));
  std::iota(p.begin(), p.end(), 1);
  // The order gets item numbers from 1, not positions, which is why callers look keys up with [a -
  // 1].
  std::stable_sort(p.begin(), p.end(), less);
  return p;
}

// Key layouts that are hard on a quicksort: ordered input, long runs of ties, and Organ, which
// rises to the middle and then falls.
enum class Pattern { Random, Sorted, Reversed, AllEqual, FewValues, Organ };

// The same arguments give the same keys; only Random and FewValues draw from g, so the seed makes
// no difference to the others.
std::vector<I64> make_keys(I64 n, Pattern pat, unsigned seed) {
  std::mt19937_64 g(seed);
  std::vector<I64> k(static_cast<std::size_t>(n));
  for (I64 i = 0; i < n; ++i) {
    auto& v = k[static_cast<std::size_t>(i)];
    switch (pat) {
      case Pattern::Random: v = static_cast<I64>(g() % 1000003) - 500000; break;
      case Pattern::Sorted: v = i; break;
      case Pattern::Reversed: v = n - i; break;
      case Pattern::AllEqual: v = 7; break;
      case Pattern::FewValues: v = static_cast<I64>(g() % 3); break;
      // For n = 4 this gives 0, 1, 2, 1.
      case Pattern::Organ: v = i < n / 2 ? i : n - i; break;
    }
  }
  return k;
}

class SortTest : public ::testing::Test {
 protected:
  // Pivots come from the shared generator, so a fixed seed makes each test choose the same pivots
  // whatever ran before it.
  void SetUp() override { seed().RANDOM_SEED = 314159.0; }
};

TEST_F(SortTest, SortpGivesTheStablePermutationForIntegerKeys) {
  const std::vector<I64> sizes = {0, 1, 2, 3, 4, 5, 7, 16, 100, 1000, 20000};
  for (Pattern pat : {Pattern::Random, Pattern::Sorted, Pattern::Reversed, Pattern::AllEqual, Pattern::FewValues,
                      Pattern::Organ}) {
    for (I64 n : sizes) {
      const auto k = make_keys(n, pat, static_cast<unsigned>(n * 7 + static_cast<int>(pat)));
      // The -1 cannot pass for an item number, so an entry that sortp failed to write would show.
      std::vector<I64> perm(static_cast<std::size_t>(n), -1);
      sortp(n, perm, order5({k}));
      // Quicksort is not stable in itself; the result matches std::stable_sort because the order
      // settles equal keys by item number.
      const auto ref = stable_reference(n, [&](I64 a, I64 b) { return k[a - 1] < k[b - 1]; });
      ASSERT_EQ(perm, ref) << "pattern " << static_cast<int>(pat) << " n=" << n;
    }
  }
}

TEST_F(SortTest, SortpWithSeveralKeyColumnsAndRecords) {
  const I64 n = 5000;
  std::mt19937_64 g(3);
  std::vector<I64> k1(n), k2(n), k3(n), rec(3 * n);
  for (I64 i = 0; i < n; ++i) {
    // The three columns allow only 4 * 5 * 6 = 120 different triples for 5000 items, so ties on
    // all of them are certain.
    k1[i] = static_cast<I64>(g() % 4);
    k2[i] = static_cast<I64>(g() % 5);
    k3[i] = static_cast<I64>(g() % 6);
    rec[3 * i] = k1[i];
    rec[3 * i + 1] = k2[i];
    rec[3 * i + 2] = k3[i];
  }
  auto less = [&](I64 a, I64 b) {
    return std::tie(k1[a - 1], k2[a - 1], k3[a - 1]) < std::tie(k1[b - 1], k2[b - 1], k3[b - 1]);
  };
  const auto ref = stable_reference(n, less);
  std::vector<I64> perm(n);
  sortp(n, perm, order5({k1, k2, k3}));
  EXPECT_EQ(perm, ref);
  // The same keys laid out as records of three words must give the same permutation as three
  // separate columns.
  sortp(n, perm, order{rec, 3});
  EXPECT_EQ(perm, ref);
  // Only the first column counts when one key is given.
  sortp(n, perm, order5({k1}));
  EXPECT_EQ(perm, stable_reference(n, [&](I64 a, I64 b) { return k1[a - 1] < k1[b - 1]; }));
}

TEST_F(SortTest, SortpGivesTheStablePermutationForRealKeys) {
  const I64 n = 20000;
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  std::vector<double> a(n), rec(2 * n);
  for (I64 i = 0; i < n; ++i) {
    // Repeated values make the tie-break matter.
    a[i] = std::round(u(g) * 10.0) / 10.0;
    // Item x, counted from 1, has its two words at 2 * x - 2 and 2 * x - 1, as the reference below
    // reads them.
    rec[2 * i] = a[i];
    rec[2 * i + 1] = std::round(u(g));
  }
  std::vector<I64> perm(n);
  // The keys are whole tenths, far further apart than the tolerance of ordrrr, so the exact
  // comparison in the reference agrees with it.
  sortp(n, perm, ordrrr{a});
  EXPECT_EQ(perm, stable_reference(n, [&](I64 x, I64 y) { return a[x - 1] < a[y - 1]; }));
  sortp(n, perm, orderr{rec, 2});
  EXPECT_EQ(perm, stable_reference(n, [&](I64 x, I64 y) {
              return std::tie(rec[2 * x - 2], rec[2 * x - 1]) < std::tie(rec[2 * y - 2], rec[2 * y - 1]);
            }));
}

TEST_F(SortTest, OrdrrrTreatsValuesCloserThanItsToleranceAsEqual) {
  // 1.0, 1.0 - 5e-7, 1.0 + 5e-7 are "equal" and keep their order; 0.5 goes first.
  std::vector<double> a = {1.0, 1.0 - 5e-7, 1.0 + 5e-7, 0.5, 1.0 + 3e-6};
  std::vector<I64> perm(a.size());
  sortp(static_cast<I64>(a.size()), perm, ordrrr{a});
  // Item 4 is clearly smallest, items 1 to 3 tie and stay in item order, and item 5, which is 3e-6
  // above 1.0, lies beyond the tolerance and comes last.
  EXPECT_EQ(perm, (std::vector<I64>{4, 1, 2, 3, 5}));
  ordrrr o{a};
  // True although item 1 is the larger by 5e-7: the two count as equal and the lower item number
  // goes first.
  EXPECT_TRUE(o(1, 2));
  EXPECT_FALSE(o(2, 1));  // close: item order decides
  EXPECT_TRUE(o(4, 1));
  EXPECT_FALSE(o(5, 1));
}

TEST_F(SortTest, OrderrSaysFalseForNaN) {
  const double nan = std::nan("");
  std::vector<double> a = {nan, 1.0, 1.0};
  orderr o{a, 1};
  // A NaN is before nothing and nothing is before it, not even by item number, unlike the equal
  // pair 2 and 3.
  EXPECT_FALSE(o(1, 2));
  EXPECT_FALSE(o(2, 1));
  EXPECT_TRUE(o(2, 3));
  EXPECT_FALSE(o(3, 2));
  // A sort with NaN keys still ends and keeps every item.
  std::vector<double> v(1000);
  std::mt19937_64 g(5);
  for (auto& x : v) x = (g() % 7 == 0) ? nan : static_cast<double>(g() % 100);
  std::vector<I64> perm(v.size());
  sortp(static_cast<I64>(v.size()), perm, orderr{v, 1});
  // With NaN keys there is no defined order to compare with, so the check is only that each of the
  // items 1 to 1000 occurs once.
  std::sort(perm.begin(), perm.end());
  for (std::size_t i = 0; i < perm.size(); ++i) ASSERT_EQ(perm[i], static_cast<I64>(i + 1));
}

TEST_F(SortTest, InPlaceSortOrdersDataAndKeepsEveryItem) {
  for (Pattern pat : {Pattern::Random, Pattern::Sorted, Pattern::Reversed, Pattern::AllEqual, Pattern::FewValues}) {
    for (I64 n : {0, 1, 2, 3, 10, 999, 30000}) {
      auto k = make_keys(n, pat, static_cast<unsigned>(n + 100));
      // The tag records where each key started, so a key parted from its partner can be detected.
      std::vector<I64> tag(static_cast<std::size_t>(n));
      std::iota(tag.begin(), tag.end(), 1);
      auto want = k;
      std::sort(want.begin(), want.end());
      // A second column travels with the key.
      std::vector<std::pair<I64, I64>> pairs;
      for (I64 i = 0; i < n; ++i) pairs.emplace_back(k[i], tag[i]);
      // The exchange moves both columns while the order reads k as it stands at that moment, so
      // the two must refer to the same vector.
      sort(n, exch5({k, tag}), order5({k}));
      ASSERT_EQ(k, want) << "pattern " << static_cast<int>(pat) << " n=" << n;
      std::vector<std::pair<I64, I64>> after;
      for (I64 i = 0; i < n; ++i) after.emplace_back(k[i], tag[i]);
      // Equal keys may end in any order here, so the pairs are compared as sorted sets rather than
      // position by position.
      std::sort(pairs.begin(), pairs.end());
      std::sort(after.begin(), after.end());
      ASSERT_EQ(after, pairs);
    }
  }
}

TEST_F(SortTest, InPlaceSortOfRecords) {
  const I64 n = 3000, nw = 3;
  std::mt19937_64 g(8);
  std::vector<I64> ir(n * nw);
  std::vector<double> rr(n * nw);
  for (auto& x : ir) x = static_cast<I64>(g() % 10);
  for (auto& x : rr) x = static_cast<double>(g() % 10) * 0.5;
  // Cuts the flat array into rows of nw words, whose vector comparison goes word by word from the
  // first, as the record orders do.
  auto rows = [&](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    std::vector<std::vector<T>> r;
    for (I64 i = 0; i < n; ++i) r.emplace_back(v.begin() + i * nw, v.begin() + (i + 1) * nw);
    return r;
  };
  auto want_i = rows(ir);
  auto want_r = rows(rr);
  std::sort(want_i.begin(), want_i.end());
  std::sort(want_r.begin(), want_r.end());
  // All three words are keys, so rows that tie are identical and the sorted result is unique
  // although the sort is not stable.
  sort(n, exch{ir, nw}, order{ir, nw});
  sort(n, exchr{rr, nw}, orderr{rr, nw});
  EXPECT_EQ(rows(ir), want_i);
  EXPECT_EQ(rows(rr), want_r);
}

// The partition scheme written recursively; with the same generator it must
// draw the same pivots and leave the same permutation as the stack version.
struct RecursiveModel {
  std::vector<I64>& pm;  // 1-based: pm[0] unused
  const std::vector<I64>& key;
  I64 draws = 0;
  // Equal keys go by item number, and an item stands before itself. The scans below therefore pass
  // over the pivot's own slot, and pm[p] stays the pivot during the exchanges.
  bool before(I64 a, I64 b) const { return key[a - 1] != key[b - 1] ? key[a - 1] < key[b - 1] : b >= a; }
  void run(I64 l, I64 r) {
    if (l >= r) return;
    // Two items need one comparison and no pivot, so no number is drawn; the draw counts of the
    // tests depend on this.
    if (r == l + 1) {
      if (!before(pm[l], pm[r])) std::swap(pm[l], pm[r]);
      return;
    }
    ++draws;
    // The draw is below 1 and the product is cut to a whole number, so p lies in l to r - 1. With
    // l = 1, r = 3 and a draw of 0.45872, 2 * 0.45872 = 0.917 becomes 0 and p = 1.
    const I64 p = l + static_cast<I64>(static_cast<double>(r - l) * ggubfs());
    I64 i = l - 1, j = r + 1;
    for (;;) {
      // The test against r ends the scan when every remaining item stands before the pivot; the
      // scan from the right has the same guard at l.
      do ++i;
      while (before(pm[i], pm[p]) && i != r);
      do --j;
      while (before(pm[p], pm[j]) && j != l);
      if (i >= j) break;
      std::swap(pm[i], pm[j]);
    }
    // The scans met to the left of the pivot: it moves to the meeting place and the right part
    // starts just after it. In the other case it goes to j and the left part ends just before it.
    if (i < p) {
      std::swap(pm[i], pm[p]);
      ++i;
    } else if (p < j) {
      std::swap(pm[j], pm[p]);
      --j;
    }
    // The shorter part is finished before the longer one.
    if (j - l > r - i) {
      // Both parts draw from one generator, so the order of the two calls decides which draws each
      // part gets. Swapping them would break the match with sortp.
      run(i, r);
      run(l, j);
    } else {
      run(l, j);
      run(i, r);
    }
  }
};

TEST_F(SortTest, SortpDrawsOnePivotPerPartitionOfThreeOrMore) {
  // Small cases worked by hand.
  struct Case {
    std::vector<I64> keys;
    I64 draws;
  };
  // For {3, 1, 2} the one draw picks p = 1, key 3. The left scan runs to the end, the pivot is
  // exchanged into slot 3, and the pair left in slots 1 and 2 is ordered without a draw.
  for (const Case& c : {Case{{}, 0}, Case{{5}, 0}, Case{{2, 1}, 0}, Case{{1, 2}, 0}, Case{{3, 1, 2}, 1}}) {
    seed().RANDOM_SEED = 314159.0;
    std::vector<I64> perm(c.keys.size());
    sortp(static_cast<I64>(c.keys.size()), perm, order5({c.keys}));
    EXPECT_EQ(draws_between(314159.0, seed().RANDOM_SEED), c.draws) << c.keys.size();
  }
  // n = 2 out of order: one exchange and no draw.
  seed().RANDOM_SEED = 314159.0;
  std::vector<I64> two = {9, 4}, p2(2);
  sortp(2, p2, order5({two}));
  EXPECT_EQ(p2, (std::vector<I64>{2, 1}));
  // An unchanged seed proves that nothing was drawn.
  EXPECT_EQ(seed().RANDOM_SEED, 314159.0);

  for (Pattern pat : {Pattern::Random, Pattern::Sorted, Pattern::Reversed, Pattern::AllEqual, Pattern::FewValues}) {
    for (I64 n : {3, 4, 10, 257, 5000}) {
      const auto k = make_keys(n, pat, 77);
      seed().RANDOM_SEED = 12345.0;
      std::vector<I64> perm(n);
      sortp(n, perm, order5({k}));
      const double after = seed().RANDOM_SEED;

      seed().RANDOM_SEED = 12345.0;
      std::vector<I64> pm(n + 1);
      // pm[k] = k, so slot 0 is only padding and the model can count from 1 as sortp's item
      // numbers do.
      std::iota(pm.begin(), pm.end(), 0);
      RecursiveModel m{pm, k};
      m.run(1, n);
      ASSERT_EQ(std::vector<I64>(pm.begin() + 1, pm.end()), perm);
      // Equal permutations could come from different pivots; equal seeds show that the model and
      // sortp also used the generator equally often.
      ASSERT_EQ(seed().RANDOM_SEED, after);
      ASSERT_EQ(draws_between(12345.0, after), m.draws);
      ASSERT_GE(m.draws, 1);
    }
  }
}

// Items moved with their numbers: the order and the draws of sortp itself.
TEST_F(SortTest, SortpMovingGivesSortpsPermutationAndDraws) {
  for (Pattern pat : {Pattern::Random, Pattern::Sorted, Pattern::Reversed, Pattern::AllEqual, Pattern::FewValues,
                      Pattern::Organ}) {
    for (I64 n : {1, 2, 3, 10, 257, 5000}) {
      const auto k = make_keys(n, pat, 91);
      seed().RANDOM_SEED = 2718.0;
      std::vector<I64> perm(static_cast<std::size_t>(n));
      sortp(n, perm, order5({k}));
      const double after = seed().RANDOM_SEED;

      seed().RANDOM_SEED = 2718.0;
      std::vector<std::pair<I64, I64>> items;
      // Pairs compare by key and then by item number, which gives the same tie-break as order5.
      for (I64 i = 0; i < n; ++i) items.emplace_back(k[static_cast<std::size_t>(i)], i + 1);
      std::pair<I64, I64>* it = items.data() - 1;
      sortp_moving(
          n, [it](I64 i, I64 j) { std::swap(it[i], it[j]); }, [it](I64 i, I64 j) { return it[i] < it[j]; });
      // Read in their new order, the item numbers carried along are the permutation that sortp
      // writes.
      std::vector<I64> moved;
      for (const auto& e : items) moved.push_back(e.second);
      ASSERT_EQ(moved, perm) << n;
      ASSERT_EQ(seed().RANDOM_SEED, after) << n;
    }
  }
}

TEST_F(SortTest, SameSeedSameExchangesAndLaterDrawsChange) {
  const I64 n = 2000;
  const auto k0 = make_keys(n, Pattern::FewValues, 4);
  auto run = [&](std::vector<I64>& log) {
    auto k = k0;
    std::vector<I64> tag(n);
    std::iota(tag.begin(), tag.end(), 1);
    exch5 ex({k, tag});
    sort(
        n,
        [&](I64 i, I64 j) {
          // Logging each exchange compares the path taken, not just the result, which could agree
          // by chance.
          log.push_back(i);
          log.push_back(j);
          ex(i, j);
        },
        order5({k}));
    return tag;
  };
  seed().RANDOM_SEED = 42.0;
  std::vector<I64> log1, log2;
  const auto t1 = run(log1);
  const double s1 = seed().RANDOM_SEED;
  seed().RANDOM_SEED = 42.0;
  const auto t2 = run(log2);
  EXPECT_EQ(log1, log2);
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(seed().RANDOM_SEED, s1);
  // The sort has used up draws, so whatever draws after it gets other numbers than it would
  // without the sort.
  EXPECT_NE(s1, 42.0);
}

TEST_F(SortTest, LargeSortedAndReversedInputsStayNearNLogN) {
  const I64 n = 100000;
  for (Pattern pat : {Pattern::Sorted, Pattern::Reversed, Pattern::AllEqual}) {
    const auto k = make_keys(n, pat, 1);
    I64 calls = 0;
    order5 o({k});
    std::vector<I64> perm(n);
    sortp(n, perm, [&](I64 i, I64 j) {
      ++calls;
      return o(i, j);
    });
    const double nlogn = static_cast<double>(n) * std::log2(static_cast<double>(n));
    // n * log2(n) is about 1.66 million here, so the bound is about 13.3 million calls; quadratic
    // behaviour would take billions.
    EXPECT_LT(static_cast<double>(calls), 8.0 * nlogn) << static_cast<int>(pat);
    EXPECT_TRUE(std::is_sorted(perm.begin(), perm.end(), [&](I64 a, I64 b) { return k[a - 1] < k[b - 1]; }));
  }
}

// An order that answers false for an item against itself (a strict "<", as
// callers write by habit) still sorts: an item always stands before itself.
TEST_F(SortTest, StrictOrdersSortToo) {
  for (I64 n : {3, 10, 100, 5000}) {
    std::vector<double> key(static_cast<std::size_t>(n));
    seed().RANDOM_SEED = 1234.0 + static_cast<double>(n);
    for (double& v : key) v = ggubfs();
    std::vector<double> ties(key);
    // Draws are below 1, so the keys become 0, 1, 2 or 3.
    for (double& v : ties) v = std::floor(v * 4.0);  // many equal keys
    for (const std::vector<double>* k : {&key, &ties}) {
      auto less = [k](I64 a, I64 b) { return (*k)[a - 1] < (*k)[b - 1]; };
      std::vector<I64> perm(static_cast<std::size_t>(n));
      sortp(n, perm, less);
      EXPECT_TRUE(std::is_sorted(perm.begin(), perm.end(), less)) << n;
      // Being in order is not enough, since a repeated item would pass that check too; sorted, the
      // numbers must be exactly 1 to n.
      std::vector<I64> seen(perm);
      std::sort(seen.begin(), seen.end());
      for (I64 i = 0; i < n; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i + 1);
      // The in-place sort changes its data, so it works on a copy and leaves the source keys as
      // they were.
      std::vector<double> data(*k);
      sort(
          n, [&](I64 a, I64 b) { std::swap(data[a - 1], data[b - 1]); },
          [&](I64 a, I64 b) { return data[a - 1] < data[b - 1]; });
      EXPECT_TRUE(std::is_sorted(data.begin(), data.end())) << n;
    }
  }
}

TEST_F(SortTest, AllEqualKeysGiveTheIdentityPermutation) {
  const I64 n = 1000;
  std::vector<I64> k(n, 3), perm(n);
  sortp(n, perm, order5({k}));
  // With no key to tell items apart, the item number alone decides, and any other order would mean
  // the tie-break was lost.
  for (I64 i = 0; i < n; ++i) ASSERT_EQ(perm[i], i + 1);
}

}  // namespace
}  // namespace zeb
