#include "energy/etor.hpp"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "energy/codes.hpp"
#include "services/constants.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

using V3 = TorsionVec;

inline V3 at(const Positions& r, std::int64_t a) { return position_of(r, a); }

// cos and sin of n phi from cos and sin of phi: by the recurrence (no
// trigonometric calls) for the periodicities force fields use, from n phi
// itself beyond them, so that every term costs the same whatever its n.
constexpr std::int64_t kRecurrenceMax = 8;
inline void multiple_angle(double cp, double sp, std::int64_t n, double& cn, double& sn) {
  if (n < -kRecurrenceMax || n > kRecurrenceMax) {
    const double a = static_cast<double>(n) * std::atan2(sp, cp);
    cn = std::cos(a);
    sn = std::sin(a);
    return;
  }
  const std::int64_t m = n < 0 ? -n : n;
  double c = 1.0, s = 0.0;
  for (std::int64_t k = 0; k < m; ++k) {
    const double c2 = c * cp - s * sp;
    s = s * cp + c * sp;
    c = c2;
  }
  cn = c;
  sn = n < 0 ? -s : s;
}

// Excess of a badly defined dihedral: short arms or nearly collinear bonds.
inline bool ill_defined(V3 F, V3 G, V3 H) {
  const double f2 = dot(F, F), g2 = dot(G, G), h2 = dot(H, H);
  const double cfg = dot(F, G) / std::sqrt(std::max(f2, 1e-4) * std::max(g2, 1e-4));
  const double cgh = dot(G, H) / std::sqrt(std::max(g2, 1e-4) * std::max(h2, 1e-4));
  double excess = 0.0;
  excess += std::max(0.0, 1e-4 - f2);
  excess += std::max(0.0, 1e-4 - g2);
  excess += std::max(0.0, 1e-4 - h2);
  excess += std::max(0.0, std::abs(cfg) - 0.99);
  excess += std::max(0.0, std::abs(cgh) - 0.99);
  return excess > 1e-10;
}

struct Last {
  bool any = false;
  double phi = 0.0, d = 0.0, et = 0.0;
};

// One block of accepted terms: the arms F, G, H and then the geometry of
// each term side by side (term q at [q]), so that four terms at a time can
// share one vector instruction.
struct Block {
  alignas(32) double f[3][kTermBlock + 4], g[3][kTermBlock + 4], h[3][kTermBlock + 4];
  alignas(32) double c[kTermBlock + 4], s[kTermBlock + 4];
  alignas(32) double df[3][kTermBlock + 4], dg[3][kTermBlock + 4], dh[3][kTermBlock + 4];
  // Periodic terms: periodicity, constant and the phase's cosine and sine;
  // then the energy, and the forces in place of the derivatives.
  alignas(32) double per[kTermBlock + 4], k[kTermBlock + 4], cph[kTermBlock + 4], sph[kTermBlock + 4];
  alignas(32) double e[kTermBlock + 4];
  bool done[kTermBlock + 4];
  TorsionGeometry geometry(std::size_t q) const {
    return {c[q], s[q], {df[0][q], df[1][q], df[2][q]}, {dg[0][q], dg[1][q], dg[2][q]}, {dh[0][q], dh[1][q], dh[2][q]}};
  }
  void store(std::size_t q, const TorsionGeometry& t) {
    c[q] = t.c, s[q] = t.s;
    df[0][q] = t.dF.x, df[1][q] = t.dF.y, df[2][q] = t.dF.z;
    dg[0][q] = t.dG.x, dg[1][q] = t.dG.y, dg[2][q] = t.dG.z;
    dh[0][q] = t.dH.x, dh[1][q] = t.dH.y, dh[2][q] = t.dH.z;
  }
};

