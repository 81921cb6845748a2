// The non-bonded kernels of one pass over a pair list: their choice, the standard kernels' set-up and dispatch, the repulsive ones.
#include "energy/enbkern.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "energy/enbkern_lanes.hpp"
#include "energy/nbimage.hpp"
#include "energy/nblist.hpp"
#include "geometry/xsymm.hpp"
#include "model/parmio.hpp"
#include "services/cpu_unit.hpp"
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
  o.xrtr = dxcryst().ORTHTOFRAC;
  o.xrintr = dxcryst().FRACTOORTH;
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

bool nb_kernel_cut_off(NbKernel k) {
  return k == NbKernel::Shift || k == NbKernel::RDielectric || k == NbKernel::ForceShift1 ||
         k == NbKernel::ForceShift4 || k == NbKernel::ForceShiftB;
}

void nb_minimum_image(double xi, double yi, double zi, std::int64_t n, double* fx, double* fy, double* fz,
                      const NbKernelOptions& o) {
  const auto& t = o.xrtr;
  const double f1 = t[0] * xi + t[3] * yi + t[6] * zi;
  const double f2 = t[1] * xi + t[4] * yi + t[7] * zi;
  const double f3 = t[2] * xi + t[5] * yi + t[8] * zi;
  for (std::int64_t k = 0; k < n; ++k) nb_min_image(o.xrintr, f1, f2, f3, fx[k], fy[k], fz[k], fx[k], fy[k], fz[k]);
}

namespace {

struct PairSums {
  double ev = 0.0, ee = 0.0, fx = 0.0, fy = 0.0, fz = 0.0;
};

// The walk of the repulsive and attractive-repulsive kernels: for each
// central atom with partners, read its run, let `gather` fill W1..W4 from
// the partners' parameters, form the pair vectors in W5..W7, let `loop`
// turn them into pair forces and return the sums, then add energies and
// forces.  `gather` gets the atom's run and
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

bool check(bool ok, const char* message) {
  if (ok) return true;
  wrout(message);
  die();
}

}  // namespace

namespace {

// 32-byte aligned doubles in a heap block.
struct Aligned {
  HeapArray<double> block;
  double* p = nullptr;
  explicit Aligned(std::int64_t n) : block(n + 4) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(block.data());
    p = reinterpret_cast<double*>((a + 31) & ~std::uintptr_t{31});
  }
};

// The build of the pair loops that the processor runs (cpu_unit).
NbLanesEntry lanes_entry() {
#if defined(ZEB_ISA_UNITS)
  switch (cpu_unit()) {
    case CpuUnit::Avx2: return nb_lanes_avx2;
    case CpuUnit::Avx: return nb_lanes_avx;
    case CpuUnit::Base: break;
  }
#endif
  return nb_lanes_base;
}

// The build reads partners in whole clusters from the clusters' lanes.
bool lanes_clustered(NbLanesEntry e) {
#if defined(ZEB_ISA_UNITS)
  return e == nb_lanes_avx2;
#else
  (void)e;
  return false;
#endif
}

