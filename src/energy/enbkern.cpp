#include "energy/enbkern.hpp"

#include <algorithm>
#include <cmath>

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "energy/nblist.hpp"
#include "model/parmio.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/mtf.hpp"

namespace zeb {

NbKernelOptions NbKernelOptions::current() {
  const Nbnd& n = nbnd();
  const Ibnd& b = ibnd();
  const Lbnd& l = lbnd();
  NbKernelOptions o;
  o.eps = n.EPS;
  o.ctonnb = n.CTONNB;
  o.ctofnb = n.CTOFNB;
  o.inhibit = n.INHIBIT;
  o.bshfo = n.BSHFO;
  o.repel = n.REPEL;
  o.rcon = n.RCON;
  o.ratt = n.RATT;
  o.depth = n.DEPTH;
  o.rexp = b.REXP;
  o.irexp = b.IREXP;
  o.cdie = l.CDIE;
  o.shift = l.SHIFT;
  o.shforce = l.SHFORCE;
  o.vshift = l.VSHIFT;
  o.trunc = l.TRUNC;
  o.image_rot = n.IMAGE_ROT;
  return o;
}

NbWork::NbWork(std::int64_t max_count) {
  // Room for the count plus two, rounded up, and one more group of four
  // lanes that the pair loops fill with spare entries.
  capacity = ((std::max<std::int64_t>(max_count, 0) + 2 + 3) / 4) * 4 + 4;
  partners = HeapArray<std::int64_t>(capacity);
  for (auto& a : w) a = HeapArray<double>(capacity);
}

NbKernel choose_kernel(std::string_view mode, const NbKernelOptions& o) {
  if (mode.substr(0, std::min<std::size_t>(mode.size(), 4)) == "ANAL") return NbKernel::Analysis;
  if (o.ratt > 1e-10) return NbKernel::AttractiveRepulsive;
  if (o.repel > 1e-10) return NbKernel::Repulsive;
  if (o.cdie && o.trunc) return NbKernel::Truncated;
  if (o.cdie && o.shforce && !o.vshift) {
    if (o.bshfo == 4.0) return NbKernel::ForceShift4;
    if (o.bshfo == 1.0) return NbKernel::ForceShift1;
    return NbKernel::ForceShiftB;
  }
  if (o.cdie && o.shift && !o.shforce && !o.vshift) return NbKernel::Shift;
  if (!o.cdie && !o.shift && !o.shforce && !o.vshift) return NbKernel::RDielectric;
  return NbKernel::None;
}

const char* kernel_name(NbKernel k) {
  switch (k) {
    case NbKernel::Analysis: return "enbanl";
    case NbKernel::AttractiveRepulsive: return "enbar";
    case NbKernel::Repulsive: return "enbrep";
    case NbKernel::Truncated: return "enbtr";
    case NbKernel::ForceShift4: return "enbfs4";
    case NbKernel::ForceShift1: return "enbfs1";
    case NbKernel::ForceShiftB: return "enbfsb";
    case NbKernel::Shift: return "enbsf";
    case NbKernel::RDielectric: return "enbrd";
    case NbKernel::None: break;
  }
  return "none";
}

void nb_minimum_image(double xi, double yi, double zi, std::int64_t n, double* fx, double* fy, double* fz,
                      const NbKernelOptions& o) {
  const auto& t = o.xrtr;
  const auto& c = o.xrintr;
  const double f1 = t[0] * xi + t[3] * yi + t[6] * zi;
  const double f2 = t[1] * xi + t[4] * yi + t[7] * zi;
  const double f3 = t[2] * xi + t[5] * yi + t[8] * zi;
  auto reduce = [](double d) { return d - std::copysign(std::trunc(std::fabs(d) + 0.5), d); };
  for (std::int64_t k = 0; k < n; ++k) {
    double d1 = f1 - fx[k], d2 = f2 - fy[k], d3 = f3 - fz[k];
    if (std::fabs(d1) >= 0.5 || std::fabs(d2) >= 0.5 || std::fabs(d3) >= 0.5) {
      d1 = reduce(d1);
      d2 = reduce(d2);
      d3 = reduce(d3);
    }
    fx[k] = c[0] * d1 + c[3] * d2 + c[6] * d3;
    fy[k] = c[1] * d1 + c[4] * d2 + c[7] * d3;
    fz[k] = c[2] * d1 + c[5] * d2 + c[8] * d3;
  }
}

namespace {

struct PairSums {
  double ev = 0.0, ee = 0.0, fx = 0.0, fy = 0.0, fz = 0.0;
};

// The walk every kernel shares: for each central atom with partners, read
// its run, let `gather` fill W1..W4 from the partners' parameters, form the
// pair vectors in W5..W7, let `loop` turn them into pair forces and return
// the sums, then add energies and forces.  `gather` gets the atom's run and
// whether the first partner is the atom itself (a self image).
template <class Gather, class Loop>
void walk(const NbPass& p, const NbKernelOptions& o, NbWork& w, Gather&& gather, Loop&& loop) {
  std::int64_t* part = w.partners.data();
  double* const W[7] = {w.w[0].data(), w.w[1].data(), w.w[2].data(), w.w[3].data(),
                        w.w[4].data(), w.w[5].data(), w.w[6].data()};
  double* const px = W[4];
  double* const py = W[5];
  double* const pz = W[6];
  const auto& m = o.image_rot;
  for (std::int64_t i = 1; i <= p.n; ++i) {
    const std::int64_t c = p.counts[i - 1];
    if (c <= 0) continue;
    getnb({part, static_cast<std::size_t>(c)}, *p.list);
    const bool self = part[0] == i;
    gather(i, c, part, W, self);
    const double xi = p.x[i - 1], yi = p.y[i - 1], zi = p.z[i - 1];
    if (p.minimage) {
      for (std::int64_t k = 0; k < c; ++k) {
        const std::int64_t j = part[k] - 1;
        px[k] = p.xj[j], py[k] = p.yj[j], pz[k] = p.zj[j];
      }
      nb_minimum_image(xi, yi, zi, c, px, py, pz, o);
    } else {
      for (std::int64_t k = 0; k < c; ++k) {
        const std::int64_t j = part[k] - 1;
        px[k] = xi - p.xj[j], py[k] = yi - p.yj[j], pz[k] = zi - p.zj[j];
      }
    }
    const PairSums s = loop(i, c, W);
    *p.e_vdw += p.w_vdw * s.ev;
    *p.e_elec += p.w_elec * s.ee;
    *p.e2_vdw += p.w2_vdw * s.ev;
    *p.e2_elec += p.w2_elec * s.ee;
    p.dx[i - 1] += s.fx;
    p.dy[i - 1] += s.fy;
    p.dz[i - 1] += s.fz;
    if (p.rotate) {
      for (std::int64_t k = 0; k < c; ++k) {
        const double fx = px[k], fy = py[k], fz = pz[k];
        px[k] = m[0] * fx + m[1] * fy + m[2] * fz;
        py[k] = m[3] * fx + m[4] * fy + m[5] * fz;
        pz[k] = m[6] * fx + m[7] * fy + m[8] * fz;
      }
    }
    for (std::int64_t k = 0; k < c; ++k) {
      const std::int64_t j = part[k] - 1;
      p.dx[j] -= px[k];
      p.dy[j] -= py[k];
      p.dz[j] -= pz[k];
    }
  }
}

// Lanes of the pair loops: four doubles with AVX, two with SSE2 (every
// x86-64), else one.  A partner's packed entry is (x, y, z, q) and its force
// slot (fx, fy, fz, 0): loads and stores of whole entries, transposed to
// and from lanes.
namespace lanes {
#if defined(__AVX__)
using V = __m256d;
constexpr std::int64_t L = 4;
inline V set1(double x) { return _mm256_set1_pd(x); }
inline V vmax(V a, V b) { return _mm256_max_pd(a, b); }
inline V vmin(V a, V b) { return _mm256_min_pd(a, b); }
inline V vsqrt(V a) { return _mm256_sqrt_pd(a); }
inline V le(V a, V b) { return _mm256_and_pd(_mm256_cmp_pd(a, b, _CMP_LE_OQ), _mm256_set1_pd(1.0)); }
inline bool none_below(V a, V b) { return _mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ)) == 0; }
inline double hsum(V v) { return (v[0] + v[1]) + (v[2] + v[3]); }
inline V first_lanes(std::int64_t n) {  // 1 in lanes below n
  return _mm256_set_pd(n > 3 ? 1.0 : 0.0, n > 2 ? 1.0 : 0.0, n > 1 ? 1.0 : 0.0, n > 0 ? 1.0 : 0.0);
}
inline V lane0(double v) { return _mm256_set_pd(1.0, 1.0, 1.0, v); }
inline V gather(const double* t, const std::int64_t* i) { return _mm256_set_pd(t[i[3]], t[i[2]], t[i[1]], t[i[0]]); }
inline void load_partners(const double* pk, const std::int64_t* j, V& x, V& y, V& z, V& q) {
  const V r0 = _mm256_loadu_pd(pk + 4 * j[0]), r1 = _mm256_loadu_pd(pk + 4 * j[1]);
  const V r2 = _mm256_loadu_pd(pk + 4 * j[2]), r3 = _mm256_loadu_pd(pk + 4 * j[3]);
  const V t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const V t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  x = _mm256_permute2f128_pd(t0, t2, 0x20);
  z = _mm256_permute2f128_pd(t0, t2, 0x31);
  y = _mm256_permute2f128_pd(t1, t3, 0x20);
  q = _mm256_permute2f128_pd(t1, t3, 0x31);
}
inline void sub_forces(double* fk, const std::int64_t* j, V fx, V fy, V fz) {
  const V zero = _mm256_setzero_pd();
  const V t0 = _mm256_unpacklo_pd(fx, fy), t1 = _mm256_unpackhi_pd(fx, fy);
  const V t2 = _mm256_unpacklo_pd(fz, zero), t3 = _mm256_unpackhi_pd(fz, zero);
  const V f[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                  _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
  for (int l = 0; l < 4; ++l) {
    double* s = fk + 4 * j[l];
    _mm256_storeu_pd(s, _mm256_sub_pd(_mm256_loadu_pd(s), f[l]));
  }
}
#elif defined(__SSE2__)
using V = __m128d;
constexpr std::int64_t L = 2;
inline V set1(double x) { return _mm_set1_pd(x); }
inline V vmax(V a, V b) { return _mm_max_pd(a, b); }
inline V vmin(V a, V b) { return _mm_min_pd(a, b); }
inline V vsqrt(V a) { return _mm_sqrt_pd(a); }
inline V le(V a, V b) { return _mm_and_pd(_mm_cmple_pd(a, b), _mm_set1_pd(1.0)); }  // 1 where a <= b
inline bool none_below(V a, V b) { return _mm_movemask_pd(_mm_cmplt_pd(a, b)) == 0; }
inline double hsum(V v) { return v[0] + v[1]; }
inline V first_lanes(std::int64_t n) { return _mm_set_pd(n > 1 ? 1.0 : 0.0, n > 0 ? 1.0 : 0.0); }
inline V lane0(double v) { return _mm_set_pd(1.0, v); }
inline V gather(const double* t, const std::int64_t* i) { return _mm_set_pd(t[i[1]], t[i[0]]); }
inline void load_partners(const double* pk, const std::int64_t* j, V& x, V& y, V& z, V& q) {
  const double* p0 = pk + 4 * j[0];
  const double* p1 = pk + 4 * j[1];
  const V xy0 = _mm_loadu_pd(p0), xy1 = _mm_loadu_pd(p1), zq0 = _mm_loadu_pd(p0 + 2), zq1 = _mm_loadu_pd(p1 + 2);
  x = _mm_unpacklo_pd(xy0, xy1);
  y = _mm_unpackhi_pd(xy0, xy1);
  z = _mm_unpacklo_pd(zq0, zq1);
  q = _mm_unpackhi_pd(zq0, zq1);
}
inline void sub_forces(double* fk, const std::int64_t* j, V fx, V fy, V fz) {
  const V zero = _mm_setzero_pd();
  double* s0 = fk + 4 * j[0];
  double* s1 = fk + 4 * j[1];
  _mm_storeu_pd(s0, _mm_sub_pd(_mm_loadu_pd(s0), _mm_unpacklo_pd(fx, fy)));
  _mm_storeu_pd(s0 + 2, _mm_sub_pd(_mm_loadu_pd(s0 + 2), _mm_unpacklo_pd(fz, zero)));
  _mm_storeu_pd(s1, _mm_sub_pd(_mm_loadu_pd(s1), _mm_unpackhi_pd(fx, fy)));
  _mm_storeu_pd(s1 + 2, _mm_sub_pd(_mm_loadu_pd(s1 + 2), _mm_unpackhi_pd(fz, zero)));
}
#else
using V = double;
constexpr std::int64_t L = 1;
inline V set1(double x) { return x; }
inline V vmax(V a, V b) { return std::max(a, b); }
inline V vmin(V a, V b) { return std::min(a, b); }
inline V vsqrt(V a) { return std::sqrt(a); }
inline V le(V a, V b) { return a <= b ? 1.0 : 0.0; }
inline bool none_below(V a, V b) { return !(a < b); }
inline double hsum(V v) { return v; }
inline V first_lanes(std::int64_t n) { return n > 0 ? 1.0 : 0.0; }
inline V lane0(double v) { return v; }
inline V gather(const double* t, const std::int64_t* i) { return t[i[0]]; }
inline void load_partners(const double* pk, const std::int64_t* j, V& x, V& y, V& z, V& q) {
  const double* p0 = pk + 4 * j[0];
  x = p0[0], y = p0[1], z = p0[2], q = p0[3];
}
inline void sub_forces(double* fk, const std::int64_t* j, V fx, V fy, V fz) {
  double* s = fk + 4 * j[0];
  s[0] -= fx, s[1] -= fy, s[2] -= fz;
}
#endif
}  // namespace lanes

// Switching constants on squared distances.
struct Switch {
  double on, off, rden;
  explicit Switch(const NbKernelOptions& o)
      : on(o.ctonnb * o.ctonnb), off(o.ctofnb * o.ctofnb), rden(1.0 / ((off - on) * (off - on) * (off - on))) {}
};

// The standard kernels differ only in the electrostatic term: Elec gives
// the pair energy and 2 dE/ds from s, 1/s and the charge product q, lane by
// lane.  Partners are taken L at a time straight from packed per-atom
// copies (coordinates and charge in one entry, their forces summed in
// another, added to DX, DY, DZ at the end), so that a pair costs few loads
// and stores.  The last group is filled with a spare entry whose lane is
// masked off.  With Cut, a group of pairs all at or beyond CTOFNB is passed
// over: every switched or shifted term is exactly zero there.  The pair
// arithmetic has no branch.
template <bool Switched, bool Cut, class Elec>
void standard_kernel(const NbPass& p, const NbKernelOptions& o, NbWork& w, Elec&& elec) {
  using namespace lanes;
  const Switch sw(o);
  const double coul = kCoulomb / o.eps;
  const auto& m = o.image_rot;
  const std::int64_t natom = p.n;
  const std::int64_t spare = natom;  // 0-based entry after the last atom
  std::int64_t* part = w.partners.data();
  double* ix = w.w[4].data();
  double* iy = w.w[5].data();
  double* iz = w.w[6].data();
  const V on = set1(sw.on), off = set1(sw.off), rden = set1(sw.rden), zero = set1(0.0);
  const V one = set1(1.0), two = set1(2.0), six = set1(6.0), three_on = set1(3.0 * sw.on);
  const V wv = set1(p.w_vdw), we = set1(p.w_elec), inh = set1(o.inhibit);
  const V m0 = set1(m[0]), m1 = set1(m[1]), m2 = set1(m[2]), m3 = set1(m[3]), m4 = set1(m[4]), m5 = set1(m[5]),
          m6 = set1(m[6]), m7 = set1(m[7]), m8 = set1(m[8]);
  HeapArray<double> packed(4 * (natom + 1)), force(4 * (natom + 1));
  HeapArray<std::int64_t> typed(natom + 1);
  double* pk = packed.data();
  double* fk = force.data();
  std::int64_t* tk = typed.data();
  for (std::int64_t j = 0; j < natom; ++j) {
    pk[4 * j] = p.xj[j], pk[4 * j + 1] = p.yj[j], pk[4 * j + 2] = p.zj[j], pk[4 * j + 3] = p.charge[j];
    fk[4 * j] = fk[4 * j + 1] = fk[4 * j + 2] = fk[4 * j + 3] = 0.0;
    tk[j] = p.types[j];
  }
  pk[4 * spare] = pk[4 * spare + 1] = pk[4 * spare + 2] = 1e6;
  pk[4 * spare + 3] = 0.0;
  fk[4 * spare] = fk[4 * spare + 1] = fk[4 * spare + 2] = fk[4 * spare + 3] = 0.0;
  tk[spare] = 1;

  std::int64_t jj[L], tt[L];
  for (std::int64_t i = 1; i <= natom; ++i) {
    const std::int64_t c = p.counts[i - 1];
    if (c <= 0) continue;
    getnb({part, static_cast<std::size_t>(c)}, *p.list);
    for (std::int64_t k = c; k < c + L; ++k) part[k] = spare + 1;
    const double xi = p.x[i - 1], yi = p.y[i - 1], zi = p.z[i - 1];
    if (p.minimage) {
      // Image partners: their minimum-image vectors first.
      for (std::int64_t k = 0; k < c; ++k) {
        const double* pj = pk + 4 * (part[k] - 1);
        ix[k] = pj[0], iy[k] = pj[1], iz[k] = pj[2];
      }
      nb_minimum_image(xi, yi, zi, c, ix, iy, iz, o);
      for (std::int64_t k = c; k < c + L; ++k) ix[k] = 1e6, iy[k] = iz[k] = 0.0;
    }
    // T(ti, tj) = T(tj, ti): the column of ti is contiguous in tj.
    const std::int64_t col = (p.types[i - 1] - 1) * p.ldim - 1;
    const double* ta = p.ta + col;
    const double* tb = p.tb + col;
    const double* tr = p.trmin + col;
    const V cqi = set1(coul * p.charge[i - 1]);
    const V vxi = set1(xi), vyi = set1(yi), vzi = set1(zi);
    // A self image (the first partner the atom itself) counts half.
    const bool self = part[0] == i;
    V sev = zero, see = zero, sfx = zero, sfy = zero, sfz = zero;
    for (std::int64_t k = 0; k < c; k += L) {
      for (std::int64_t l = 0; l < L; ++l) jj[l] = part[k + l] - 1;
      V xj, yj, zj, qj;
      load_partners(pk, jj, xj, yj, zj, qj);
      V dx, dy, dz;
      if (p.minimage) {
        std::int64_t idx[L];
        for (std::int64_t l = 0; l < L; ++l) idx[l] = k + l;
        dx = gather(ix, idx), dy = gather(iy, idx), dz = gather(iz, idx);
      } else {
        dx = vxi - xj, dy = vyi - yj, dz = vzi - zj;
      }
      const V r2 = dx * dx + dy * dy + dz * dz;
      if constexpr (Cut) {
        if (none_below(r2, off)) continue;
      }
      for (std::int64_t l = 0; l < L; ++l) tt[l] = tk[jj[l]];
      V share = one;
      if (k == 0 && self) share = lane0(0.5);
      if (k + L > c) share = share * first_lanes(c - k);
      const V a = gather(ta, tt) * share, b = gather(tb, tt) * share;
      const V fr = inh * gather(tr, tt);
      const V ss = vmax(r2, fr * fr);
      const V inv = one / ss;
      const V inv3 = inv * inv * inv;
      const V a6 = a * inv3 * inv3;
      const V b3 = b * inv3;
      const V elj = a6 - b3;
      V ev, fv;
      if constexpr (Switched) {
        const V sc = vmin(vmax(ss, on), off);
        const V d1 = off - sc;
        const V sf = d1 * d1 * (off + two * sc - three_on) * rden;
        const V sp = six * d1 * (on - sc) * rden;
        ev = sf * elj;
        fv = two * sp * elj - six * inv * sf * (two * a6 - b3);
      } else {
        ev = elj;
        fv = six * inv * (b3 - two * a6);
      }
      V ee, fe;
      elec(ss, inv, cqi * qj * share, ee, fe);
      const V f = wv * fv + we * fe;
      sev += ev;
      see += ee;
      V fx = f * dx, fy = f * dy, fz = f * dz;
      sfx += fx;
      sfy += fy;
      sfz += fz;
      if (p.rotate) {
        const V gx = m0 * fx + m1 * fy + m2 * fz;
        const V gy = m3 * fx + m4 * fy + m5 * fz;
        fz = m6 * fx + m7 * fy + m8 * fz;
        fx = gx;
        fy = gy;
      }
      sub_forces(fk, jj, fx, fy, fz);
    }
    const double ev = hsum(sev), ee = hsum(see);
    *p.e_vdw += p.w_vdw * ev;
    *p.e_elec += p.w_elec * ee;
    *p.e2_vdw += p.w2_vdw * ev;
    *p.e2_elec += p.w2_elec * ee;
    p.dx[i - 1] += hsum(sfx);
    p.dy[i - 1] += hsum(sfy);
    p.dz[i - 1] += hsum(sfz);
  }
  for (std::int64_t j = 0; j < natom; ++j) {
    p.dx[j] += fk[4 * j];
    p.dy[j] += fk[4 * j + 1];
    p.dz[j] += fk[4 * j + 2];
  }
}

bool check(bool ok, const char* message) {
  if (ok) return true;
  wrout(message);
  die();
}

}  // namespace

