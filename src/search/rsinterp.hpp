// The rotation scan's inner sums: the vectors looked up in the periodic P2 array, and the entry of their wide build (rsinterp_avx2.cpp).
#pragma once

#include <array>
#include <cstdint>

namespace zeb {

// One scan's fixed data.  The periodic array has (na+1) x (nb+1) x (nc+1)
// points; at[a][i + reach[a]] is the offset of the cell index of the integer
// coordinate i along axis a (its stride times i reduced), for |i| <= reach[a].
struct RsScan {
  const double* e = nullptr;
  const double *p = nullptr, *x = nullptr, *y = nullptr, *z = nullptr;
  std::int64_t k = 0, sx = 0, sxy = 0;
  std::array<const std::int32_t*, 3> at{};
  std::array<std::int64_t, 3> reach{};
};

// Sums over the vectors of one rotation of the values q looked up at
// r v (r row-major, grid units): q, q^2 and p q.
struct RsSums {
  double sq = 0.0, sqq = 0.0, spq = 0.0;
};

// The first vectors in groups of four, every r v within the reach; the
// count taken (the sums of the lanes added to out).
std::int64_t rs_sums_avx2(const RsScan& s, const std::array<double, 9>& r, RsSums& out);

}  // namespace zeb
