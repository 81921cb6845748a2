// SIGA and SIGACV on small fixtures: the reset of a perfect start, the interpolation of a near-zero bin, and the cases that change nothing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include "unit/common/zeb_fixture.hpp"
#include "geometry/xsymm.hpp"
#include "services/state.hpp"
#include "xray/scaling/xsigmaa.hpp"
#include "xray/scaling/xstats.hpp"

namespace {

using namespace zeb;
using Cx = std::complex<double>;

// Reflections (h, 0, 0) of a 10 A cubic cell (s^2 = h^2 / 100) in three bins:
// h 21..30 bin 1, 11..20 bin 2, 1..10 bin 3.
// $STATUS needs the symbol store of a started program.
struct SigmaA : testing::Test {
  void SetUp() override { test::zeb_fresh_start(); }
};

struct Line {
  std::vector<std::int64_t> h, k, l, mult, type, list;
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(XRMSYM * 12, 0);
  std::array<double, 4> shell = {9.01, 4.2, 1.1, 0.0};
  std::vector<Cx> x, y;
  explicit Line(const std::vector<std::int64_t>& hs) {
    for (std::int64_t v : hs) {
      h.push_back(v), k.push_back(0), l.push_back(0), mult.push_back(1), type.push_back(1);
      list.push_back(static_cast<std::int64_t>(h.size()));
    }
  }
  ReflView view() const {
    ReflView v;
    v.frac = {0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1};
    v.h = h, v.k = k, v.l = l, v.mult = mult, v.type = type;
    v.symmop = symmop;
    return v;
  }
  Bins bins() const { return Bins{3, 1.0 / 3.0, 3.0, shell}; }
  std::int64_t bin(std::size_t i) const { return h[i] > 20 ? 1 : h[i] > 10 ? 2 : 3; }
};

// h = a..b, each 20 times (the functions need no unique indices).
std::vector<std::int64_t> range(std::int64_t a, std::int64_t b) {
  std::vector<std::int64_t> v;
  for (int r = 0; r < 20; ++r)
    for (std::int64_t i = a; i <= b; ++i) v.push_back(i);
  return v;
}

// Amplitudes that correlate in bins 1 and 3; in bin 2 Y is constant when `flat`.
void fill(Line& f, bool flat) {
  for (std::size_t i = 0; i < f.h.size(); ++i) {
    const double u = 0.3 + 1.4 * std::abs(std::sin(1.7 * static_cast<double>(i)));
    const double n = 0.9 * std::cos(2.3 * static_cast<double>(i));
    f.y.push_back({flat && f.bin(i) == 2 ? 1.0 : u, 0.0});
    f.x.push_back({std::abs(0.5 * u + n), 0.0});
  }
}

double mean_s2(const Line& f, std::int64_t b) {
  double s = 0.0, n = 0.0;
  for (std::size_t i = 0; i < f.h.size(); ++i)
    if (f.bin(i) == b) s += static_cast<double>(f.h[i] * f.h[i]) / 100.0, n += 1.0;
  return s / n;
}

std::vector<double> per_bin(const Line& f, const std::vector<Cx>& r) {
  std::vector<double> v(4, -1.0);
  for (std::size_t i = 0; i < f.h.size(); ++i) v[static_cast<std::size_t>(f.bin(i))] = r[i].real();
  return v;
}

TEST_F(SigmaA, SigaNearZeroBinIsInterpolatedInSigmaAgainstMeanS2) {
  Line f(range(1, 30));
  fill(f, true);
  std::vector<Cx> x = f.x;
  std::vector<std::int64_t> bin(f.h.size());
  std::vector<double> work(21);
  bool stop = false;
  testing::internal::CaptureStdout();
  xdosigma2(x, f.y, f.list, f.view(), f.bins(), bin, work, stop);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(stop);
  const std::vector<double> s = per_bin(f, x);
  ASSERT_GT(s[1], 0.02);
  ASSERT_GT(s[3], 0.02);
  ASSERT_LT(std::max(s[1], s[3]), 0.99);  // no reset: working and accepted estimates agree
  const double want = s[1] + (s[3] - s[1]) * (mean_s2(f, 2) - mean_s2(f, 1)) / (mean_s2(f, 3) - mean_s2(f, 1));
  EXPECT_NEAR(s[2], want, 1e-12);
  // Swapping the operands gives the same estimates.
  std::vector<Cx> y = f.y;
  bool stop2 = false;
  testing::internal::CaptureStdout();
  xdosigma2(y, f.x, f.list, f.view(), f.bins(), bin, work, stop2);
  testing::internal::GetCapturedStdout();
  const std::vector<double> t = per_bin(f, y);
  for (std::size_t b = 1; b <= 3; ++b) EXPECT_NEAR(t[b], s[b], 1e-12) << b;
}

TEST_F(SigmaA, SigaPerfectCorrelationStartsBelowOne) {
  Line f(range(1, 30));
  fill(f, false);
  std::vector<Cx> x = f.y;  // X = Y: r = 1 in every bin
  std::vector<std::int64_t> bin(f.h.size());
  std::vector<double> work(21);
  bool stop = false;
  timer().ABORT_LEVEL = -6;
  testing::internal::CaptureStdout();
  xdosigma2(x, f.y, f.list, f.view(), f.bins(), bin, work, stop);
  testing::internal::GetCapturedStdout();
  timer().ABORT_LEVEL = 0;
  for (const Cx& v : x) {
    EXPECT_TRUE(std::isfinite(v.real()));
    EXPECT_LE(v.real(), 0.9999999999);
  }
}

TEST_F(SigmaA, SigaNoBinsChangeNothing) {
  Line f(range(1, 30));
  fill(f, false);
  std::vector<Cx> x = f.x;
  std::vector<std::int64_t> bin(f.h.size());
  std::vector<double> work(21);
  Bins none = f.bins();
  none.low = none.high = 0.0;
  bool stop = false;
  timer().ABORT_LEVEL = -6;
  testing::internal::CaptureStdout();
  xdosigma2(x, f.y, f.list, f.view(), none, bin, work, stop);
  const std::string out = testing::internal::GetCapturedStdout();
  bool stop_cv = false;
  testing::internal::CaptureStdout();
  xdosigmacv2(x, f.y, f.list, f.view(), none, 0.0, stop_cv);
  testing::internal::GetCapturedStdout();
  timer().ABORT_LEVEL = 0;
  EXPECT_TRUE(stop);
  EXPECT_TRUE(stop_cv);
  EXPECT_TRUE(x == f.x);
  EXPECT_NE(out.find("BINResolution not specified"), std::string::npos) << out;
}

// Bin 2 holds no reflection: bins 1 and 3 have one usable bin beside them,
// not two; the neighbour report, and under ABORT=OFF nothing changes.
TEST_F(SigmaA, SigacvBinsWithoutTwoUsableNeighboursChangeNothing) {
  std::vector<std::int64_t> hs = range(1, 10);
  for (std::int64_t v : range(21, 30)) hs.push_back(v);
  Line f(hs);
  fill(f, false);
  std::vector<Cx> x = f.x;
  bool stop = false;
  timer().ABORT_LEVEL = -6;
  testing::internal::CaptureStdout();
  xdosigmacv2(x, f.y, f.list, f.view(), f.bins(), 0.0, stop);
  const std::string out = testing::internal::GetCapturedStdout();
  timer().ABORT_LEVEL = 0;
  EXPECT_TRUE(stop);
  EXPECT_TRUE(x == f.x);
  EXPECT_NE(out.find("Data point     2 could not be used"), std::string::npos) << out;
  EXPECT_NE(out.find("NAYBRS error encountered"), std::string::npos) << out;
}

}  // namespace
