// The node graph of SKELeton, its chain search and thinning.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "services/report.hpp"

namespace zeb::skel {

// The node graph and its traversals.
struct Graph {
  std::int64_t n = 0, mxsd = 10000;
  std::vector<std::int64_t> x, y, z;        // [1..n]
  // Node numbers are held in 32 bits (the table is capped below 2^32): the
  // searches of thinning walk these lists at random, and half the bytes
  // keep twice as much of them in cache.
  std::vector<std::uint8_t> numnbr;
  std::vector<std::uint32_t> nbr;           // nbr[6 (node - 1) + k]
  std::vector<char> visited, removed;
  std::vector<std::int64_t> stack;          // 0..mxsd

  std::int64_t nb(std::int64_t node, std::int64_t k) const { return nbr[static_cast<std::size_t>(6 * (node - 1) + k)]; }

  // The traversal from start over the nodes not in `skip`, marking `mark`.
  // Only branch nodes go onto the stack; with `checked` a stack that would
  // outgrow MaXSearchDepth is reported (it is never written past it).
  // The nodes it marks are appended to `reached` when given.
  std::int64_t walk(std::int64_t start, std::vector<char>& mark, const std::vector<char>& skip, bool checked,
                    std::vector<std::int64_t>* reached = nullptr) {
    const auto at = [](std::vector<char>& v, std::int64_t i) -> char& { return v[static_cast<std::size_t>(i)]; };
    if (numnbr[static_cast<std::size_t>(start)] == 0) {
      at(mark, start) = 1;
      if (reached) reached->push_back(start);
      return 1;
    }
    std::int64_t count = 0, depth = 0, cur = start;
    bool reported = false;
    while (depth >= 0) {
      if (!at(mark, cur)) {
        at(mark, cur) = 1, ++count;
        if (reached) reached->push_back(cur);
      }
      std::int64_t c1 = 0, open = 0;
      for (std::int64_t k = 0; k < numnbr[static_cast<std::size_t>(cur)]; ++k) {
        const std::int64_t m = nb(cur, k);
        if (mark[static_cast<std::size_t>(m)] || skip[static_cast<std::size_t>(m)]) continue;
        if (open++ == 0) c1 = m;
      }
      if (open == 0) {
        cur = stack[static_cast<std::size_t>(std::max<std::int64_t>(depth, 0))];
        --depth;
      } else if (open == 1) {
        cur = c1;
      } else {
        if (!(depth > 0 && stack[static_cast<std::size_t>(depth)] == cur)) {
          if (depth + 1 >= mxsd && checked && !reported) {
            wrndie(-5, "XSKEleton", "MaXSearchDepth too small.");
            reported = true;
          }
          if (depth + 1 <= mxsd) stack[static_cast<std::size_t>(++depth)] = cur;
        }
        cur = c1;
      }
    }
    return count;
  }
  // VISITED holds the chain of the last search only: clearing what that
  // search marked keeps the cost of a search to the size of its chain.
  std::vector<std::int64_t> last;
  std::int64_t search(std::int64_t start) {
    for (std::int64_t i : last) visited[static_cast<std::size_t>(i)] = 0;
    last.clear();
    return walk(start, visited, removed, true, &last);
  }
  void destroy(std::int64_t start) {
    // Candidates are the nodes not yet removed: the mark and the skip are one.
    std::vector<char>& r = removed;
    walk(start, r, r, false);
  }
};


// True when every entry of the neighbour table has its reverse: n lists m
// exactly when m lists n.  Symmetry images can break this (a rotation may
// turn a face offset into one that is not), and the breadth-first test of
// thinning agrees with the chain search only on a symmetric table.
[[nodiscard]] inline bool symmetric(const Graph& g) {
  for (std::int64_t i = 1; i <= g.n; ++i)
    for (std::int64_t k = 0; k < g.numnbr[static_cast<std::size_t>(i)]; ++k) {
      const std::int64_t m = g.nb(i, k);
      bool back = false;
      for (std::int64_t l = 0; l < g.numnbr[static_cast<std::size_t>(m)] && !back; ++l) back = g.nb(m, l) == i;
      if (!back) return false;
    }
  return true;
}

// How thinning asks whether a node's open neighbours stay connected without
// it: the chain search from its second open neighbour (tried first within a
// few steps), or the breadth-first test (the same answers on a symmetric table, far less work); Auto picks the
// breadth-first test exactly when the table is symmetric.
enum class Connectivity { Auto, Chain, Breadth };

// Thinning, lowest density first, one pass: sets `removed` and returns the
// number of nodes it removed.  density(i) is the map value at node i.
template <class Density>
std::int64_t thin(Graph& g, Density&& density, double maxden, double epden, Connectivity how = Connectivity::Auto) {
  const std::size_t nn = static_cast<std::size_t>(g.n + 1);
  if (how == Connectivity::Auto) how = symmetric(g) ? Connectivity::Breadth : Connectivity::Chain;
  // Whether j's open neighbours stay connected without j is the question
  // the chain search from one of them answers.  The breadth-first test grows
  // from every open neighbour at once, one node per group in turn, groups
  // merging where they meet.  All merged: connected.  A group that runs out
  // of nodes before meeting the others is a chain of its own: not connected.
  // On a symmetric table that is the chain search's answer, at the cost of
  // the smallest piece the removal would cut off rather than of the whole
  // chain; a one-way entry lets a group reach a node the chain search from
  // another could not, so there the chain search itself is run.
  std::vector<std::uint32_t> stamp(nn, 0);  // the number of the test that saw the node
  std::vector<std::uint8_t> owner(how == Connectivity::Breadth ? nn : 0, 0);   // and the group that reached it
  std::uint32_t mark = 0;
  std::array<std::vector<std::int64_t>, 6> queue;
  std::array<std::size_t, 6> head{};
  std::array<int, 6> parent{};
  auto root = [&](int a) {
    while (parent[static_cast<std::size_t>(a)] != a) a = parent[static_cast<std::size_t>(a)];
    return a;
  };
  auto stays_connected = [&](std::int64_t j) {
    ++mark;
    int groups = 0;
    for (std::int64_t k = 0; k < g.numnbr[static_cast<std::size_t>(j)]; ++k) {
      const std::int64_t m = g.nb(j, k);
      const std::size_t sm = static_cast<std::size_t>(m);
      if (g.removed[sm] || stamp[sm] == mark) continue;  // j itself is removed by now
      stamp[sm] = mark;
      owner[sm] = static_cast<std::uint8_t>(groups);
      const std::size_t gi = static_cast<std::size_t>(groups);
      queue[gi].assign(1, m);
      head[gi] = 0;
      parent[gi] = groups;
      ++groups;
    }
    int sets = groups;
    while (sets > 1) {
      for (int r = 0; r < groups && sets > 1; ++r) {
        if (root(r) != r) continue;
        // one node from any group of the set r
        int q = -1;
        for (int t = 0; t < groups && q < 0; ++t)
          if (root(t) == r && head[static_cast<std::size_t>(t)] < queue[static_cast<std::size_t>(t)].size()) q = t;
        if (q < 0) return false;
        const std::size_t sq = static_cast<std::size_t>(q);
        const std::int64_t u = queue[sq][head[sq]++];
        for (std::int64_t k = 0; k < g.numnbr[static_cast<std::size_t>(u)]; ++k) {
          const std::int64_t m = g.nb(u, k);
          const std::size_t sm = static_cast<std::size_t>(m);
          if (g.removed[sm]) continue;
          if (stamp[sm] != mark) {
            stamp[sm] = mark;
            owner[sm] = static_cast<std::uint8_t>(q);
            queue[sq].push_back(m);
          } else if (const int o = root(static_cast<int>(owner[sm])); o != r) {
            parent[static_cast<std::size_t>(o)] = r;
            --sets;
          }
        }
      }
    }
    return true;
  };
  // Whether the chain search from `from` would reach every open neighbour of
  // j: first asked within a few steps of `from` along the lists (a search
  // that reaches them all there says yes), the chain search itself run
  // only when that fails.
  std::vector<std::int64_t> front, next;
  auto chain_reaches_all = [&](std::int64_t j, std::int64_t from) {
    auto all = [&](auto&& reached) {
      for (std::int64_t k = 0; k < g.numnbr[static_cast<std::size_t>(j)]; ++k) {
        const std::size_t m = static_cast<std::size_t>(g.nb(j, k));
        if (!g.removed[m] && !reached(m)) return false;
      }
      return true;
    };
    constexpr int kSteps = 6;
    ++mark;
    front.assign(1, from);
    stamp[static_cast<std::size_t>(from)] = mark;
    auto seen = [&](std::size_t m) { return stamp[m] == mark; };
    for (int step = 0; step < kSteps && !front.empty(); ++step) {
      next.clear();
      for (std::int64_t u : front)
        for (std::int64_t k = 0; k < g.numnbr[static_cast<std::size_t>(u)]; ++k) {
          const std::int64_t m = g.nb(u, k);
          const std::size_t sm = static_cast<std::size_t>(m);
          if (g.removed[sm] || stamp[sm] == mark) continue;
          stamp[sm] = mark;
          next.push_back(m);
        }
      if (all(seen)) return true;
      front.swap(next);
    }
    g.search(from);
    return all([&](std::size_t m) { return g.visited[m] != 0; });
  };
  std::int64_t nthin = 0;
  for (std::int64_t j = 1; j <= g.n; ++j) {
    const std::size_t sj = static_cast<std::size_t>(j);
    const double dj = density(j);
    if (!(dj < maxden)) continue;
    std::int64_t open = 0, second = 0;
    for (std::int64_t k = 0; k < g.numnbr[sj]; ++k) {
      const std::int64_t m = g.nb(j, k);
      if (g.removed[static_cast<std::size_t>(m)]) continue;
      if (++open <= 2) second = m;
    }
    if (open < 2) {
      g.removed[sj] = dj <= epden;
    } else {
      g.removed[sj] = 1;  // the searches go round j
      g.removed[sj] = how == Connectivity::Breadth ? stays_connected(j) : chain_reaches_all(j, second);
    }
    if (g.removed[sj]) ++nthin;
  }
  return nthin;
}

}  // namespace zeb::skel
