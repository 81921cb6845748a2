// The bins of reflections and the binwise functions at their edges: boundaries, missing limits, empty and degenerate bins, the filling of DISTRIBUTE.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include "geometry/xsymm.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/xray/expr_fixture.hpp"
#include "xray/scaling/xfalgebra.hpp"
#include "xray/scaling/xstats.hpp"

namespace {

using namespace zeb;
using Cx = std::complex<double>;

// Reflections (h, 0, 0) of a 10 A cubic cell: s^2 = h^2 / 100.
struct Axis {
  std::vector<std::int64_t> h, k, l, mult, type;
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(XRMSYM * 12, 0);
  explicit Axis(std::vector<std::int64_t> hs) : h(std::move(hs)) {
    k.assign(h.size(), 0), l.assign(h.size(), 0), mult.assign(h.size(), 2), type.assign(h.size(), 1);
  }
  ReflView view() const {
    ReflView v;
    v.frac = {0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1};
    v.h = h, v.k = k, v.l = l, v.mult = mult, v.type = type;
    v.symmop = symmop;
    return v;
  }
  std::vector<std::int64_t> list() const {
    std::vector<std::int64_t> r;
    for (std::size_t i = 1; i <= h.size(); ++i) r.push_back(static_cast<std::int64_t>(i));
    return r;
  }
};

TEST(Bins, BoundariesAndTheBinOfAValue) {
  std::array<double, 9> shell{};
  ASSERT_TRUE(xmakebin(8, 1 / 20.0, 1 / 2.0, shell, 1));
  const double want[] = {2.00, 2.09, 2.20, 2.34, 2.52, 2.77, 3.17, 3.99, 20.00};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(1 / std::sqrt(shell[i]), want[i], 0.005) << i;
  // Equal volumes of reciprocal space.
  for (std::size_t i = 1; i < 9; ++i)
    EXPECT_NEAR(std::pow(shell[i - 1], 1.5) - std::pow(shell[i], 1.5), (0.125 - 0.000125) / 8, 1e-8);
  // A value on an inner boundary goes to the higher-resolution bin; outside is 0.
  EXPECT_EQ(bin_of(shell[3], 8, shell), 3);
  EXPECT_EQ(bin_of(shell[0] + 1e-9, 8, shell), 0);
  EXPECT_EQ(bin_of(shell[8] - 1e-9, 8, shell), 0);
  // The limits widened by 1e-10 keep the end values inside.
  EXPECT_EQ(bin_of(0.25, 8, shell), 1);
  EXPECT_EQ(bin_of(0.0025, 8, shell), 8);
}

class Binwise : public test::SettingsTest {
 protected:
  void SetUp() override { test::expression_session(); }
};

TEST_F(Binwise, WithoutLimitsEveryBinIsZero) {
  const Axis a({1, 2, 3});
  std::array<double, 3> shell{0.5, 0.03, 0.001};
  const Bins none{2, 0.0, 0.0, shell};
  std::vector<std::int64_t> bin(3, 77);
  bool ok = true;
  const std::string out = test::with_input("", [&] { ok = xdobinpp(a.list(), a.view(), none, bin); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(test::has(out, "BINResolution not specified"));
  EXPECT_EQ(bin, (std::vector<std::int64_t>{0, 0, 0}));
  const Bins set{2, 0.1, 0.7, shell};
  const std::string info = test::with_input("", [&] { ok = xdobinpp(a.list(), a.view(), set, bin); });
  EXPECT_EQ(bin, (std::vector<std::int64_t>{2, 1, 1}));
  EXPECT_FALSE(test::has(info, "XDOBINPP-info"));
  const Axis far({1, 9});
  test::with_input("", [&] { ok = xdobinpp(far.list(), far.view(), set, bin); });
  EXPECT_TRUE(ok);
  const std::string outside = test::with_input("", [&] { ok = xdobinpp(far.list(), far.view(), set, bin); });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(test::has(outside, " XDOBINPP-info: BINResolution range smaller than selection!  Elements outside"));
}

// OVERALL takes every listed reflection, bins or none; it counts the ones
// outside a range that is set.
TEST(Bins, OverallTakesEveryReflection) {
  const Axis far({1, 9, 12});
  const std::array<double, 3> shell{0.5, 0.03, 0.001}, none{};
  const struct {
    const char* what;
    Bins bins;
    std::int64_t outside;
  } cases[] = {
      {"before any BINResolution", {2, 0.0, 0.0, none}, 0},
      {"boundaries left from before a RESEt", {2, 0.0, 0.0, shell}, 0},
      {"a range narrower than the data", {2, 0.1, 0.7, shell}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> bin(3, 77);
    EXPECT_EQ(xdobinpo(far.list(), far.view(), c.bins, bin), c.outside) << c.what;
    EXPECT_EQ(bin, (std::vector<std::int64_t>{1, 1, 1})) << c.what;
  }
}

using BinwiseWorkers = test::SettingsTest;

TEST_F(BinwiseWorkers, EmptyAndDegenerateBins) {
  const Axis a({1, 2, 3, 4});
  const auto list = a.list();
  const std::vector<std::int64_t> bin{1, 1, 2, 0};
  // NORM: a shell of zeros keeps 0 (mean 1); outside becomes 0.
  std::vector<Cx> v{{0, 5}, {0, 0}, {3, 0}, {9, 9}};
  xdonorm2(v, list, a.view(), bin, 3);
  EXPECT_EQ(v[0], Cx{});
  EXPECT_NEAR(v[2].real(), 1.0, 1e-12);  // one acentric reflection: E^2 = 1
  EXPECT_EQ(v[3], Cx{});
  // AVE of an empty bin is 0, SUM sums both parts.
  v = {{1, 2}, {3, 4}, {5, 0}, {7, 7}};
  std::vector<Cx> s = v;
  xdosave2(v, list, a.view(), bin, 3, 1);
  EXPECT_EQ(v[0], Cx(2, 3));
  EXPECT_EQ(v[3], Cx{});
  xdosave2(s, list, a.view(), bin, 3, 3);
  EXPECT_EQ(s[1], Cx(4, 6));
  // CORR: x with itself 1, with -x -1, a constant 0; an empty bin 0.
  std::vector<Cx> x{{1, 0}, {2, 0}, {5, 0}, {0, 0}}, y = x, neg{{-1, 0}, {-2, 0}, {-5, 0}, {0, 0}};
  xdocorr2(x, y, list, a.view(), bin, 3, false);
  EXPECT_NEAR(x[0].real(), 1.0, 1e-12);
  EXPECT_EQ(x[2].real(), 0.0);  // one reflection: no variance
  x = y;
  xdocorr2(x, neg, list, a.view(), bin, 3, true);
  EXPECT_NEAR(x[1].real(), -1.0, 1e-12);
  // RVALUE: the fitted K of a with itself is 1 and R 0; a zero b gives K = 1 and R = 1.
  x = y;
  xdorval2(x, y, list, a.view(), bin, 3, -1.0, false);
  EXPECT_NEAR(x[0].real(), 0.0, 1e-12);
  x = y;
  const std::vector<Cx> zero(4);
  xdorval2(x, zero, list, a.view(), bin, 3, -1.0, false);
  EXPECT_EQ(x[0].real(), 1.0);
  EXPECT_EQ(x[3].real(), 0.0);
  x = y;
  xdorval2(x, y, list, a.view(), bin, 3, 2.0, false);
  EXPECT_NEAR(x[0].real(), 1.0, 1e-12);  // |x - 2x| / |x|
}

TEST_F(BinwiseWorkers, DistributeFillsFromTheFilledBins) {
  // Bins 3 and 5 of 8 hold data: 4 between them, 6..8 extrapolated, 1 and 2
  // held at bin 3 when the magnitude would grow towards them.
  const std::vector<std::int64_t> bin{1, 2, 3, 3, 4, 5, 6, 7, 8};
  const std::vector<Cx> data{{0, 0}, {0, 0}, {4, 0}, {0, 0}, {0, 0}, {2, 0}, {0, 0}, {0, 0}, {0, 0}};
  std::vector<Cx> v = data;
  test::expression_session();
  test::with_input("", [&] { xdodist2(v, bin, 8); });
  const double want[] = {4, 4, 4, 4, 3, 2, 1, 0, -1};
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i].real(), want[i], 1e-12) << i;
  // Growing towards bin 1: extrapolated without limit.
  std::vector<Cx> up{{0, 0}, {0, 0}, {2, 0}, {0, 0}, {0, 0}, {4, 0}, {0, 0}, {0, 0}, {0, 0}};
  xdodist2(up, bin, 8);
  EXPECT_NEAR(up[0].real(), 0.0, 1e-12);  // bin 1: 2 - 2 * (4 - 2) / 2
  // One filled bin: its real part everywhere; none: 0.
  std::vector<Cx> one{{0, 0}, {0, 0}, {3, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  xdodist2(one, bin, 8);
  for (const Cx& c : one) EXPECT_EQ(c, Cx(3, 0));
}

}  // namespace
