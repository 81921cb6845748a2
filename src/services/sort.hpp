// Quicksort with random pivots over caller-supplied order and exchange callbacks, and the standard keys.
#pragma once

// Usual usage:
//   sortp(n, perm, ordrrr(values));            // permutation, data untouched, stable
//   sort(n, exch5({k1, k2}), order5({k1, k2})); // data sorted in place
// Items are numbered 1..n.  An order callable answers "may item i stand before
// item j?" (an item always stands before itself, so a strict order sorts as
// well); an exchange callable swaps items i and j.
// Each partition of three or more items draws one pivot from ggubfs, so a
// sort advances RANDOM_SEED and is reproduced exactly after SET SEED.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "services/report.hpp"
#include "services/vfynum.hpp"

namespace zeb {

namespace sort_detail {
// Pending segments (low, high).  It grows as needed; pushing the longer part
// keeps it near log2 n pairs anyway.
using Stack = std::vector<std::int64_t>;

// The partition loop shared by both forms.  `before(i, j)` compares the items
// at positions i and j, `swap(i, j)` exchanges positions.  With
// exclude_pivot the placed pivot leaves both parts (permutation form).
template <class Before, class Swap>
void quicksort(std::int64_t n, Before&& before_or_strict, Swap&& swap, Stack& stack, bool exclude_pivot) {
  if (n <= 1) return;
  // An item stands before itself whatever the order says: a strict order
  // would stop a scan on the pivot and move it, and the sort would fail.
  auto before = [&](std::int64_t i, std::int64_t j) { return i == j || before_or_strict(i, j); };
  stack.clear();
  std::int64_t l = 1, r = n;
  for (;;) {
    bool next = true;  // false: take the next pending segment
    if (r == l + 1) {
      if (!before(l, r)) swap(l, r);
      next = false;
    } else {
      const double u = ggubfs();
      const std::int64_t p = l + static_cast<std::int64_t>(static_cast<double>(r - l) * u);
      std::int64_t i = l - 1, j = r + 1;
      for (;;) {
        do {
          ++i;
        } while (before(i, p) && i != r);
        do {
          --j;
        } while (before(p, j) && j != l);
        if (i < j) {
          swap(i, j);
        } else {
          break;
        }
      }
      if (i < p) {
        swap(i, p);
        if (exclude_pivot) ++i;
      } else if (p < j) {
        swap(j, p);
        if (exclude_pivot) --j;
      }
      if (j - l > r - i) {
        stack.push_back(l);
        stack.push_back(j);
        l = i;
      } else {
        stack.push_back(i);
        stack.push_back(r);
        r = j;
      }
      if (l == r) next = false;
    }
    if (!next) {
      bool found = false;
      while (!stack.empty()) {
        r = stack.back();
        stack.pop_back();
        l = stack.back();
        stack.pop_back();
        if (l != r) {
          found = true;
          break;
        }
      }
      if (!found) return;
    }
  }
}
}  // namespace sort_detail

// sort2: the in-place sort on a stack the caller keeps (reused across calls).
template <class Exch, class Order>
void sort2(std::int64_t n, Exch&& exch, Order&& order, std::vector<std::int64_t>& stack) {
  sort_detail::quicksort(
      n, [&](std::int64_t i, std::int64_t j) { return static_cast<bool>(order(i, j)); },
      [&](std::int64_t i, std::int64_t j) { exch(i, j); }, stack, false);
}

// sort: items 1..n sorted in place; order is called with item positions.
template <class Exch, class Order>
void sort(std::int64_t n, Exch&& exch, Order&& order) {
  if (n <= 0) return;
  std::vector<std::int64_t> stack;
  sort2(n, exch, order, stack);
}

// sortp2: perm(1..n) (perm[0..n-1]) is filled with 1..n and sorted; order is
// called with item numbers, so index tie-breaks keep equal keys in input order.
template <class Order>
void sortp2(std::int64_t n, std::span<std::int64_t> perm, Order&& order, std::vector<std::int64_t>& stack) {
  if (n <= 0) return;
  if (perm.size() < static_cast<std::size_t>(n)) {  // a coding error: stop
    wrndie(-5, "SORTP", "permutation shorter than the item count");
    die();
  }
  for (std::int64_t k = 0; k < n; ++k) perm[static_cast<std::size_t>(k)] = k + 1;
  std::int64_t* pm = perm.data() - 1;  // 1-based view of the same storage
  sort_detail::quicksort(
      n, [&](std::int64_t i, std::int64_t j) { return static_cast<bool>(order(pm[i], pm[j])); },
      [&](std::int64_t i, std::int64_t j) { std::swap(pm[i], pm[j]); }, stack, true);
}

// sortp: the permutation that sorts items 1..n; the data are not moved.
template <class Order>
void sortp(std::int64_t n, std::span<std::int64_t> perm, Order&& order) {
  if (n <= 0) return;
  std::vector<std::int64_t> stack;
  sortp2(n, perm, order, stack);
}

// sortp_moving: sortp's sort (the same comparisons, pivots and draws) on items
// that are moved themselves: order and exch take positions 1..n, as for sort.
// Items held with their number sort to the same order as sortp gives.
template <class Exch, class Order>
void sortp_moving(std::int64_t n, Exch&& exch, Order&& order) {
  if (n <= 0) return;
  std::vector<std::int64_t> stack;
  sort_detail::quicksort(
      n, [&](std::int64_t i, std::int64_t j) { return static_cast<bool>(order(i, j)); },
      [&](std::int64_t i, std::int64_t j) { exch(i, j); }, stack, true);
}

// ---- Standard order and exchange callables ----
// Arrays are the plain 0-based storage of items 1..n (item i at [i-1]).

// Integer key columns compared in turn; all equal: by item number.
struct order5 {
  std::vector<std::span<const std::int64_t>> keys;
  order5(std::initializer_list<std::span<const std::int64_t>> k) : keys(k) {}
  [[nodiscard]] bool operator()(std::int64_t i, std::int64_t j) const;
};
struct exch5 {
  std::vector<std::span<std::int64_t>> keys;
  exch5(std::initializer_list<std::span<std::int64_t>> k) : keys(k) {}
  void operator()(std::int64_t i, std::int64_t j) const;
};

// Records of nw integers compared word by word; all equal: by item number.
struct order {
  std::span<const std::int64_t> a;
  std::int64_t nw;
  [[nodiscard]] bool operator()(std::int64_t i, std::int64_t j) const;
};
struct exch {
  std::span<std::int64_t> a;
  std::int64_t nw;
  void operator()(std::int64_t i, std::int64_t j) const;
};

// Reals closer than 1.0E-6 count as equal and keep their item order.
struct ordrrr {
  std::span<const double> a;
  [[nodiscard]] bool operator()(std::int64_t i, std::int64_t j) const;
};

// Records of nw reals compared exactly; a NaN in the deciding pair says false.
struct orderr {
  std::span<const double> a;
  std::int64_t nw;
  [[nodiscard]] bool operator()(std::int64_t i, std::int64_t j) const;
};
struct exchr {
  std::span<double> a;
  std::int64_t nw;
  void operator()(std::int64_t i, std::int64_t j) const;
};

}  // namespace zeb
