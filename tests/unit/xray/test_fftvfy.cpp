// The FFT start-up self-test: silent but for fft3c's banner when the layer is sound, and each fault of a faulty kernel or faulty constants seen and stopped.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/heap.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "unit/xray/fft_fixture.hpp"
#include "xray/fft/fft.hpp"
#include "xray/fft/fftvfy.hpp"
#include "xray/fft/xfft.hpp"

namespace {

using namespace zeb;

// Built from the version string of the linked double-precision library, so the expected text
// follows whichever FFTW is installed.
const std::string kFft3c = std::string(" FFT3C: Using ") + fftw_version;
const std::string kStop = " Program will stop immediately.";

class FftSelfTest : public ::testing::Test {
 protected:
  void SetUp() override { test::zeb_fresh_start(); }
  // The hooks and the message level live outside the fixture. Left in place, a faulty kernel or a
  // raised level would carry over into the next test.
  void TearDown() override {
    set_fft_kernel_hook(nullptr);
    set_fftprp_hook(nullptr);
    timer().MESSAGE_LEVEL = 5;
  }
  // The self-test's lines up to and with the stop (the closing report after it is not its own).
  static std::vector<std::string> run(bool& stopped) {
    std::vector<std::string> lines = test::lines_of(test::captured(vfyfft, stopped));
    // Shrinking to i + 1 lines also ends the loop. Without a stop line every line is kept, so
    // unexpected output still fails the comparison.
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == kStop) lines.resize(i + 1);
    return lines;
  }
};

TEST_F(FftSelfTest, SoundLayerPrintsOnlyTheBannerAndLeavesTheHeap) {
  std::string before;
  qryalloc(2, before, 20);
  // Starts out true, so the check below also shows that the capture sets it.
  bool stopped = true;
  EXPECT_EQ(run(stopped), std::vector<std::string>{kFft3c});
  EXPECT_FALSE(stopped);
  std::string after;
  qryalloc(2, after, 20);
  // The text of qryalloc must be the same before and after, so whatever the self-test takes it has
  // to give back.
  EXPECT_EQ(after, before);
  EXPECT_EQ(timer().MESSAGE_LEVEL, 5);
  EXPECT_EQ(ioxfft().FFTBASE, 1);
}