void block_geometry_plain(Block& b, std::size_t from, std::size_t to) {
  for (std::size_t q = from; q < to; ++q)
    b.store(q, torsion_geometry({b.f[0][q], b.f[1][q], b.f[2][q]}, {b.g[0][q], b.g[1][q], b.g[2][q]},
                                {b.h[0][q], b.h[1][q], b.h[2][q]}));
}

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#if defined(__clang__)  // clang takes the target from an attribute on each function
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#endif
// torsion_geometry four terms at a time, operation for operation (this
// target has no fused operations, so every lane gives the scalar result);
// both routes of the derivative are formed and each lane keeps its own.
std::size_t block_geometry_avx2(Block& b, std::size_t n) {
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
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    const W F{ld(b.f[0] + q), ld(b.f[1] + q), ld(b.f[2] + q)};
    const W G{ld(b.g[0] + q), ld(b.g[1] + q), ld(b.g[2] + q)};
    const W H{ld(b.h[0] + q), ld(b.h[1] + q), ld(b.h[2] + q)};
    const W A = crs(F, G), B = crs(G, H), C = crs(G, A);
    const V ra = _mm256_sqrt_pd(atleast(dt(A, A)));
    const V rb = _mm256_sqrt_pd(atleast(dt(B, B)));
    const V rc = _mm256_sqrt_pd(atleast(dt(C, C)));
    const W ua = scl(_mm256_div_pd(one, ra), A), ub = scl(_mm256_div_pd(one, rb), B),
            uc = scl(_mm256_div_pd(one, rc), C);
    const V c = dt(ua, ub), s = dt(ub, uc);
    const V abs_s = _mm256_andnot_pd(sign, s), abs_c = _mm256_andnot_pd(sign, c);
    const V by_c = _mm256_cmp_pd(abs_s, tenth, _CMP_GE_OQ);
    // Through the cosine.
    const V kc = _mm256_div_pd(sgn(s), atleast(abs_s));
    const W dA1 = scl(_mm256_div_pd(kc, ra), dif(ub, scl(c, ua)));
    const W dB1 = scl(_mm256_div_pd(kc, rb), dif(ua, scl(c, ub)));
    // Through the sine.
    const V ks = _mm256_div_pd(_mm256_xor_pd(sign, sgn(c)), atleast(abs_c));
    const W dB2 = scl(_mm256_div_pd(ks, rb), dif(uc, scl(s, ub)));
    const W dC2 = scl(_mm256_div_pd(ks, rc), dif(ub, scl(s, uc)));
    W dA = sel(by_c, dA1, nil);
    const W dB = sel(by_c, dB1, dB2), dC = sel(by_c, nil, dC2);
    W dG = crs(A, dC);
    dA = sum(dA, crs(dC, G));
    const W dF = crs(G, dA);
    dG = sum(sum(dG, crs(dA, F)), crs(H, dB));
    const W dH = crs(dB, G);
    _mm256_store_pd(b.c + q, c);
    _mm256_store_pd(b.s + q, s);
    _mm256_store_pd(b.df[0] + q, dF.x), _mm256_store_pd(b.df[1] + q, dF.y), _mm256_store_pd(b.df[2] + q, dF.z);
    _mm256_store_pd(b.dg[0] + q, dG.x), _mm256_store_pd(b.dg[1] + q, dG.y), _mm256_store_pd(b.dg[2] + q, dG.z);
    _mm256_store_pd(b.dh[0] + q, dH.x), _mm256_store_pd(b.dh[1] + q, dH.y), _mm256_store_pd(b.dh[2] + q, dH.z);
  }
  return q;
}

