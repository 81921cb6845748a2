// The cell search's candidate scans eight and four at a time, built for AVX2 (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include <cstdint>

#include "energy/nbcell_scan.hpp"

namespace zeb {
namespace {

// Row m: the lanes of the bits of m, in order, then zeros.
struct Order {
  std::int32_t v[256][8];
};
constexpr Order make_order() {
  Order t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int l = 0; l < 8; ++l)
      if ((m >> l) & 1) t.v[m][n++] = l;
    for (; n < 8; ++n) t.v[m][n] = 0;
  }
  return t;
}
constexpr Order kOrder = make_order();

// Eight candidates at a time in single precision, with coordinates taken
// from the corner of the grid: a pair further than the margin inside the
// cut-off sphere passes, one further than that outside fails, and the few
// in between (and the candidates near enough to be close contacts) are
// decided by the double-precision test of the group searches.  The
// passing ones are packed to the front of the eight without a branch.
template <bool OneSided>
void scan(CellScanData& s, const std::int64_t* ra, const std::int64_t* rb, std::int64_t nr) {
  const __m256 vx = _mm256_set1_ps(s.fxi), vy = _mm256_set1_ps(s.fyi), vz = _mm256_set1_ps(s.fzi);
  const __m256 vin = _mm256_set1_ps(s.fin), vout = _mm256_set1_ps(s.fout), vnear = _mm256_set1_ps(s.fnear);
  const __m256 vm = _mm256_set1_ps(s.fmi), one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
  const __m256i vi = _mm256_set1_epi32(s.i);
  const float* __restrict X = s.FX;
  const float* __restrict Y = s.FY;
  const float* __restrict Z = s.FZ;
  const float* __restrict Mf = s.FM;
  const std::int32_t* __restrict A = s.A;
  std::int32_t* __restrict o = s.out;
  std::int64_t m = s.n;
  for (std::int64_t r = 0; r < nr; ++r) {
    const std::int64_t a = ra[r], b = rb[r];
    // Whole groups of eight, then the rest with its lanes masked.
    const std::int64_t whole = a + ((b - a) & ~std::int64_t{7});
    for (std::int64_t k = a; k < b; k += 8) {
      const int lanes = k < whole ? 255 : (1 << (b - k)) - 1;
      const __m256 dx = _mm256_sub_ps(vx, _mm256_loadu_ps(X + k));
      const __m256 dy = _mm256_sub_ps(vy, _mm256_loadu_ps(Y + k));
      const __m256 dz = _mm256_sub_ps(vz, _mm256_loadu_ps(Z + k));
      const __m256 r2 =
          _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
      const __m256i ak = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(A + k));
      __m256 ok = _mm256_castsi256_ps(_mm256_cmpgt_epi32(ak, vi));
      if constexpr (OneSided) {
        const __m256 sum = _mm256_andnot_ps(sign, _mm256_add_ps(vm, _mm256_loadu_ps(Mf + k)));
        ok = _mm256_and_ps(ok, _mm256_cmp_ps(sum, one, _CMP_LE_OQ));
      }
      const int okb = _mm256_movemask_ps(ok) & lanes;
      int hit = _mm256_movemask_ps(_mm256_cmp_ps(r2, vin, _CMP_LT_OQ)) & okb;
      const int edge = _mm256_movemask_ps(_mm256_cmp_ps(r2, vout, _CMP_LT_OQ)) & okb & ~hit;
      const int near = _mm256_movemask_ps(_mm256_cmp_ps(r2, vnear, _CMP_LT_OQ)) & okb;
      if (edge | near) {
        for (int l = 0; l < 8; ++l) {
          if (!(((edge | near) >> l) & 1)) continue;
          const std::int32_t j = A[k + l];
          // The few near the cut-off and the close contacts, read through s:
          // the loop keeps its registers for the groups.
          const double ex = s.xi - s.x0[j], ey = s.yi - s.y0[j], ez = s.zi - s.z0[j];
          const double d2 = ex * ex + ey * ey + ez * ez;
          const bool in = d2 < s.cut2;
          if ((edge >> l) & 1) hit = in ? hit | (1 << l) : hit;
          else if (!in) hit &= ~(1 << l);
          if (in && d2 < s.contact2) s.close.j[s.close.n] = j, s.close.r2[s.close.n++] = d2;
        }
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + m),
                          _mm256_permutevar8x32_epi32(
                              ak, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kOrder.v[hit]))));
      m += __builtin_popcount(static_cast<unsigned>(hit));
    }
  }
  s.n = m;
}

}  // namespace