void enbrd(const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  // 1/r dielectric: C/s, switched; no square root.
  using namespace lanes;
  const Switch sw(o);
  const V on = set1(sw.on), off = set1(sw.off), rden = set1(sw.rden), two = set1(2.0), six = set1(6.0),
          three_on = set1(3.0 * sw.on);
  standard_kernel<true, true>(p, o, w, [=](V s, V inv, V q, V& e, V& f) {
    const V sc = vmin(vmax(s, on), off);
    const V d1 = off - sc;
    const V sf = d1 * d1 * (off + two * sc - three_on) * rden;
    const V sp = six * d1 * (on - sc) * rden;
    const V qs = q * inv;
    e = sf * qs;
    f = two * sp * qs - two * sf * qs * inv;
  });
}

void enbsf(const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  using namespace lanes;
  const V ioff = set1(1.0 / (o.ctofnb * o.ctofnb)), one = set1(1.0), zero = set1(0.0), four = set1(4.0);
  standard_kernel<true, true>(p, o, w, [=](V s, V inv, V q, V& e, V& f) {
    const V irho = vsqrt(s) * inv;
    const V g = vmax(zero, one - s * ioff);
    const V qr = q * irho;
    e = qr * g * g;
    f = zero - four * qr * g * ioff - qr * g * g * inv;
  });
}

