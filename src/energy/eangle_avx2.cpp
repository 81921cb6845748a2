// The angle kernel's blocks four terms at a time, built for AVX2 (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "energy/eangle_block.hpp"

namespace zeb {
namespace {

// angle_arc_cosine lane by lane.
__m256d arc_cosine(__m256d x) {
  using V = __m256d;
  using A = ArcCosine;
  auto c = [](double v) { return _mm256_set1_pd(v); };
  auto add = [](V a, V b) { return _mm256_add_pd(a, b); };
  auto sub = [](V a, V b) { return _mm256_sub_pd(a, b); };
  auto mul = [](V a, V b) { return _mm256_mul_pd(a, b); };
  const V one = c(1.0), half = c(0.5), two = c(2.0), zero = _mm256_setzero_pd();
  const V ax = _mm256_andnot_pd(c(-0.0), x);
  const V inner = _mm256_cmp_pd(ax, half, _CMP_LT_OQ);
  // z: x^2 inside, (1 - |x|) / 2 beyond.
  const V z = _mm256_blendv_pd(mul(sub(one, ax), half), mul(x, x), inner);
  const V p = mul(z, add(c(A::p0), mul(z, add(c(A::p1), mul(z, add(c(A::p2), mul(z, add(c(A::p3),
                                                                                mul(z, add(c(A::p4), mul(z, c(A::p5))))))))))));
  const V qq = add(one, mul(z, add(c(A::q1), mul(z, add(c(A::q2), mul(z, add(c(A::q3), mul(z, c(A::q4)))))))));
  const V r = _mm256_div_pd(p, qq);
  const V in_result = sub(c(A::pio2_hi), sub(x, sub(c(A::pio2_lo), mul(x, r))));
  const V s = _mm256_sqrt_pd(z);
  const V neg_result = sub(c(A::pi), mul(two, add(s, sub(mul(r, s), c(A::pio2_lo)))));
  const V hi = _mm256_and_pd(s, _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(A::high_mask))));
  const V sum = add(s, hi);
  const V lo = _mm256_blendv_pd(_mm256_div_pd(sub(z, mul(hi, hi)), sum), zero, _mm256_cmp_pd(sum, zero, _CMP_EQ_OQ));
  const V pos_result = mul(two, add(hi, add(mul(r, s), lo)));
  const V outer = _mm256_blendv_pd(pos_result, neg_result, _mm256_cmp_pd(x, zero, _CMP_LT_OQ));
  return _mm256_blendv_pd(outer, in_result, inner);
}

}  // namespace

