// Row-sparse coefficient stores of the less-memory translation function: one sorted row of (w, coefficient) per cell (u, v).
#pragma once

// Usual usage (one pass on a store whose row array is live):
//   std::span<TsRow> rows = ts_rows(tsstores().U);
//   add2row(rows[v + n2 * u], w, z);            // the kernels, once per contribution
//   for (const TsRow& r : rows) use(row_keys(r), row_coefs(r));
//   if (verbose) rowinfostat(n1, n2, n3, rows);
//   freizcf(n1, n2, rows);                      // blocks gone, counts kept
//   ...next pass on the same grid: allizcf(n1, n2, rows) sizes each row from its count.

#include <complex>
#include <cstdint>
#include <span>

#include "search/tsmaps.hpp"

namespace zeb {

// One row record: four heap words.  Keys and coefficients live in two heap
// blocks of `capacity` entries; between passes capacity is 0, the blocks are
// gone and count is the size the row had (the hint for the next pass).
struct TsRow {
  std::int64_t count = 0;
  std::int64_t capacity = 0;
  std::int64_t keys = 0;   // heap index: capacity integers, 1..count ascending
  std::int64_t coefs = 0;  // heap index: capacity double complexes
};
static_assert(sizeof(TsRow) == 4 * sizeof(std::int64_t));

// The descriptor of one store: the grid its row array was built for (-1 when
// none) and its flag (tsint), the heap index of the row array (tsptr).
struct TsStore {
  std::int64_t N1 = -1, N2 = -1, N3 = -1;
  std::int64_t flag = 0;  // > 0: the row array exists
  std::int64_t rows = 0;  // heap index of the row array (4 words a row), 0 when none
  [[nodiscard]] bool allocated() const { return flag > 0; }
};
// Store U (terms 1 and 2) and store V (term 3).
struct TsStores {
  TsStore U, V;
};
TsStores& tsstores();

// Rows of the half grid: ts_half1(N1) N2 records (the first indices the
// kernels keep), row (u, v) at v + N2 u.
inline std::int64_t ts_row_count(std::int64_t n1, std::int64_t n2) { return ts_half1(n1) * n2; }
// Heap words of that row array.
inline std::int64_t ts_row_words(std::int64_t n1, std::int64_t n2) { return 4 * ts_row_count(n1, n2); }
// The live row array of a store (empty span when it has none).
std::span<TsRow> ts_rows(const TsStore& s);

// The row's keys and coefficients, positions 1..count as elements 0..count-1.
std::span<const std::int64_t> row_keys(const TsRow& r);
std::span<const std::complex<double>> row_coefs(const TsRow& r);

// findinrow: over the ascending keys (n of them), the 1-based position of key
// when found, else where it would go (1..n+1).  Binary while the window holds
// 20 or more keys, then a scan.
struct RowPosition {
  std::int64_t position = 1;
  bool found = false;
};
RowPosition findinrow(std::span<const std::int64_t> keys, std::int64_t key);

// add2row: adds z to the row's coefficient of key, inserting the key when it is
// new.  A full row doubles its capacity (count still grows by one per key).
void add2row(TsRow& row, std::int64_t key, std::complex<double> z);

// allizcf: every row with a kept count n > 0 gets blocks of n entries, count 0.
void allizcf(std::int64_t n1, std::int64_t n2, std::span<TsRow> rows);
// freizcf: every row's blocks released; counts kept.
void freizcf(std::int64_t n1, std::int64_t n2, std::span<TsRow> rows);
// rowinfostat: the six lines of store statistics on standard output.
void rowinfostat(std::int64_t n1, std::int64_t n2, std::int64_t n3, std::span<const TsRow> rows);

}  // namespace zeb
