// Density histograms: the expected histograms and their model, the slot rules, the matching tables, the cut-off and the data file's layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "maps/xmphisto.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

// The ten slots of width 0.2 span -0.5 to 1.5. The wanted values carry four decimals, so each may
// differ by half a unit of the last one.
TEST(HistoExpected, PercentagesAtTwoResolutionsToEveryPrintedDigit) {
  struct Case {
    double hres;
    std::vector<double> want;
  };
  const Case cases[] = {
      {3.0, {4.0051, 17.3067, 26.9744, 19.1903, 11.3195, 7.8100, 5.6101, 3.7631, 2.4178, 1.6032}},
      {1.5, {8.3121, 22.2289, 31.2845, 23.1710, 9.0316, 2.3142, 1.1611, 0.8898, 0.8111, 0.7957}},
  };
  for (const Case& c : cases) {
    // One entry more than MBINS, prefilled with -1, so that a write past slot 10 would show.
    std::vector<double> h(11, -1.0);
    ASSERT_TRUE(xmhtheo(10, h, c.hres, 0.2, -0.5));
    double sum = 0;
    for (int i = 0; i < 10; ++i) {
      EXPECT_NEAR(h[i], c.want[i], 0.5e-4) << c.hres << " slot " << i + 1;
      sum += h[i];
    }
    // The total is taken over the computed values: the rounded ones listed for 3.0 add up to
    // 100.0002 and could not meet this bound.
    EXPECT_NEAR(sum, 100.0, 1e-10);
    EXPECT_EQ(h[10], -1.0) << "only MBINS slots are written";
  }
}

// The density curve has three pieces: a Gaussian around rm, a cubic joint from r1 to r2, and a
// tail that falls to zero at r0. At 3.0, cubic and Gaussian both give about 0.9312 at r1, and
// cubic and tail both give about 0.166 at r2.
TEST(HistoExpected, ModelParametersAndJointCoefficients) {
  struct Case {
    double hres;
    double rm, s2, ra, r1, r2, r0, a, b, c, e;
  };
  const Case cases[] = {
      {3.0, -0.01296, 0.07845, 0.34337, 0.06181, 1.23646, 1.76889, 0.38904, -0.70582, -0.36095, 0.95614},
      {1.5, 0.00647, 0.12462, 0.08805, 0.54654, 1.89820, 4.95440, -0.06110, 0.26623, -0.38670, 0.23807},
  };
  for (const Case& c : cases) {
    const HistoModel m = xmh_model(c.hres);
    // Both arrays must list the items in the same order, since the loop pairs them by index alone.
    const double got[] = {m.rm, m.s2, m.ra, m.r1, m.r2, m.r0, m.a, m.b, m.c, m.e};
    const double want[] = {c.rm, c.s2, c.ra, c.r1, c.r2, c.r0, c.a, c.b, c.c, c.e};
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(got[i], want[i], 0.5e-5) << c.hres << " item " << i;
    // The joint meets the Gaussian at R1 and the tail at R2.
    const auto p = [&](double r) { return ((m.a * r + m.b) * r + m.c) * r + m.e; };
    const double d = m.r1 - m.rm;
    EXPECT_NEAR(p(m.r1), std::exp(-d * d / m.s2), 1e-12);
    EXPECT_NEAR(p(m.r2), m.ra / m.r2 * std::sqrt(std::log(m.r0 / m.r2)), 1e-12);
  }
}

TEST(HistoExpected, TabulatedRowsComeBackAndTableOneHoldsAtItsEnd) {
  struct Row {
    double hres, rm, r0;
  };
  const Row rows[] = {{4.5, 0.119, 1.25},  {3.5, 0.036, 1.52}, {2.8, -0.028, 1.93}, {2.2, -0.042, 2.73},
                      {1.8, -0.022, 3.64}, {1.4, 0.01, 5.5},   {1.1, 0.011, 8.09},  {0.9, 0.029, 11.45}};
  // An interpolating polynomial passes through its own nodes, so at a tabulated resolution the row
  // must come back up to rounding error.
  for (const Row& r : rows) {
    const HistoModel m = xmh_model(r.hres);
    EXPECT_NEAR(m.rm, r.rm, 1e-12) << r.hres;
    EXPECT_NEAR(m.r0, r.r0, 1e-12) << r.hres;
  }
  EXPECT_NEAR(xmh_model(2.2).s2, 0.114, 1e-12);  // table 2 has 0.121 at 2.2
}

