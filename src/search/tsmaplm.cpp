// The less-memory translation transform: store preparation, the row-by-row synthesis, the pass of one term and the store resets.
#include "search/tsmaplm.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <span>

#include "search/tsmapdlm.hpp"
#include "services/heap.hpp"
#include "services/machvar.hpp"
#include "services/report.hpp"
#include "xray/fft/fft.hpp"
#include "xray/database/xray.hpp"

namespace zeb {

namespace {

using cf = std::complex<float>;

// The storage rule of a grid transformed to half-complex along its first axis,
// as complex values: (n + 3) / 2, raised by one when avoid divides it.
std::int64_t half_extent(std::int64_t n, std::int64_t avoid) {
  // For n = 48 and avoid = 2 the result is 51 / 2 = 25, which is odd and stays. For n = 50 it is
  // 26, which 2 divides, so it becomes 27.
  std::int64_t s = (n + 3) / 2;
  if (avoid > 0 && s % avoid == 0) ++s;
  return s;
}

void check(bool failed, const char* what) {
  if (!failed) return;
  wrndie(-5, "tslmTr", what);
  die();
}

// The row blocks go before the row array, because the records in that array hold their heap
// indexes. N1 and N2 must still be those of the allocation, as the freed size is computed from
// them.
void release_rows(TsStore& s) {
  if (!s.allocated()) return;
  // A pass stopped inside its kernel leaves blocks behind; they go too.
  freizcf(s.N1, s.N2, ts_rows(s));
  frehp(s.rows, heap_words_for<std::int64_t>(ts_row_words(s.N1, s.N2)));
  s.flag = 0;
  s.rows = 0;
}

}  // namespace

TslmGrid tslm_grid(const std::array<std::int64_t, 3>& map_grid, const TsFftGrid& g, std::int64_t avoid) {
  TslmGrid t;
  t.N = g.n;
  t.f = g.f;
  t.M1 = g.m[0];
  t.na = map_grid[0];
  t.nb = map_grid[1];
  t.nc = map_grid[2];
  t.avoid = avoid;
  return t;
}

// The buffer sizes read CM, SM and BM, which works because those members are declared ahead of the
// arrays. For N3 = 48, CM is 2 * 25 = 50.
TslmBuffers::TslmBuffers(const TslmGrid& g)
    : CN(g.N[2]),
      CM(2 * ((g.N[2] + 3) / 2)),
      SN{g.N[1], g.nc},
      SM{2 * half_extent(g.N[1], g.avoid), g.nc},
      BM{g.M1 / 2, g.nb, g.nc},
      line(CM),
      plane(SM[0] * SM[1]),
      block(BM[0] * BM[1] * BM[2]) {}

// Each axis is cut to the map points straight after its transform. A w line feeds a plane for
// fixed u, the v columns of that plane feed the block, and the u lines of the block become real
// map lines.
void tslmtr(const TslmGrid& g, std::span<const TsRow> rows, TslmBuffers& buf, std::span<float> map) {
  const std::int64_t n1 = g.N[0], n2 = g.N[1], n3 = g.N[2], half = ts_half1(n1);
  const std::int64_t na = g.na, nb = g.nb, nc = g.nc, f1 = g.f[0], f2 = g.f[1], f3 = g.f[2];
  const std::int64_t sm1 = buf.SM[0], bm1 = buf.BM[0];
  const std::span<cf> line = buf.line.span(), plane = buf.plane.span(), block = buf.block.span();
  FftHandle h1, h2, h3;  // the axis slots: tables kept between lines, released at the end
  // Values of u without any filled row are skipped below, so their cells must already be zero.
  std::fill(block.begin(), block.end(), cf{});
  for (std::int64_t u = 0; u < half; ++u) {
    // The plane is reused for each u, and an empty row writes nothing into it, so values from the
    // previous u have to be cleared.
    std::fill(plane.begin(), plane.end(), cf{});
    bool any = false;
    for (std::int64_t v = 0; v < n2; ++v) {
      const TsRow& r = rows[static_cast<std::size_t>(v + n2 * u)];
      if (r.count <= 0) continue;
      any = true;
      std::fill(line.begin(), line.end(), cf{});
      const std::span<const std::int64_t> keys = row_keys(r);
      const std::span<const std::complex<double>> coefs = row_coefs(r);
      // The keys serve directly as 0-based positions w on the line, so they must lie in 0..n3-1.
      // No range check is made here.
      for (std::size_t i = 0; i < keys.size(); ++i)
        line[static_cast<std::size_t>(keys[i])] = cf(static_cast<float>(coefs[i].real()), static_cast<float>(coefs[i].imag()));
      check(sfft1c<float>(n3, line, h3), "Fatal: sfft1c failed.");
      // Since N3 = nc * f3, map plane c sits at point c * f3. With nc = 24 and f3 = 2, points 0,
      // 2, ..., 46 are kept.
      for (std::int64_t c = 0; c < nc; ++c) plane[static_cast<std::size_t>(c * sm1 + v)] = line[static_cast<std::size_t>(c * f3)];
    }
    if (!any) continue;
    for (std::int64_t c = 0; c < nc; ++c) {
      const std::span<cf> col = plane.subspan(static_cast<std::size_t>(c * sm1), static_cast<std::size_t>(n2));
      check(sfft1c<float>(n2, col, h2), "Fatal: sfft1c failed.");
      for (std::int64_t b = 0; b < nb; ++b)
        block[static_cast<std::size_t>(u + bm1 * (b + nb * c))] = col[static_cast<std::size_t>(b * f2)];
    }
  }
  for (std::int64_t c = 0; c < nc; ++c)
    for (std::int64_t b = 0; b < nb; ++b) {
      // The half-complex line along u is contiguous in the block and is transformed in place, its
      // bm1 complex cells viewed as 2 * bm1 reals.
      const std::size_t at = static_cast<std::size_t>(bm1 * (b + nb * c));
      const std::span<float> x(reinterpret_cast<float*>(block.data() + at), static_cast<std::size_t>(2 * bm1));
      check(sfft1cr<float>(n1, x, h1), "Fatal: sfft1cr failed.");
      float* out = map.data() + na * (b + nb * c);
      for (std::int64_t a = 0; a < na; ++a) out[a] = x[static_cast<std::size_t>(a * f1)];
    }
  // A call with length 0 and no data releases the tables of a slot, through the same routine that
  // filled it.
  check(sfft1cr<float>(0, {}, h1), "Fatal: sfft1cr failed.");
  check(sfft1c<float>(0, {}, h2), "Fatal: sfft1c failed.");
  check(sfft1c<float>(0, {}, h3), "Fatal: sfft1c failed.");
}

void tslm_prepare(TsStore& s, const std::array<std::int64_t, 3>& n) {
  // The comparison and release come before the new extents are stored, because the release still
  // needs the old ones.
  if (s.allocated() && (s.N1 != n[0] || s.N2 != n[1] || s.N3 != n[2])) release_rows(s);
  s.N1 = n[0];
  s.N2 = n[1];
  s.N3 = n[2];
  if (s.allocated()) {
    // Blocks left by a pass that was stopped go before the rows are sized anew.
    freizcf(s.N1, s.N2, ts_rows(s));
    // This turns the counts of the last pass into capacities, so a pass with a similar pattern
    // seldom has to grow a row.
    allizcf(s.N1, s.N2, ts_rows(s));
    return;
  }
  const std::int64_t words = ts_row_words(s.N1, s.N2);
  s.rows = allhp(heap_words_for<std::int64_t>(words));
  // All words zero means count 0 and capacity 0 in every record, which add2row takes as a row
  // without blocks.
  std::fill_n(heap_i8(s.rows), words, std::int64_t{0});
  s.flag = 1;
}

void tslm_pass(const TslmPass& p, TsStore& store, const std::function<void(std::span<TsRow>)>& fill) {
  const TslmGrid& g = p.grid;
  tslm_prepare(store, g.N);
  // Time stamps are taken only when the caller supplies room for all three.
  const bool timed = p.timing_level >= 0 && p.times.size() >= 3;
  if (timed) p.times[0] = vcpu();
  fill(ts_rows(store));
  if (timed) p.times[1] = vcpu();
  {
    TslmBuffers buf(g);
    tslmtr(g, ts_rows(store), buf, p.map);
    if (timed) p.times[2] = vcpu();
    // block, plane, line: the reverse of their allocation
    buf.block.reset();
    buf.plane.reset();
    buf.line.reset();
  }
  if (p.verbose) rowinfostat(g.N[0], g.N[1], g.N[2], ts_rows(store));
  // The release comes after the last reader of the rows. It leaves the counts behind for the next
  // tslm_prepare.
  freizcf(g.N[0], g.N[1], ts_rows(store));
}

namespace {

template <class Term>
void into_rows(const std::int64_t n[3], std::span<TsRow> rows, const TsKernelIn& in, Term&& term) {
  const std::int64_t n2 = n[1];
  TsRow* r = rows.data();
  // The term reports each contribution as (u, v, w, z). The pair (u, v) selects the row and w
  // becomes the key, so repeated cells are summed in add2row.
  term(in, n, [r, n2](std::int64_t u, std::int64_t v, std::int64_t w, std::complex<double> z) { add2row(r[v + n2 * u], w, z); });
}

}  // namespace

void tslmsw1(const std::int64_t n[3], std::span<TsRow> rows, const TsKernelIn& in) {
  into_rows(n, rows, in, [](const TsKernelIn& k, const std::int64_t* g, auto&& add) { ts_term1(k, g, add); });
}
void tslmsw2(const std::int64_t n[3], std::span<TsRow> rows, const TsKernelIn& in) {
  into_rows(n, rows, in, [](const TsKernelIn& k, const std::int64_t* g, auto&& add) { ts_term2(k, g, add); });
}
void tslmsw3(const std::int64_t n[3], std::span<TsRow> rows, const TsKernelIn& in) {
  into_rows(n, rows, in, [](const TsKernelIn& k, const std::int64_t* g, auto&& add) { ts_term3(k, g, add); });
}

void tslm(const TslmPass& p, TsStore& store, std::int64_t selector, const TsKernelIn& in) {
  const std::int64_t n[3] = {p.grid.N[0], p.grid.N[1], p.grid.N[2]};
  // The lambda may capture n and in by reference because tslm_pass runs it before returning.
  tslm_pass(p, store, [&](std::span<TsRow> rows) {
    if (selector == 3) tslmsw3(n, rows, in);
    else if (selector == 1) tslmsw1(n, rows, in);
    else if (selector == 2) tslmsw2(n, rows, in);
    else {
      wrndie(-5, "WhichW", "Fatal Coding Error");
      die();
    }
  });
}

// This forgets the heap indexes without freeing them. Where live rows must go back to the heap,
// tslmrst is the call.
void tslmini() { tsstores() = TsStores{}; }

void tslmrst() {
  TsStores& s = tsstores();
  release_rows(s.U);
  release_rows(s.V);
  // release_rows clears the flag and index but leaves the extents, so this assignment puts them
  // back to -1.
  s = TsStores{};
}

namespace {
// The constant exists for its initialiser, which installs the reset hook at start-up. The argument
// of the hook chooses between freeing the stores and merely forgetting them.
const bool translation_store_hook = [] {
  xray_stores().translation = [](bool release) {
    if (release) tslmrst();
    else tslmini();
  };
  return true;
}();
}  // namespace

}  // namespace zeb