TEST_F(FftSelfTest, FaultsAreSeenAndStopTheRun) {
  // A kernel that is wrong in one way, with the lines the self-test must print.
  struct Fault {
    // One fault: kernel goes to set_fft_kernel_hook and constants to set_fftprp_hook, with nullptr
    // for the hook that is not used.
    const char* what;
    std::function<bool(const FftKernelCall&)> kernel;
    std::function<void(std::int64_t&, std::int64_t&, std::int64_t&)> constants;
    std::vector<std::string> lines;  // empty: the test passes
  };
  // Shared by reference with the kernels below, which count fft3c calls in it; it has to be set to
  // 0 before each fault.
  int fft3c_calls = 0;
  const auto nth_fft3c = [&fft3c_calls](int n) {
    // The count goes up only for FFT3C, as the comparison before it ends the test for other
    // routines. Returning true reports a failure of the nth call.
    return [&fft3c_calls, n](const FftKernelCall& c) { return c.routine == "FFT3C" && ++fft3c_calls == n; };
  };
  const auto fft3c_result_off = [&fft3c_calls](double by) {
    return [&fft3c_calls, by](const FftKernelCall& c) {
      // The doubles of d alternate between real and imaginary parts, so index 7 belongs to the
      // fourth complex value. The kernel still returns false: the call claims success with a wrong
      // result, and only a check of the values can find it.
      if (c.routine == "FFT3C" && ++fft3c_calls == 2) c.d[7] += by;  // the imaginary part of element (4, 1, 1)
      return false;
    };
  };
  // Offsets of 0.51 and -0.49 lie on either side of the tolerance of one half. The two faulty
  // constants expect no banner, since the run has to stop before the first fft3c.
  const Fault faults[] = {
      {"one element wrong by more than one half", fft3c_result_off(0.51), nullptr,
       {kFft3c, " Fatal Error: Test of FFT3C failed.", std::string(FAQ_LINE), kStop}},
      {"one element wrong by less than one half", fft3c_result_off(-0.49), nullptr, {kFft3c}},
      {"a wrong result at length 270 only",
       [](const FftKernelCall& c) {
         // The 1-D round trip scales by N, so adding 270 at N = 270 amounts to an error of 1 in
         // the original line. All shorter lengths must pass first.
         if (c.routine == "SFFT1CR" && c.n1 == 270) c.f[100] += 270.0f;
         return false;
       },
       nullptr,
       {kFft3c, " Fatal Error: Test of SFFT1C & SFFT1CR failed for N = 270", std::string(FAQ_LINE), kStop}},
      {"the failure flag of the first fft3c", nth_fft3c(1), nullptr,
       {kFft3c, " Fatal Error: Call FFT3C 1 failed.", std::string(FAQ_LINE), kStop}},
      {"the failure flag of the second fft3c", nth_fft3c(2), nullptr,
       {kFft3c, " Fatal Error: Call FFT3C 2 failed.", std::string(FAQ_LINE), kStop}},
      {"the failure flag of sfft1c", [](const FftKernelCall& c) { return c.routine == "SFFT1C" && c.n1 == 45; },
       nullptr, {kFft3c, " Fatal Error: CALL SFFT1C 1 failed.", std::string(FAQ_LINE), kStop}},
      {"the failure flag of sfft1cr", [](const FftKernelCall& c) { return c.routine == "SFFT1CR"; }, nullptr,
       {kFft3c, " Fatal Error: CALL SFFT1CR 1 failed.", std::string(FAQ_LINE), kStop}},
      {"a prime below 2", nullptr, [](std::int64_t&, std::int64_t& p, std::int64_t&) { p = 1; },
       {" Fatal Coding Error: BASE & PRIME as returned by FFTPRP are not consistent.", kStop}},
      {"a base with a factor above the prime", nullptr, [](std::int64_t& b, std::int64_t&, std::int64_t&) { b = 14; },
       {" Fatal Coding Error: BASE & PRIME as returned by FFTPRP are not consistent.", kStop}},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    fft3c_calls = 0;
    // Both hooks are set for every fault, so a nullptr also removes the one left by the fault
    // before.
    set_fft_kernel_hook(f.kernel);
    set_fftprp_hook(f.constants);
    bool stopped = false;
    EXPECT_EQ(run(stopped), f.lines);
    // A passing run prints just the banner, so more than one expected line means that the run has
    // to stop.
    EXPECT_EQ(stopped, f.lines.size() > 1);
  }
}

TEST_F(FftSelfTest, BaseAboveOneMakesTheLinesItsMultiples) {
  // The hook leaves its three arguments alone and changes the base in the shared state.
  set_fftprp_hook([](std::int64_t&, std::int64_t&, std::int64_t&) { ioxfft().FFTBASE = 4; });
  std::vector<std::int64_t> lengths;
  set_fft_kernel_hook([&lengths](const FftKernelCall& c) {
    // Records the lengths in call order; returning false lets the transform count as successful.
    if (c.routine == "SFFT1C") lengths.push_back(c.n1);
    return false;
  });
  bool stopped = true;
  EXPECT_EQ(run(stopped), std::vector<std::string>{kFft3c});
  // Multiples of 4 without a prime factor above 5, the first one above 256 the last.
  const std::vector<std::int64_t> want{4,  8,   12,  16,  20,  24,  32,  36,  40,  48,  60,  64,  72,  80,
                                       96, 100, 108, 120, 128, 144, 160, 180, 192, 200, 216, 240, 256, 288};
  // 28 is missing for its 7. After 256 the multiples 260 to 284 each have a prime factor above 5,
  // so 288 comes last. No 0 appears, so the releases do not reach the hook.
  EXPECT_EQ(lengths, want);
}