void enbfs1(const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  using namespace lanes;
  const V ir = set1(1.0 / o.ctofnb), one = set1(1.0), zero = set1(0.0), two = set1(2.0);
  standard_kernel<true, true>(p, o, w, [=](V s, V inv, V q, V& e, V& f) {
    const V rho = vsqrt(s);
    const V irho = rho * inv;
    const V h = vmax(zero, one - rho * ir);
    e = q * irho * h * h;
    f = zero - two * q * h * ir * inv - q * h * h * inv * irho;
  });
}

namespace {

// General force shift: theta C [1/rho - (1+b)/(b R) + rho^b / (b R^(1+b))],
// theta 1 up to R and 0 beyond; rho^b from `power`.
template <class Power>
void force_shift(const NbPass& p, const NbKernelOptions& o, NbWork& w, Power&& power) {
  using namespace lanes;
  const double beta = o.bshfo, r = o.ctofnb;
  const V c1 = set1((1.0 + beta) / (beta * r));
  const V c2 = set1(1.0 / (beta * std::pow(r, 1.0 + beta)));
  const V c3 = set1(1.0 / std::pow(r, 1.0 + beta));
  const V rr = set1(r);
  standard_kernel<true, true>(p, o, w, [=](V s, V inv, V q, V& e, V& f) {
    const V rho = vsqrt(s);
    const V irho = rho * inv;
    const V tq = le(rho, rr) * q;
    const V pw = power(s, rho);
    e = tq * (irho - c1 + pw * c2);
    f = tq * (pw * inv * c3 - irho * inv);
  });
}

}  // namespace

