// Bond energy: the harmonic bond kernel over spans, and the driver that looks parameters up and runs it on the structure.
#pragma once

// Usual usage (the energy driver, once per interaction-group pair):
//   ebond(PAIRENER[BOND], membership_of_pair, "NOAN", weight);
// Kernels take what they work on and can be run alone:
//   double e = ebond2(BondTerms{I, J, kb, b0}, membership, w, positions, gradient);
// Contract of every pair kernel: the returned energy is W times the raw
// energy of the accepted terms; W times their gradient is added to the
// gradient spans, which are never cleared.

#include <cstdint>
#include <span>
#include <string_view>

#include "store/pickc.hpp"

namespace zeb {

// Coordinates and gradient, atom a at element a-1 (term lists hold 1-based atom numbers).
struct Positions {
  std::span<const double> x, y, z;
};
struct Gradient {
  std::span<double> dx, dy, dz;
};

// Terms accepted at a time; the kernels gather, evaluate and scatter per block.
constexpr std::size_t kTermBlock = 64;

// A list of bonds: atoms I(t), J(t), constant kb (kcal/mol/A^2), length b0 (A).
struct BondTerms {
  std::span<const std::int64_t> I, J;
  std::span<const double> kb, b0;
};

// The pair filter of a term whose atoms have membership codes summing to `sum`
// (n atoms): evaluated only when |sum| <= n - 1.
[[nodiscard]] constexpr bool pair_accepts(std::int64_t sum, std::int64_t n) { return (sum < 0 ? -sum : sum) <= n - 1; }

// Bond kernel: E = W sum kb (d - b0)^2.  With `anal` set (mode "ANAL") no
// pair filter applies and pickc positions 1-5 are written.
double ebond2(const BondTerms& t, std::span<const std::int64_t> membership, double w, const Positions& r,
              const Gradient& g, Pickc* anal = nullptr);

// Driver over the structure's bonds (coord/deriv records): runs codbon first
// when the bond look-up flag is set, then clears it.  Mode "ANAL" analyses.
void ebond(double& energy, std::span<const std::int64_t> membership, std::string_view mode, double w);

}  // namespace zeb