// Three points fix a parabola, so the value at 2 is exactly 1 + 4 = 5; a straight line between the
// last two points would give 6.
TEST(HistoExpected, LagrangeThroughFewPoints) {
  const double xs[] = {0.0, 1.0, 3.0}, ys[] = {1.0, 2.0, 10.0};  // 1 + x^2
  EXPECT_NEAR(intrpolat(3, xs, ys, 2.0), 5.0, 1e-12);
  // With no points the result is 0, whatever the arrays hold.
  EXPECT_EQ(intrpolat(0, xs, ys, 2.0), 0.0);
}

// A slot enters the mean with its upper edge, RHOMIN + i * SLOT, not its middle. Slot 3 stands for
// 0.5 and slot 4 for 1.0, so equal halves give a mean of 0.75 and a deviation of 0.25 about it.
TEST(HistoExpected, MeanAndRms) {
  std::vector<double> h(6, 0.0);
  double mean = 0, rms = 0;
  h[2] = 100;  // slot 3
  ASSERT_TRUE(xmhiste(5, h, 0.5, -1.0, mean, rms));
  EXPECT_DOUBLE_EQ(mean, -1.0 + 3 * 0.5);
  // The bound is looser than for the mean, because the root of a rounding error near 1e-16 is
  // already near 1e-8.
  EXPECT_NEAR(rms, 0.0, 1e-7);
  h[2] = 50;
  h[3] = 50;
  ASSERT_TRUE(xmhiste(5, h, 0.5, -1.0, mean, rms));
  EXPECT_NEAR(mean, -1.0 + 3.5 * 0.5, 1e-12);
  EXPECT_NEAR(rms, 0.25, 1e-12);
}

// The slot is the nearest integer to (rho - RHOMIN) / SLOT, halves going up: 0.2 gives 2.4 and
// slot 2, 0.25 gives 2.5 and slot 3. A result of 0 is raised to 1 unless rho lies below RHOMIN, so
// slot 1 reaches from -1 to -0.25, half a slot wider than the others. Slot 0 means outside.
TEST(HistoSlots, CountingRuleAndEdges) {
  struct Case {
    double rho;
    std::int64_t slot;
  };
  // MBINS 3, SLOT 0.5, RHOMIN -1
  const Case cases[] = {{-0.3, 1}, {0.2, 2}, {0.3, 3}, {0.8, 0}, {-1.0, 1}, {-1.0 - 1e-9, 0},
                        {-0.75, 1}, {-0.25, 2}, {0.25, 3}, {0.2499, 2}, {0.7499, 3}, {0.75, 0}};
  for (const Case& c : cases) EXPECT_EQ(xmh_slot(c.rho, 3, -1.0, 0.5), c.slot) << c.rho;

  const std::vector<float> rho = {-0.3f, 0.2f, 0.3f, 0.8f, -2.0f, 0.3f};
  const std::vector<std::int64_t> flags = {1, 1, 1, 1, 1, 0};  // the last point is not selected
  // Prefilled with 7 so that the clearing by xmhisin is visible, the entry past MBINS included.
  std::vector<std::int64_t> counts(4, 7);
  std::vector<double> pct(4, 7.0);
  xmhisin(3, counts, pct);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 0, 0, 0}));
  xmhista(3, flags, rho, -1.0, 0.5, counts);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 1, 1, 0}));
  // Mode 1 turns counts into percentages of the total passed in, not of the points that fell into
  // slots: 1 of 5 is 20 in each of three slots.
  xmhistc(1, 3, counts, pct, 5);
  EXPECT_DOUBLE_EQ(pct[0] + pct[1] + pct[2], 60.0);  // two of five points outside

  std::vector<std::int64_t> c2(2);
  std::vector<double> p2 = {39.0, 99.99};
  // Mode -1 goes back from percentages to counts: 39 % of 10 is 3.9 and becomes 3, and 99.99 % is
  // 9.999 and becomes 9.
  xmhistc(-1, 2, c2, p2, 10);
  EXPECT_EQ(c2, (std::vector<std::int64_t>{3, 9}));  // toward zero
}

