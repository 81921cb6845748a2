// Density at arbitrary points of a P1 map by trilinear interpolation (LIDens) and its two shared helpers.
#pragma once

// Usual usage:
//   lidens density=rho atom=(name s*) to=store1 end          ! densities at atoms
//   lidens density=rho fractional=true site 0.1 0.2 0.3 end  ! $RESULT at one point
// Kernels (also for reference sites and the minimum functions):
//   LiCorner c = licorner({fx, fy, fz}, {na, nb, nc});
//   double rho = get8plidens({na, nb, nc}, map, {fx, fy, fz});

#include <array>
#include <cstdint>
#include <span>

namespace zeb {

// The grid cell around a fractional position: lower indices (0..N-1) and
// the weights 1-t along a, b, c, then t along a, b, c.
struct LiCorner {
  std::array<std::int64_t, 3> lower{};
  std::array<double, 6> xw{};
};
// Stops the run ("LICorner", "Fatal Coding Error.") for a position that is no finite number.
LiCorner licorner(const std::array<double, 3>& frac, const std::array<std::int64_t, 3>& n);
// The trilinear density at a fractional position, upper indices wrapping to 0.
double get8plidens(const std::array<std::int64_t, 3>& n, std::span<const float> map, const std::array<double, 3>& frac);

// The LIDens statement; scratch holds one selection flag per atom.
void lidens(std::span<std::int64_t> scratch);

}  // namespace zeb