void enbfs4(const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  // rho^4 is s^2.
  force_shift(p, o, w, [](lanes::V s, lanes::V) { return s * s; });
}

void enbfsb(const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  const double beta = o.bshfo;
  force_shift(p, o, w, [beta](lanes::V, lanes::V rho) {
    lanes::V r = rho;
#if defined(__SSE2__)
    for (std::int64_t l = 0; l < lanes::L; ++l) r[l] = std::pow(rho[l], beta);
#else
    r = std::pow(rho, beta);
#endif
    return r;
  });
}

void enbtr(const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  // Every listed pair counts in full: nothing is dropped.
  using namespace lanes;
  const V zero = set1(0.0);
  standard_kernel<false, false>(p, o, w, [=](V s, V inv, V q, V& e, V& f) {
    const V qr = q * vsqrt(s) * inv;
    e = qr;
    f = zero - qr * inv;
  });
}

namespace {

// Repulsion only: E = RCON max(0, c^k - rho^k)^p with c = REPEl Rmin and the
// floor INHIBIT Rmin.  W2, W4 hold c and f (squared when k = 2); W1 is the
// pair's share, one half for a self image.
template <int K, int P>
PairSums repulsive_loop(std::int64_t c, double* const* W, double kconst, double scale) {
  const double* share = W[0];
  const double* cr = W[1];
  const double* fl = W[3];
  double* px = W[4];
  double* py = W[5];
  double* pz = W[6];
  PairSums s;
  for (std::int64_t k = 0; k < c; ++k) {
    const double dx = px[k], dy = py[k], dz = pz[k];
    const double r2 = dx * dx + dy * dy + dz * dz;
    double t, irho = 1.0;
    if constexpr (K == 2) {
      t = std::max(0.0, cr[k] - std::max(r2, fl[k]));
    } else {
      const double rho = std::max(std::sqrt(r2), fl[k]);
      t = std::max(0.0, cr[k] - rho);
      irho = 1.0 / rho;
    }
    double e, f;
    if constexpr (P == 2) {
      e = kconst * t * t;
      f = -scale * t * irho;
    } else {
      const double t2 = t * t;
      e = kconst * t2 * t2;
      f = -scale * t2 * t * irho;
    }
    e *= share[k];
    f *= share[k];
    s.ev += e;
    const double fx = f * dx, fy = f * dy, fz = f * dz;
    s.fx += fx;
    s.fy += fy;
    s.fz += fz;
    px[k] = fx;
    py[k] = fy;
    pz[k] = fz;
  }
  return s;
}

}  // namespace