// No fused operations (the build's flags) and the plain code's arc cosine
// with both of its sides formed and each lane keeping its own, so every lane
// gives the plain result to the last bit.
std::size_t eangle_block_avx2(AngleBlock& b, std::size_t n, double w) {
  using V = __m256d;
  const V floor = _mm256_set1_pd(1e-4), one = _mm256_set1_pd(1.0), minus = _mm256_set1_pd(-1.0),
          zero = _mm256_setzero_pd(), two_w = _mm256_set1_pd(2.0 * w);
  // std::max(v, floor): the floor where v < floor, else v (a NaN stays).
  auto atleast = [&](V v) { return _mm256_blendv_pd(v, floor, _mm256_cmp_pd(v, floor, _CMP_LT_OQ)); };
  auto norm2 = [](V x, V y, V z) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y)), _mm256_mul_pd(z, z));
  };
  // Two passes, so that neighbouring groups' chains of roots and divisions
  // overlap: the inverse lengths and the cosine first (held in the force
  // arrays of I meanwhile), then the rest.
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    const V ax = _mm256_load_pd(b.ax + q), ay = _mm256_load_pd(b.ay + q), az = _mm256_load_pd(b.az + q);
    const V bx = _mm256_load_pd(b.bx + q), by = _mm256_load_pd(b.by + q), bz = _mm256_load_pd(b.bz + q);
    const V la = _mm256_div_pd(one, _mm256_sqrt_pd(atleast(norm2(ax, ay, az))));
    const V lb = _mm256_div_pd(one, _mm256_sqrt_pd(atleast(norm2(bx, by, bz))));
    const V uax = _mm256_mul_pd(ax, la), uay = _mm256_mul_pd(ay, la), uaz = _mm256_mul_pd(az, la);
    const V ubx = _mm256_mul_pd(bx, lb), uby = _mm256_mul_pd(by, lb), ubz = _mm256_mul_pd(bz, lb);
    _mm256_store_pd(b.gix + q, la), _mm256_store_pd(b.giy + q, lb);
    _mm256_store_pd(b.giz + q, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(uax, ubx), _mm256_mul_pd(uay, uby)),
                                             _mm256_mul_pd(uaz, ubz)));
  }
  for (std::size_t p = 0; p < q; p += 4) {
    const V ax = _mm256_load_pd(b.ax + p), ay = _mm256_load_pd(b.ay + p), az = _mm256_load_pd(b.az + p);
    const V bx = _mm256_load_pd(b.bx + p), by = _mm256_load_pd(b.by + p), bz = _mm256_load_pd(b.bz + p);
    const V la = _mm256_load_pd(b.gix + p), lb = _mm256_load_pd(b.giy + p), c = _mm256_load_pd(b.giz + p);
    const V uax = _mm256_mul_pd(ax, la), uay = _mm256_mul_pd(ay, la), uaz = _mm256_mul_pd(az, la);
    const V ubx = _mm256_mul_pd(bx, lb), uby = _mm256_mul_pd(by, lb), ubz = _mm256_mul_pd(bz, lb);
    // std::clamp(c, -1, 1).
    const V lo = _mm256_blendv_pd(c, minus, _mm256_cmp_pd(c, minus, _CMP_LT_OQ));
    const V cc = _mm256_blendv_pd(lo, one, _mm256_cmp_pd(one, c, _CMP_LT_OQ));
    const V theta = arc_cosine(cc);
    _mm256_store_pd(b.th + p, theta);
    const V del = _mm256_sub_pd(theta, _mm256_load_pd(b.t0 + p));
    const V kt = _mm256_load_pd(b.kt + p);
    _mm256_store_pd(b.e + p, _mm256_mul_pd(_mm256_mul_pd(kt, del), del));
    // std::max(0.0, 1 - c^2): zero unless 0 < t (a NaN gives zero).
    const V t = _mm256_sub_pd(one, _mm256_mul_pd(c, c));
    const V s = _mm256_sqrt_pd(_mm256_blendv_pd(zero, t, _mm256_cmp_pd(zero, t, _CMP_LT_OQ)));
    const V f = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(two_w, kt), del), atleast(s));
    const V fa = _mm256_mul_pd(f, la), fb = _mm256_mul_pd(f, lb);
    _mm256_store_pd(b.gix + p, _mm256_mul_pd(fa, _mm256_sub_pd(_mm256_mul_pd(c, uax), ubx)));
    _mm256_store_pd(b.giy + p, _mm256_mul_pd(fa, _mm256_sub_pd(_mm256_mul_pd(c, uay), uby)));
    _mm256_store_pd(b.giz + p, _mm256_mul_pd(fa, _mm256_sub_pd(_mm256_mul_pd(c, uaz), ubz)));
    _mm256_store_pd(b.gkx + p, _mm256_mul_pd(fb, _mm256_sub_pd(_mm256_mul_pd(c, ubx), uax)));
    _mm256_store_pd(b.gky + p, _mm256_mul_pd(fb, _mm256_sub_pd(_mm256_mul_pd(c, uby), uay)));
    _mm256_store_pd(b.gkz + p, _mm256_mul_pd(fb, _mm256_sub_pd(_mm256_mul_pd(c, ubz), uaz)));
  }
  return q;
}

}  // namespace zeb
