// REMAP: a reflection vector re-indexed by an integer matrix and carried to the asymmetric unit.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>

#include "xray/expressions/xdo.hpp"

namespace zeb {

// The matrix of the three components (first term, second term) of the
// option record: codes +-1 H, +-2 K, +-3 L, anything else no term.
std::array<std::int64_t, 9> remap_matrix(const std::array<std::complex<double>, 4>& options);
std::int64_t remap_determinant(const std::array<std::int64_t, 9>& m);
// xdormap2: element i of v receives the value of the listed reflection
// whose image under m reduces to its index (0 when none does).
void xdormap2(std::span<std::complex<double>> v, std::span<const std::int64_t> list, const ReflView& view,
              const std::array<std::int64_t, 9>& m);

}  // namespace zeb