// One pass of a standard kernel: the partners packed with their charges
// (and a spare entry after them), the pair parameters of the types present
// in one table, the pair loops of the processor's build, and the partner
// forces they summed added to DX, DY, DZ.
void standard_pass(NbStandard k, const NbPass& p, const NbKernelOptions& o, NbWork& w) {
  const std::int64_t natom = p.n, spare = natom;
  Aligned packed(4 * (natom + 1)), force(4 * (natom + 1));
  double* pk = packed.p;
  double* fk = force.p;
  for (std::int64_t j = 0; j < natom; ++j) {
    pk[4 * j] = p.xj[j], pk[4 * j + 1] = p.yj[j], pk[4 * j + 2] = p.zj[j], pk[4 * j + 3] = p.charge[j];
    fk[4 * j] = fk[4 * j + 1] = fk[4 * j + 2] = fk[4 * j + 3] = 0.0;
  }
  pk[4 * spare] = 1e6, pk[4 * spare + 1] = pk[4 * spare + 2] = pk[4 * spare + 3] = 0.0;
  fk[4 * spare] = fk[4 * spare + 1] = fk[4 * spare + 2] = fk[4 * spare + 3] = 0.0;

  // The types present, numbered from 0, then one more of zero parameters
  // for the spare entry and for types the tables cannot index (never listed).
  const NbLanesEntry entry = lanes_entry();
  std::int64_t listed = 0;
  for (std::int64_t i = 0; i < natom; ++i) listed += std::max<std::int64_t>(p.counts[i], 0);
  const bool clustered = lanes_clustered(entry) && p.whole_counts && p.cluster_lanes && !p.minimage && !p.rotate &&
                         (p.inner_part || p.fill_part) && listed >= p.whole_run * natom;
  const std::int64_t nclus = (natom + 3) / 4, nct = std::max(natom + 1, 4 * nclus);
  HeapArray<std::int64_t> number(p.ldim + 1), ctype(nct), present(std::min(p.ldim, natom) + 1);
  std::fill_n(number.data(), p.ldim + 1, -1);
  std::int64_t* num = number.data();
  std::int64_t* cty = ctype.data();
  std::int64_t* used = present.data();
  std::int64_t nt = 0;
  for (std::int64_t j = 0; j < natom; ++j) {
    const std::int64_t t = p.types[j];
    if (t < 1 || t > p.ldim) {
      cty[j] = -1;
      continue;
    }
    if (num[t] < 0) used[nt] = t, num[t] = nt++;
    cty[j] = num[t];
  }
  const std::int64_t ntab = nt + 1;
  for (std::int64_t j = 0; j < natom; ++j) cty[j] = 4 * (cty[j] < 0 ? nt : cty[j]);
  for (std::int64_t j = spare; j < nct; ++j) cty[j] = 4 * nt;
  Aligned table(4 * ntab * ntab);
  double* e = table.p;
  std::fill_n(e, 4 * ntab * ntab, 0.0);
  for (std::int64_t a = 0; a < nt; ++a)
    for (std::int64_t b = 0; b < nt; ++b) {
      // T(ti, tj) = T(tj, ti): the column of ti is contiguous in tj.
      const std::int64_t at = (used[a] - 1) * p.ldim + (used[b] - 1);
      double* q = e + 4 * (a * ntab + b);
      const double fr = o.inhibit * p.trmin[at];
      q[0] = p.ta[at], q[1] = p.tb[at], q[2] = fr * fr;
    }

  NbLanesTables t;
  t.pk = pk, t.fk = fk, t.ct = cty, t.tab = e, t.nt = ntab, t.spare = spare;
  t.scratch = reinterpret_cast<std::int32_t*>(w.partners.data());
  t.ix = w.w[4].data(), t.iy = w.w[5].data(), t.iz = w.w[6].data();
  t.rot = o.image_rot.data();
  if (!clustered) {
    entry(k, p, o, t);
    for (std::int64_t j = 0; j < natom; ++j) {
      p.dx[j] += fk[4 * j];
      p.dy[j] += fk[4 * j + 1];
      p.dz[j] += fk[4 * j + 2];
    }
    return;
  }
  // The atoms by clusters of four as well, the last one filled with far
  // atoms of no charge (never in a whole cluster).
  double* ck = p.cluster_lanes;
  double* cf = ck + 16 * nclus;
  for (std::int64_t j = 0; j < 4 * nclus; ++j) {
    double* c = ck + 16 * (j / 4) + j % 4;
    const bool atom = j < natom;
    c[0] = atom ? p.xj[j] : 1e6, c[4] = atom ? p.yj[j] : 0.0, c[8] = atom ? p.zj[j] : 0.0;
    c[12] = atom ? p.charge[j] : 0.0;
  }
  std::fill_n(cf, 12 * nclus, 0.0);
  t.ck = ck, t.cf = cf;
  entry(k, p, o, t);
  for (std::int64_t j = 0; j < natom; ++j) {
    const double* f = cf + 12 * (j / 4) + j % 4;
    p.dx[j] += fk[4 * j] + f[0];
    p.dy[j] += fk[4 * j + 1] + f[4];
    p.dz[j] += fk[4 * j + 2] + f[8];
  }
}

}  // namespace

std::int64_t nb_kernel_lanes() {
#if defined(ZEB_ISA_UNITS)
  const NbLanesEntry e = lanes_entry();
  if (e == nb_lanes_avx2) return nb_lanes_avx2_width();
  if (e == nb_lanes_avx) return nb_lanes_avx_width();
#endif
  return nb_lanes_base_width();
}

