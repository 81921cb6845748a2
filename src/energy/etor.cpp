// Dihedral and improper energy: the torsion kernel over spans (periodic and harmonic terms) and the drivers over the structure.
#include "energy/etor.hpp"

#include <algorithm>
#include <cmath>

#include "energy/codes.hpp"
#include "energy/etor_block.hpp"
#include "services/constants.hpp"
#include "services/cpu_unit.hpp"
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

TorsionGeometry block_geometry_of(const TorsionBlock& b, std::size_t q) {
  return {b.c[q], b.s[q], {b.df[0][q], b.df[1][q], b.df[2][q]}, {b.dg[0][q], b.dg[1][q], b.dg[2][q]},
          {b.dh[0][q], b.dh[1][q], b.dh[2][q]}};
}

void block_store(TorsionBlock& b, std::size_t q, const TorsionGeometry& t) {
  b.c[q] = t.c, b.s[q] = t.s;
  b.df[0][q] = t.dF.x, b.df[1][q] = t.dF.y, b.df[2][q] = t.dF.z;
  b.dg[0][q] = t.dG.x, b.dg[1][q] = t.dG.y, b.dg[2][q] = t.dG.z;
  b.dh[0][q] = t.dH.x, b.dh[1][q] = t.dH.y, b.dh[2][q] = t.dH.z;
}

void block_geometry_plain(TorsionBlock& b, std::size_t from, std::size_t to) {
  for (std::size_t q = from; q < to; ++q)
    block_store(b, q, torsion_geometry({b.f[0][q], b.f[1][q], b.f[2][q]}, {b.g[0][q], b.g[1][q], b.g[2][q]},
                                {b.h[0][q], b.h[1][q], b.h[2][q]}));
}

// The block's arrays have room for a last group of four filled up with what
// the places held before: the wide builds take them whole (those lanes are
// never read), the plain code what is left.
constexpr std::size_t whole_groups(std::size_t n) { return (n + 3) / 4 * 4; }

void block_geometry(TorsionBlock& b, std::size_t n) {
  std::size_t done = 0;
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) done = etor_geometry_avx2(b, whole_groups(n));
#endif
  block_geometry_plain(b, std::min(done, n), n);
}

// The periodic terms that the wide build takes are marked done.
void block_periodic(TorsionBlock& b, std::size_t n, double w) {
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) etor_periodic_avx2(b, whole_groups(n), w);
#else
  (void)b, (void)n, (void)w;
#endif
}

