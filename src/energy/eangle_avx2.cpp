// The angle kernel's blocks four terms at a time, built for AVX2 (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "energy/eangle_block.hpp"

namespace zeb {

// No fused operations (the build's flags) and std::acos lane by lane, so
// every lane gives the plain result to the last bit.
std::size_t eangle_block_avx2(AngleBlock& b, std::size_t n, double w) {
  using V = __m256d;
  const V floor = _mm256_set1_pd(1e-4), one = _mm256_set1_pd(1.0), minus = _mm256_set1_pd(-1.0),
          zero = _mm256_setzero_pd(), two_w = _mm256_set1_pd(2.0 * w);
  // std::max(v, floor): the floor where v < floor, else v (a NaN stays).
  auto atleast = [&](V v) { return _mm256_blendv_pd(v, floor, _mm256_cmp_pd(v, floor, _CMP_LT_OQ)); };
  auto norm2 = [](V x, V y, V z) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y)), _mm256_mul_pd(z, z));
  };
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    const V ax = _mm256_load_pd(b.ax + q), ay = _mm256_load_pd(b.ay + q), az = _mm256_load_pd(b.az + q);
    const V bx = _mm256_load_pd(b.bx + q), by = _mm256_load_pd(b.by + q), bz = _mm256_load_pd(b.bz + q);
    const V la = _mm256_div_pd(one, _mm256_sqrt_pd(atleast(norm2(ax, ay, az))));
    const V lb = _mm256_div_pd(one, _mm256_sqrt_pd(atleast(norm2(bx, by, bz))));
    const V uax = _mm256_mul_pd(ax, la), uay = _mm256_mul_pd(ay, la), uaz = _mm256_mul_pd(az, la);
    const V ubx = _mm256_mul_pd(bx, lb), uby = _mm256_mul_pd(by, lb), ubz = _mm256_mul_pd(bz, lb);
    const V c = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(uax, ubx), _mm256_mul_pd(uay, uby)), _mm256_mul_pd(uaz, ubz));
    // std::clamp(c, -1, 1).
    const V lo = _mm256_blendv_pd(c, minus, _mm256_cmp_pd(c, minus, _CMP_LT_OQ));
    const V cc = _mm256_blendv_pd(lo, one, _mm256_cmp_pd(one, c, _CMP_LT_OQ));
    alignas(32) double ca[4];
    _mm256_store_pd(ca, cc);
    for (std::size_t l = 0; l < 4; ++l) b.th[q + l] = std::acos(ca[l]);
    const V del = _mm256_sub_pd(_mm256_load_pd(b.th + q), _mm256_load_pd(b.t0 + q));
    const V kt = _mm256_load_pd(b.kt + q);
    _mm256_store_pd(b.e + q, _mm256_mul_pd(_mm256_mul_pd(kt, del), del));
    // std::max(0.0, 1 - c^2): zero unless 0 < t (a NaN gives zero).
    const V t = _mm256_sub_pd(one, _mm256_mul_pd(c, c));
    const V s = _mm256_sqrt_pd(_mm256_blendv_pd(zero, t, _mm256_cmp_pd(zero, t, _CMP_LT_OQ)));
    const V f = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(two_w, kt), del), atleast(s));
    const V fa = _mm256_mul_pd(f, la), fb = _mm256_mul_pd(f, lb);
    _mm256_store_pd(b.gix + q, _mm256_mul_pd(fa, _mm256_sub_pd(_mm256_mul_pd(c, uax), ubx)));
    _mm256_store_pd(b.giy + q, _mm256_mul_pd(fa, _mm256_sub_pd(_mm256_mul_pd(c, uay), uby)));
    _mm256_store_pd(b.giz + q, _mm256_mul_pd(fa, _mm256_sub_pd(_mm256_mul_pd(c, uaz), ubz)));
    _mm256_store_pd(b.gkx + q, _mm256_mul_pd(fb, _mm256_sub_pd(_mm256_mul_pd(c, ubx), uax)));
    _mm256_store_pd(b.gky + q, _mm256_mul_pd(fb, _mm256_sub_pd(_mm256_mul_pd(c, uby), uay)));
    _mm256_store_pd(b.gkz + q, _mm256_mul_pd(fb, _mm256_sub_pd(_mm256_mul_pd(c, ubz), uaz)));
  }
  return q;
}

}  // namespace zeb
