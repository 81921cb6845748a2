// Angle energy: the harmonic angle kernel over spans by blocks of terms, and its driver with the Urey-Bradley pass.
#include "energy/eangle.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>

#include "energy/codes.hpp"
#include "energy/eangle_block.hpp"
#include "services/constants.hpp"
#include "services/cpu_unit.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// The wide build takes whole groups of four terms; returns where the plain code goes on.
std::size_t block_wide(AngleBlock& b, std::size_t n, double w) {
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) return eangle_block_avx2(b, n, w);
#else
  (void)b, (void)n, (void)w;
#endif
  // With 0 the plain loop in eangle2 computes every term of the block.
  return 0;
}

}  // namespace

// Below 0.5 in size, x goes straight into a rational approximation around pi/2. Otherwise acos(x)
// = 2 asin(sqrt((1 - |x|) / 2)) moves the argument to where that approximation holds, and a
// negative x takes pi minus the result. For x = 0.5, z = 0.25 and s = 0.5, which gives 2
// asin(0.5), about 1.0472. The argument must lie in [-1, 1], which the caller ensures by clamping.
double angle_arc_cosine(double x) {
  using A = ArcCosine;
  auto ratio = [](double z) {
    const double p = z * (A::p0 + z * (A::p1 + z * (A::p2 + z * (A::p3 + z * (A::p4 + z * A::p5)))));
    const double q = 1.0 + z * (A::q1 + z * (A::q2 + z * (A::q3 + z * A::q4)));
    return p / q;
  };
  if (std::abs(x) < 0.5) return A::pio2_hi - (x - (A::pio2_lo - x * ratio(x * x)));
  const double z = (1.0 - std::abs(x)) * 0.5, s = std::sqrt(z), r = ratio(z);
  if (x < 0.0) return A::pi - 2.0 * (s + (r * s - A::pio2_lo));
  // hi keeps the leading bits of s, and lo = (z - hi * hi) / (s + hi) restores what the square
  // root and the mask lost. Adding the small parts first preserves digits for angles near 0.
  const double hi = std::bit_cast<double>(std::bit_cast<std::uint64_t>(s) & A::high_mask);
  const double sum = s + hi;
  // At x = 1 both z and sum are 0; the test avoids 0 / 0 and the angle comes out as 0.
  const double lo = sum == 0.0 ? 0.0 : (z - hi * hi) / sum;
  return 2.0 * (hi + (r * s + lo));
}

