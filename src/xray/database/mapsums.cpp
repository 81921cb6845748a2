// The sums of map statistics in interleaved partial sums, and the choice of their build.
#include "xray/database/mapsums.hpp"

#include <algorithm>

#include "services/cpu_unit.hpp"

namespace zeb {

namespace {

// The lane count as an unsigned type, so that it can size arrays and bound the std::size_t loops.
constexpr std::size_t LANES = static_cast<std::size_t>(MAP_LANES);

// The brackets fix the order of the rounding steps; another grouping could change the last bits of
// a sum.
double added(const double* s) { return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])); }

template <class T>
T least(const T* x) {
  T m = x[0];
  for (std::size_t j = 1; j < LANES; ++j) m = std::min(m, x[j]);
  return m;
}

template <class T>
T largest(const T* x) {
  T m = x[0];
  for (std::size_t j = 1; j < LANES; ++j) m = std::max(m, x[j]);
  return m;
}

// The plain build from value p on; the lanes are independent (no sum
// waits on the one before it) and stay in registers.
void map_lanes(const float* v, std::int64_t p, std::int64_t n, double shift, MapLanes& l) {
  // Work continues from the lanes as given, which may already hold the groups of a wide build.
  double s[LANES], q[LANES];
  float lo[LANES], hi[LANES];
  for (std::size_t j = 0; j < LANES; ++j) {
    s[j] = l.sum[j];
    q[j] = l.sum2[j];
    lo[j] = l.lo[j];
    hi[j] = l.hi[j];
  }
  for (; p + MAP_LANES <= n; p += MAP_LANES) {
    const float* x = v + p;
    for (std::size_t j = 0; j < LANES; ++j) {
      lo[j] = std::min(lo[j], x[j]);
      hi[j] = std::max(hi[j], x[j]);
    }
    for (std::size_t j = 0; j < LANES; ++j) {
      // Widening comes before the subtraction, so the deviation is formed in double. With values
      // 100, 101, 102 and shift 100 the sums are 3 and 5, giving mean 100 + 3/3 = 101 and variance
      // 5/3 - 1 = 2/3.
      const double d = static_cast<double>(x[j]) - shift;
      s[j] += d;
      q[j] += d * d;
    }
  }
  // Here p is a multiple of MAP_LANES, so restarting j at 0 keeps value p in lane p mod 8: for n =
  // 19, values 16, 17, 18 go to lanes 0, 1, 2.
  for (std::size_t j = 0; p < n; ++p, ++j) {
    lo[j] = std::min(lo[j], v[p]);
    hi[j] = std::max(hi[j], v[p]);
    const double d = static_cast<double>(v[p]) - shift;
    s[j] += d;
    q[j] += d * d;
  }
  for (std::size_t j = 0; j < LANES; ++j) {
    l.sum[j] = s[j];
    l.sum2[j] = q[j];
    l.lo[j] = lo[j];
    l.hi[j] = hi[j];
  }
}

FlaggedLanes flagged_lanes(const std::int64_t* flags, const float* v, std::int64_t p, std::int64_t n, FlaggedLanes l) {
  auto add = [&](std::size_t j, std::int64_t q) {
    // Only a flag of exactly 1 counts; other nonzero flags are skipped too.
    if (flags[q] != 1) return;
    const double x = v[q];
    l.sum[j] += x;
    l.sum2[j] += x * x;
    l.lo[j] = std::min(l.lo[j], x);
    l.hi[j] = std::max(l.hi[j], x);
  };
  for (; p + MAP_LANES <= n; p += MAP_LANES)
    for (std::size_t j = 0; j < LANES; ++j) add(j, p + static_cast<std::int64_t>(j));
  for (std::size_t j = 0; p < n; ++p, ++j) add(j, p);
  return l;
}

}  // namespace

MapSums map_sums(const float* v, std::int64_t n, double shift) {
  MapLanes l;
  for (std::size_t j = 0; j < LANES; ++j) {
    l.sum[j] = l.sum2[j] = 0.0;
    // With fewer than eight values some lanes receive none; the seed v[0] keeps them neutral in
    // the final minimum and maximum.
    l.lo[j] = l.hi[j] = v[0];
  }
  std::int64_t p = 0;
#if defined(ZEB_ISA_UNITS)
  // The wide build returns a multiple of MAP_LANES, and the plain code finishes from there, or
  // does everything from 0.
  if (cpu_unit() == CpuUnit::Avx2) p = map_lanes_avx2(v, n, shift, l);
#endif
  map_lanes(v, p, n, shift, l);
  MapSums s;
  s.sum = added(l.sum);
  s.sum2 = added(l.sum2);
  s.lo = least(l.lo);
  s.hi = largest(l.hi);
  return s;
}

// Lane sums start at zero and are added to s, while its bounds seed the lanes, so repeated calls
// accumulate.
void flagged_sums(const std::int64_t* flags, const float* v, std::int64_t n, FlaggedSums& s) {
  FlaggedLanes l;
  for (std::size_t j = 0; j < LANES; ++j) {
    l.sum[j] = l.sum2[j] = 0.0;
    l.lo[j] = s.lo;
    l.hi[j] = s.hi;
  }
  std::int64_t p = 0;
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) p = flagged_lanes_avx2(flags, v, n, l);
#endif
  l = flagged_lanes(flags, v, p, n, l);
  s.sum += added(l.sum);
  s.sum2 += added(l.sum2);
  s.lo = least(l.lo);
  s.hi = largest(l.hi);
}

}  // namespace zeb