// The periodic terms four at a time as the scalar code forms them (the
// multiple-angle recurrence lane by lane up to each lane's periodicity): the
// energies, and the forces in place of the derivatives.  Lanes of harmonic
// terms or of periodicities beyond the recurrence are left to the scalar code
// (done false).
std::size_t block_periodic_avx2(Block& b, std::size_t n, double w) {
  using V = __m256d;
  const V one = _mm256_set1_pd(1.0), minus = _mm256_set1_pd(-1.0), zero = _mm256_setzero_pd();
  const V sign = _mm256_set1_pd(-0.0), vw = _mm256_set1_pd(w);
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    int kmax = 0;
    for (std::size_t l = 0; l < 4; ++l) {
      const double pn = b.per[q + l];
      b.done[q + l] = pn != 0.0 && pn >= -static_cast<double>(kRecurrenceMax) && pn <= static_cast<double>(kRecurrenceMax);
      if (b.done[q + l]) kmax = std::max(kmax, static_cast<int>(std::fabs(pn)));
    }
    const V c = _mm256_load_pd(b.c + q), s = _mm256_load_pd(b.s + q);
    // torsion_cos_sin: the clamped cosine and the sine of that sign.
    const V lo = _mm256_blendv_pd(c, minus, _mm256_cmp_pd(c, minus, _CMP_LT_OQ));
    const V cp = _mm256_blendv_pd(lo, one, _mm256_cmp_pd(one, c, _CMP_LT_OQ));
    const V sp = _mm256_mul_pd(_mm256_blendv_pd(one, minus, _mm256_cmp_pd(s, zero, _CMP_GE_OQ)),
                               _mm256_sqrt_pd(_mm256_sub_pd(one, _mm256_mul_pd(cp, cp))));
    const V pn = _mm256_load_pd(b.per + q), an = _mm256_andnot_pd(sign, pn);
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
    _mm256_store_pd(b.e + q, _mm256_mul_pd(kk, _mm256_add_pd(one, cosarg)));
    const V ded = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_xor_pd(sign, pn), vw), kk), sinarg);
    // The lanes left to the scalar code keep their derivatives.
    const V mine = _mm256_castsi256_pd(_mm256_set_epi64x(b.done[q + 3] ? -1 : 0, b.done[q + 2] ? -1 : 0,
                                                         b.done[q + 1] ? -1 : 0, b.done[q] ? -1 : 0));
    auto force = [&](double* d) {
      const V v = _mm256_load_pd(d);
      _mm256_store_pd(d, _mm256_blendv_pd(v, _mm256_mul_pd(ded, v), mine));
    };
    for (int a = 0; a < 3; ++a) force(b.df[a] + q), force(b.dg[a] + q), force(b.dh[a] + q);
  }
  return q;
}
#if defined(__clang__)
#pragma clang attribute pop
#endif
#pragma GCC diagnostic pop
#pragma GCC pop_options

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

void block_geometry(Block& b, std::size_t n) {
  std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx2()) done = block_geometry_avx2(b, n);
#endif
  block_geometry_plain(b, done, n);
}

void block_periodic(Block& b, std::size_t n, double w) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx2()) block_periodic_avx2(b, n, w);
#else
  (void)b, (void)n, (void)w;
#endif
}

// cos and sin of the phases of a list: a phase usually repeats (0 and pi
// alternate in the terms of one dihedral), so the last two are kept.
struct PhaseCache {
  double phase[2] = {0.0, 0.0}, cos_[2] = {1.0, 1.0}, sin_[2] = {0.0, 0.0};
  int next = 1;
  void get(double delta, double& c, double& s) {
    for (int k = 0; k < 2; ++k)
      if (phase[k] == delta) {
        c = cos_[k], s = sin_[k];
        return;
      }
    phase[next] = delta, cos_[next] = c = std::cos(delta), sin_[next] = s = std::sin(delta);
    next ^= 1;
  }
};

// Every atom in both selections: every term joins the pair.
bool all_in_both(std::span<const std::int64_t> membership, std::size_t natom) {
  const std::size_t n = std::min(natom, membership.size());
  if (n < natom) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (membership[i] != 0) return false;
  return true;
}

}  // namespace

double dihedral_angle(const Positions& r, std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l) {
  const V3 xi = at(r, i), xj = at(r, j), xk = at(r, k), xl = at(r, l);
  return phi_of(torsion_geometry(xi - xj, xj - xk, xk - xl));
}

