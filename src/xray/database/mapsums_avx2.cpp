// The sums of map statistics eight values at a time, built for AVX2 (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include <cstdint>

#include "xray/database/mapsums.hpp"

namespace zeb {

// Lane j of the plain code is lane j of the registers: values p .. p+3 in
// the low register, p+4 .. p+7 in the high one.  min_ps(x, m) is x < m ? x : m,
// as std::min(m, x); max_ps(x, m) is m < x ? x : m, as std::max(m, x).
std::int64_t map_lanes_avx2(const float* v, std::int64_t n, double shift, MapLanes& l) {
  const __m256d sh = _mm256_set1_pd(shift);
  __m256 lo = _mm256_loadu_ps(l.lo), hi = _mm256_loadu_ps(l.hi);
  __m256d s0 = _mm256_loadu_pd(l.sum), s1 = _mm256_loadu_pd(l.sum + 4);
  __m256d q0 = _mm256_loadu_pd(l.sum2), q1 = _mm256_loadu_pd(l.sum2 + 4);
  std::int64_t p = 0;
  for (; p + MAP_LANES <= n; p += MAP_LANES) {
    const __m256 x = _mm256_loadu_ps(v + p);
    lo = _mm256_min_ps(x, lo);
    hi = _mm256_max_ps(x, hi);
    const __m256d d0 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), sh);
    const __m256d d1 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), sh);
    s0 = _mm256_add_pd(s0, d0);
    s1 = _mm256_add_pd(s1, d1);
    q0 = _mm256_add_pd(q0, _mm256_mul_pd(d0, d0));
    q1 = _mm256_add_pd(q1, _mm256_mul_pd(d1, d1));
  }
  _mm256_storeu_ps(l.lo, lo);
  _mm256_storeu_ps(l.hi, hi);
  _mm256_storeu_pd(l.sum, s0);
  _mm256_storeu_pd(l.sum + 4, s1);
  _mm256_storeu_pd(l.sum2, q0);
  _mm256_storeu_pd(l.sum2 + 4, q1);
  return p;
}

// A lane whose flag is not 1 keeps its values (the blend), as the plain code skips it.
std::int64_t flagged_lanes_avx2(const std::int64_t* flags, const float* v, std::int64_t n, FlaggedLanes& l) {
  const __m256i one = _mm256_set1_epi64x(1);
  __m256d s[2], q[2], lo[2], hi[2];
  for (int h = 0; h < 2; ++h) {
    s[h] = _mm256_loadu_pd(l.sum + 4 * h);
    q[h] = _mm256_loadu_pd(l.sum2 + 4 * h);
    lo[h] = _mm256_loadu_pd(l.lo + 4 * h);
    hi[h] = _mm256_loadu_pd(l.hi + 4 * h);
  }
  std::int64_t p = 0;
  for (; p + MAP_LANES <= n; p += MAP_LANES) {
    for (int h = 0; h < 2; ++h) {
      const std::int64_t o = p + 4 * h;
      const __m256d m = _mm256_castsi256_pd(
          _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + o)), one));
      const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(v + o));
      s[h] = _mm256_blendv_pd(s[h], _mm256_add_pd(s[h], x), m);
      q[h] = _mm256_blendv_pd(q[h], _mm256_add_pd(q[h], _mm256_mul_pd(x, x)), m);
      lo[h] = _mm256_blendv_pd(lo[h], _mm256_min_pd(x, lo[h]), m);
      hi[h] = _mm256_blendv_pd(hi[h], _mm256_max_pd(x, hi[h]), m);
    }
  }
  for (int h = 0; h < 2; ++h) {
    _mm256_storeu_pd(l.sum + 4 * h, s[h]);
    _mm256_storeu_pd(l.sum2 + 4 * h, q[h]);
    _mm256_storeu_pd(l.lo + 4 * h, lo[h]);
    _mm256_storeu_pd(l.hi + 4 * h, hi[h]);
  }
  return p;
}

}  // namespace zeb
