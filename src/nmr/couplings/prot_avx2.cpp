// The proton-shift kernels' candidate scan, pair terms and ring bonds four at a time, built for AVX2 (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "nmr/couplings/prot.hpp"
#include "nmr/couplings/prot_kernels.hpp"

namespace zeb::prot_unit {

// Fused forms for the terms; the squared distances that decide a cut-off
// are formed as in the plain loops (no fused operation), so both keep the same terms.
namespace {
__m256d fma(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }    // a b + c
__m256d fms(__m256d a, __m256d b, __m256d c) { return _mm256_fmsub_pd(a, b, c); }    // a b - c
__m256d fnma(__m256d a, __m256d b, __m256d c) { return _mm256_fnmadd_pd(a, b, c); }  // c - a b
// The lane sums (a0 + a1) + (a2 + a3) of four vectors at once, in that order, into s[0..3].
void lane_sums(__m256d a, __m256d b, __m256d c, __m256d d, double* s) {
  const __m256d t0 = _mm256_hadd_pd(a, b), t1 = _mm256_hadd_pd(c, d);  // a0+a1, b0+b1, a2+a3, b2+b3; c, d likewise
  _mm256_storeu_pd(s, _mm256_add_pd(_mm256_permute2f128_pd(t0, t1, 0x20), _mm256_permute2f128_pd(t0, t1, 0x31)));
}
}  // namespace

// The points: the same squares and sums as the plain scan (no fused
// operations), the points in reach packed by a table of the 16 masks; the
// last block reads past e (the arrays have room) and masks those points.
std::size_t scan_avx2(const double* sx, const double* sy, const double* sz, std::int64_t b, std::int64_t e, double x,
                      double y, double z, double limit2, std::int64_t* o, std::size_t count) {
  alignas(32) static const std::int64_t pack[16][4] = {
      {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 1, 2, 0},
      {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0}, {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
  const __m256d vx = _mm256_set1_pd(x), vy = _mm256_set1_pd(y), vz = _mm256_set1_pd(z), vl = _mm256_set1_pd(limit2);
  for (std::int64_t k = b; k < e; k += 4) {
    const auto u = static_cast<std::size_t>(k);
    const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(sx + u), vx), dy = _mm256_sub_pd(_mm256_loadu_pd(sy + u), vy);
    const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(sz + u), vz);
    const __m256d d2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
    int m = _mm256_movemask_pd(_mm256_cmp_pd(d2, vl, _CMP_NGT_UQ));
    if (e - k < 4) m &= (1 << (e - k)) - 1;
    const __m256i at = _mm256_add_epi64(_mm256_set1_epi64x(k), _mm256_load_si256(reinterpret_cast<const __m256i*>(pack[m])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + count), at);
    count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(m)));
  }
  return count;
}