void enbrep(const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  check(o.irexp == 1 || o.irexp == 2, " %ENBOND-ERR: EXIREP can only be 1 or 2");
  check(o.rexp == 2 || o.rexp == 4, " %ENBOND-ERR: EXPREP can only be 2 or 4");
  const bool squared = o.irexp == 2;
  const double kw = o.rcon * p.w_vdw;
  // Force factors: k = 2: -2p K w t^(p-1); k = 1: -p K w t^(p-1) / rho.
  const double scale = squared ? (o.rexp == 2 ? 4.0 : 8.0) * kw : (o.rexp == 2 ? 2.0 : 4.0) * kw;
  auto gather = [&](std::int64_t i, std::int64_t c, const std::int64_t* part, double* const* W, bool self) {
    const double* tr = p.trmin + (p.types[i - 1] - 1) * p.ldim - 1;
    for (std::int64_t k = 0; k < c; ++k) {
      const double rmin = tr[p.types[part[k] - 1]];
      const double cr = o.repel * rmin, fl = o.inhibit * rmin;
      W[0][k] = 1.0;
      W[1][k] = squared ? cr * cr : cr;
      W[3][k] = squared ? fl * fl : fl;
    }
    // A self image is the same interaction seen from both atoms: half of it.
    if (self) W[0][0] = 0.5;
  };
  const double kc = o.rcon;
  walk(p, o, w, gather, [&](std::int64_t, std::int64_t c, double* const* W) {
    if (squared) return o.rexp == 2 ? repulsive_loop<2, 2>(c, W, kc, scale) : repulsive_loop<2, 4>(c, W, kc, scale);
    return o.rexp == 2 ? repulsive_loop<1, 2>(c, W, kc, scale) : repulsive_loop<1, 4>(c, W, kc, scale);
  });
  // No electrostatics: nothing goes to the electrostatic accumulators.
}