TEST_F(FftSelfTest, BannersAboveMessageLevelTen) {
  std::vector<std::complex<double>> g(6);
  std::vector<std::complex<float>> c(6);
  // Six values plus the two extra floats that sfft1cr's half spectrum needs.
  std::vector<float> r(8);
  FftHandle h;
  const auto calls = [&] {
    EXPECT_FALSE(fft3c<double>(3, 2, 3, 2, 1, g));
    sfft1c<float>(6, c, h);
    sfft1c<float>(0, {}, h);
    sfft1cr<float>(6, r, h);
    sfft1cr<float>(0, {}, h);
  };
  bool stopped = false;
  timer().MESSAGE_LEVEL = 10;
  // Level 10 is still silent; 11 is the first level that prints.
  EXPECT_EQ(test::captured(calls, stopped), "");
  timer().MESSAGE_LEVEL = 11;
  const std::string f = std::string(" SFFT1C: Using ") + fftwf_version + "\n";
  const std::string fr = std::string(" SFFT1CR: Using ") + fftwf_version + "\n";
  // Each 1-D line appears twice, once for the transform and once for the release with length 0.
  // These routines name the single-precision library, fft3c the double-precision one.
  EXPECT_EQ(test::captured(calls, stopped), kFft3c + "\n" + f + f + fr + fr);

  // At that level the self-test adds the second fft3c and every 1-D call, releases included.
  const std::vector<std::string> lines = test::lines_of(test::captured(vfyfft, stopped));
  EXPECT_FALSE(stopped);
  // Two fft3c lines, then four for each of 52 lengths, 210 in all. There are 52 numbers from 2 to
  // 270 without a prime factor above 5.
  ASSERT_EQ(lines.size(), 2u + 4u * 52u);
  EXPECT_EQ(lines[0], kFft3c);
  EXPECT_EQ(lines[1], kFft3c);
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i] + "\n", (i - 2) % 4 < 2 ? f : fr) << i;
}

TEST_F(FftSelfTest, EveryThreeDimensionalTransformPrintsTheFft3cLineOnce) {
  // The real and half-complex transforms, whole and banded, each print
  // fft3c's line once per call, with the version of the library they run on.
  std::vector<std::complex<double>> packed(4 * 3 * 3), row(6);
  // For a 4 x 3 x 4 real grid the half spectrum has 4 / 2 + 1 = 3 values along the first axis. The
  // packed double grid above is halved along the third axis instead, to 4 / 2 + 1 = 3 planes.
  std::vector<std::complex<float>> half(3 * 3 * 4);
  std::vector<float> real(4 * 3 * 4);
  const HalfBand band{1, 0};
  struct Call {
    const char* what;
    std::function<bool()> run;
    std::string line;
  };
  // The calls on float grids run on the single-precision library and must print its version under
  // the same FFT3C label.
  const std::string single = std::string(" FFT3C: Using ") + fftwf_version;
  const Call calls[] = {
      {"fft3rc2", [&] { return fft3rc2(4, 3, 4, 3, 4, packed, row); }, kFft3c},
      {"fft3cr2", [&] { return fft3cr2(4, 3, 4, 3, 4, packed, row); }, kFft3c},
      {"fft3hr", [&] { return fft3hr(4, 3, 4, half, real); }, single},
      {"fft3rh", [&] { return fft3rh(4, 3, 4, real, half); }, single},
      {"fft3hr in a band", [&] { return fft3hr(4, 3, 4, half, real, band); }, single},
      {"fft3rh in a band", [&] { return fft3rh(4, 3, 4, real, half, band); }, single},
  };
  timer().MESSAGE_LEVEL = 11;
  for (const Call& c : calls) {
    // err starts as true, so a call that never ran would count as failed.
    bool stopped = false, err = true;
    const std::string out = test::captured([&] { err = c.run(); }, stopped);
    EXPECT_FALSE(err) << c.what;
    // Comparing the whole output shows that a transform built from several steps still prints the
    // line just once.
    EXPECT_EQ(out, c.line + "\n") << c.what;
  }
}

}  // namespace
