// The likelihood functions on amplitudes and intensities and their special functions: edge cases, the derivatives against central differences, and the dump that tests/oracle/test_xmaxl_special.py compares with mpmath and scipy.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dynamics/powell.hpp"
#include "services/state.hpp"
#include "xray/targets/xmaxl.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"

namespace {

using namespace zeb;
using Cx = std::complex<double>;

// Fixture for the tests that read the Chebyshev tables.
struct Tables : testing::Test {
  // cheini() runs once, before the first test of the suite, so every TEST_F(Tables, ...) finds the
  // tables filled. A plain TEST gets no such call and has to make its own, as the Dump test does.
  static void SetUpTestSuite() { cheini(); }
};

// stdout of f, and whether it reported.
template <class F>
std::string stdout_of(F&& f) {
  return test::capture_stdout(std::forward<F>(f));
}

// The first eight entries of rche give the end of each series k at index k - 1. Evaluating at
// minus that value must print nothing, so the end itself still counts as in range. The
// coefficients of series 1 follow from index 8.
TEST_F(Tables, SeriesStartAtOneAndAcceptTheirEnds) {
  const ChebyshevTables& t = cheb_tables();
  for (int k = 1; k <= 8; ++k) {
    EXPECT_NEAR(cheb_series(k, 0.0), 1.0, 1e-14) << k;
    const std::string out = stdout_of([&] { (void)cheb_series(k, -t.rche[static_cast<std::size_t>(k - 1)]); });
    EXPECT_EQ(out, "") << k;
  }
  // checof on its own gives exactly the block of series 1.
  std::vector<double> c(50);
  checof(-0.5, 1.0, -45.0, 50, c);
  // Compared with EXPECT_EQ, not a tolerance: the same recipe run twice has to give bit-identical
  // coefficients.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(c[i], t.rche[8 + i]) << i;
}

TEST_F(Tables, OutOfRangeArgumentReportsAndReturnsTheSum) {
  // The level is changed for the one call and put back to 0 straight after it, since timer()
  // outlives this test. Keep anything that can leave the test early out of the lines between.
  timer().ABORT_LEVEL = -6;
  double v = 0.0;
  // subspan(8, 50) is the block of series 1, whose bound is passed as 45; the argument 46 lies
  // just beyond it.
  const std::string out = stdout_of([&] { v = cheval(36, 45.0, std::span<const double>(cheb_tables().rche).subspan(8, 50), 46.0); });
  timer().ABORT_LEVEL = 0;
  EXPECT_NE(out.find("CHEVAL error encountered: argument out of range"), std::string::npos) << out;
  EXPECT_TRUE(std::isfinite(v));
}

TEST(SpecialFunctions, EdgeCases) {
  EXPECT_EQ(mdgamm(0.25), 3.625609908221908);
  // A ratio, because the gamma function of 101 is 100!, about 9e157, where an absolute tolerance
  // would mean nothing.
  EXPECT_NEAR(mdgamm(101.0) / std::tgamma(101.0), 1.0, 1e-13);
  EXPECT_NEAR(mdgamm(5.75) / std::tgamma(5.75), 1.0, 1e-14);
  timer().ABORT_LEVEL = -6;
  // Both start at 1 so that the zeros expected below can only come from mdgamm. It refuses 0.3 and
  // 101.25, while 0.25, 5.75 and 101 are accepted above.
  double g = 1.0, g2 = 1.0;
  const std::string out = stdout_of([&] { g = mdgamm(0.3); g2 = mdgamm(101.25); });
  timer().ABORT_LEVEL = 0;
  EXPECT_EQ(g, 0.0);
  EXPECT_EQ(g2, 0.0);
  EXPECT_NE(out.find("MDGAMM error encountered: argument out of range"), std::string::npos) << out;

  // The true value is about 1e-309, below the smallest normal double; derfc is expected to give
  // exactly 0 there. In the same way derfc(-30) is exactly 2.
  EXPECT_EQ(derfc(26.6), 0.0);
  EXPECT_EQ(derfc(-5.0), 2.0 - derfc(5.0));
  EXPECT_EQ(derfc(-30.0), 2.0);
  EXPECT_EQ(derfc(0.0), 1.0);

  EXPECT_EQ(similar(0.0), 0.0);
  EXPECT_EQ(similar(-7.5), -similar(7.5));
  // nextafter gives the largest double below 20, so the two arguments are neighbours and a jump at
  // 20 would show up as a difference above 1e-14.
  EXPECT_NEAR(similar(std::nextafter(20.0, 0.0)), similar(20.0), 1e-14);
  EXPECT_NEAR(similar(1e6), 1.0, 1e-6);
}

// Both sides of the switch between the recurrence and U (a = 4).
TEST(SpecialFunctions, AcentricIntegralIsContinuousAtFour) {
  // The step of 1e-12 is far wider than the spacing of doubles near 4, so the second call really
  // falls above 4, yet too small to move a smooth integral by 1e-10. With kq = 0 the second
  // argument is 0 too. Only the values are compared, not the derivatives.
  for (double kq : {0.0, 0.5, 3.0}) {
    double lo = 0, dlo = 0, hi = 0, dhi = 0;
    aparg(4.0, kq == 0.0 ? 0.0 : 1.0, kq, lo, dlo);
    aparg(4.0 + 1e-12, kq == 0.0 ? 0.0 : 1.0, kq, hi, dhi);
    EXPECT_NEAR(hi / lo, 1.0, 1e-10) << kq;
    cparg(4.0, kq == 0.0 ? 0.0 : 1.0, kq, lo, dlo);
    cparg(4.0 + 1e-12, kq == 0.0 ? 0.0 : 1.0, kq, hi, dhi);
    EXPECT_NEAR(hi / lo, 1.0, 1e-10) << kq;
  }
}

TEST(SpecialFunctions, LargeArgumentsFail) {
  double e = 0, de = 0;
  // The outcome is read from the first result: a value at or below 0 stands for no usable
  // integral.
  anarg(-1.0, 1.0, 2000.0, e, de);
  EXPECT_LE(e, 0.0);
}

// Central differences of the target in the real and imaginary parts of Fcalc.
template <class T, class D>
void expect_derivative(T target, D derivative, Cx f, const std::string& what) {
  // The step grows with |Fcalc|: for 30+40i, |f| = 50 and h = 5e-4; below |f| = 1 it stays at
  // 1e-5, so Fcalc near 0 never gives a zero step.
  const double h = 1e-5 * std::max(1.0, std::abs(f));
  const double dre = (target(f + Cx(h, 0)) - target(f - Cx(h, 0))) / (2 * h);
  const double dim = (target(f + Cx(0, h)) - target(f - Cx(0, h))) / (2 * h);
  // The derivative comes packed in one complex number: the slope along the real part of Fcalc in
  // real(), along the imaginary part in imag().
  const Cx g = derivative(f);
  // The tolerance is relative for gradients larger than 1 and absolute, 1e-6, for smaller ones.
  const double scale = std::max(1.0, std::abs(g));
  EXPECT_NEAR(g.real(), dre, 1e-6 * scale) << what;
  EXPECT_NEAR(g.imag(), dim, 1e-6 * scale) << what;
}

// One row of arguments for amplitude_ml, with a label printed on failure.
struct AmpCase {
  const char* what;
  double fobs, sigf;
  Cx fc;
  double d, sdelta;
  bool acentric;
  double eps;
};

// The inputs are chosen to land on a given branch. For "centric 30 <= z < 35", D|F| = 4 * 8 = 32
// and s = 4, so z = 8^2 / 2 = 32; 69.8 and 80 under the root give z = 34.9 and 40 in the same way.
// Changing d, sdelta or fc in a row moves it to another branch.
TEST_F(Tables, AmplitudeDerivativeOnEveryBranch) {
  // x = (D|F| / s)^2 acentric, z = x / 2 centric.
  const AmpCase cases[] = {
      {"acentric series", 10, 1, {3, 4}, 0.9, 4, true, 1},
      {"acentric asymptotic", 10, 1, {30, 40}, 0.9, 4, true, 2},
      {"centric series", 10, 1, {3, 4}, 0.9, 4, false, 1},
      {"centric 30 <= z < 35", 30, 1, {0, 4 * std::sqrt(64.0) / 0.9}, 0.9, 4, false, 1},
      {"centric z 34.9", 30, 1, {0, 4 * std::sqrt(69.8) / 0.9}, 0.9, 4, false, 1},
      {"centric asymptotic", 30, 1, {0, 4 * std::sqrt(80.0) / 0.9}, 0.9, 4, false, 1},
      {"no model error", 10, 2, {3, 4}, 0.9, 0, true, 1},
      {"negative model error", 10, 2, {3, -4}, 0.9, -2, false, 1},
  };
  for (const AmpCase& c : cases) {
    // The reference is differenced from the target alone, requested without derivatives; the next
    // lambda asks for them.
    auto t = [&](Cx f) { return amplitude_ml(c.fobs, c.sigf, f, c.d, c.sdelta, c.acentric, c.eps, false).t; };
    auto g = [&](Cx f) { return amplitude_ml(c.fobs, c.sigf, f, c.d, c.sdelta, c.acentric, c.eps, true).dt; };
    expect_derivative(t, g, c.fc, c.what);
  }
}

TEST_F(Tables, AmplitudeCentricWindowAcrossTheSwitchPoints) {
  // z = 29.9 ... 35.1 in steps of 0.1: DF = s sqrt(2 z).
  for (int i = 0; i <= 52; ++i) {
    // Near z = 30 the step h is about 3e-4, which shifts z by about 6e-4. The two difference
    // points therefore lie on either side of the switch, and a jump in the target would be divided
    // by 2h and spoil the comparison.
    const double z = 29.9 + 0.1 * i, s = 3.0, d = 0.8;
    const Cx f(0.0, s * std::sqrt(2.0 * z) / d);
    auto t = [&](Cx x) { return amplitude_ml(40, 1.5, x, d, s, false, 1, false).t; };
    auto g = [&](Cx x) { return amplitude_ml(40, 1.5, x, d, s, false, 1, true).dt; };
    expect_derivative(t, g, f, "z=" + std::to_string(z));
  }
}

TEST_F(Tables, AmplitudeEdgeCases) {
  // No model error: E = DF, V = sigF^2 + s^2 (a negative sdelta still adds its square).
  const AmplitudeMl r = amplitude_ml(10, 2, {3, 4}, 0.5, -3, true, 2, true);
  // |3+4i| = 5, so E = 0.5 * 5 = 2.5. Epsilon 2 multiplies the square of sdelta: V = 2^2 + 2 * 9 =
  // 22.
  EXPECT_DOUBLE_EQ(r.e, 2.5);
  EXPECT_DOUBLE_EQ(r.v, 4 + 18);
  EXPECT_NEAR(std::abs(r.dt), std::abs(0.5 * (2.5 - 10) / 22), 1e-15);
  // Fcalc = 0: the derivative is 0, the expectation from the series at 0.
  for (bool ac : {true, false}) {
    // At Fcalc = 0 the phase is undefined, so the derivative must be exactly 0. With s = 3 the
    // expectation is about 2.659 acentric and 2.394 centric.
    const AmplitudeMl z = amplitude_ml(10, 2, {0, 0}, 0.5, 3, ac, 1, true);
    EXPECT_EQ(z.dt, Cx(0, 0));
    EXPECT_NEAR(z.e, ac ? 3 * std::sqrt(M_PI) / 2 : 3 * std::sqrt(2 / M_PI), 1e-13);
  }
  // Centric z exactly 30 gives E = DF; acentric x exactly 45 the expansion.
  const double s = 2.0;
  // D = 1 and s = 2, so DF / s = sqrt(60) and z = 60 / 2 = 30.
  const AmplitudeMl c30 = amplitude_ml(10, 1, {s * std::sqrt(60.0), 0}, 1.0, s, false, 1, false);
  EXPECT_EQ(c30.e, s * std::sqrt(60.0));
  const AmplitudeMl a45 = amplitude_ml(10, 1, {s * std::sqrt(45.0), 0}, 1.0, s, true, 1, false);
  const double c = 1.0 / 45.0;
  // A lower bound only: the first two terms of the expansion, about 13.491, less a relative slack
  // of 1e-9.
  EXPECT_GT(a45.e, s * std::sqrt(45.0) * (1 + c / 4) * (1 - 1e-9));
  // Epsilon: integer quotients; HERMitian false ignores the doubling.
  EXPECT_EQ(ml_epsilon(-1, 2, 3, true), 1.0);
  // The doubling cannot come after the integer division: 2 * (3 / 2) would be 2, not 3. Without it
  // 3 / 2 leaves 1, as the next line expects.
  EXPECT_EQ(ml_epsilon(1, 2, 3, true), 3.0);
  EXPECT_EQ(ml_epsilon(1, 2, 3, false), 1.0);
  EXPECT_EQ(ml_epsilon(0, 1, 4, true), 4.0);
}

// One row of arguments for intensity_ml; epsilon is not varied, the calls pass 1.
struct IntCase {
  const char* what;
  double iobs, sigi;
  Cx fc;
  double d, sdelta;
  bool acentric;
};

// Here t is sigi. For "acentric 0 < a <= 4", S = 4 and a = 8/4 - 4/8 = 1.5; for "acentric a = 0",
// a = 4/4 - 4/4 = 0; for "centric a > 4", a = 40/8 - 1/40 = 4.975. Rows with sigi or sdelta equal
// to 0 cover the limits where one of the two errors vanishes.
TEST_F(Tables, IntensityDerivativeOnEveryBranch) {
  // Acentric a = t/S - I/t, g = t D^2/S^2; centric a = t/(2S) - I/t, h = t D^2/(2 S^2); S = sdelta^2.
  const IntCase cases[] = {
      {"acentric a > 4", 1, 6, {1, 1}, 0.9, 1, true},
      {"acentric 0 < a <= 4", 4, 8, {2, 1}, 0.9, 2, true},
      {"acentric a > 4, larger Q", 1, 30, {1, 2}, 0.9, 2, true},
      {"acentric a < 0", 10, 4, {1, 2}, 0.9, 2, true},
      {"acentric a = 0", 4, 4, {1, 2}, 0.9, 2, true},
      {"acentric Gaussian", 2, 4, {30, 30}, 0.9, 2, true},
      {"acentric no measurement error", 30, 0, {3, 1}, 0.9, 2, true},
      {"acentric no model error", 30, 3, {3, 1}, 0.9, 0, true},
      {"acentric mixed form", 400, 4, {20, 20}, 0.9, 1.5, true},
      {"centric a > 4", 1, 40, {1, 2}, 0.9, 2, false},
      {"centric 0 < a <= 4", 2, 8, {1, 1}, 0.9, 2, false},
      {"centric a < 0, series", 10, 4, {1, 2}, 0.9, 2, false},
      {"centric a < 0, asymptotic M", 60, 2, {3, 2}, 0.9, 2, false},
      {"centric Gaussian", 1, 4, {40, 40}, 0.9, 2, false},
      {"centric no measurement error", 30, 0, {3, 1}, 0.9, 2, false},
      {"centric no model error", 30, 3, {3, 1}, 0.9, 0, false},
      {"centric mixed form", 400, 4, {20, 20}, 0.9, 1.5, false},
  };
  for (const IntCase& c : cases) {
    auto t = [&](Cx f) { return intensity_ml(c.iobs, c.sigi, f, c.d, c.sdelta, c.acentric, 1.0, false).t; };
    auto g = [&](Cx f) { return intensity_ml(c.iobs, c.sigi, f, c.d, c.sdelta, c.acentric, 1.0, true).dt; };
    expect_derivative(t, g, c.fc, c.what);
    // Each row is repeated with Fcalc = 0, where the derivative has to be exactly 0 whichever
    // branch the other inputs select.
    EXPECT_EQ(intensity_ml(c.iobs, c.sigi, {0, 0}, c.d, c.sdelta, c.acentric, 1.0, true).dt, Cx(0, 0)) << c.what;
  }
}

// A call-back that holds x inside a box: the minimiser goes on from the held point.
TEST(Minimiser, ContinuesFromTheVectorTheCallBackLeft) {
  std::vector<double> seen;
  const CgFunction f = [&](std::int64_t n, std::span<double> x, double& v, std::span<double> g) {
    // Recorded before the clamp below, so seen holds what the minimiser proposed, not the held
    // value.
    seen.push_back(x[0]);
    v = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      // Written back through the span: the start (5, 0.5) becomes (1, 0.5), with v = 0.49 + 0.04 =
      // 0.53 and g = (1.4, 0.4). Value and gradient belong to the held point, so the minimiser
      // must take up that point as well.
      x[static_cast<std::size_t>(i)] = std::clamp(x[static_cast<std::size_t>(i)], 0.0, 1.0);
      const double d = x[static_cast<std::size_t>(i)] - 0.3;
      v += d * d;
      g[static_cast<std::size_t>(i)] = 2 * d;
    }
  };
  std::vector<double> x = {5.0, 0.5}, g(2), work(12);
  double v = 0.0;
  zxcgr(f, 2, 1e-12, 50, 0.1, x, g, v, work);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], 5.0);
  // The first trial steps from 1 (the held value) down the gradient, not from 5.
  EXPECT_LT(seen[1], 1.0);
  // The minimum at 0.3 lies inside the box, so holding x does not move the answer.
  EXPECT_NEAR(x[0], 0.3, 1e-5);
  EXPECT_NEAR(x[1], 0.3, 1e-5);
}