TEST(HistoSlots, ListingRowsAndTotals) {
  const std::vector<std::int64_t> counts = {1, 1, 1, 0};
  const std::vector<double> pct = {20, 20, 20, 0};
  std::int64_t total = 0;
  const std::string out = test::capture_stdout([&] { total = xmhistp(3, counts, pct, -1.0, 0.5, 5); });
  EXPECT_EQ(total, 3);
  EXPECT_NE(out.find(" XMHISTP: total grid-points within histogram slots        3\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" XMHISTP: grid-points outside the histogram     2\n"), std::string::npos) << out;
  // The last two columns accumulate from this slot up to the top one, so the lowest row carries
  // the full 3 points and 60 %, and the highest row only its own.
  EXPECT_NE(out.find("    -1.000  -0.500         1    20.000           3    60.000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("     0.000   0.500         1    20.000           1    20.000\n"), std::string::npos) << out;
}

// The walk adds counts from the top slot down until they reach (1 - lowf) * N, and the cut-off is
// the upper edge of the slot where it stops. For 0.5 the target is 50: slot 4 gives 40, slot 3
// brings 70, so the cut-off is 3.0. For 1.0 and above the target is zero or less, and the walk
// ends before any slot, at 5.0.
TEST(HistoSlots, CutoffWalksFromTheTop) {
  test::zeb_fresh_start();  // the $symbols it declares
  struct Case {
    double lowf;
    double cutoff;
    std::int64_t above;
  };
  // counts 10, 20, 30, 40 over N = 100; RHOMIN 0, SLOT 1
  const Case cases[] = {{0.5, 3.0, 70}, {0.6, 4.0, 40}, {0.35, 3.0, 70}, {0.25, 2.0, 90}, {1.0, 5.0, 0}, {1.5, 5.0, 0}};
  const std::vector<std::int64_t> counts = {10, 20, 30, 40, 0};
  for (const Case& c : cases) {
    double cut = 0;
    std::int64_t above = 0;
    {
      test::Silence quiet;
      xmhicut(4, counts, 100, 0.0, 1.0, c.lowf, cut, above);
    }
    EXPECT_DOUBLE_EQ(cut, c.cutoff) << c.lowf;
    EXPECT_EQ(above, c.above) << c.lowf;
  }
  // The counted points never reach the target: the walk stops at slot 1.
  double cut = 0;
  std::int64_t above = 0;
  {
    test::Silence quiet;
    // The target here is 900, but the slots hold only 100 points.
    xmhicut(4, counts, 1000, 0.0, 1.0, 0.1, cut, above);
  }
  EXPECT_DOUBLE_EQ(cut, 1.0);
  EXPECT_EQ(above, 100);
}

// T(i) is the position, in slots, where the running sum of the expected histogram reaches that of
// the observed one. In the second case the observed sum after slot 2 is 40; the expected one is 30
// after two slots and gains 40 in the third, so T(2) = 2 + 10/40 = 2.25. The small terms come from
// 1e-5 added to the observed sum, divided by the expected content of the slot it lands in.
TEST(HistoMatching, TheThreeTables) {
  const std::vector<double> e = {10, 20, 40, 20, 10};
  struct Case {
    std::vector<double> obs, t;
  };
  const Case cases[] = {
      {e, {0, 1 + 1e-5 / 20, 2 + 1e-5 / 40, 3 + 1e-5 / 20, 4 + 1e-5 / 10, 5}},
      {{20, 20, 20, 20, 20}, {0, 1.5 + 1e-5 / 20, 2.25 + 1e-5 / 40, 2.75 + 1e-5 / 40, 3.5 + 1e-5 / 20, 5}},
      {{0, 0, 50, 50, 0}, {0, 1e-6, 1e-6, 2.5 + 1e-5 / 40, 5, 6}},
  };
  for (const Case& c : cases) {
    std::vector<double> t(6), slope(6), offset(6);
    xmhmatc(5, 5, c.obs, e, t, slope, offset, 0.2, -0.5);
    for (int i = 0; i <= 5; ++i) EXPECT_NEAR(t[i], c.t[i], 1e-12) << "T(" << i << ")";
    for (int i = 1; i <= 5; ++i) {
      EXPECT_NEAR(slope[i - 1], c.t[i] - c.t[i - 1], 1e-12);
      // The slot's mapping carries its upper edge onto T(i).
      EXPECT_NEAR((-0.5 + i * 0.2) * slope[i - 1] + offset[i - 1], -0.5 + 0.2 * c.t[i], 1e-12);
    }
  }
}

// The slot is found by the nearest-integer rule used for counting, but a density outside the range
// takes the mapping of the end slot instead of being dropped.
TEST(HistoMatching, TransformJumpsByHalfSlotsAndClampsOutside) {
  // slopes 1, 2, 3 with offsets that keep each slot's upper edge on T(i) = i, 2i-1 ...
  const std::vector<double> slope = {1.0, 2.0, 3.0}, offset = {0.0, 0.5, 1.0};
  const std::vector<std::int64_t> flags = {1, 1, 1, 1, 1, 0};
  std::vector<float> rho = {0.24f, 0.7499f, 0.75f, -5.0f, 9.0f, 0.3f};
  xmhtran(3, flags, rho, slope, offset, 0.5, 0.0);
  EXPECT_FLOAT_EQ(rho[0], 0.24f);                 // nint(0.48) = 0, raised to slot 1
  EXPECT_FLOAT_EQ(rho[1], 0.7499f);               // nint(1.4998) = 1
  EXPECT_FLOAT_EQ(rho[2], 0.75f * 2 + 0.5f);      // nint(1.5) = 2: the jump half a slot early
  EXPECT_FLOAT_EQ(rho[3], -5.0f);                 // below: slot 1's mapping
  EXPECT_FLOAT_EQ(rho[4], 9.0f * 3 + 1);          // above: the last slot's
  EXPECT_FLOAT_EQ(rho[5], 0.3f);                  // not selected
}

TEST(HistoFile, LayoutAndTheOverflowingHead) {
  const std::vector<double> pct = {12.5, 87.5};
  // The upper bound is printed as passed and not derived: two slots of 0.05 from -0.25 would end
  // at -0.15, not 1.75.
  const std::string t = xmhexpo_text("h.dat", 2.5, 2, 0.05, -0.25, 1.75, pct);
  const std::string want =
      " REMARK  histogram data file: h.dat\n"
      "  hreso=   2.5000          {* histogram at resolution *}\n"
      "  mbins=    2              {* the number of slots *}\n"
      "  slot=   0.0500           {* the width of the slot *}\n"
      "  rhomin=  -0.2500         {* the minimum density bound *}\n"
      "  rhomax=   1.7500         {* the maximum density bound *}\n"
      "  data=    {%}             {* the total number of data =   2 (MBINS) *}\n"
      "        12.500000\n"
      "        87.500000\n";
  EXPECT_EQ(t, want);
  // The count in the header has a field of four characters, so 10000 is the first that does not
  // fit and is shown as asterisks.
  const std::vector<double> many(10000, 0.01);
  EXPECT_NE(xmhexpo_text("h", 0, 10000, 1, 0, 1, many).find("data =**** (MBINS)"), std::string::npos);
}

// For tests/oracle/test_histo_numpy.py: per line "hres mbins slot rhomin" of
// $ZEB_HISTO_CASES, the six interpolated parameters and the expected
// percentages on one line of $ZEB_HISTO_DUMP.
TEST(HistoDump, ModelAndPercentages) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_HISTO_CASES");
  const char* out = std::getenv("ZEB_HISTO_DUMP");
  if (in == nullptr || out == nullptr) GTEST_SKIP() << "run by the oracle";
  std::ifstream cases(in);
  std::ofstream dump(out);
  double hres = 0, slot = 0, rhomin = 0;
  std::int64_t mbins = 0;
  char buf[40];
  while (cases >> hres >> mbins >> slot >> rhomin) {
    const HistoModel m = xmh_model(hres);
    std::vector<double> h(static_cast<std::size_t>(mbins) + 1, 0.0);
    ASSERT_TRUE(xmhtheo(mbins, h, hres, slot, rhomin));
    // The reader relies on this order, with the percentages following on the same line; 17
    // significant digits bring each double back exactly.
    for (double v : {m.rm, m.s2, m.ra, m.r1, m.r2, m.r0}) {
      std::snprintf(buf, sizeof buf, "%.17g ", v);
      dump << buf;
    }
    for (std::int64_t i = 0; i < mbins; ++i) {
      std::snprintf(buf, sizeof buf, "%.17g ", h[static_cast<std::size_t>(i)]);
      dump << buf;
    }
    dump << "\n";
  }
}

TEST(HistoRounding, ToFourDecimals) {
  // The expected values are written as integer times 1e-4, the form of a rounded result, and
  // compared within a few units in the last place.
  EXPECT_DOUBLE_EQ(xmh_round4(1.64834), 16483 * 1e-4);
  EXPECT_DOUBLE_EQ(xmh_round4(-0.00005), -1e-4);  // halves away from zero
  EXPECT_DOUBLE_EQ(xmh_round4(0.0165), 165 * 1e-4);
}

}  // namespace
