// Row-sparse coefficient stores of the less-memory translation function: rows, their look-up, growth and statistics.
#include "search/tsmapdlm.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"

namespace zeb {

namespace {

using cd = std::complex<double>;

std::int64_t* keys_of(const TsRow& r) { return heap_i8(r.keys); }
cd* coefs_of(const TsRow& r) { return heap_c8(r.coefs); }

// Keys 1..n searched in the window lo..hi (1-based, inclusive).
RowPosition search(const std::int64_t* keys, std::int64_t n, std::int64_t key) {
  // A window of 21 or more keys is halved and a shorter one is scanned, so a halving leaves at
  // least 10 keys and cannot empty the window.
  std::int64_t lo = 1, hi = n;
  while (hi - lo >= 20) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const std::int64_t k = keys[mid - 1];
    if (k == key) return {mid, true};
    if (k < key) lo = mid + 1;
    else hi = mid - 1;
  }
  // The first key not below the wanted one is either the match or the place to insert. In keys 2,
  // 5, 9, looking for 6 stops at position 3, not found.
  for (std::int64_t p = lo; p <= hi; ++p)
    if (keys[p - 1] >= key) return {p, keys[p - 1] == key};
  // With no keys lo = 1 and hi = 0, which gives position 1. Otherwise every key of the window was
  // smaller, and the new key belongs just after hi.
  return {lo > hi ? lo : hi + 1, false};
}

}  // namespace

TsStores& tsstores() {
  static TsStores s;
  return s;
}

std::span<TsRow> ts_rows(const TsStore& s) {
  if (!s.allocated() || s.rows == 0) return {};
  return {reinterpret_cast<TsRow*>(heap_i8(s.rows)), static_cast<std::size_t>(ts_row_count(s.N1, s.N2))};
}

std::span<const std::int64_t> row_keys(const TsRow& r) {
  // The test is on capacity because after freizcf count still holds the old size while the block
  // it described is gone.
  if (r.capacity == 0) return {};
  return {keys_of(r), static_cast<std::size_t>(r.count)};
}

std::span<const std::complex<double>> row_coefs(const TsRow& r) {
  if (r.capacity == 0) return {};
  return {coefs_of(r), static_cast<std::size_t>(r.count)};
}

RowPosition findinrow(std::span<const std::int64_t> keys, std::int64_t key) {
  return search(keys.data(), static_cast<std::int64_t>(keys.size()), key);
}

void add2row(TsRow& row, std::int64_t key, std::complex<double> z) {
  // A row without blocks may carry a count left by an earlier pass. Setting it to 1 here drops
  // that hint.
  if (row.capacity == 0) {
    row.keys = allhp(heap_words_for<std::int64_t>(1));
    row.coefs = allhp(heap_words_for<cd>(1));
    row.capacity = 1;
    row.count = 1;
    keys_of(row)[0] = key;
    coefs_of(row)[0] = z;
    return;
  }
  const std::int64_t n = row.count;
  // Rows sized by allizcf have room but no keys yet, so their first key goes to position 1 without
  // a search.
  const RowPosition at = n == 0 ? RowPosition{1, false} : search(keys_of(row), n, key);
  if (at.found) {
    coefs_of(row)[at.position - 1] += z;
    return;
  }
  if (n == row.capacity) {
    // Doubling keeps a dense pass linear; one entry per insertion would be quadratic.
    const std::int64_t c = row.capacity, grown = 2 * c;
    row.keys = reahp(row.keys, heap_words_for<std::int64_t>(c), heap_words_for<std::int64_t>(grown));
    row.coefs = reahp(row.coefs, heap_words_for<cd>(c), heap_words_for<cd>(grown));
    row.capacity = grown;
  }
  // The pointers are taken after the growth step, since reahp may have given the row new heap
  // indexes.
  std::int64_t* k = keys_of(row);
  cd* f = coefs_of(row);
  const std::int64_t p = at.position - 1;
  // Keys and coefficients shift in step to keep them paired and ascending. Putting 6 into 2, 5, 9
  // gives p = 2 and moves one entry up.
  if (p < n) {
    std::memmove(k + p + 1, k + p, static_cast<std::size_t>(n - p) * sizeof(std::int64_t));
    std::memmove(static_cast<void*>(f + p + 1), static_cast<const void*>(f + p), static_cast<std::size_t>(n - p) * sizeof(cd));
  }
  k[p] = key;
  f[p] = z;
  row.count = n + 1;
}

void allizcf(std::int64_t n1, std::int64_t n2, std::span<TsRow> rows) {
  const std::size_t nrows = static_cast<std::size_t>(ts_row_count(n1, n2));
  // Capacity must be 0 on entry, or the indexes of live blocks would be overwritten. The kept
  // count turns into the capacity here, which is why the second loop tests capacity.
  for (TsRow& r : rows.first(nrows))
    if (r.count > 0) {
      r.keys = allhp(heap_words_for<std::int64_t>(r.count));
      r.capacity = r.count;
      r.count = 0;
    }
  for (TsRow& r : rows.first(nrows))
    if (r.capacity > 0) r.coefs = allhp(heap_words_for<cd>(r.capacity));
}

void freizcf(std::int64_t n1, std::int64_t n2, std::span<TsRow> rows) {
  const std::size_t nrows = static_cast<std::size_t>(ts_row_count(n1, n2));
  // Capacity gives the size of both blocks, so it is cleared after the second release. A repeated
  // call then finds nothing to free.
  for (TsRow& r : rows.first(nrows))
    if (r.capacity > 0) frehp(r.coefs, heap_words_for<cd>(r.capacity));
  for (TsRow& r : rows.first(nrows))
    if (r.capacity > 0) {
      frehp(r.keys, heap_words_for<std::int64_t>(r.capacity));
      r.capacity = 0;
    }
}

void rowinfostat(std::int64_t n1, std::int64_t n2, std::int64_t n3, std::span<const TsRow> rows) {
  // The minimum starts at n3, so a store without any filled row reports n3 as its minimum and 0 as
  // its maximum.
  std::int64_t e = 0, t = 0, lo = n3, hi = 0;
  for (const TsRow& r : rows.first(static_cast<std::size_t>(ts_row_count(n1, n2))))
    if (r.count > 0) {
      ++e;
      t += r.count;
      lo = std::min(lo, r.count);
      hi = std::max(hi, r.count);
    }
  const double plane = static_cast<double>(ts_row_count(n1, n2));
  const double p2 = plane > 0 ? static_cast<double>(e) / plane * 100.0 : 0.0;
  const double p3 = plane > 0 ? static_cast<double>(t) / (plane * static_cast<double>(n3)) * 100.0 : 0.0;
  wrout(" TSMAP: Number of non-empty rows = " + ff::I(e, 11) + " = " + ff::F(p2, 8, 2) + " % of 2D array");
  wrout(" TSMAP: Total number of coefficients = " + ff::I(t, 11) + " = " + ff::F(p3, 8, 2) + " % of 3D array");
  wrout(" TSMAP: Minimum number of coefficients per non-empty row = " + ff::I(lo, 11));
  wrout(" TSMAP: Maximum number of coefficients per non-empty row = " + ff::I(hi, 11));
  // The divisor is at least 1, which makes the mean of an empty store 0 rather than 0/0.
  wrout(" TSMAP:    Mean number of coefficients per non-empty row = " +
        ff::G(static_cast<double>(t) / static_cast<double>(std::max<std::int64_t>(e, 1)), 14, 6));
  wrout(" ");
}

}  // namespace zeb