// The anisotropy: the bonds' two blocks transposed into lanes, the lanes
// out of reach masked.
std::size_t anis_avx2(const AnisBond* bonds, const std::int64_t* near, std::size_t to, V xp, bool deriv,
                      std::int64_t spare, double& sum, V& gp, BondBlock* out, std::size_t& made) {
  using D = __m256d;
  auto mul = [](D a, D b) { return _mm256_mul_pd(a, b); };
  auto add = [](D a, D b) { return _mm256_add_pd(a, b); };
  auto sub = [](D a, D b) { return _mm256_sub_pd(a, b); };
  // Columns of four rows of four doubles.
  auto columns = [](D r0, D r1, D r2, D r3, D* c) {
    const D t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const D t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20), c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31), c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  };
  const D px = _mm256_set1_pd(xp.x), py = _mm256_set1_pd(xp.y), pz = _mm256_set1_pd(xp.z);
  const D far = _mm256_set1_pd(kAnisCutoff * kAnisCutoff);
  const D close = _mm256_set1_pd(kShiftNear * kShiftNear), zero = _mm256_setzero_pd();
  const D five_half = _mm256_set1_pd(2.5), one = _mm256_set1_pd(1.0);
  D vsum = zero, gx = zero, gy = zero, gz = zero;
  const __m256i none = _mm256_add_epi64(_mm256_set1_epi64x(spare), _mm256_setr_epi64x(0, 1, 2, 3));
  std::size_t c = 0, n = made;  // the count in a register: through memory it chains block to block
  for (; c + 4 <= to; c += 4) {
    const double* b[4];
    for (int k = 0; k < 4; ++k) b[k] = bonds[static_cast<std::size_t>(near[c + static_cast<std::size_t>(k)])].v;
    D w[8];
    for (int blk = 0; blk < 2; ++blk)
      columns(_mm256_load_pd(b[0] + 4 * blk), _mm256_load_pd(b[1] + 4 * blk), _mm256_load_pd(b[2] + 4 * blk),
              _mm256_load_pd(b[3] + 4 * blk), w + 4 * blk);
    const D rx = sub(px, w[BX]), ry = sub(py, w[BY]), rz = sub(pz, w[BZ]);
    const D rr = add(add(mul(rx, rx), mul(ry, ry)), mul(rz, rz));
    const D mx = fma(w[MXZ], rz, fma(w[MXY], ry, mul(w[MXX], rx)));
    const D my = fma(w[MYZ], rz, fma(w[MYY], ry, mul(w[MXY], rx)));
    const D mz = fnma(add(w[MXX], w[MYY]), rz, fma(w[MYZ], ry, mul(w[MXZ], rx)));
    const D rmr = fma(rz, mz, fma(ry, my, mul(rx, mx)));
    // 1 / |r|^2 and |r| side by side (neither waits for the other).
    const D rl = _mm256_sqrt_pd(rr), inv2 = _mm256_div_pd(one, rr);
    const D inv5 = mul(mul(mul(inv2, inv2), rl), inv2);
    const D keep = _mm256_and_pd(_mm256_cmp_pd(rr, far, _CMP_NGT_UQ), _mm256_cmp_pd(rr, close, _CMP_NLT_UQ));
    vsum = add(vsum, _mm256_blendv_pd(zero, mul(rmr, inv5), keep));  // twice the terms: the words hold 2 M
    if (!deriv) continue;
    const D s = mul(mul(five_half, rmr), inv2);
    const D grx = mul(inv5, fnma(s, rx, mx));
    const D gry = mul(inv5, fnma(s, ry, my));
    const D grz = mul(inv5, fnma(s, rz, mz));
    gx = add(gx, _mm256_blendv_pd(zero, grx, keep));
    gy = add(gy, _mm256_blendv_pd(zero, gry, keep));
    gz = add(gz, _mm256_blendv_pd(zero, grz, keep));
    if (_mm256_movemask_pd(keep) == 0) continue;
    BondBlock& o = out[n++];
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near + c));
    _mm256_store_si256(reinterpret_cast<__m256i*>(o.bond),
                       _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(none), _mm256_castsi256_pd(at), keep)));
    _mm256_store_pd(o.inv5, inv5);
    _mm256_store_pd(o.rx, rx), _mm256_store_pd(o.ry, ry), _mm256_store_pd(o.rz, rz);
    _mm256_store_pd(o.grx, grx), _mm256_store_pd(o.gry, gry), _mm256_store_pd(o.grz, grz);
  }
  made = n;
  double h[4];
  lane_sums(vsum, gx, gy, gz, h);
  sum += 0.5 * h[0];
  if (deriv) gp.x += h[1], gp.y += h[2], gp.z += h[3];
  return c;
}

