// Every build of a wide kernel in one process: suites parameterised over the vector units the processor runs.
//
// Usual usage:
//   class MyKernel : public ::testing::TestWithParam<CpuUnit> {};
//   TEST_P(MyKernel, Case) {
//     ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
//     const CpuUnitScope unit(GetParam());   // the kernels run that build
//     ...
//   }
//   INSTANTIATE_TEST_SUITE_P(Units, MyKernel, ::testing::ValuesIn(kCpuUnits), cpu_unit_param_name);
// On an emulated processor (tests/CMakeLists.txt) the wider units are skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "services/cpu_unit.hpp"

namespace zeb::test {

// Kernels use at most `u` while alive.
class CpuUnitScope {
 public:
  explicit CpuUnitScope(CpuUnit u) : saved_(cpu_unit_limit()) { cpu_limit_unit(u); }
  ~CpuUnitScope() { cpu_limit_unit(saved_); }
  CpuUnitScope(const CpuUnitScope&) = delete;
  CpuUnitScope& operator=(const CpuUnitScope&) = delete;

 private:
  CpuUnit saved_;
};

inline constexpr CpuUnit kCpuUnits[] = {CpuUnit::Base, CpuUnit::Avx, CpuUnit::Avx2};

// The processor (less ZEB_CPU) runs the build of unit u.
inline bool cpu_runs(CpuUnit u) {
  const CpuUnitScope all(CpuUnit::Avx2);
  return static_cast<int>(u) <= static_cast<int>(cpu_unit());
}

inline std::string cpu_unit_param_name(const ::testing::TestParamInfo<CpuUnit>& info) {
  return std::string(cpu_unit_name(info.param));
}

}  // namespace zeb::test

#define ZEB_SKIP_UNLESS_CPU_RUNS(u) \
  if (!::zeb::test::cpu_runs(u)) GTEST_SKIP() << "this processor has no " << ::zeb::cpu_unit_name(u)
