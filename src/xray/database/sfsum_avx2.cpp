// The direct summation's atom loops four atoms at a time, built for AVX2 with FMA (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "xray/database/sfsum.hpp"

namespace zeb {

namespace {

using V = __m256d;

// Lanes below r of a group of four (1 <= r <= 3) are set.
__m256i first_lanes(std::size_t r) {
  const auto k = static_cast<long long>(r);
  return _mm256_set_epi64x(k > 3 ? -1 : 0, k > 2 ? -1 : 0, k > 1 ? -1 : 0, -1);
}

V ld(const double* p) { return _mm256_loadu_pd(p); }
V ldm(const double* p, __m256i m) { return _mm256_maskload_pd(p, m); }

// sin, cos of 2 pi t: as the plain build, by the nearest quarter turn and
// the Taylor series of the rest, with fused steps.
void phase_block(V t, V& s, V& c) {
  const V shift = _mm256_set1_pd(6755399441055744.0), sign = _mm256_set1_pd(-0.0);
  // The low bits of 4 t + shift hold round(4 t) in two's complement.
  const V qs = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(4.0), t), shift);
  const V q = _mm256_sub_pd(qs, shift);
  const __m256i bits = _mm256_castpd_si256(qs);
  const V a = _mm256_mul_pd(_mm256_set1_pd(6.283185307179586476925286766559), _mm256_fnmadd_pd(_mm256_set1_pd(0.25), q, t));
  const V a2 = _mm256_mul_pd(a, a);
  // Taylor coefficients of sin(a)/a and cos(a) in a^2, highest first.
  static constexpr double ks[] = {-1.0 / 1307674368000, 1.0 / 6227020800, -1.0 / 39916800, 1.0 / 362880,
                                  -1.0 / 5040,          1.0 / 120,        -1.0 / 6,         1.0};
  static constexpr double kc[] = {1.0 / 20922789888000, -1.0 / 87178291200, 1.0 / 479001600, -1.0 / 3628800, 1.0 / 40320,
                                  -1.0 / 720,           1.0 / 24,           -0.5,            1.0};
  V ps = _mm256_set1_pd(ks[0]), pc = _mm256_set1_pd(kc[0]);
  for (std::size_t j = 1; j < sizeof ks / sizeof ks[0]; ++j) ps = _mm256_fmadd_pd(ps, a2, _mm256_set1_pd(ks[j]));
  for (std::size_t j = 1; j < sizeof kc / sizeof kc[0]; ++j) pc = _mm256_fmadd_pd(pc, a2, _mm256_set1_pd(kc[j]));
  ps = _mm256_mul_pd(a, ps);
  // Quarter turns: bit 0 swaps sine and cosine, bit 1 negates the sine,
  // bit 0 xor bit 1 the cosine.
  const V odd = _mm256_castsi256_pd(_mm256_slli_epi64(bits, 63));
  const V sneg = _mm256_and_pd(_mm256_castsi256_pd(_mm256_slli_epi64(bits, 62)), sign);
  const V cneg =
      _mm256_and_pd(_mm256_castsi256_pd(_mm256_slli_epi64(_mm256_xor_si256(bits, _mm256_slli_epi64(bits, 1)), 62)), sign);
  s = _mm256_xor_pd(_mm256_blendv_pd(ps, pc, odd), sneg);
  c = _mm256_xor_pd(_mm256_blendv_pd(pc, ps, odd), cneg);
}

}  // namespace

void sf_phases_avx2(double h, double k, double l, const double* x, const double* y, const double* z, std::size_t n,
                    double* s, double* c) {
  const V vh = _mm256_set1_pd(h), vk = _mm256_set1_pd(k), vl = _mm256_set1_pd(l);
  std::size_t p = 0;
  V vs, vc;
  for (; p + 4 <= n; p += 4) {
    phase_block(_mm256_fmadd_pd(vh, ld(x + p), _mm256_fmadd_pd(vk, ld(y + p), _mm256_mul_pd(vl, ld(z + p)))), vs, vc);
    _mm256_storeu_pd(s + p, vs);
    _mm256_storeu_pd(c + p, vc);
  }
  if (p == n) return;
  const __m256i m = first_lanes(n - p);
  phase_block(_mm256_fmadd_pd(vh, ldm(x + p, m), _mm256_fmadd_pd(vk, ldm(y + p, m), _mm256_mul_pd(vl, ldm(z + p, m)))),
              vs, vc);
  _mm256_maskstore_pd(s + p, m, vs);
  _mm256_maskstore_pd(c + p, m, vc);
}

void sf_partner_phases_avx2(double cpsi, double spsi, const double* s, const double* c, std::size_t n, double* s2,
                            double* c2) {
  const V vc = _mm256_set1_pd(cpsi), vs = _mm256_set1_pd(spsi);
  std::size_t p = 0;
  for (; p + 4 <= n; p += 4) {
    const V cp = ld(c + p), sp = ld(s + p);
    _mm256_storeu_pd(c2 + p, _mm256_fmadd_pd(vc, cp, _mm256_mul_pd(vs, sp)));
    _mm256_storeu_pd(s2 + p, _mm256_fmsub_pd(vs, cp, _mm256_mul_pd(vc, sp)));
  }
  if (p == n) return;
  const __m256i m = first_lanes(n - p);
  const V cp = ldm(c + p, m), sp = ldm(s + p, m);
  _mm256_maskstore_pd(c2 + p, m, _mm256_fmadd_pd(vc, cp, _mm256_mul_pd(vs, sp)));
  _mm256_maskstore_pd(s2 + p, m, _mm256_fmsub_pd(vs, cp, _mm256_mul_pd(vc, sp)));
}

