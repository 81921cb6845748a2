// Susceptibility anisotropy restraints: the store, the SANIsotropy statement with its listing, and the SANI energy term (polar angles of bond vectors in a pseudo-atom frame).
#pragma once

// Usual usage (scripts):
//   SANIsotropy
//     CLASs NH  POTEntial HARMonic  FORCe 1.0
//     COEFficient 0.1 2.0 0.4                  ! offset, axial factor, rhombic weight
//     ASSIgn (origin) (z) (x) (y) (resid 5 and name N) (resid 5 and name H) 1.7 0.2
//     PRINt THREshold 0.5 ALL
//   END
//   FLAGs INCLude SANI END, then ENERgy, MINImize ... call esani.
// With theta the angle of the bond to the z axis and phi its azimuth from
// the x axis toward the y axis,
//   calc = c1 (3 cos^2 theta - 1) + c0 + 1.5 c1 c2 sin^2 theta cos 2 phi,
// where cos 2 phi = (p^2 - q^2) / (p^2 + q^2) of the bond's projections p
// and q on the x and y directions.  Each axis counts by its direction
// alone; the axes need not be orthogonal.

#include <cstdint>
#include <span>
#include <string_view>

#include "nmr/orientation/frame_restraints.hpp"

namespace zeb {

constexpr std::int64_t MAXSANICLASSES = MAXFRAMECLASSES;

// The store (records `rsani`, `csani`, `lsani`, `isani1`, `isani2`):
// SANI_COEF0..2 are COEF[0..2].
FrameStore& sani_store();

// ---- Store and statement ----

void sanidefaults();
void saniinit();
// Release after STOP.
void sanihp();
// Eraser on an atom-list change.
void scrasani();
// The SANIsotropy statement.
void readsani();

// ---- Energy and listing ----

// calc of a bond b in the axes ez, ex, ey with coefficients c0, c1, c2, and
// its derivatives by the four vectors.  The azimuth term is left out where
// its factor sin^2 theta is 0 or the bond has no component along x and y;
// the value is not a number where the bond or an axis has length 0.
frame::Value sani_value(double c0, double c1, double c2, const frame::Vectors& v);

// The evaluation of the store on positions r (frame_energy with the SANI model).
double esani2(const FrameStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
              LeftOut& left_out);
// The term on the main coordinates: nothing without arrays; else e is set,
// MODE "ANALYZE" fills SANI_CALC and adds no gradient, any other mode adds it.
void esani(double& e, std::string_view mode);
// The PRINt listing at a threshold >= 0 (class flags set).
void printsani(double threshold);

}  // namespace zeb
