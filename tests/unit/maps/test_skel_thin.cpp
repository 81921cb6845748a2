// SKELeton thinning: the breadth-first connectivity test against the chain
// search, on neighbour tables with and without one-way entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "maps/xskel_graph.hpp"

namespace {

using zeb::skel::Connectivity;
using zeb::skel::Graph;

// Nodes 1..n in ascending density; lists[i - 1] is node i's neighbour list.
Graph make_graph(const std::vector<std::vector<std::uint32_t>>& lists) {
  Graph g;
  g.n = static_cast<std::int64_t>(lists.size());
  const std::size_t nn = lists.size() + 1;
  g.numnbr.assign(nn, 0);
  g.nbr.assign(6 * std::max<std::size_t>(lists.size(), 1), 0);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (std::uint32_t m : lists[i]) g.nbr[6 * i + g.numnbr[i + 1]++] = m;
  }
  g.visited.assign(nn, 0);
  g.removed.assign(nn, 0);
  g.stack.assign(static_cast<std::size_t>(g.mxsd + 1), 0);
  return g;
}

// Every node below MAXDen 6 and above EPDEn 2: only the connectivity test removes.
std::vector<char> thinned(const std::vector<std::vector<std::uint32_t>>& lists, Connectivity how) {
  Graph g = make_graph(lists);
  zeb::skel::thin(g, [](std::int64_t) { return 3.0; }, 6.0, 2.0, how);
  return g.removed;
}

// The plain replay: every test a whole chain search from the second open neighbour.
std::vector<char> replayed(const std::vector<std::vector<std::uint32_t>>& lists) {
  Graph g = make_graph(lists);
  for (std::int64_t j = 1; j <= g.n; ++j) {
    const std::size_t sj = static_cast<std::size_t>(j);
    std::int64_t open = 0, second = 0;
    for (std::int64_t k = 0; k < g.numnbr[sj]; ++k)
      if (!g.removed[static_cast<std::size_t>(g.nb(j, k))] && ++open <= 2) second = g.nb(j, k);
    if (open < 2) continue;
    g.removed[sj] = 1;
    g.search(second);
    for (std::int64_t k = 0; k < g.numnbr[sj]; ++k) {
      const std::size_t m = static_cast<std::size_t>(g.nb(j, k));
      if (!g.removed[m] && !g.visited[m]) g.removed[sj] = 0;
    }
  }
  return g.removed;
}

TEST(SkelThin, SymmetryOfTheNeighbourTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> lists;
    bool symmetric;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"isolated", {{}, {}}, true},
      {"ring", {{2, 4}, {1, 3}, {2, 4}, {3, 1}}, true},
      {"one-way", {{2}, {}}, false},
      {"one-way in a ring", {{2, 4}, {1, 3}, {2, 4}, {3}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(zeb::skel::symmetric(make_graph(c.lists)), c.symmetric) << c.name;
}

// Node 1 has open neighbours 2 and 3 (3 the second); 2 reaches 3 only
// through the one-way entries 2 -> 4 -> 3, and 3 lists nothing but 1.  The
// chain search from 3 reaches 3 alone and keeps 1; a breadth-first test
// grown from both would meet at 3 and remove it.
TEST(SkelThin, OneWayEntriesTakeTheChainSearch) {
  const std::vector<std::vector<std::uint32_t>> lists{{2, 3}, {1, 4}, {1}, {3}};
  ASSERT_FALSE(zeb::skel::symmetric(make_graph(lists)));
  const std::vector<char> chain = replayed(lists);
  EXPECT_EQ(chain[1], 0);
  EXPECT_NE(thinned(lists, Connectivity::Breadth), chain);
  EXPECT_EQ(thinned(lists, Connectivity::Auto), chain);
}

// Random tables of up to 6 entries a node, against the plain replay: the
// chain test (with its short search first) always agrees, the breadth-first
// test on symmetric tables; with one-way entries the default is the chain
// test, and some tables show the two tests apart.
TEST(SkelThin, RandomTablesAgreeWithTheChainSearch) {
  std::mt19937 rng(62);
  int differing = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::uint32_t n = 4 + rng() % 36;
    std::vector<std::vector<std::uint32_t>> lists(n);
    const bool one_way = trial % 2 == 1;
    for (int e = 0; e < static_cast<int>(2 * n); ++e) {
      const std::uint32_t a = 1 + rng() % n, b = 1 + rng() % n;
      if (a == b || lists[a - 1].size() >= 6 || lists[b - 1].size() >= 6) continue;
      if (std::find(lists[a - 1].begin(), lists[a - 1].end(), b) != lists[a - 1].end()) continue;
      lists[a - 1].push_back(b);
      if (!one_way || rng() % 3 != 0) lists[b - 1].push_back(a);
    }
    const bool sym = zeb::skel::symmetric(make_graph(lists));
    const std::vector<char> chain = replayed(lists);
    EXPECT_EQ(thinned(lists, Connectivity::Chain), chain) << "trial " << trial;
    const std::vector<char> breadth = thinned(lists, Connectivity::Breadth);
    if (sym) {
      EXPECT_EQ(breadth, chain) << "trial " << trial;
    }
    EXPECT_EQ(thinned(lists, Connectivity::Auto), chain) << "trial " << trial;
    differing += breadth != chain;
  }
  EXPECT_GT(differing, 0);
}

}  // namespace
