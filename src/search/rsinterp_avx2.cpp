// The rotation scan's look-ups four vectors at a time, built for AVX2 (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include "search/rsinterp.hpp"

namespace zeb {

// Each vector's value comes from the plain code's operations in its order
// (no fused ones): only the order of the three sums differs.  The two
// corners along x are side by side in the array: a vector's cell is four
// pairs, two vectors share a register, [x0, x1 of one | x0, x1 of the other].
std::int64_t rs_sums_avx2(const RsScan& s, const std::array<double, 9>& r, RsSums& out) {
  using V = __m256d;
  auto mul = [](V a, V b) { return _mm256_mul_pd(a, b); };
  auto add = [](V a, V b) { return _mm256_add_pd(a, b); };
  auto sub = [](V a, V b) { return _mm256_sub_pd(a, b); };
  V m[9];
  for (int i = 0; i < 9; ++i) m[i] = _mm256_set1_pd(r[static_cast<std::size_t>(i)]);
  const V shift = _mm256_set1_pd(10000.0000000001), one = _mm256_set1_pd(1.0);
  const __m128i ten = _mm_set1_epi32(10000);
  const double* e = s.e;
  const std::int64_t sx = s.sx, sxy = s.sxy;
  const std::int32_t* at[3] = {s.at[0] + s.reach[0], s.at[1] + s.reach[1], s.at[2] + s.reach[2]};
  // The pair at offset o and the one d further, for vectors j and j' in one register.
  auto pair = [&](std::int64_t o, std::int64_t o2, std::int64_t d) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(e + o + d)), _mm_loadu_pd(e + o2 + d), 1);
  };
  V sq = _mm256_setzero_pd(), sqq = sq, spq = sq;
  std::int64_t v = 0;
  for (; v + 4 <= s.k; v += 4) {
    const V x = _mm256_loadu_pd(s.x + v), y = _mm256_loadu_pd(s.y + v), z = _mm256_loadu_pd(s.z + v);
    V f[3];
    alignas(16) std::int32_t i[3][4];
    for (int a = 0; a < 3; ++a) {
      const V g = add(add(mul(m[3 * a], x), mul(m[3 * a + 1], y)), mul(m[3 * a + 2], z));
      const __m128i t = _mm_sub_epi32(_mm256_cvttpd_epi32(add(g, shift)), ten);  // trunc(g + 10000...) - 10000
      f[a] = sub(g, _mm256_cvtepi32_pd(t));
      _mm_store_si128(reinterpret_cast<__m128i*>(i[a]), t);
    }
    std::int64_t o[4];
    for (int j = 0; j < 4; ++j)
      o[j] = static_cast<std::int64_t>(at[0][i[0][j]]) + at[1][i[1][j]] + at[2][i[2][j]];
    // The weights of each vector twice: lanes (0, 0, 1, 1) and (2, 2, 3, 3).
    auto lo = [](V w) { return _mm256_permute4x64_pd(w, 0x50); };
    auto hi = [](V w) { return _mm256_permute4x64_pd(w, 0xFA); };
    const V fz = f[2], gz = sub(one, fz), fy = f[1], gy = sub(one, fy);
    // [1 - fx, fx] per vector.
    const V fx = f[0], gx = sub(one, fx);
    const V wx01 = _mm256_blend_pd(lo(gx), lo(fx), 0xA), wx23 = _mm256_blend_pd(hi(gx), hi(fx), 0xA);
    V q2[2];
    for (int h = 0; h < 2; ++h) {
      const std::int64_t p = o[2 * h], p2 = o[2 * h + 1];
      const V wz = h == 0 ? lo(fz) : hi(fz), uz = h == 0 ? lo(gz) : hi(gz);
      const V wy = h == 0 ? lo(fy) : hi(fy), uy = h == 0 ? lo(gy) : hi(gy);
      const V b0 = add(mul(pair(p, p2, 0), uz), mul(pair(p, p2, sxy), wz));        // [a0b0, a1b0]
      const V b1 = add(mul(pair(p, p2, sx), uz), mul(pair(p, p2, sx + sxy), wz));  // [a0b1, a1b1]
      const V a = add(mul(b0, uy), mul(b1, wy));                                    // [a0, a1]
      q2[h] = mul(a, h == 0 ? wx01 : wx23);
    }
    // [q0, q2, q1, q3] from the pairs' sums; reordered for p.
    const V q = _mm256_permute4x64_pd(_mm256_hadd_pd(q2[0], q2[1]), 0xD8);
    sq = add(sq, q);
    sqq = add(sqq, mul(q, q));
    spq = add(spq, mul(_mm256_loadu_pd(s.p + v), q));
  }
  alignas(32) double l[3][4];
  _mm256_store_pd(l[0], sq);
  _mm256_store_pd(l[1], sqq);
  _mm256_store_pd(l[2], spq);
  out.sq += (l[0][0] + l[0][1]) + (l[0][2] + l[0][3]);
  out.sqq += (l[1][0] + l[1][1]) + (l[1][2] + l[1][3]);
  out.spq += (l[2][0] + l[2][1]) + (l[2][2] + l[2][3]);
  return v;
}

}  // namespace zeb
