#include "energy/etor.hpp"

#include <algorithm>
#include <cmath>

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

// One pass over the list: periodic (harmonic = false) or harmonic terms.
template <bool Harmonic>
double torsion_pass(const TorsionTerms& t, std::span<const std::int64_t> membership, bool general, double w,
                    const Positions& r, const Gradient& g, bool anal, Last& last) {
  const std::size_t n = t.I.size();
  std::size_t idx[kTermBlock];
  V3 F[kTermBlock], G[kTermBlock], H[kTermBlock];
  double e[kTermBlock], phis[kTermBlock], dev[kTermBlock];
  double sum = 0.0;
  double phase_last = 0.0, cos_phase = 1.0, sin_phase = 0.0;
  std::size_t next = 0;
  auto m = [&](std::int64_t a) { return membership[static_cast<std::size_t>(a - 1)]; };
  while (next < n) {
    std::size_t cnt = 0;
    while (next < n && cnt < kTermBlock) {
      const bool kind_ok = Harmonic ? t.n[next] == 0 : t.n[next] != 0;
      if (kind_ok &&
          (anal || pair_accepts(m(t.I[next]) + m(t.J[next]) + m(t.K[next]) + m(t.L[next]), 4)))
        idx[cnt++] = next;
      ++next;
    }
    for (std::size_t q = 0; q < cnt; ++q) {
      const std::size_t u = idx[q];
      const V3 xi = at(r, t.I[u]), xj = at(r, t.J[u]), xk = at(r, t.K[u]), xl = at(r, t.L[u]);
      F[q] = xi - xj, G[q] = xj - xk, H[q] = xk - xl;
    }
    for (std::size_t q = 0; q < cnt; ++q) {
      const std::size_t u = idx[q];
      const TorsionGeometry tg = torsion_geometry(F[q], G[q], H[q]);
      const double K = t.k[u];
      double dedphi;
      if constexpr (!Harmonic) {
        // cos(n phi + delta) and sin(n phi + delta) through the multiple-angle
        // recurrence; the phase's own sine and cosine are kept while it repeats.
        const TorsionCosSin cs = torsion_cos_sin(tg);
        const double cp = cs.c, sp = cs.s;
        double cn, sn;
        multiple_angle(cp, sp, t.n[u], cn, sn);
        const double delta = t.phase[u];
        if (delta != phase_last) phase_last = delta, cos_phase = std::cos(delta), sin_phase = std::sin(delta);
        const double cosarg = cn * cos_phase - sn * sin_phase, sinarg = sn * cos_phase + cn * sin_phase;
        e[q] = K * (1.0 + cosarg);
        dedphi = -static_cast<double>(t.n[u]) * w * K * sinarg;
        dev[q] = 0.0;
        phis[q] = anal ? phi_of(tg) : 0.0;
      } else {
        const double phi = phi_of(tg);
        phis[q] = phi;
        const double range = general ? t.range[u] : 0.0;
        const std::int64_t ex = general ? t.expo[u] : 2;
        const double deviation = ill_defined(F[q], G[q], H[q]) ? 0.0 : phi - t.phase[u];
        const double wr = std::fmod(deviation + THREEPI, TWOPI) - PI;
        const double D = std::max(0.0, wr - range) + std::min(0.0, wr + range);
        const double aD = std::abs(D);
        if (ex == 2) {
          e[q] = K * D * D;
          dedphi = 2.0 * w * K * D;
        } else {
          // |D|^e with the sign of D in the gradient: odd exponents act on both sides.
          const double ed = static_cast<double>(ex);
          e[q] = K * std::pow(aD, ed);
          dedphi = D == 0.0 ? 0.0 : ed * w * K * std::pow(aD, ed - 1.0) * (D > 0.0 ? 1.0 : -1.0);
        }
        dev[q] = D;
      }
      add_torsion_forces(g, t.I[u], t.J[u], t.K[u], t.L[u], torsion_forces(dedphi, tg));
    }
    for (std::size_t q = 0; q < cnt; ++q) sum += e[q];
    if (cnt > 0) {
      last.any = true;
      last.phi = phis[cnt - 1];
      last.d = dev[cnt - 1];
      last.et = e[cnt - 1];
    }
  }
  return sum;
}

}  // namespace

double dihedral_angle(const Positions& r, std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l) {
  const V3 xi = at(r, i), xj = at(r, j), xk = at(r, k), xl = at(r, l);
  return phi_of(torsion_geometry(xi - xj, xj - xk, xk - xl));
}

double etor(const TorsionTerms& t, std::span<const std::int64_t> membership, bool general, double w,
            const Positions& r, const Gradient& g, Pickc* anal) {
  Last last;
  double sum = torsion_pass<false>(t, membership, general, w, r, g, anal != nullptr, last);
  sum += torsion_pass<true>(t, membership, general, w, r, g, anal != nullptr, last);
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
