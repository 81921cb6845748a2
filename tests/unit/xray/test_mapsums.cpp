// Every build of the map-statistics sums: the plain build's results to the bit, and sums in long double on maps of awkward lengths and values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "unit/common/cpu_units.hpp"
#include "xray/database/mapsums.hpp"
#include "xray/database/xutil.hpp"

namespace {

using namespace zeb;
using zeb::test::CpuUnitScope;
using L = long double;

// Lengths below, at and past one group of eight and several groups.
constexpr std::int64_t kLengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 63, 1001};

struct Map {
  std::string what;
  std::vector<float> v;
};

// Maps whose values test the lanes: an offset far from the spread, extremes
// in the first and last place (the tail past the groups), signed zeros, a
// NaN after the first value (std::min and std::max pass over it).
std::vector<Map> maps(std::int64_t n, std::mt19937_64& rng) {
  std::normal_distribution<float> rho(0.2F, 0.35F), far(1.0e4F, 0.5F);
  std::vector<Map> out(5);
  out[0].what = "normal";
  out[1].what = "offset 1e4";
  out[2].what = "extremes at the ends";
  out[3].what = "signed zeros";
  out[4].what = "NaN after the first";
  for (std::int64_t p = 0; p < n; ++p) {
    out[0].v.push_back(rho(rng));
    out[1].v.push_back(far(rng));
    out[2].v.push_back(rho(rng));
    out[3].v.push_back(p % 3 == 0 ? -0.0F : p % 3 == 1 ? 0.0F : rho(rng));
    out[4].v.push_back(rho(rng));
  }
  out[2].v.back() = -7.5F;
  out[2].v.front() = 9.25F;
  if (n > 1) out[4].v[static_cast<std::size_t>(n / 2)] = std::numeric_limits<float>::quiet_NaN();
  return out;
}

bool same_bits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b)); }

class MapSumUnits : public ::testing::TestWithParam<CpuUnit> {};

TEST_P(MapSumUnits, StatisticsEqualThePlainBuildAndLongDoubleSums) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  std::mt19937_64 rng(120144150);
  for (const std::int64_t n : kLengths)
    for (const Map& m : maps(n, rng)) {
      const std::string at = m.what + ", " + std::to_string(n) + " values";
      MapStats plain, wide;
      {
        const CpuUnitScope unit(CpuUnit::Base);
        plain = map_statistics(m.v);
      }
      {
        const CpuUnitScope unit(GetParam());
        wide = map_statistics(m.v);
      }
      EXPECT_TRUE(same_bits(wide.min, plain.min)) << at;
      EXPECT_TRUE(same_bits(wide.max, plain.max)) << at;
      EXPECT_TRUE(same_bits(wide.ave, plain.ave)) << at;
      EXPECT_TRUE(same_bits(wide.sigma, plain.sigma)) << at;
      // The values the sums stand for (NaN left out of min and max only).
      L lo = m.v[0], hi = m.v[0], s = 0, s2 = 0;
      bool nan = false;
      for (const float x : m.v) {
        nan = nan || std::isnan(x);
        if (std::isnan(x)) continue;
        lo = std::min<L>(lo, x);
        hi = std::max<L>(hi, x);
        s += x;
      }
      EXPECT_EQ(wide.min, static_cast<double>(lo)) << at;
      EXPECT_EQ(wide.max, static_cast<double>(hi)) << at;
      if (nan) {
        EXPECT_TRUE(std::isnan(wide.ave)) << at;
        continue;
      }
      const L mean = s / static_cast<L>(n);
      for (const float x : m.v) s2 += (x - mean) * (x - mean);
      const double sigma = static_cast<double>(std::sqrt(s2 / static_cast<L>(n)));
      const double scale = std::max(1.0, std::abs(static_cast<double>(mean)));
      EXPECT_NEAR(wide.ave, static_cast<double>(mean), 1e-14 * scale) << at;
      EXPECT_NEAR(wide.sigma, sigma, 1e-12 * scale) << at;
    }
}

// HISTogram's sums of the values whose flag is 1, added to what the sums
// held: flags of 0, 1 and 2 (only 1 counts), in runs and scattered.
TEST_P(MapSumUnits, FlaggedSumsEqualThePlainBuildAndLongDoubleSums) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  std::mt19937_64 rng(474);
  std::uniform_int_distribution<int> flag(0, 2);
  for (const std::int64_t n : kLengths)
    for (const Map& m : maps(n, rng)) {
      std::vector<std::int64_t> flags(static_cast<std::size_t>(n));
      for (std::size_t p = 0; p < flags.size(); ++p) flags[p] = p < flags.size() / 3 ? 1 : flag(rng);
      const std::string at = m.what + ", " + std::to_string(n) + " values";
      const FlaggedSums start{2.5, 6.25, 1e10, -1e10};
      FlaggedSums plain = start, wide = start;
      {
        const CpuUnitScope unit(CpuUnit::Base);
        flagged_sums(flags.data(), m.v.data(), n, plain);
      }
      {
        const CpuUnitScope unit(GetParam());
        flagged_sums(flags.data(), m.v.data(), n, wide);
      }
      EXPECT_TRUE(same_bits(wide.sum, plain.sum)) << at;
      EXPECT_TRUE(same_bits(wide.sum2, plain.sum2)) << at;
      EXPECT_TRUE(same_bits(wide.lo, plain.lo)) << at;
      EXPECT_TRUE(same_bits(wide.hi, plain.hi)) << at;
      L s = start.sum, s2 = start.sum2, lo = start.lo, hi = start.hi;
      bool nan = false;
      for (std::size_t p = 0; p < flags.size(); ++p) {
        if (flags[p] != 1) continue;
        const L x = m.v[p];
        nan = nan || std::isnan(x);
        if (std::isnan(x)) continue;
        s += x;
        s2 += x * x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
      EXPECT_EQ(wide.lo, static_cast<double>(lo)) << at;
      EXPECT_EQ(wide.hi, static_cast<double>(hi)) << at;
      if (nan) {
        EXPECT_TRUE(std::isnan(wide.sum)) << at;
        continue;
      }
      const double scale = std::max(1.0, static_cast<double>(s2));
      EXPECT_NEAR(wide.sum, static_cast<double>(s), 1e-14 * scale) << at;
      EXPECT_NEAR(wide.sum2, static_cast<double>(s2), 1e-14 * scale) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Units, MapSumUnits, ::testing::ValuesIn(test::kCpuUnits), test::cpu_unit_param_name);

}  // namespace
