// The sums of map statistics over a map's values, in interleaved partial sums that every vector unit forms alike, and the entries of their wide build (mapsums_avx2.cpp).
#pragma once

// Usual usage:
//   const MapSums s = map_sums(v.data(), n, v[0]);            // deviations from the first value
//   FlaggedSums f{...};  flagged_sums(flags, v, n, f);       // the values whose flag is 1
// Value p goes to partial sum p mod MAP_LANES, in order; the partial sums
// are added in one fixed order, and every build does each step as the plain
// code does (no fused multiply-add), so all builds agree to the bit.

#include <cstdint>

namespace zeb {

inline constexpr std::int64_t MAP_LANES = 8;

// The partial sums of d = v - shift (in double) and d^2, and the least and
// largest value (std::min / std::max of the single values) of one lane.
struct MapLanes {
  double sum[MAP_LANES];
  double sum2[MAP_LANES];
  float lo[MAP_LANES];
  float hi[MAP_LANES];
};
// The same of the values v (in double) whose flag is 1.
struct FlaggedLanes {
  double sum[MAP_LANES];
  double sum2[MAP_LANES];
  double lo[MAP_LANES];
  double hi[MAP_LANES];
};

struct MapSums {
  double sum = 0.0, sum2 = 0.0;  // of the deviations from shift
  float lo = 0.0F, hi = 0.0F;
};
// n >= 1 values; lo and hi start from v[0].
MapSums map_sums(const float* v, std::int64_t n, double shift);

struct FlaggedSums {
  double sum = 0.0, sum2 = 0.0, lo = 0.0, hi = 0.0;
};
// Adds the values whose flag is 1 to s: the sums, and lo, hi lowered and raised.
void flagged_sums(const std::int64_t* flags, const float* v, std::int64_t n, FlaggedSums& s);

// The wide builds (AVX2): they go on from the lanes as given through whole
// groups of MAP_LANES values and return the count taken.
std::int64_t map_lanes_avx2(const float* v, std::int64_t n, double shift, MapLanes& l);
std::int64_t flagged_lanes_avx2(const std::int64_t* flags, const float* v, std::int64_t n, FlaggedLanes& l);

}  // namespace zeb