// The blocks: the eight sums of each lane formed four lanes at a time, then
// turned into rows of the lanes' sums.
void apply_blocks_avx2(const BondBlock* blocks, std::size_t count, double w, BondSums* sums) {
  using D = __m256d;
  const D vw = _mm256_set1_pd(w), nw = _mm256_set1_pd(-w);
  auto rows = [](D r0, D r1, D r2, D r3, D* c) {
    const D t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const D t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20), c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31), c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  };
  for (std::size_t b = 0; b < count; ++b) {
    const BondBlock& k = blocks[b];
    const D rx = _mm256_load_pd(k.rx), ry = _mm256_load_pd(k.ry), rz = _mm256_load_pd(k.rz);
    const D a = _mm256_mul_pd(vw, _mm256_load_pd(k.inv5));
    const D sx = _mm256_mul_pd(a, rx), sy = _mm256_mul_pd(a, ry), sz = _mm256_mul_pd(a, rz);
    const D zz = _mm256_mul_pd(sz, rz);
    D lo[4], hi[4];
    rows(fms(sx, rx, zz), _mm256_mul_pd(sx, ry), _mm256_mul_pd(sx, rz), fms(sy, ry, zz), lo);
    rows(_mm256_mul_pd(sy, rz), _mm256_mul_pd(nw, _mm256_load_pd(k.grx)), _mm256_mul_pd(nw, _mm256_load_pd(k.gry)),
         _mm256_mul_pd(nw, _mm256_load_pd(k.grz)), hi);
    for (int l = 0; l < 4; ++l) {
      double* v = sums[k.bond[l]].v;
      _mm256_store_pd(v, _mm256_add_pd(_mm256_load_pd(v), lo[l]));
      _mm256_store_pd(v + 4, _mm256_add_pd(_mm256_load_pd(v + 4), hi[l]));
    }
  }
}

