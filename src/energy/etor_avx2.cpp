// The torsion kernel's blocks four terms at a time, built for AVX2 (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "energy/etor_block.hpp"

namespace zeb {

// Each lane takes its route of the derivative by choosing the operands; no
// fused operations (the build's flags), so every lane gives the plain result.
std::size_t etor_geometry_avx2(TorsionBlock& b, std::size_t n) {
  using V = __m256d;
  struct W {
    V x, y, z;
  };
  auto ld = [](const double* p) { return _mm256_load_pd(p); };
  auto sub = [](V a, V c) { return _mm256_sub_pd(a, c); };
  auto add = [](V a, V c) { return _mm256_add_pd(a, c); };
  auto mul = [](V a, V c) { return _mm256_mul_pd(a, c); };
  auto crs = [&](W a, W c) -> W {
    return {sub(mul(a.y, c.z), mul(a.z, c.y)), sub(mul(a.z, c.x), mul(a.x, c.z)), sub(mul(a.x, c.y), mul(a.y, c.x))};
  };
  auto dt = [&](W a, W c) { return add(add(mul(a.x, c.x), mul(a.y, c.y)), mul(a.z, c.z)); };
  auto scl = [&](V k, W a) -> W { return {mul(k, a.x), mul(k, a.y), mul(k, a.z)}; };
  auto sum = [&](W a, W c) -> W { return {add(a.x, c.x), add(a.y, c.y), add(a.z, c.z)}; };
  auto dif = [&](W a, W c) -> W { return {sub(a.x, c.x), sub(a.y, c.y), sub(a.z, c.z)}; };
  // std::max(v, floor): the floor where v < floor, else v (a NaN stays).
  const V floor = _mm256_set1_pd(1e-4), one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  const V tenth = _mm256_set1_pd(0.1), sign = _mm256_set1_pd(-0.0);
  auto atleast = [&](V v) { return _mm256_blendv_pd(v, floor, _mm256_cmp_pd(v, floor, _CMP_LT_OQ)); };
  auto sgn = [&](V v) { return _mm256_blendv_pd(_mm256_set1_pd(-1.0), one, _mm256_cmp_pd(v, zero, _CMP_GE_OQ)); };
  auto sel = [&](V m, W a, W c) -> W {  // a where m, else c
    return {_mm256_blendv_pd(c.x, a.x, m), _mm256_blendv_pd(c.y, a.y, m), _mm256_blendv_pd(c.z, a.z, m)};
  };
  const W nil{zero, zero, zero};
  // Two passes, so that the long chains of square roots and divisions of
  // neighbouring groups overlap: the unit vectors and their lengths first
  // (the derivative arrays hold ua, ub and uc meanwhile), then the routes.
  auto ldw = [&](double (*a)[kTermBlock + 4], std::size_t q) -> W { return {ld(a[0] + q), ld(a[1] + q), ld(a[2] + q)}; };
  auto stw = [&](double (*a)[kTermBlock + 4], std::size_t q, W v) {
    _mm256_store_pd(a[0] + q, v.x), _mm256_store_pd(a[1] + q, v.y), _mm256_store_pd(a[2] + q, v.z);
  };
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    const W F = ldw(b.f, q), G = ldw(b.g, q), H = ldw(b.h, q);
    const W A = crs(F, G), B = crs(G, H), C = crs(G, A);
    const V ra = _mm256_sqrt_pd(atleast(dt(A, A)));
    const V rb = _mm256_sqrt_pd(atleast(dt(B, B)));
    const V rc = _mm256_sqrt_pd(atleast(dt(C, C)));
    const W ua = scl(_mm256_div_pd(one, ra), A), ub = scl(_mm256_div_pd(one, rb), B),
            uc = scl(_mm256_div_pd(one, rc), C);
    _mm256_store_pd(b.c + q, dt(ua, ub));
    _mm256_store_pd(b.s + q, dt(ub, uc));
    _mm256_store_pd(b.ra + q, ra), _mm256_store_pd(b.rb + q, rb), _mm256_store_pd(b.rc + q, rc);
    stw(b.df, q, ua), stw(b.dg, q, ub), stw(b.dh, q, uc);
  }
  for (std::size_t p = 0; p < q; p += 4) {
    const W F = ldw(b.f, p), G = ldw(b.g, p), H = ldw(b.h, p);
    const W A = crs(F, G);
    const W ua = ldw(b.df, p), ub = ldw(b.dg, p), uc = ldw(b.dh, p);
    const V ra = ld(b.ra + p), rb = ld(b.rb + p), rc = ld(b.rc + p);
    const V c = ld(b.c + p), s = ld(b.s + p);
    const V abs_s = _mm256_andnot_pd(sign, s), abs_c = _mm256_andnot_pd(sign, c);
    const V by_c = _mm256_cmp_pd(abs_s, tenth, _CMP_GE_OQ);
    // One route a lane, its operands chosen first: through the cosine
    //   k = sgn(s) / max(|s|, floor), X = (k / ra) (ub - c ua), Y = (k / rb) (ua - c ub),
    // through the sine
    //   k = -sgn(c) / max(|c|, floor), X = (k / rb) (uc - s ub), Y = (k / rc) (ub - s uc).
    auto pick = [&](V a, V c2) { return _mm256_blendv_pd(c2, a, by_c); };
    const V num = pick(sgn(s), _mm256_xor_pd(sign, sgn(c))), den = atleast(pick(abs_s, abs_c));
    const V k = _mm256_div_pd(num, den), t = pick(c, s);
    const V r1 = pick(ra, rb), r2 = pick(rb, rc);
    const W p1 = sel(by_c, ub, uc), q1 = sel(by_c, ua, ub), p2 = sel(by_c, ua, ub), q2 = sel(by_c, ub, uc);
    const W X = scl(_mm256_div_pd(k, r1), dif(p1, scl(t, q1)));
    const W Y = scl(_mm256_div_pd(k, r2), dif(p2, scl(t, q2)));
    // X is dA or dB, Y is dB or dC.
    W dA = sel(by_c, X, nil);
    const W dB = sel(by_c, Y, X), dC = sel(by_c, nil, Y);
    W dG = crs(A, dC);
    dA = sum(dA, crs(dC, G));
    const W dF = crs(G, dA);
    dG = sum(sum(dG, crs(dA, F)), crs(H, dB));
    const W dH = crs(dB, G);
    stw(b.df, p, dF), stw(b.dg, p, dG), stw(b.dh, p, dH);
  }
  return q;
}