// Partial sums 0-3 and 4-7 in two registers; the rest of the atoms goes to
// the lanes from 0 on, as in the plain build (zeros add nothing).
void sf_operator_sum_avx2(const double* fr, const double* fi, const double* s, const double* c, std::size_t n,
                          double* out) {
  static_assert(SF_LANES == 8);
  V sa[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()}, sb[2] = {sa[0], sa[1]};
  auto add = [&](int j, V r, V i, V sp, V cp) {
    sa[j] = _mm256_fmadd_pd(r, cp, _mm256_fnmadd_pd(i, sp, sa[j]));
    sb[j] = _mm256_fmadd_pd(r, sp, _mm256_fmadd_pd(i, cp, sb[j]));
  };
  auto add_real = [&](int j, V r, V sp, V cp) {
    sa[j] = _mm256_fmadd_pd(r, cp, sa[j]);
    sb[j] = _mm256_fmadd_pd(r, sp, sb[j]);
  };
  std::size_t p = 0;
  for (; p + SF_LANES <= n; p += SF_LANES)
    for (int j = 0; j < 2; ++j) {
      const std::size_t q = p + 4 * static_cast<std::size_t>(j);
      if (fi == nullptr)
        add_real(j, ld(fr + q), ld(s + q), ld(c + q));
      else
        add(j, ld(fr + q), ld(fi + q), ld(s + q), ld(c + q));
    }
  for (int j = 0; p < n; ++j, p += 4) {
    const __m256i m = n - p >= 4 ? _mm256_set1_epi64x(-1) : first_lanes(n - p);
    if (fi == nullptr)
      add_real(j, ldm(fr + p, m), ldm(s + p, m), ldm(c + p, m));
    else
      add(j, ldm(fr + p, m), ldm(fi + p, m), ldm(s + p, m), ldm(c + p, m));
  }
  // Pairwise, in the plain build's order.
  const V a4 = _mm256_add_pd(sa[0], sa[1]), b4 = _mm256_add_pd(sb[0], sb[1]);
  const __m128d a2 = _mm_add_pd(_mm256_castpd256_pd128(a4), _mm256_extractf128_pd(a4, 1));
  const __m128d b2 = _mm_add_pd(_mm256_castpd256_pd128(b4), _mm256_extractf128_pd(b4, 1));
  out[0] = _mm_cvtsd_f64(_mm_add_sd(a2, _mm_unpackhi_pd(a2, a2)));
  out[1] = _mm_cvtsd_f64(_mm_add_sd(b2, _mm_unpackhi_pd(b2, b2)));
}

void sf_coordinate_derivs_avx2(const double* fr, const double* fi, const double* s, const double* c, std::size_t n,
                               double da, double db, double gx, double gy, double gz, double* ax, double* ay,
                               double* az) {
  const V va = _mm256_set1_pd(da), vb = _mm256_set1_pd(db);
  const V vx = _mm256_set1_pd(gx), vy = _mm256_set1_pd(gy), vz = _mm256_set1_pd(gz);
  // g of four atoms.
  auto g_of = [&](V r, V i, V sp, V cp) {
    if (fi == nullptr) return _mm256_mul_pd(r, _mm256_fmsub_pd(vb, cp, _mm256_mul_pd(va, sp)));
    const V A = _mm256_fmsub_pd(r, cp, _mm256_mul_pd(i, sp)), B = _mm256_fmadd_pd(r, sp, _mm256_mul_pd(i, cp));
    return _mm256_fmsub_pd(vb, A, _mm256_mul_pd(va, B));
  };
  const V zero = _mm256_setzero_pd();
  std::size_t p = 0;
  for (; p + 4 <= n; p += 4) {
    const V g = g_of(ld(fr + p), fi == nullptr ? zero : ld(fi + p), ld(s + p), ld(c + p));
    _mm256_storeu_pd(ax + p, _mm256_fmadd_pd(vx, g, ld(ax + p)));
    _mm256_storeu_pd(ay + p, _mm256_fmadd_pd(vy, g, ld(ay + p)));
    _mm256_storeu_pd(az + p, _mm256_fmadd_pd(vz, g, ld(az + p)));
  }
  if (p == n) return;
  const __m256i m = first_lanes(n - p);
  const V g = g_of(ldm(fr + p, m), fi == nullptr ? zero : ldm(fi + p, m), ldm(s + p, m), ldm(c + p, m));
  _mm256_maskstore_pd(ax + p, m, _mm256_fmadd_pd(vx, g, ldm(ax + p, m)));
  _mm256_maskstore_pd(ay + p, m, _mm256_fmadd_pd(vy, g, ldm(ay + p, m)));
  _mm256_maskstore_pd(az + p, m, _mm256_fmadd_pd(vz, g, ldm(az + p, m)));
}

}  // namespace zeb