// The charges' blocks as the bonds'.
void apply_charge_blocks_avx2(const ChargeBlock* blocks, std::size_t count, double w, ChargeSums* sums) {
  using D = __m256d;
  const D vw = _mm256_set1_pd(w), zero = _mm256_setzero_pd();
  for (std::size_t b = 0; b < count; ++b) {
    const ChargeBlock& k = blocks[b];
    const D r0 = _mm256_mul_pd(vw, _mm256_load_pd(k.gx)), r1 = _mm256_mul_pd(vw, _mm256_load_pd(k.gy));
    const D r2 = _mm256_mul_pd(vw, _mm256_load_pd(k.gz));
    const D t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const D t2 = _mm256_unpacklo_pd(r2, zero), t3 = _mm256_unpackhi_pd(r2, zero);
    const D c[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                    _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
    for (int l = 0; l < 4; ++l) {
      double* v = sums[k.charge[l]].v;
      _mm256_store_pd(v, _mm256_add_pd(_mm256_load_pd(v), c[l]));
    }
  }
}

// The electric field of the charges, the lanes left out masked.
std::size_t field_avx2(const FieldChargeList& l, const std::int64_t* near, std::size_t to, V xp, V u, double wl,
                       bool deriv, std::int64_t spare, double& sum, V& gp, V& gw, ChargeBlock* out,
                       std::size_t& made) {
  using D = __m256d;
  auto mul = [](D a, D b) { return _mm256_mul_pd(a, b); };
  auto add = [](D a, D b) { return _mm256_add_pd(a, b); };
  auto sub = [](D a, D b) { return _mm256_sub_pd(a, b); };
  const D px = _mm256_set1_pd(xp.x), py = _mm256_set1_pd(xp.y), pz = _mm256_set1_pd(xp.z);
  const D ux = _mm256_set1_pd(u.x), uy = _mm256_set1_pd(u.y), uz = _mm256_set1_pd(u.z), iw = _mm256_set1_pd(1.0 / wl);
  const D far = _mm256_set1_pd(kElecCutoff * kElecCutoff);
  const D close = _mm256_set1_pd(kShiftNear * kShiftNear), zero = _mm256_setzero_pd();
  const D one = _mm256_set1_pd(1.0), three = _mm256_set1_pd(3.0);
  D vsum = zero, gpx = zero, gpy = zero, gpz = zero, gwx = zero, gwy = zero, gwz = zero;
  const __m256i none = _mm256_add_epi64(_mm256_set1_epi64x(spare), _mm256_setr_epi64x(0, 1, 2, 3));
  std::size_t c = 0, n = made;
  for (; c + 4 <= to; c += 4) {
    const std::size_t k0 = static_cast<std::size_t>(near[c]), k1 = static_cast<std::size_t>(near[c + 1]);
    const std::size_t k2 = static_cast<std::size_t>(near[c + 2]), k3 = static_cast<std::size_t>(near[c + 3]);
    const D r0 = _mm256_load_pd(&l.q[k0].x), r1 = _mm256_load_pd(&l.q[k1].x);
    const D r2 = _mm256_load_pd(&l.q[k2].x), r3 = _mm256_load_pd(&l.q[k3].x);
    const D t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const D t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    const D qx = _mm256_permute2f128_pd(t0, t2, 0x20), qy = _mm256_permute2f128_pd(t1, t3, 0x20);
    const D qz = _mm256_permute2f128_pd(t0, t2, 0x31), kq = _mm256_permute2f128_pd(t1, t3, 0x31);
    const D vx = sub(px, qx), vy = sub(py, qy), vz = sub(pz, qz);
    const D vv = add(add(mul(vx, vx), mul(vy, vy)), mul(vz, vz));
    const D vl = _mm256_sqrt_pd(vv), iv = _mm256_div_pd(one, vv);
    const D inv3 = mul(mul(iv, iv), vl);
    const D uv = fma(uz, vz, fma(uy, vy, mul(ux, vx)));
    const D keep = _mm256_and_pd(_mm256_cmp_pd(vv, far, _CMP_NGT_UQ), _mm256_cmp_pd(vv, close, _CMP_NLT_UQ));
    vsum = add(vsum, _mm256_blendv_pd(zero, mul(mul(kq, uv), inv3), keep));
    if (!deriv) continue;
    const D kv = mul(kq, inv3), s = mul(mul(three, uv), iv);  // 3 (u.v) / |v|^2
    const D gvx = mul(kv, fnma(s, vx, ux)), gvy = mul(kv, fnma(s, vy, uy)), gvz = mul(kv, fnma(s, vz, uz));
    const D kw = mul(kv, iw);
    gpx = add(gpx, _mm256_blendv_pd(zero, gvx, keep));
    gpy = add(gpy, _mm256_blendv_pd(zero, gvy, keep));
    gpz = add(gpz, _mm256_blendv_pd(zero, gvz, keep));
    gwx = add(gwx, _mm256_blendv_pd(zero, mul(kw, fnma(uv, ux, vx)), keep));
    gwy = add(gwy, _mm256_blendv_pd(zero, mul(kw, fnma(uv, uy, vy)), keep));
    gwz = add(gwz, _mm256_blendv_pd(zero, mul(kw, fnma(uv, uz, vz)), keep));
    if (_mm256_movemask_pd(keep) == 0) continue;
    ChargeBlock& o = out[n++];
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near + c));
    _mm256_store_si256(reinterpret_cast<__m256i*>(o.charge),
                       _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(none), _mm256_castsi256_pd(at), keep)));
    _mm256_store_pd(o.gx, sub(zero, gvx)), _mm256_store_pd(o.gy, sub(zero, gvy)), _mm256_store_pd(o.gz, sub(zero, gvz));
  }
  made = n;
  double h[8];
  lane_sums(vsum, gpx, gpy, gpz, h);
  sum += h[0];
  if (deriv) {
    lane_sums(gwx, gwy, gwz, zero, h + 4);
    gp.x += h[1], gp.y += h[2], gp.z += h[3];
    gw.x += h[4], gw.y += h[5], gw.z += h[6];
  }
  return c;
}

