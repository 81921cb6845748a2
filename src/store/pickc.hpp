// Record `pickc`: the last covalent term analysed, written by the energy kernels and read by the analysis statements.
#pragma once

#include <array>

namespace zeb {

// Positions 1..8: geometry, energy, equilibrium value, constant, deviation,
// period (torsions only), then CUTOn and CUTOff of the DISTance statement.
struct Pickc {
  std::array<double, 9> v{};  // [0] unused
  double& operator()(int k) { return v[static_cast<std::size_t>(k)]; }
  double operator()(int k) const { return v[static_cast<std::size_t>(k)]; }
};
Pickc& pickc();

}  // namespace zeb