// cos and sin of the phases of a list: a phase usually repeats (0 and pi
// alternate in the terms of one dihedral), so the last two are kept.
struct PhaseCache {
  double phase[2] = {0.0, 0.0}, cos_[2] = {1.0, 1.0}, sin_[2] = {0.0, 0.0};
  int next = 1;
  // A hit picks its entry by index rather than by branch (0 and pi come in no order).
  void get(double delta, double& c, double& s) {
    const bool h0 = phase[0] == delta, h1 = phase[1] == delta;
    if (!h0 && !h1) [[unlikely]] {
      phase[next] = delta, cos_[next] = c = std::cos(delta), sin_[next] = s = std::sin(delta);
      next ^= 1;
      return;
    }
    const int k = h0 ? 0 : 1;
    c = cos_[k], s = sin_[k];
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
  // and added at the end (periodic first).  The terms of one dihedral share
  // its geometry and its forces: their dE/dphi are summed, in list order,
  // before the derivatives are scaled.  A term of constant zero adds nothing
  // and is passed over, except in the analysis, which reports every term.
  const std::size_t n = t.I.size();
  const bool every = anal != nullptr || all_in_both(membership, r.x.size());
  const bool skip_zero = anal == nullptr && !general;
  auto m = [&](std::int64_t a) { return membership[static_cast<std::size_t>(a - 1)]; };
  std::size_t idx[kTermBlock], atoms[kTermBlock];
  static thread_local TorsionBlock blk;
  double phis[kTermBlock], dev[kTermBlock];
  double sum_p = 0.0, sum_h = 0.0;
  Last last_p, last_h;
  PhaseCache phases;
  std::size_t next = 0;
  auto same_atoms = [&](std::size_t u, std::size_t v) {
    return (t.I[u] == t.I[v]) & (t.J[u] == t.J[v]) & (t.K[u] == t.K[v]) & (t.L[u] == t.L[v]);
  };
  while (next < n) {
    std::size_t cnt = 0, nslot = 0;
    while (next < n && cnt < kTermBlock) {
      const std::size_t u = next++;
      if (skip_zero && t.k[u] == 0.0) continue;
      // A term on the atoms of the block's last slot joins that slot (same
      // atoms, same filter); otherwise it opens a slot when accepted.
      if (nslot == 0 || !same_atoms(u, atoms[nslot - 1])) {
        if (!every && !pair_accepts(m(t.I[u]) + m(t.J[u]) + m(t.K[u]) + m(t.L[u]), 4)) continue;
        const V3 xi = at(r, t.I[u]), xj = at(r, t.J[u]), xk = at(r, t.K[u]), xl = at(r, t.L[u]);
        const V3 F = xi - xj, G = xj - xk, H = xk - xl;
        const std::size_t p = nslot++;
        atoms[p] = u;
        blk.f[0][p] = F.x, blk.f[1][p] = F.y, blk.f[2][p] = F.z;
        blk.g[0][p] = G.x, blk.g[1][p] = G.y, blk.g[2][p] = G.z;
        blk.h[0][p] = H.x, blk.h[1][p] = H.y, blk.h[2][p] = H.z;
      }
      const std::size_t q = cnt++;
      idx[q] = u;
      blk.slot[q] = static_cast<std::uint32_t>(nslot - 1);
      blk.done[q] = false;
      const std::int64_t per = t.n[u];
      blk.per[q] = static_cast<double>(per);
      blk.k[q] = t.k[u];
      if (per != 0) phases.get(t.phase[u], blk.cph[q], blk.sph[q]);
      else blk.cph[q] = 1.0, blk.sph[q] = 0.0;
    }
    block_geometry(blk, nslot);
    for (std::size_t q = 0; q < cnt; ++q) blk.tc[q] = blk.c[blk.slot[q]], blk.ts[q] = blk.s[blk.slot[q]];
    if (!anal) block_periodic(blk, cnt, w);
    for (std::size_t q = 0; q < cnt; ++q) {
      if (blk.done[q]) continue;
      const std::size_t u = idx[q], p = blk.slot[q];
      const TorsionGeometry tg = block_geometry_of(blk, p);
      const double K = t.k[u];
      const std::int64_t per = t.n[u];
      if (per != 0) {
        // cos(n phi + delta) and sin(n phi + delta) through the multiple-angle
        // recurrence and the phase's own cosine and sine.
        const TorsionCosSin cs = torsion_cos_sin(tg);
        double cn, sn;
        multiple_angle(cs.c, cs.s, per, cn, sn);
        const double cos_phase = blk.cph[q], sin_phase = blk.sph[q];
        const double cosarg = cn * cos_phase - sn * sin_phase, sinarg = sn * cos_phase + cn * sin_phase;
        blk.e[q] = K * (1.0 + cosarg);
        blk.ded[q] = -static_cast<double>(per) * w * K * sinarg;
        dev[q] = 0.0;
        phis[q] = anal ? phi_of(tg) : 0.0;
      } else {
        const double phi = phi_of(tg);
        phis[q] = phi;
        const double range = general ? t.range[u] : 0.0;
        const std::int64_t ex = general ? t.expo[u] : 2;
        const V3 F{blk.f[0][p], blk.f[1][p], blk.f[2][p]}, G{blk.g[0][p], blk.g[1][p], blk.g[2][p]},
            H{blk.h[0][p], blk.h[1][p], blk.h[2][p]};
        const double deviation = ill_defined(F, G, H) ? 0.0 : phi - t.phase[u];
        const double wr = std::fmod(deviation + THREEPI, TWOPI) - PI;
        const double D = std::max(0.0, wr - range) + std::min(0.0, wr + range);
        const double aD = std::abs(D);
        if (ex == 2) {
          blk.e[q] = K * D * D;
          blk.ded[q] = 2.0 * w * K * D;
        } else {
          // |D|^e with the sign of D in the gradient: odd exponents act on both sides.
          const double ed = static_cast<double>(ex);
          blk.e[q] = K * std::pow(aD, ed);
          blk.ded[q] = D == 0.0 ? 0.0 : ed * w * K * std::pow(aD, ed - 1.0) * (D > 0.0 ? 1.0 : -1.0);
        }
        dev[q] = D;
      }
    }
    // Sums in list order, each kind apart; dE/dphi of each slot.
    for (std::size_t p = 0; p < nslot; ++p) blk.dsum[p] = 0.0;
    for (std::size_t q = 0; q < cnt; ++q) {
      blk.dsum[blk.slot[q]] += blk.ded[q];
      const bool harmonic = blk.per[q] == 0.0;
      sum_p += harmonic ? 0.0 : blk.e[q];
      sum_h += harmonic ? blk.e[q] : 0.0;
      if (anal) (harmonic ? last_h : last_p) = {true, phis[q], dev[q], blk.e[q]};
    }
    // The forces, once for each dihedral.
    for (std::size_t p = 0; p < nslot; ++p) {
      const std::size_t u = atoms[p];
      const TorsionForces f = torsion_forces(blk.dsum[p], block_geometry_of(blk, p));
      add_torsion_forces(g, t.I[u], t.J[u], t.K[u], t.L[u], f);
    }
  }
  // The analysis reports the last term evaluated: the harmonic pass came last.
  const Last last = last_h.any ? last_h : last_p;
  const double sum = sum_p + sum_h;
  const double energy = w * sum;
  if (anal && !t.I.empty()) {
    Pickc& p = *anal;
    const double K = t.k[0], delta = t.phase[0];
    const std::int64_t per = t.n[0];
    p(1) = last.phi * RADDEG;
    p(4) = K;
    if (per != 0) {
      const double nd = static_cast<double>(per);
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
