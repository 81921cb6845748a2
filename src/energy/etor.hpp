// Dihedral and improper energy: the torsion kernel over spans (periodic and harmonic terms) and the drivers over the structure.
#pragma once

// Usual usage: edihe(PAIRENER[DIHE], membership, "NOAN", w) and
// eimpr(PAIRENER[IMPR], ...) in the energy driver; the dihedral-angle
// restraints call etor directly with general = true and their own lists.
// A term with periodicity n != 0 has E = K (1 + cos(n phi + delta)); n = 0
// gives the harmonic E = K |D|^e with D the deviation phi - delta wrapped
// into [-pi, pi) and flattened by the range (e = 2, range 0 unless general).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"

namespace zeb {

// ---- The dihedral angle with its derivatives ----
// One construction for every term that works with dihedrals (the torsion
// terms here, the restraint terms of the NMR area): cross products with
// squared lengths floored at 1e-4, the angle from the clamped cosine, and the
// derivative through the cosine when |sin| >= 0.1, through the sine otherwise
// (each divisor at least 1e-4 in magnitude, its sign kept).

struct TorsionVec {
  double x, y, z;
};
inline TorsionVec operator-(TorsionVec a, TorsionVec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline TorsionVec operator+(TorsionVec a, TorsionVec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline TorsionVec operator*(double s, TorsionVec a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(TorsionVec a, TorsionVec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline TorsionVec cross(TorsionVec a, TorsionVec b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// phi of F = xI - xJ, G = xJ - xK, H = xK - xL and its derivatives with
// respect to F, G and H.  Near sin(phi) = 0 the derivative goes through s
// instead of c, so neither divisor gets small.
struct TorsionGeometry {
  double c, s;  // cos(phi) unclamped, and -sin(phi)
  TorsionVec dF, dG, dH;
};

[[gnu::always_inline]] inline TorsionGeometry torsion_geometry(TorsionVec F, TorsionVec G, TorsionVec H) {
  const TorsionVec A = cross(F, G), B = cross(G, H), C = cross(G, A);
  const double ra = std::sqrt(std::max(dot(A, A), 1e-4));
  const double rb = std::sqrt(std::max(dot(B, B), 1e-4));
  const double rc = std::sqrt(std::max(dot(C, C), 1e-4));
  const TorsionVec ua = (1.0 / ra) * A, ub = (1.0 / rb) * B, uc = (1.0 / rc) * C;
  const double c = dot(ua, ub), s = dot(ub, uc);

  TorsionVec dA{0, 0, 0}, dB{0, 0, 0}, dC{0, 0, 0};
  if (std::abs(s) >= 0.1) {
    const double kc = (s >= 0.0 ? 1.0 : -1.0) / std::max(std::abs(s), 1e-4);
    dA = (kc / ra) * (ub - c * ua);
    dB = (kc / rb) * (ua - c * ub);
  } else {
    const double ks = -(c >= 0.0 ? 1.0 : -1.0) / std::max(std::abs(c), 1e-4);
    dB = (ks / rb) * (uc - s * ub);
    dC = (ks / rc) * (ub - s * uc);
  }
  // C = G x A, then A = F x G and B = G x H.
  TorsionVec dG = cross(A, dC);
  dA = dA + cross(dC, G);
  const TorsionVec dF = cross(G, dA);
  dG = dG + cross(dA, F) + cross(H, dB);
  const TorsionVec dH = cross(dB, G);
  return {c, s, dF, dG, dH};
}

// phi in [-pi, pi] (IUPAC sign): the arc cosine of c, negative when s >= 0.
inline double phi_of(const TorsionGeometry& tg) {
  const double phi = std::acos(std::clamp(tg.c, -1.0, 1.0));
  return tg.s >= 0.0 ? -phi : phi;
}

// cos(phi) and sin(phi) of the angle phi_of gives, without the arc cosine.
struct TorsionCosSin {
  double c, s;
};
inline TorsionCosSin torsion_cos_sin(const TorsionGeometry& tg) {
  const double c = std::clamp(tg.c, -1.0, 1.0);
  return {c, (tg.s >= 0.0 ? -1.0 : 1.0) * std::sqrt(1.0 - c * c)};
}

// Atom a (1-based) of the positions.
inline TorsionVec position_of(const Positions& r, std::int64_t a) {
  const std::size_t i = static_cast<std::size_t>(a - 1);
  return {r.x[i], r.y[i], r.z[i]};
}

// The geometry of the dihedral i-j-k-l.
inline TorsionGeometry torsion_at(const Positions& r, std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l) {
  const TorsionVec xi = position_of(r, i), xj = position_of(r, j), xk = position_of(r, k), xl = position_of(r, l);
  return torsion_geometry(xi - xj, xj - xk, xk - xl);
}

// The gradient of an energy of slope dE/dphi: F on atom i, G - F on j, H - G on k, -H on l.
struct TorsionForces {
  TorsionVec F, G, H;
  [[nodiscard]] bool finite() const {
    return std::isfinite(F.x + F.y + F.z + G.x + G.y + G.z + H.x + H.y + H.z);
  }
};
inline TorsionForces torsion_forces(double dedphi, const TorsionGeometry& tg) {
  return {dedphi * tg.dF, dedphi * tg.dG, dedphi * tg.dH};
}
inline void add_torsion_forces(const Gradient& g, std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l,
                               const TorsionForces& f) {
  const auto a = static_cast<std::size_t>(i - 1), b = static_cast<std::size_t>(j - 1),
             c = static_cast<std::size_t>(k - 1), d = static_cast<std::size_t>(l - 1);
  g.dx[a] += f.F.x, g.dy[a] += f.F.y, g.dz[a] += f.F.z;
  g.dx[b] += f.G.x - f.F.x, g.dy[b] += f.G.y - f.F.y, g.dz[b] += f.G.z - f.F.z;
  g.dx[c] += f.H.x - f.G.x, g.dy[c] += f.H.y - f.G.y, g.dz[c] += f.H.z - f.G.z;
  g.dx[d] -= f.H.x, g.dy[d] -= f.H.y, g.dz[d] -= f.H.z;
}

struct TorsionTerms {
  std::span<const std::int64_t> I, J, K, L;
  std::span<const double> k;         // K: kcal/mol (periodic) or kcal/mol/rad^e (harmonic)
  std::span<const std::int64_t> n;   // periodicity
  std::span<const double> phase;     // delta, radians
  std::span<const double> range;     // flat-bottom half-width (radians); read only when general
  std::span<const std::int64_t> expo;  // exponent e; read only when general
};

// The dihedral angle of four points in radians, in [-pi, pi] (IUPAC sign).
double dihedral_angle(const Positions& r, std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l);

// Torsion kernel: pass 1 over the periodic terms, pass 2 over the harmonic
// ones; returns W times the energy and adds W times the gradient.  With
// `anal` set no pair filter applies and pickc positions 1-6 are written
// (equilibrium minus actual as the deviation, in degrees).
double etor(const TorsionTerms& t, std::span<const std::int64_t> membership, bool general, double w,
            const Positions& r, const Gradient& g, Pickc* anal = nullptr);

// Drivers over the structure's dihedrals and impropers (kind "NORMAL"):
// coddih / codimp first when their look-up flag is set, then cleared.
void edihe(double& energy, std::span<const std::int64_t> membership, std::string_view mode, double w);
void eimpr(double& energy, std::span<const std::int64_t> membership, std::string_view mode, double w);

}  // namespace zeb