// The multiple-angle recurrence lane by lane up to each lane's periodicity.
void etor_periodic_avx2(TorsionBlock& b, std::size_t n, double w) {
  using V = __m256d;
  const V one = _mm256_set1_pd(1.0), minus = _mm256_set1_pd(-1.0), zero = _mm256_setzero_pd();
  const V sign = _mm256_set1_pd(-0.0), vw = _mm256_set1_pd(w);
  const V top = _mm256_set1_pd(static_cast<double>(kRecurrenceMax));
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    // This build's lanes: periodic within the recurrence; the recurrence runs
    // to the largest of their periodicities.
    const V pn = _mm256_load_pd(b.per + q), an = _mm256_andnot_pd(sign, pn);
    const V mine = _mm256_and_pd(_mm256_cmp_pd(pn, zero, _CMP_NEQ_OQ), _mm256_cmp_pd(an, top, _CMP_LE_OQ));
    const int lanes = _mm256_movemask_pd(mine);
    for (int l = 0; l < 4; ++l) b.done[q + static_cast<std::size_t>(l)] = ((lanes >> l) & 1) != 0;
    const V m = _mm256_and_pd(an, mine);
    const V m2 = _mm256_max_pd(m, _mm256_permute2f128_pd(m, m, 1));
    const int kmax = static_cast<int>(_mm256_cvtsd_f64(_mm256_max_pd(m2, _mm256_permute_pd(m2, 5))));
    const V c = _mm256_load_pd(b.tc + q), s = _mm256_load_pd(b.ts + q);
    // torsion_cos_sin: the clamped cosine and the sine of that sign.
    const V lo = _mm256_blendv_pd(c, minus, _mm256_cmp_pd(c, minus, _CMP_LT_OQ));
    const V cp = _mm256_blendv_pd(lo, one, _mm256_cmp_pd(one, c, _CMP_LT_OQ));
    const V sp = _mm256_mul_pd(_mm256_blendv_pd(one, minus, _mm256_cmp_pd(s, zero, _CMP_GE_OQ)),
                               _mm256_sqrt_pd(_mm256_sub_pd(one, _mm256_mul_pd(cp, cp))));
    V cn = one, sn = zero;
    for (int k = 0; k < kmax; ++k) {
      const V go = _mm256_cmp_pd(_mm256_set1_pd(static_cast<double>(k)), an, _CMP_LT_OQ);
      const V c2 = _mm256_sub_pd(_mm256_mul_pd(cn, cp), _mm256_mul_pd(sn, sp));
      const V s2 = _mm256_add_pd(_mm256_mul_pd(sn, cp), _mm256_mul_pd(cn, sp));
      cn = _mm256_blendv_pd(cn, c2, go);
      sn = _mm256_blendv_pd(sn, s2, go);
    }
    sn = _mm256_blendv_pd(sn, _mm256_xor_pd(sign, sn), _mm256_cmp_pd(pn, zero, _CMP_LT_OQ));
    const V cph = _mm256_load_pd(b.cph + q), sph = _mm256_load_pd(b.sph + q), kk = _mm256_load_pd(b.k + q);
    const V cosarg = _mm256_sub_pd(_mm256_mul_pd(cn, cph), _mm256_mul_pd(sn, sph));
    const V sinarg = _mm256_add_pd(_mm256_mul_pd(sn, cph), _mm256_mul_pd(cn, sph));
    // Lanes left to the plain code are written over by it.
    _mm256_store_pd(b.e + q, _mm256_mul_pd(kk, _mm256_add_pd(one, cosarg)));
    _mm256_store_pd(b.ded + q, _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_xor_pd(sign, pn), vw), kk), sinarg));
  }
}

}  // namespace zeb
