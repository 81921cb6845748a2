// The bond kernel's blocks four terms at a time, built for AVX2 (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include <cstddef>

#include "energy/ebond_block.hpp"

namespace zeb {

// No fused operations (the build's flags), so every lane gives the plain
// result to the last bit.
std::size_t ebond_block_avx2(BondBlock& b, std::size_t n, double w) {
  using V = __m256d;
  const V floor = _mm256_set1_pd(1e-10), two_w = _mm256_set1_pd(2.0 * w);
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    const V rx = _mm256_load_pd(b.rx + q), ry = _mm256_load_pd(b.ry + q), rz = _mm256_load_pd(b.rz + q);
    const V r2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(rx, rx), _mm256_mul_pd(ry, ry)), _mm256_mul_pd(rz, rz));
    // std::max(r2, floor): the floor where r2 < floor, else r2 (a NaN stays).
    const V dd = _mm256_sqrt_pd(_mm256_blendv_pd(r2, floor, _mm256_cmp_pd(r2, floor, _CMP_LT_OQ)));
    const V kb = _mm256_load_pd(b.kb + q);
    const V del = _mm256_sub_pd(dd, _mm256_load_pd(b.b0 + q));
    _mm256_store_pd(b.d + q, dd);
    _mm256_store_pd(b.e + q, _mm256_mul_pd(_mm256_mul_pd(kb, del), del));
    _mm256_store_pd(b.f + q, _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(two_w, kb), del), dd));
  }
  return q;
}

}  // namespace zeb