void enbar(const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  check(o.irexp == 2, " %ENBOND-ERR: EXIREP can only be 2");
  check(o.rexp == 2, " %ENBOND-ERR: EXPREP can only be 2");
  const double root6 = std::pow(2.0, 1.0 / 6.0);
  const double kr = o.rcon, depth = o.depth, wv = p.w_vdw;
  auto gather = [&](std::int64_t i, std::int64_t c, const std::int64_t* part, double* const* W, bool self) {
    const std::int64_t col = (p.types[i - 1] - 1) * p.ldim - 1;
    const double* ta = p.ta + col;
    const double* tb = p.tb + col;
    for (std::int64_t k = 0; k < c; ++k) {
      const std::int64_t tj = p.types[part[k] - 1];
      W[0][k] = 1.0;
      W[1][k] = ta[tj];
      W[2][k] = tb[tj];
    }
    if (self) W[0][0] = 0.5;
  };
  walk(p, o, w, gather, [&](std::int64_t, std::int64_t c, double* const* W) {
    PairSums s;
    double* px = W[4];
    double* py = W[5];
    double* pz = W[6];
    for (std::int64_t k = 0; k < c; ++k) {
      const double a = W[1][k], b = W[2][k];
      const double dx = px[k], dy = py[k], dz = pz[k];
      double e = 0.0, f = 0.0;
      // Without both coefficients a pair has no radius: no interaction.
      if (a > 0.0 && b > 0.0) {
        const double r2 = dx * dx + dy * dy + dz * dz;
        const double r = std::sqrt(r2);
        const double well = b * b / (4.0 * a);
        const double rm = root6 * std::pow(a / b, 1.0 / 6.0);
        const double rr = o.repel * rm, ra = o.repel * o.ratt * rm;
        if (r < rr) {
          const double t = rr * rr - r2;
          e = kr * t * t;
          f = -4.0 * kr * wv * t;
        } else if (r < ra) {
          const double wd = r < rm ? rm - rr : ra - rm;
          const double w2 = wd * wd, w4 = w2 * w2;
          const double u = r - rm;
          const double v = w2 - u * u;
          e = -depth * well * v * v / w4;
          f = 4.0 * depth * well * wv * u * v / (w4 * r);
        }
        e *= W[0][k];
        f *= W[0][k];
      }
      s.ev += e;
      const double fx = f * dx, fy = f * dy, fz = f * dz;
      s.fx += fx;
      s.fy += fy;
      s.fz += fz;
      px[k] = fx;
      py[k] = fy;
      pz[k] = fz;
    }
    return s;
  });
}