// ZEB_XMAXL_INPUT: one request a line, "name arg ..."; ZEB_XMAXL_DUMP gets
// the request followed by its results, each %.17g.
TEST(XmaxlOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* input = std::getenv("ZEB_XMAXL_INPUT");
  const char* dump = std::getenv("ZEB_XMAXL_DUMP");
  if (input == nullptr || dump == nullptr) GTEST_SKIP() << "run by tests/oracle/test_xmaxl_special.py";
  // Needed here because this test does not use the Tables fixture.
  cheini();
  std::ifstream in(input);
  ASSERT_TRUE(in.good()) << input;
  std::FILE* o = std::fopen(dump, "w");
  ASSERT_NE(o, nullptr);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ws(line);
    std::string name;
    ws >> name;
    std::vector<double> a;
    for (double v; ws >> v;) a.push_back(v);
    std::vector<double> r;
    // A known name with too few numbers falls through to the last branch and is reported as an
    // unknown request; extra numbers are ignored.
    auto need = [&](std::size_t n) { return a.size() >= n; };
    if (name == "cheb" && need(2)) r = {cheb_series(static_cast<int>(a[0]), a[1])};
    else if (name == "uabx" && need(3)) {
      double aa = a[0];
      std::int64_t n = 0;
      std::vector<double> u(51, 0.0);
      uabx(aa, a[1], a[2], n, u);
      // uabx fills an array, but only its first element goes into the dump.
      r = {u[0]};
    } else if (name == "chus" && need(3)) r = {chus(a[0], a[1], a[2])};
    else if (name == "chu" && need(2)) r = {chu(a[0], a[1])};
    else if (name == "mfunc" && need(3)) r = {mfunc(a[0], a[1], a[2])};
    else if (name == "mdgamm" && need(1)) r = {mdgamm(a[0])};
    else if (name == "derfc" && need(1)) r = {derfc(a[0])};
    else if (name == "similar" && need(1)) r = {similar(a[0])};
    else if ((name == "aparg" || name == "anarg" || name == "cparg" || name == "cnarg") && need(3)) {
      double e = 0, de = 0;
      if (name == "aparg") aparg(a[0], a[1], a[2], e, de);
      if (name == "anarg") anarg(a[0], a[1], a[2], e, de);
      if (name == "cparg") cparg(a[0], a[1], a[2], e, de);
      if (name == "cnarg") cnarg(a[0], a[1], a[2], e, de);
      r = {e, de};
    } else if (name == "mlf" && need(8)) {
      // Argument order: observed value, its sigma, real and imaginary part of Fcalc, d, sdelta,
      // flag, epsilon. A flag above 0 means acentric; 0 or less means centric.
      const AmplitudeMl m = amplitude_ml(a[0], a[1], {a[2], a[3]}, a[4], a[5], a[6] > 0, a[7], true);
      r = {m.t, m.e, m.v, m.dt.real(), m.dt.imag()};
    } else if (name == "mli" && need(8)) {
      const IntensityMl m = intensity_ml(a[0], a[1], {a[2], a[3]}, a[4], a[5], a[6] > 0, a[7], true);
      r = {m.t, m.dt.real(), m.dt.imag()};
    } else {
      // Marks the test as failed without ending it: this request gets no line in the dump, and the
      // remaining ones are still answered.
      ADD_FAILURE() << "unknown request: " << line;
      continue;
    }
    std::fprintf(o, "%s", line.c_str());
    // Seventeen significant digits are enough to read back the identical double.
    for (double v : r) std::fprintf(o, " %.17g", v);
    std::fprintf(o, "\n");
  }
  std::fclose(o);
}

}  // namespace
