// Diffusion anisotropy restraints: the store, the DANIsotropy statement with its listing, and the DANI energy term (15N relaxation-rate ratios R2/R1 of bond vectors in a pseudo-atom frame).
#pragma once

// Usual usage (scripts):
//   DANIsotropy
//     CLASs NH  POTEntial HARMonic  FORCe 2.0
//     COEFficient 9.0 1.4 0.3 600.13 60.82     ! tau (ns), anisotropy, rhombicity, 1H and 15N MHz
//     ASSIgn (origin) (z) (x) (y) (resid 5 and name N) (resid 5 and name H) 11.2 0.3
//     PRINt THREshold 0.5 ALL
//   END
//   FLAGs INCLude DANI END, then ENERgy, MINImize ... call edani.
// The class's coefficients give the rotational diffusion tensor, whose axes
// are the frame of the restraint's pseudo-atoms; the squared direction
// cosines of the bond in that frame give the five weights of the spectral
// density, and calc = R2/R1 of a 15N nucleus bonded to a proton.  The
// diffusion quantities depend on the class only (dani_tensor).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "nmr/orientation/frame_restraints.hpp"

namespace zeb {

constexpr std::int64_t MAXDANICLASSES = MAXFRAMECLASSES;

// The store (records `idani1`, `idani2`, `rdani`, `cdani`, `ldani`):
// DANI_COEF0..4 are COEF[0..4].
FrameStore& dani_store();

// ---- Store and statement ----

void danidefaults();
void daniinit();
// Release after STOP.
void danihp();
// Eraser on an atom-list change.
void scradani();
// The DANIsotropy statement.
void readdani();

// ---- Energy and listing ----

// One class's diffusion tensor: the rates R1 and R2 that each of the five
// correlation times gives with unit weight, and the reduced anisotropies
// deltaX, deltaY, deltaZ of the fourth and fifth weights.
struct DaniTensor {
  std::array<double, 5> r1{}, r2{};
  double delta_x = 0, delta_y = 0, delta_z = 0;
};
// c: the five coefficients (widened single precision).  Not finite where
// the tensor formula divides by zero (see dani_coefficients_usable).
DaniTensor dani_tensor(std::span<const double> c);
// The COEFficient values for which the tensor formula divides by zero are
// refused: tau 0, (c1 - 1) c2 = 3, or a zero denominator.
[[nodiscard]] bool dani_coefficients_usable(std::span<const double> c);

// R2/R1 of a bond b in the axes ez, ex, ey, with its derivatives by the four vectors.
frame::Value dani_value(const DaniTensor& t, const frame::Vectors& v);

// The evaluation of the store on positions r (frame_energy with the DANI model).
double edani2(const FrameStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
              LeftOut& left_out);
// The term on the main coordinates: nothing without arrays; else e is set,
// MODE "ANALYZE" fills DANI_CALC and adds no gradient, any other mode adds it.
void edani(double& e, std::string_view mode);
// The PRINt listing at a threshold >= 0 (class flags set).
void printdani(double threshold);

}  // namespace zeb