void run_kernel(NbKernel k, const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  switch (k) {
    case NbKernel::AttractiveRepulsive: enbar(p, o, w); break;
    case NbKernel::Repulsive: enbrep(p, o, w); break;
    case NbKernel::Truncated: enbtr(p, o, w); break;
    case NbKernel::ForceShift4: enbfs4(p, o, w); break;
    case NbKernel::ForceShift1: enbfs1(p, o, w); break;
    case NbKernel::ForceShiftB: enbfsb(p, o, w); break;
    case NbKernel::Shift: enbsf(p, o, w); break;
    case NbKernel::RDielectric: enbrd(p, o, w); break;
    case NbKernel::Analysis:
    case NbKernel::None: break;
  }
}

// ---- Van der Waals types ----

bool nbtype_usable(std::int64_t i) {
  const Mtf& m = mtf();
  const std::int64_t t = m.NONB_TYPE(i);
  if (t < 1 || t > MAXCN) return false;
  if (!m.NONB_TYPE_T(i)) return true;
  return t <= ipara().NCN && cmp4(m.CHEMICAL(i), cpara().CN_TYPES(t)) == 0;
}

std::int64_t nbtype_unusable_count() {
  std::int64_t n = 0;
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i)
    if (!nbtype_usable(i)) ++n;
  return n;
}

}  // namespace zeb