double etor(const TorsionTerms& t, std::span<const std::int64_t> membership, bool general, double w,
            const Positions& r, const Gradient& g, Pickc* anal) {
  // One pass over the list in blocks of accepted terms of both kinds; the
  // periodic and the harmonic energies are summed apart, each in list order,
  // and added at the end (periodic first).
  const std::size_t n = t.I.size();
  const bool every = anal != nullptr || all_in_both(membership, r.x.size());
  auto m = [&](std::int64_t a) { return membership[static_cast<std::size_t>(a - 1)]; };
  std::size_t idx[kTermBlock];
  static thread_local Block blk;
  double phis[kTermBlock], dev[kTermBlock];
  double sum_p = 0.0, sum_h = 0.0;
  Last last_p, last_h;
  PhaseCache phases;
  std::size_t next = 0;
  while (next < n) {
    std::size_t cnt = 0;
    if (every) {
      while (next < n && cnt < kTermBlock) idx[cnt++] = next++;
    } else {
      while (next < n && cnt < kTermBlock) {
        if (pair_accepts(m(t.I[next]) + m(t.J[next]) + m(t.K[next]) + m(t.L[next]), 4)) idx[cnt++] = next;
        ++next;
      }
    }
    for (std::size_t q = 0; q < cnt; ++q) {
      const std::size_t u = idx[q];
      const V3 xi = at(r, t.I[u]), xj = at(r, t.J[u]), xk = at(r, t.K[u]), xl = at(r, t.L[u]);
      const V3 F = xi - xj, G = xj - xk, H = xk - xl;
      blk.f[0][q] = F.x, blk.f[1][q] = F.y, blk.f[2][q] = F.z;
      blk.g[0][q] = G.x, blk.g[1][q] = G.y, blk.g[2][q] = G.z;
      blk.h[0][q] = H.x, blk.h[1][q] = H.y, blk.h[2][q] = H.z;
      blk.done[q] = false;
      const std::int64_t per = t.n[u];
      blk.per[q] = static_cast<double>(per);
      blk.k[q] = t.k[u];
      if (per != 0) phases.get(t.phase[u], blk.cph[q], blk.sph[q]);
      else blk.cph[q] = 1.0, blk.sph[q] = 0.0;
    }
    block_geometry(blk, cnt);
    if (!anal) block_periodic(blk, cnt, w);
    for (std::size_t q = 0; q < cnt; ++q) {
      if (blk.done[q]) continue;
      const std::size_t u = idx[q];
      const TorsionGeometry tg = blk.geometry(q);
      const double K = t.k[u];
      const std::int64_t per = t.n[u];
      double dedphi;
      if (per != 0) {
        // cos(n phi + delta) and sin(n phi + delta) through the multiple-angle
        // recurrence and the phase's own cosine and sine.
        const TorsionCosSin cs = torsion_cos_sin(tg);
        double cn, sn;
        multiple_angle(cs.c, cs.s, per, cn, sn);
        const double cos_phase = blk.cph[q], sin_phase = blk.sph[q];
        const double cosarg = cn * cos_phase - sn * sin_phase, sinarg = sn * cos_phase + cn * sin_phase;
        blk.e[q] = K * (1.0 + cosarg);
        dedphi = -static_cast<double>(per) * w * K * sinarg;
        dev[q] = 0.0;
        phis[q] = anal ? phi_of(tg) : 0.0;
      } else {
        const double phi = phi_of(tg);
        phis[q] = phi;
        const double range = general ? t.range[u] : 0.0;
        const std::int64_t ex = general ? t.expo[u] : 2;
        const V3 F{blk.f[0][q], blk.f[1][q], blk.f[2][q]}, G{blk.g[0][q], blk.g[1][q], blk.g[2][q]},
            H{blk.h[0][q], blk.h[1][q], blk.h[2][q]};
        const double deviation = ill_defined(F, G, H) ? 0.0 : phi - t.phase[u];
        const double wr = std::fmod(deviation + THREEPI, TWOPI) - PI;
        const double D = std::max(0.0, wr - range) + std::min(0.0, wr + range);
        const double aD = std::abs(D);
        if (ex == 2) {
          blk.e[q] = K * D * D;
          dedphi = 2.0 * w * K * D;
        } else {
          // |D|^e with the sign of D in the gradient: odd exponents act on both sides.
          const double ed = static_cast<double>(ex);
          blk.e[q] = K * std::pow(aD, ed);
          dedphi = D == 0.0 ? 0.0 : ed * w * K * std::pow(aD, ed - 1.0) * (D > 0.0 ? 1.0 : -1.0);
        }
        dev[q] = D;
      }
      const TorsionForces f = torsion_forces(dedphi, tg);
      blk.df[0][q] = f.F.x, blk.df[1][q] = f.F.y, blk.df[2][q] = f.F.z;
      blk.dg[0][q] = f.G.x, blk.dg[1][q] = f.G.y, blk.dg[2][q] = f.G.z;
      blk.dh[0][q] = f.H.x, blk.dh[1][q] = f.H.y, blk.dh[2][q] = f.H.z;
    }
    // Sums in list order, each kind apart; then the forces.
    for (std::size_t q = 0; q < cnt; ++q) {
      const std::size_t u = idx[q];
      if (t.n[u] != 0) {
        sum_p += blk.e[q];
        last_p = blk.done[q] ? Last{true, 0.0, 0.0, blk.e[q]} : Last{true, phis[q], dev[q], blk.e[q]};
      } else {
        sum_h += blk.e[q];
        last_h = {true, phis[q], dev[q], blk.e[q]};
      }
      add_torsion_forces(g, t.I[u], t.J[u], t.K[u], t.L[u],
                         {{blk.df[0][q], blk.df[1][q], blk.df[2][q]}, {blk.dg[0][q], blk.dg[1][q], blk.dg[2][q]},
                          {blk.dh[0][q], blk.dh[1][q], blk.dh[2][q]}});
    }
  }
  // The analysis reports the last term evaluated: the harmonic pass came last.
  const Last last = last_h.any ? last_h : last_p;
  const double sum = sum_p + sum_h;
  const double energy = w * sum;
  if (anal && !t.I.empty()) {
    Pickc& p = *anal;
    const double K = t.k[0], delta = t.phase[0];
    const std::int64_t n = t.n[0];
    p(1) = last.phi * RADDEG;
    p(4) = K;
    if (n != 0) {
      const double nd = static_cast<double>(n);
      const double mm = std::round((nd * last.phi - PI + delta) / TWOPI);
      const double phi0 = (PI - delta + mm * TWOPI) / nd;
      p(2) = energy;
      p(3) = phi0 * RADDEG;
      p(5) = (phi0 - last.phi) * RADDEG;
      p(6) = nd;
    } else {
      p(2) = last.et;
      p(3) = delta * RADDEG;
      p(5) = -last.d * RADDEG;
      p(6) = 0.0;
    }
  }
  return energy;
}