void cell_scan_avx2(CellScanData& s, bool one_sided, const std::int64_t* ra, const std::int64_t* rb,
                    std::int64_t nr) {
  if (one_sided) scan<true>(s, ra, rb, nr);
  else scan<false>(s, ra, rb, nr);
}

// Four at a time, the passing ones packed to the front without a branch;
// groups without a partner (most, when every later atom is tested) are
// passed over first; the last group, of fewer than four, by masked loads.
std::int64_t cell_every_avx2(const CellEveryData& e, std::int64_t from, std::int64_t to, std::int64_t* out,
                             std::int64_t& m_out, CellCloseBuffer& close) {
  const std::int64_t i = e.i;
  const double *x = e.x, *y = e.y, *z = e.z;
  const std::int64_t* mem = e.mem;
  const __m256d vx = _mm256_set1_pd(x[i]), vy = _mm256_set1_pd(y[i]), vz = _mm256_set1_pd(z[i]);
  const __m256d vcut = _mm256_set1_pd(e.cut2), vnear = _mm256_set1_pd(e.contact2);
  const __m256i vmi = _mm256_set1_epi64x(mem[i]), one = _mm256_set1_epi64x(1), minus = _mm256_set1_epi64x(-1);
  const __m256i step = _mm256_setr_epi64x(1, 2, 3, 4);
  std::int64_t m = m_out;
  auto group = [&](std::int64_t j, __m256d xj, __m256d yj, __m256d zj, __m256i mj, int lanes)
                   __attribute__((always_inline)) {
    const __m256d dx = _mm256_sub_pd(vx, xj), dy = _mm256_sub_pd(vy, yj), dz = _mm256_sub_pd(vz, zj);
    const __m256d r2 =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
    int ok = _mm256_movemask_pd(_mm256_cmp_pd(r2, vcut, _CMP_LT_OQ)) & lanes;
    if (ok == 0) return;
    if (!e.all_both) {
      const __m256i sum = _mm256_add_epi64(vmi, mj);
      const __m256i apart = _mm256_or_si256(_mm256_cmpgt_epi64(sum, one), _mm256_cmpgt_epi64(minus, sum));
      ok &= ~_mm256_movemask_pd(_mm256_castsi256_pd(apart));
    }
    const __m256i num = _mm256_add_epi64(_mm256_set1_epi64x(j), step);
    alignas(32) std::int64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), num);
    for (int l = 0; l < 4; ++l) {
      out[m] = lane[l];
      m += (ok >> l) & 1;
    }
    if (ok & _mm256_movemask_pd(_mm256_cmp_pd(r2, vnear, _CMP_LT_OQ))) {
      alignas(32) double d2[4];
      _mm256_store_pd(d2, r2);
      for (int l = 0; l < 4; ++l)
        if ((ok >> l) & 1 && d2[l] < e.contact2)
          close.j[close.n] = static_cast<std::int32_t>(j + l), close.r2[close.n++] = d2[l];
    }
  };
  std::int64_t j = from;
  for (; j + 4 <= to; j += 4)
    group(j, _mm256_loadu_pd(x + j), _mm256_loadu_pd(y + j), _mm256_loadu_pd(z + j),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mem + j)), 15);
  if (j < to) {
    const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(to - j), _mm256_setr_epi64x(0, 1, 2, 3));
    group(j, _mm256_maskload_pd(x + j, mask), _mm256_maskload_pd(y + j, mask), _mm256_maskload_pd(z + j, mask),
          _mm256_maskload_epi64(reinterpret_cast<const long long*>(mem + j), mask), (1 << (to - j)) - 1);
  }
  m_out = m;
  return to;
}

int cell_near_box4_avx2(const double* box, std::int64_t stride, std::int64_t b, const double* a, double lim) {
  const __m256d zero = _mm256_setzero_pd();
  const double* q = box + b;
  __m256d g2 = zero;
  for (int c = 0; c < 3; ++c) {
    const __m256d g =
        _mm256_max_pd(_mm256_max_pd(_mm256_sub_pd(_mm256_loadu_pd(q + c * stride), _mm256_set1_pd(a[c + 3])),
                                    _mm256_sub_pd(_mm256_set1_pd(a[c]), _mm256_loadu_pd(q + (c + 3) * stride))),
                      zero);
    g2 = _mm256_add_pd(g2, _mm256_mul_pd(g, g));
  }
  return _mm256_movemask_pd(_mm256_cmp_pd(g2, _mm256_set1_pd(lim), _CMP_LT_OQ));
}

}  // namespace zeb