// The ring current at four protons, one in each lane, from q = p - g: each
// atom's distances formed once for the two bonds it ends; the bonds' terms
// summed by atom, and their derivatives by the atoms left to finish.
namespace {
// For a ring of n atoms, known when compiled, so that the loops over them unroll.
template <std::size_t n>
void ring_protons(const RingLanes& ring, const double* centre, const double* px, const double* py, const double* pz,
                  bool deriv, RingOut& out) {
  using D = __m256d;
  auto mul = [](D a, D b) { return _mm256_mul_pd(a, b); };
  auto add = [](D a, D b) { return _mm256_add_pd(a, b); };
  auto sub = [](D a, D b) { return _mm256_sub_pd(a, b); };
  auto bc = [&](std::size_t w, std::size_t j) { return _mm256_broadcast_sd(&ring.v[w][j]); };
  const D x = _mm256_loadu_pd(px), y = _mm256_loadu_pd(py), z = _mm256_loadu_pd(pz);
  const D one = _mm256_set1_pd(1.0), three = _mm256_set1_pd(3.0), zero = _mm256_setzero_pd();
  // Lanes within reach of the ring's centre, the distance formed as in the plain loop.
  const D qx = sub(x, _mm256_set1_pd(centre[0])), qy = sub(y, _mm256_set1_pd(centre[1]));
  const D qz = sub(z, _mm256_set1_pd(centre[2]));
  const D cc = add(add(mul(qx, qx), mul(qy, qy)), mul(qz, qz));
  const D live = _mm256_and_pd(_mm256_cmp_pd(cc, _mm256_set1_pd(kRingCutoff * kRingCutoff), _CMP_NGT_UQ),
                               _mm256_cmp_pd(cc, _mm256_set1_pd(kShiftNear * kShiftNear), _CMP_NLT_UQ));
  // Each bond's kl pn, then atom by atom r = y - q, 1 / |r|^3 and 1 / |r|^5
  // (each atom's distances serve the two bonds it ends): the bonds' terms
  // kl pn (1 / |rj|^3 + 1 / |rk|^3) summed by atom, with deriv the rows and
  // the proton's derivative, the sum over atoms of Q r less that over bonds
  // of A d (bond a - 1's A once atom a is found).
  D kp[n];
#pragma GCC unroll 6
  for (std::size_t a = 0; a < n; ++a)
    kp[a] = mul(bc(RKL, a), fnma(qz, bc(RDZ, a), fnma(qy, bc(RDY, a), fnma(qx, bc(RDX, a), bc(RC, a)))));
  D vsum = zero, gx = zero, gy = zero, gz = zero, chk = zero, first = zero, last = zero;
  auto row = [&](std::size_t i, D v) {
    const D g = _mm256_blendv_pd(zero, v, live);
    chk = fma(g, zero, chk);  // v * 0 is 0 for every finite v and NaN otherwise
    _mm256_storeu_pd(out.rec + 4 * i, g);
  };
  auto bond = [&](std::size_t j, D i3j, D i3k) {
    const D ab = mul(bc(RKL, j), add(i3j, i3k));
    gx = fnma(ab, bc(RDX, j), gx), gy = fnma(ab, bc(RDY, j), gy), gz = fnma(ab, bc(RDZ, j), gz);
    row(RING_A + j, ab);
  };
#pragma GCC unroll 6
  for (std::size_t a = 0; a < n; ++a) {
    const D rx = sub(bc(RYX, a), qx), ry = sub(bc(RYY, a), qy), rz = sub(bc(RYZ, a), qz);
    const D l2 = add(add(mul(rx, rx), mul(ry, ry)), mul(rz, rz));
    const D l = _mm256_sqrt_pd(l2), i2 = _mm256_div_pd(one, l2);
    const D i3 = mul(mul(i2, i2), l);
    const D k = add(kp[a], kp[a == 0 ? n - 1 : a - 1]);
    vsum = fma(k, i3, vsum);
    if (!deriv) continue;
    const D q = mul(mul(three, k), mul(i3, i2));
    gx = fma(q, rx, gx), gy = fma(q, ry, gy), gz = fma(q, rz, gz);
    row(RING_Q + a, q);
    if (a == 0) first = i3;
    else bond(a - 1, last, i3);
    last = i3;
  }
  _mm256_storeu_pd(out.value, _mm256_blendv_pd(zero, vsum, live));
  if (!deriv) return;
  bond(n - 1, last, first);
  _mm256_storeu_pd(out.gx, _mm256_blendv_pd(zero, gx, live));
  _mm256_storeu_pd(out.gy, _mm256_blendv_pd(zero, gy, live));
  _mm256_storeu_pd(out.gz, _mm256_blendv_pd(zero, gz, live));
  // Each slot's (1, q), zero out of reach.
  const D t0 = _mm256_unpacklo_pd(one, qx), t1 = _mm256_unpackhi_pd(one, qx);
  const D t2 = _mm256_unpacklo_pd(qy, qz), t3 = _mm256_unpackhi_pd(qy, qz);
  const D slot[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                     _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
  const int in = _mm256_movemask_pd(live);
  for (std::size_t l = 0; l < 4; ++l)
    _mm256_storeu_pd(out.rec + 4 * (RING_SLOT + l), (in >> l & 1) != 0 ? slot[l] : zero);
  _mm256_storeu_pd(out.check, chk);
}

template <std::size_t n>
void ring_slots(const RingLanes& ring, const double* centre, bool deriv, const RingSlots& s) {
  double scratch[4 * RING_ROWS];
  for (std::size_t b = 0; b < s.count; b += 4) {
    const std::size_t* e = s.entry + b;
    double px[4], py[4], pz[4];
    for (std::size_t l = 0; l < 4; ++l) px[l] = s.ex[e[l]], py[l] = s.ey[e[l]], pz[l] = s.ez[e[l]];
    RingOut o;
    o.rec = deriv ? s.rec + RING_ROWS * b : scratch;
    ring_protons<n>(ring, centre, px, py, pz, deriv, o);
    for (std::size_t l = 0; l < 4; ++l) {
      const std::size_t u = e[l];
      s.value[u] += o.value[l];
      if (!deriv) continue;
      s.gp[u].x += o.gx[l], s.gp[u].y += o.gy[l], s.gp[u].z += o.gz[l];
      s.check[u] += o.check[l];
    }
  }
}
}  // namespace

void ring_slots_avx2(const RingLanes& ring, std::size_t n, const double* centre, bool deriv, const RingSlots& s) {
  if (n == 6) return ring_slots<6>(ring, centre, deriv, s);
  ring_slots<5>(ring, centre, deriv, s);
}

// The A rows, then the Q rows (the ring's slots are in the first level of
// the cache by then): per slot w (1, q) in one vector, each row's four sums
// in another, all in registers; a slot of weight 0 is passed over.
namespace {
template <std::size_t n>
void ring_sums(const double* rec, const double* w, std::size_t blocks, std::size_t first, double* sums) {
  using D = __m256d;
  D s[n];
  for (std::size_t i = 0; i < n; ++i) s[i] = _mm256_setzero_pd();
  for (std::size_t b = 0; b < blocks; ++b, rec += 4 * RING_ROWS, w += 4)
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) {
      if (w[l] == 0.0) continue;
      const D slot = _mm256_mul_pd(_mm256_broadcast_sd(w + l), _mm256_loadu_pd(rec + 4 * (RING_SLOT + l)));
#pragma GCC unroll 6
      for (std::size_t i = 0; i < n; ++i) s[i] = fma(_mm256_broadcast_sd(rec + 4 * (first + i) + l), slot, s[i]);
    }
  for (std::size_t i = 0; i < n; ++i) _mm256_storeu_pd(sums + 4 * (first + i), s[i]);
}
}  // namespace

void ring_sums_avx2(const double* rec, const double* w, std::size_t blocks, std::size_t n, double* sums) {
  if (n == 6) return ring_sums<6>(rec, w, blocks, RING_A, sums), ring_sums<6>(rec, w, blocks, RING_Q, sums);
  ring_sums<5>(rec, w, blocks, RING_A, sums), ring_sums<5>(rec, w, blocks, RING_Q, sums);
}

}  // namespace zeb::prot_unit