namespace {

void run_torsions(double& energy, std::span<const std::int64_t> membership, std::string_view mode, double w,
                  bool dihedrals) {
  Mtf& m = mtf();
  const std::size_t nt = static_cast<std::size_t>(dihedrals ? m.NPHI : m.NIMPHI);
  const std::size_t na = static_cast<std::size_t>(m.NATOM);
  const Coord& c = coord();
  Deriv& d = deriv();
  const Positions r{{c.X.data(), na}, {c.Y.data(), na}, {c.Z.data(), na}};
  const Gradient g{{d.DX.data(), na}, {d.DY.data(), na}, {d.DZ.data(), na}};
  const TorsionTerms t =
      dihedrals ? TorsionTerms{{m.DIHEDRAL_I.data(), nt}, {m.DIHEDRAL_J.data(), nt}, {m.DIHEDRAL_K.data(), nt},
                               {m.DIHEDRAL_L.data(), nt}, {m.DIHEDRAL_ENERGY_CONSTANT.data(), nt},
                               {m.DIHEDRAL_PERIODICITY.data(), nt}, {m.DIHEDRAL_MINIMUM_ANGLE.data(), nt}, {}, {}}
                : TorsionTerms{{m.IMPROPER_I.data(), nt}, {m.IMPROPER_J.data(), nt}, {m.IMPROPER_K.data(), nt},
                               {m.IMPROPER_L.data(), nt}, {m.IMPROPER_ENERGY_CONSTANT.data(), nt},
                               {m.IMPROPER_PERIODICITY.data(), nt}, {m.IMPROPER_MINIMUM_ANGLE.data(), nt}, {}, {}};
  energy = etor(t, membership, false, w, r, g, mode == "ANAL" ? &pickc() : nullptr);
}

}  // namespace

void edihe(double& energy, std::span<const std::int64_t> membership, std::string_view mode, double w) {
  if (upcod().dihedrals) {
    coddih();
    upcod().dihedrals = false;
  }
  run_torsions(energy, membership, mode, w, true);
}

void eimpr(double& energy, std::span<const std::int64_t> membership, std::string_view mode, double w) {
  if (upcod().impropers) {
    codimp();
    upcod().impropers = false;
  }
  run_torsions(energy, membership, mode, w, false);
}

}  // namespace zeb