// Each block is gathered into local arrays, computed term by term, then added back to the atoms.
// Only the last step writes shared data, so terms of one block may share atoms.
double eangle2(const AngleTerms& t, std::span<const std::int64_t> membership, double w, const Positions& r,
               const Gradient& g, Pickc* anal) {
  const std::size_t n = t.I.size();
  std::size_t idx[kTermBlock];
  AngleBlock b;
  double *ax = b.ax, *ay = b.ay, *az = b.az, *bx = b.bx, *by = b.by, *bz = b.bz;
  double *kt = b.kt, *t0 = b.t0, *e = b.e, *th = b.th;
  double *gix = b.gix, *giy = b.giy, *giz = b.giz, *gkx = b.gkx, *gky = b.gky, *gkz = b.gkz;
  double sum = 0.0, last_th = 0.0, last_dev = 0.0;
  bool any = false;
  std::size_t next = 0;
  auto at = [](std::int64_t a) { return static_cast<std::size_t>(a - 1); };
  while (next < n) {
    std::size_t cnt = 0;
    // Analysis takes every term and does not read membership.
    if (anal) {
      while (next < n && cnt < kTermBlock) idx[cnt++] = next++;
    } else {
      while (next < n && cnt < kTermBlock) {
        const std::int64_t s = membership[at(t.I[next])] + membership[at(t.J[next])] + membership[at(t.K[next])];
        if (pair_accepts(s, 3)) idx[cnt] = next, ++cnt;
        ++next;
      }
    }
    for (std::size_t k = 0; k < cnt; ++k) {
      const std::size_t i = at(t.I[idx[k]]), j = at(t.J[idx[k]]), l = at(t.K[idx[k]]);
      ax[k] = r.x[i] - r.x[j], ay[k] = r.y[i] - r.y[j], az[k] = r.z[i] - r.z[j];
      bx[k] = r.x[l] - r.x[j], by[k] = r.y[l] - r.y[j], bz[k] = r.z[l] - r.z[j];
      kt[k] = t.kt[idx[k]];
      t0[k] = t.t0[idx[k]];
    }
    // Continues behind the terms the wide build has done; both write the same block arrays.
    for (std::size_t k = block_wide(b, cnt, w); k < cnt; ++k) {
      // The floor of 1e-4 on the squared length, a length of 0.01, keeps the division finite when
      // two atoms coincide.
      const double la = 1.0 / std::sqrt(std::max(ax[k] * ax[k] + ay[k] * ay[k] + az[k] * az[k], 1e-4));
      const double lb = 1.0 / std::sqrt(std::max(bx[k] * bx[k] + by[k] * by[k] + bz[k] * bz[k], 1e-4));
      const double uax = ax[k] * la, uay = ay[k] * la, uaz = az[k] * la;
      const double ubx = bx[k] * lb, uby = by[k] * lb, ubz = bz[k] * lb;
      const double c = uax * ubx + uay * uby + uaz * ubz;
      // Rounding can push the cosine of a straight angle just past 1 in size, outside the arc
      // cosine's domain.
      const double theta = angle_arc_cosine(std::clamp(c, -1.0, 1.0));
      const double del = theta - t0[k];
      th[k] = theta;
      e[k] = kt[k] * del * del;
      const double s = std::sqrt(std::max(0.0, 1.0 - c * c));
      // The angle's derivative divides by its sine, which vanishes at 0 and 180 degrees, so the
      // sine is held at 1e-4 or more. The weight w is already in f, while e[k] stays unweighted
      // until the sum is scaled at the end.
      const double f = 2.0 * w * kt[k] * del / std::max(s, 1e-4);
      gix[k] = f * la * (c * uax - ubx), giy[k] = f * la * (c * uay - uby), giz[k] = f * la * (c * uaz - ubz);
      gkx[k] = f * lb * (c * ubx - uax), gky[k] = f * lb * (c * uby - uay), gkz[k] = f * lb * (c * ubz - uaz);
    }
    for (std::size_t k = 0; k < cnt; ++k) {
      sum += e[k];
      const std::size_t i = at(t.I[idx[k]]), j = at(t.J[idx[k]]), l = at(t.K[idx[k]]);
      g.dx[i] += gix[k], g.dy[i] += giy[k], g.dz[i] += giz[k];
      g.dx[l] += gkx[k], g.dy[l] += gky[k], g.dz[l] += gkz[k];
      // The central atom takes minus the sum of the outer two, so a term exerts no net force.
      g.dx[j] -= gix[k] + gkx[k], g.dy[j] -= giy[k] + gky[k], g.dz[j] -= giz[k] + gkz[k];
    }
    if (cnt > 0) {
      any = true;
      last_th = th[cnt - 1];
      last_dev = th[cnt - 1] - t0[cnt - 1];
    }
  }
  const double energy = w * sum;
  if (anal) {
    Pickc& p = *anal;
    p(1) = any ? last_th * RADDEG : 0.0;
    p(2) = energy;
    if (n > 0) p(3) = t.t0[0] * RADDEG, p(4) = t.kt[0];
    p(5) = any ? last_dev * RADDEG : 0.0;
  }
  return energy;
}

// A term counts only if its own constant and distance are both non-zero; without one, eangle skips
// the second pass.
bool has_urey_bradley(std::span<const double> kub, std::span<const double> s0) {
  for (std::size_t t = 0; t < kub.size(); ++t)
    if (std::abs(kub[t]) > 1e-10 && std::abs(s0[t]) > 1e-10) return true;
  return false;
}

void eangle(double& energy, std::span<const std::int64_t> membership, std::string_view mode, double w) {
  Mtf& m = mtf();
  // The look-up must precede the kernel, which reads the constants it fills; clearing the flag
  // stops it from running again on the next call.
  if (upcod().angles) {
    codang();
    upcod().angles = false;
  }
  const std::size_t nt = static_cast<std::size_t>(m.NTHETA), na = static_cast<std::size_t>(m.NATOM);
  const Coord& c = coord();
  Deriv& d = deriv();
  const Positions r{{c.X.data(), na}, {c.Y.data(), na}, {c.Z.data(), na}};
  const Gradient g{{d.DX.data(), na}, {d.DY.data(), na}, {d.DZ.data(), na}};
  Pickc* anal = mode == "ANAL" ? &pickc() : nullptr;
  const AngleTerms t{{m.ANGLE_I.data(), nt}, {m.ANGLE_J.data(), nt}, {m.ANGLE_K.data(), nt},
                     {m.ANGLE_ENERGY_CONSTANT.data(), nt}, {m.ANGLE_MINIMUM_ANGLE.data(), nt}};
  energy = eangle2(t, membership, w, r, g, anal);
  const std::span<const double> kub{m.UB_ENERGY_CONSTANT.data(), nt}, s0{m.UB_MINIMUM_DISTANCE.data(), nt};
  if (has_urey_bradley(kub, s0)) energy += ebond2(BondTerms{t.I, t.K, kub, s0}, membership, w, r, g, anal);
}

}  // namespace zeb
