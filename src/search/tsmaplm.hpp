// The less-memory translation transform: one term gathered into a row store, synthesised row by row onto the map grid.
#pragma once

// Usual usage (one term of the FFT translation function):
//   TslmPass p;  p.grid = tslm_grid(map_grid, fft_grid, avoid);  p.map = out;  p.times = slots;
//   tslm(p, tsstores().V, 3, kernel_inputs);     // term 3 summed into store V, synthesised into out
//   // the store keeps its counts for the next pass on the same grid
// tslm_pass takes any filler of the rows in place of a kernel, and tslmtr alone
// turns a filled row array into the map (tests build rows by hand).

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <span>

#include "search/tsmapdlm.hpp"
#include "search/tsmaps.hpp"
#include "services/heap_array.hpp"

namespace zeb {

// The grids of one pass: logical grid N = map grid times f, and the first
// storage extent M1 of the term's coefficient array (mfftcr).
struct TslmGrid {
  std::array<std::int64_t, 3> N{1, 1, 1}, f{1, 1, 1};
  std::int64_t M1 = 4;
  std::int64_t na = 1, nb = 1, nc = 1;
  std::int64_t avoid = 2;  // AVOId of the FFT settings
};

// The pass grid of an FFT grid of the translation function.
TslmGrid tslm_grid(const std::array<std::int64_t, 3>& map_grid, const TsFftGrid& g, std::int64_t avoid);

// The line, plane and block buffers of one transform (single complex), with
// their extents: CM complex values; SM1 x SM2 (column c at c SM1); BM1 x NB x NC.
struct TslmBuffers {
  std::int64_t CN = 1, CM = 4, SN[2]{1, 1}, SM[2]{4, 1}, BM[3]{2, 1, 1};
  HeapArray<std::complex<float>> line, plane, block;
  explicit TslmBuffers(const TslmGrid& g);
};

// tslmtr: the map (na nb nc reals, a fastest; every element written) from the
// rows of the half grid: map(a, b, c) = sum over u < ts_half1(N1) of
// e_u Re(G(u, b, c) e(u a f1 / N1)), e_0 = 1, e_u = 2, G the (v, w) synthesis
// of row (u, v).
// Backward transforms without scaling, single precision.
void tslmtr(const TslmGrid& g, std::span<const TsRow> rows, TslmBuffers& buf, std::span<float> map);

// One pass of one term.
struct TslmPass {
  TslmGrid grid;
  bool verbose = false;          // print the store statistics
  std::int64_t timing_level = -1;
  std::span<double> times;       // three CPU-time slots: before the kernel, after it, after the transform
  std::span<float> map;
};
// tslm_pass: prepare the store for p.grid.N (a new grid releases the old row
// array; the same grid pre-sizes the rows from their kept counts), let `fill`
// add the term's coefficients, transform into p.map, print the statistics
// when verbose, release the blocks keeping the counts.
void tslm_pass(const TslmPass& p, TsStore& store, const std::function<void(std::span<TsRow>)>& fill);

// The store forms of the summation kernels: every contribution of the term
// goes to row (u, v) through add2row.
void tslmsw1(const std::int64_t n[3], std::span<TsRow> rows, const TsKernelIn& in);
void tslmsw2(const std::int64_t n[3], std::span<TsRow> rows, const TsKernelIn& in);
void tslmsw3(const std::int64_t n[3], std::span<TsRow> rows, const TsKernelIn& in);

// tslm: one pass with the kernel of `selector` (1, 2: terms 1, 2; 3: term 3);
// any other selector is a coding error and stops the run.
void tslm(const TslmPass& p, TsStore& store, std::int64_t selector, const TsKernelIn& in);

// Store preparation for one pass on grid n (also used by tslm_pass).
void tslm_prepare(TsStore& store, const std::array<std::int64_t, 3>& n);

// tslmini: both stores empty, nothing released (start-up, XRAY RESEt).
void tslmini();
// tslmrst: the row arrays released, both stores empty (RESEt=TRUE, release of the data).
void tslmrst();

}  // namespace zeb
