// The vector unit that kernels use: the names, ZEB_CPU against the processor's best, and the tests' limit.
#include <gtest/gtest.h>

#include <string>

#include "services/cpu_unit.hpp"
#include "unit/common/cpu_units.hpp"
#include "unit/common/silence.hpp"

namespace zeb::test {
namespace {

TEST(CpuUnit, NamesReadBack) {
  for (const CpuUnit u : kCpuUnits) EXPECT_EQ(parse_cpu_unit(cpu_unit_name(u)), u);
  EXPECT_EQ(parse_cpu_unit("AVX2"), CpuUnit::Avx2);
  for (const char* s : {"", "avx512", "sse", "avx2 ", "base"}) EXPECT_FALSE(parse_cpu_unit(s).has_value()) << s;
}

// ZEB_CPU can only narrow: a unit above the processor's best gives the best;
// a value that names none is reported and ignored.
TEST(CpuUnit, EnvironmentNarrowsOnly) {
  struct Case {
    const char* value;
    CpuUnit best, chosen;
    bool warns;
  };
  const Case cases[] = {
      {nullptr, CpuUnit::Avx2, CpuUnit::Avx2, false}, {"", CpuUnit::Avx, CpuUnit::Avx, false},
      {"sse2", CpuUnit::Avx2, CpuUnit::Base, false},  {"avx", CpuUnit::Avx2, CpuUnit::Avx, false},
      {"Avx", CpuUnit::Avx2, CpuUnit::Avx, false},    {"avx2", CpuUnit::Avx, CpuUnit::Avx, false},
      {"avx2", CpuUnit::Base, CpuUnit::Base, false},  {"avx512", CpuUnit::Avx2, CpuUnit::Avx2, true},
      {"no", CpuUnit::Base, CpuUnit::Base, true},
  };
  for (const Case& c : cases) {
    CpuUnit got{};
    const std::string out = capture_stdout([&] { got = cpu_unit_from_env(c.value, c.best); });
    EXPECT_EQ(got, c.chosen) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(out.find("%CPU-WRN: ZEB_CPU=") != std::string::npos, c.warns) << out;
  }
}

TEST(CpuUnit, LimitLowersAndLifts) {
  const CpuUnit top = cpu_unit();
  EXPECT_LE(static_cast<int>(top), static_cast<int>(cpu_best_unit()));
  {
    const CpuUnitScope base(CpuUnit::Base);
    EXPECT_EQ(cpu_unit(), CpuUnit::Base);
    {
      const CpuUnitScope all(CpuUnit::Avx2);
      EXPECT_EQ(cpu_unit(), top);  // never above the processor (or ZEB_CPU)
    }
    EXPECT_EQ(cpu_unit(), CpuUnit::Base);
  }
  EXPECT_EQ(cpu_unit(), top);
  EXPECT_EQ(cpu_unit_limit(), CpuUnit::Avx2);
}

}  // namespace
}  // namespace zeb::test
