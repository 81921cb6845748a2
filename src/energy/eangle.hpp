// Angle energy with its Urey-Bradley 1-3 term: the harmonic angle kernel over spans and the driver over the structure.
#pragma once

// Usual usage: eangle(PAIRENER[ANGL], membership_of_pair, "NOAN", weight) in
// the energy driver; eangle2 alone for one list (PRINt analyses one term).
// The Urey-Bradley part is the bond kernel on the outer atoms I, K.

#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"

namespace zeb {

// A list of angles: atoms I(t), vertex J(t), K(t); constant kt (kcal/mol/rad^2), angle t0 (radians).
struct AngleTerms {
  std::span<const std::int64_t> I, J, K;
  std::span<const double> kt, t0;
};

// Angle kernel: E = W sum kt (theta - t0)^2.  sin(theta) is floored at 1e-4
// in the force and each arm at 0.01 A, so straight angles stay finite.
// With `anal` set no pair filter applies and pickc positions 1-5 are written
// (degrees).
double eangle2(const AngleTerms& t, std::span<const std::int64_t> membership, double w, const Positions& r,
               const Gradient& g, Pickc* anal = nullptr);

// The arc cosine the angle kernel uses, for x in [-1, 1]: within one unit in
// the last place, and the same in every build (eangle_block.hpp).
[[nodiscard]] double angle_arc_cosine(double x);

// Whether the Urey-Bradley pass runs: some angle has both |kUB| and |S0| above 1e-10.
[[nodiscard]] bool has_urey_bradley(std::span<const double> kub, std::span<const double> s0);

// Driver over the structure's angles: codang when the angle look-up flag is
// set (then cleared), the angle kernel, then the Urey-Bradley pass.
void eangle(double& energy, std::span<const std::int64_t> membership, std::string_view mode, double w);

}  // namespace zeb