void enbrd(const NbPass& p, const NbKernelOptions& o, NbWork& w) { standard_pass(NbStandard::RDielectric, p, o, w); }
void enbsf(const NbPass& p, const NbKernelOptions& o, NbWork& w) { standard_pass(NbStandard::Shift, p, o, w); }
void enbfs1(const NbPass& p, const NbKernelOptions& o, NbWork& w) { standard_pass(NbStandard::ForceShift1, p, o, w); }
void enbfs4(const NbPass& p, const NbKernelOptions& o, NbWork& w) { standard_pass(NbStandard::ForceShift4, p, o, w); }
void enbfsb(const NbPass& p, const NbKernelOptions& o, NbWork& w) { standard_pass(NbStandard::ForceShiftB, p, o, w); }
void enbtr(const NbPass& p, const NbKernelOptions& o, NbWork& w) { standard_pass(NbStandard::Truncated, p, o, w); }

namespace {

// std::max(a, b) (b when a < b, else a) without a branch: most pairs are
// beyond the repulsion, at random.
inline double larger(double a, double b) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(b), _mm_set_sd(a)));
#else
  return std::max(a, b);
#endif
}

// One pair of the repulsive potential at r2: its energy and force factor
// (times `share`, one half for a self image); c and the floor as in W2, W4.
template <int K, int P>
inline void repulsive_pair(double r2, double cr, double fl, double share, double kconst, double scale, double& e,
                           double& f) {
  double t, irho = 1.0;
  if constexpr (K == 2) {
    t = larger(0.0, cr - larger(r2, fl));
  } else {
    const double rho = larger(std::sqrt(r2), fl);
    t = larger(0.0, cr - rho);
    irho = 1.0 / rho;
  }
  if constexpr (P == 2) {
    e = kconst * t * t;
    f = -scale * t * irho;
  } else {
    const double t2 = t * t;
    e = kconst * t2 * t2;
    f = -scale * t2 * t * irho;
  }
  e *= share;
  f *= share;
}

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
    double e, f;
    repulsive_pair<K, P>(dx * dx + dy * dy + dz * dz, cr[k], fl[k], share[k], kconst, scale, e, f);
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


// The repulsive pass over the atoms' own coordinates in one sweep per run:
// each pair's parameters, vector, energy and force as repulsive_loop forms
// them, in the same order of operations, the partner's force applied at once.
template <int K, int P>
void repulsive_pass(const NbPass& p, const NbKernelOptions& o, NbWork& w, double kconst, double scale) {
  std::int32_t* scratch = reinterpret_cast<std::int32_t*>(w.partners.data());
  constexpr bool squared = K == 2;
  for (std::int64_t i = 1; i <= p.n; ++i) {
    const std::int64_t c = p.counts[i - 1];
    if (c <= 0) continue;
    const std::int32_t* run = getnb_run(c, *p.list, scratch);
    const double* tr = p.trmin + (p.types[i - 1] - 1) * p.ldim - 1;
    const double xi = p.x[i - 1], yi = p.y[i - 1], zi = p.z[i - 1];
    PairSums s;
    for (std::int64_t k = 0; k < c; ++k) {
      const std::int64_t j = run[k] - 1;
      const double rmin = tr[p.types[j]];
      const double cr0 = o.repel * rmin, fl0 = o.inhibit * rmin;
      const double cr = squared ? cr0 * cr0 : cr0, fl = squared ? fl0 * fl0 : fl0;
      // A self image is the same interaction seen from both atoms: half of it.
      const double share = k == 0 && run[0] == i ? 0.5 : 1.0;
      const double dx = xi - p.xj[j], dy = yi - p.yj[j], dz = zi - p.zj[j];
      double e, f;
      repulsive_pair<K, P>(dx * dx + dy * dy + dz * dz, cr, fl, share, kconst, scale, e, f);
      s.ev += e;
      const double fx = f * dx, fy = f * dy, fz = f * dz;
      s.fx += fx;
      s.fy += fy;
      s.fz += fz;
      p.dx[j] -= fx;
      p.dy[j] -= fy;
      p.dz[j] -= fz;
    }
    *p.e_vdw += p.w_vdw * s.ev;
    *p.e_elec += p.w_elec * s.ee;
    *p.e2_vdw += p.w2_vdw * s.ev;
    *p.e2_elec += p.w2_elec * s.ee;
    p.dx[i - 1] += s.fx;
    p.dy[i - 1] += s.fy;
    p.dz[i - 1] += s.fz;
  }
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
  if (!p.minimage && !p.rotate) {
    if (squared) o.rexp == 2 ? repulsive_pass<2, 2>(p, o, w, kc, scale) : repulsive_pass<2, 4>(p, o, w, kc, scale);
    else o.rexp == 2 ? repulsive_pass<1, 2>(p, o, w, kc, scale) : repulsive_pass<1, 4>(p, o, w, kc, scale);
    return;
  }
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
