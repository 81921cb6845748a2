// Dihedral and improper energy: the torsion kernel over spans (periodic and harmonic terms) and the drivers over the structure.
#pragma once

// Usual usage: edihe(PAIRENER[DIHE], membership, "NOAN", w) and
// eimpr(PAIRENER[IMPR], ...) in the energy driver; the dihedral-angle
// restraints call etor directly with general = true and their own lists.
// A term with periodicity n != 0 has E = K (1 + cos(n phi + delta)); n = 0
// gives the harmonic E = K |D|^e with D the deviation phi - delta wrapped
// into [-pi, pi) and flattened by the range (e = 2, range 0 unless general).

#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"

namespace zeb {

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
