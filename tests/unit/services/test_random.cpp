// The generator on RANDOM_SEED against the minimal-standard generator, its normal deviates, and the start-up self-test seams.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "unit/common/shared_state.hpp"

namespace {

using namespace zeb;

// Installed as the die handler, it turns the end of a run into an exception, so run_vfynum can
// catch it and the test process goes on.
[[noreturn]] void throwing_die() { throw RunAborted{1}; }

class RandomTest : public zeb::test::SettingsTest {
 protected:
  void SetUp() override {
    set_report_handlers({nullptr, nullptr, throwing_die});
    seed() = Seed{};
  }
  void TearDown() override {
    seed() = Seed{};
    // The hooks must not outlive a test: the hint hook of the self-test captures a local counter
    // by reference, which is gone once the test body returns.
    set_makthe_count_hook(nullptr);
    set_faqdie_hook(nullptr);
  }
};

TEST_F(RandomTest, WorkedValues) {
  EXPECT_EQ(seed().RANDOM_SEED, 314159.0);
  // 314159 * 16807 = 5280070313, and taking away 2 * 2147483647 leaves 985103019.
  const double r = ggubfs();
  EXPECT_EQ(seed().RANDOM_SEED, 985103019.0);
  // The divisor is 64 more than the modulus, so even the largest state, 2147483646, gives a value
  // below 1.
  EXPECT_EQ(r, 985103019.0 / 2147483711.0);
  EXPECT_NEAR(r, 0.45872, 1e-5);

  // Seeds below 1 are replaced by 314564 before the step, and 314564 * 16807 mod 2147483647 =
  // 991909854.
  for (const double s : {0.0, -5.0, 0.999}) {
    seed().RANDOM_SEED = s;
    ggubfs();
    EXPECT_EQ(seed().RANDOM_SEED, 991909854.0) << s;
  }

  seed().RANDOM_SEED = 1.0;
  const double expected[] = {16807.0, 282475249.0, 1622650073.0};
  for (const double e : expected) {
    ggubfs();
    EXPECT_EQ(seed().RANDOM_SEED, e);
  }
}

// Any seed the user may set (fractions, whole numbers up to SEED_MAX) steps
// as the recurrence in doubles does, to the bit.
TEST_F(RandomTest, StepIsTheDoubleRecurrenceForEverySeed) {
  for (const double start : {1.5, 2147483646.0, 2147483647.0, 2147483648.0, 5.3e11, 5.3e11 + 1.0, 1e12, 123456.25,
                             SEED_MAX}) {
    if (!(start <= SEED_MAX)) continue;
    double s = start;
    seed().RANDOM_SEED = start;
    for (int i = 0; i < 5; ++i) {
      // The start 2147483647 comes through here: its first step gives 0, so the second begins
      // again from 314564.
      if (s < 1.0) s = 314564.0;  // the generator's restart
      // For the start 1e12 the product is 1.6807e16, above 2^53, where doubles no longer hold
      // every whole number; the reference therefore has to work in doubles too.
      s = std::fmod(16807.0 * s, 2147483647.0);
      const double r = ggubfs();
      ASSERT_EQ(seed().RANDOM_SEED, s) << start << " step " << i;
      ASSERT_EQ(r, s / 2147483711.0) << start;
    }
  }
}

TEST_F(RandomTest, SameSequenceAsMinimalStandardGenerator) {
  for (const std::uint_fast32_t start : {1u, 314159u, 2147483646u, 123456789u}) {
    seed().RANDOM_SEED = static_cast<double>(start);
    // The library generator has the same multiplier 16807 and modulus 2147483647 but steps in
    // integers, so it checks the double arithmetic independently.
    std::minstd_rand0 ref(start);
    for (int i = 0; i < 1000000; ++i) {
      const double r = ggubfs();
      const auto s = ref();
      ASSERT_EQ(seed().RANDOM_SEED, static_cast<double>(s)) << start << " step " << i;
      ASSERT_EQ(r, static_cast<double>(s) / 2147483711.0);
      ASSERT_GE(r, 0.0);
      ASSERT_LT(r, 1.0);
    }
  }
}

TEST_F(RandomTest, SameSeedSameSequence) {
  seed().RANDOM_SEED = 42.0;
  std::vector<double> a(100), b(100);
  for (double& x : a) x = ggubfs();
  seed().RANDOM_SEED = 42.0;
  for (double& x : b) x = ggubfs();
  EXPECT_EQ(a, b);
}

std::string run_vfynum(bool& stopped) {
  // Text buffered earlier has to leave first, or it would land in the capture.
  flush_stdout();
  ::testing::internal::CaptureStdout();
  stopped = false;
  try {
    vfynum();
  } catch (const RunAborted&) {
    stopped = true;
  }
  // Runs after a normal return and after a caught abort alike, so the buffered error text reaches
  // the capture before it is read.
  flush_stdout();
  return ::testing::internal::GetCapturedStdout();
}

TEST_F(RandomTest, SelfTestOfTheAngleGrid) {
  bool stopped = true;
  EXPECT_EQ(run_vfynum(stopped), "");  // no grid generator yet: passes silently
  EXPECT_FALSE(stopped);

  set_makthe_count_hook([] { return std::int64_t{393}; });
  EXPECT_EQ(run_vfynum(stopped), "");
  EXPECT_FALSE(stopped);

  // One less than the accepted count of 393 is enough to stop the run.
  set_makthe_count_hook([] { return std::int64_t{392}; });
  EXPECT_EQ(run_vfynum(stopped),
            "Fatal Error: test of numerical function failed\n"
            "Check the FAQ in the online documentation to see how to fix this problem\n");
  EXPECT_TRUE(stopped);

  int calls = 0;
  // The count hook still gives 392, so the self-test fails again; this hook's text takes the place
  // of the default FAQ line.
  set_faqdie_hook([&calls] {
    ++calls;
    wrout("own hint");
  });
  EXPECT_EQ(run_vfynum(stopped), "Fatal Error: test of numerical function failed\nown hint\n");
  EXPECT_TRUE(stopped);  // a hook that returns still ends the run
  EXPECT_EQ(calls, 1);
}

TEST(Gauss, Modes) {
  seed() = Seed{};
  double v = 1.0;
  // Mode 1 with zero deviation returns the mean exactly; mode 0 below gives plus or minus the
  // deviation and leaves out the mean of 10.
  gauss(3.5, 0.0, v, 1);
  EXPECT_EQ(v, 3.5);
  for (int k = 0; k < 50; ++k) {
    gauss(10.0, 2.0, v, 0);
    EXPECT_TRUE(v == 2.0 || v == -2.0) << v;
  }
  // Twelve uniform numbers minus six: mean 0, variance 1.
  double s = 0.0, s2 = 0.0;
  const int n = 20000;
  for (int k = 0; k < n; ++k) {
    gauss(0.0, 1.0, v, 1);
    s += v;
    s2 += v * v;
  }
  // Both bounds are four standard errors: about 0.028 for the mean and 0.04 for the variance with
  // n = 20000.
  EXPECT_NEAR(s / n, 0.0, 4.0 / std::sqrt(n));
  EXPECT_NEAR(s2 / n, 1.0, 4.0 * std::sqrt(2.0 / n));
}

}  // namespace
