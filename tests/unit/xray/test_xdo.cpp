// The reflection evaluator: its element-wise functions, comparisons, loaders, assignment and index lists, the runs in blocks, numpy's values of random expressions and scipy's Bessel functions.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/xray/expr_fixture.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/expressions/xsfsele.hpp"
#include "xray/scaling/xsigmaa.hpp"

namespace {

using namespace zeb;
using test::has;
using Cx = std::complex<double>;

// One command of a hand-written program: the word, its constant, its operand count.
struct Cmd {
  std::string word;
  Cx c{};
  // Set in these tests for MAX, MIN and FT; the other words are written with 0.
  std::int64_t nargs = 0;
};
Cmd cons(Cx v) { return {"CONS", v}; }

// Commands go into the buffer from index 1, with just the first slot of the word, length and
// constant arrays filled. RPNLEVEL is not set here, so a test that needs levels sets them itself.
// The number of commands is not stored either: callers pass it separately.
RpnBuffer program(const std::vector<Cmd>& cmds) {
  RpnBuffer b(RPNMX);
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    RpnCommand& c = b(static_cast<std::int64_t>(i) + 1);
    c.RPNWORD[0] = cmds[i].word;
    c.RPNLEN[0] = static_cast<std::int64_t>(cmds[i].word.size());
    c.RPNCONST[0] = cmds[i].c;
    c.RPNNARG = cmds[i].nargs;
  }
  return b;
}

// A small reflection set for the loaders: rows h, k, l, multiplicity, type.
struct Refls {
  // Parallel arrays, one element per reflection. add() keeps them equally long; a test that
  // replaces mult or type as a whole has to keep that length.
  std::vector<std::int64_t> h, k, l, mult, type;
  CellMatrix frac{0.1, 0, 0, 0, 0.05, 0, 0, 0, 0.025};  // edges 10, 20, 40 A, right angles
  // Twelve numbers per operator, three rows of four. set_rotation writes the first three columns,
  // so the fourth stays 0.
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(XRMSYM * 12, 0);
  std::int64_t nsym = 1;
  bool hermitian = true;
  Refls() { set_rotation(1, {1, 0, 0, 0, 1, 0, 0, 0, 1}); }
  void add(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t m = 1, std::int64_t t = 1) {
    h.push_back(a), k.push_back(b), l.push_back(c), mult.push_back(m), type.push_back(t);
  }
  // r is given row by row: element (2,3) is r[5]. symmop_at hides how the operators are laid out
  // in the flat array.
  void set_rotation(std::int64_t s, const std::array<std::int64_t, 9>& r) {
    for (std::int64_t i = 1; i <= 3; ++i)
      for (std::int64_t j = 1; j <= 3; ++j)
        symmop_at(symmop, XRMSYM, s, i, j) = r[static_cast<std::size_t>(3 * (i - 1) + (j - 1))];
  }
  // evaluate() builds the view anew on each call, so changes a test makes to nsym, mult or type
  // between two calls take effect.
  ReflView view() const {
    ReflView v;
    v.frac = frac;
    v.h = h, v.k = k, v.l = l, v.mult = mult, v.type = type;
    v.nsym = nsym;
    v.symmop = symmop;
    v.hermitian = hermitian;
    return v;
  }
};

// What is left of one evaluation. top and logical are copies of the highest stack level, because
// the stacks themselves end with evaluate(). At level 0 both are empty, so check the level or ok
// before indexing.
struct Result {
  bool ok = false;
  std::int64_t level = 0;
  std::vector<Cx> top;
  std::vector<std::int64_t> logical;
  std::string out;
};

// Runs a hand-written program over reflections 1 to n, with value and logical stacks of n elements
// for each of depth levels. The default depth of 6 covers the programs here; passing a smaller one
// provokes an overflow of the stack. A program that loads reflection data needs an r with at least
// n rows.
Result evaluate(const std::vector<Cmd>& cmds, std::int64_t n = 1, const Refls& r = Refls(), std::int64_t depth = 6) {
  Result res;
  const RpnBuffer p = program(cmds);
  std::vector<Cx> value(static_cast<std::size_t>(n * depth));
  std::vector<std::int64_t> logical(static_cast<std::size_t>(n * depth));
  std::vector<std::int64_t> list;
  for (std::int64_t i = 1; i <= n; ++i) list.push_back(i);
  XdoStack st{value, logical, n, depth};
  const ReflView view = r.view();
  // The evaluator runs with empty input, and what it prints comes back as text for the message
  // checks.
  res.out = test::with_input("", [&] { res.ok = xdoeval(p, static_cast<std::int64_t>(cmds.size()), st, list, view); });
  res.level = st.level;
  if (st.level >= 1) {
    const auto v = st.v(st.level);
    const auto l = st.lg(st.level);
    res.top.assign(v.begin(), v.end());
    res.logical.assign(l.begin(), l.end());
  }
  return res;
}

// got against want to a relative tol of |want|: exactly where want is zero (a result
// that underflowed to 0 is wrong however small want is) and part by part where it is
// not finite (NaN for NaN, the same infinity).
::testing::AssertionResult close_to(Cx got, Cx want, double tol) {
  const auto fail = [&] { return ::testing::AssertionFailure() << got << ", want " << want << " (tolerance " << tol << ")"; };
  // Needs its own branch: the difference of two equal infinities is NaN, which fails every
  // comparison with a tolerance.
  if (!std::isfinite(want.real()) || !std::isfinite(want.imag())) {
    const auto same = [](double g, double w) { return std::isnan(w) ? std::isnan(g) : g == w; };
    return same(got.real(), want.real()) && same(got.imag(), want.imag()) ? ::testing::AssertionSuccess() : fail();
  }
  if (want == Cx{}) return got == Cx{} ? ::testing::AssertionSuccess() : fail();
  // The tolerance is relative to the modulus, not to each part: for a wanted (0,1) and 1e-12 the
  // real part may be off by 1e-12 although zero is wanted there.
  return std::abs(got - want) <= tol * std::abs(want) ? ::testing::AssertionSuccess() : fail();
}

class Xdo : public test::SettingsTest {
 protected:
  void SetUp() override { test::expression_session(); }
};

TEST_F(Xdo, ElementWiseFunctionsAtTheirEdges) {
  // About 5.73e-9 degrees. It is the whole result for (1e-11,1e-11), which is too small to have a
  // phase of its own, and it sits on top of the 90 degrees of i.
  const double ph = 1e-10 * 180.0 / 3.1415926535898;  // the 1e-10 radian PHASE adds
  // On the positive real axis the 1e-10 is added to 2 pi and kept by the remainder only to
  // the rounding of that sum.
  const double ph_axis = std::fmod(6.2831853071796 + 1e-10, 6.2831853071796) * 180.0 / 3.1415926535898;
  struct Case {
    const char* what;
    std::vector<Cmd> cmds;
    Cx want;
    const char* message;  // reported once, or ""
  };
  // Operands are pushed in reading order, so cons(5), cons(0), / is 5/0. Where a function is
  // undefined the operand stays and a message is printed. INTEGER cuts towards zero and MOD keeps
  // the sign of its first operand: -7 - 3 * (-2) = -1. MAX and MIN compare real parts and drop the
  // imaginary ones, except that a single operand passes through whole.
  const std::vector<Case> cases = {
      {"0^0 is 0", {cons(0), cons(0), {"^"}}, {0, 0}, ""},
      {"2^0.5", {cons(2), cons(0.5), {"^"}}, {std::sqrt(2.0), 0}, ""},
      {"0^(2,3) is 0", {cons(0), cons({2, 3}), {"^"}}, {0, 0}, ""},
      {"SQRT of -4", {cons(-4), {"SQRT"}}, {0, 2}, ""},
      {"LOG of -1", {cons(-1), {"LOG"}}, {0, std::acos(-1.0)}, ""},
      {"LOG of 0 stays", {cons(0), {"LOG"}}, {0, 0}, "Log(0) undefined."},
      {"LOG10 of 0 stays", {cons(0), {"LOG10"}}, {0, 0}, "Log10(0) undefined."},
      {"LOG10 of 1000", {cons(1000), {"LOG10"}}, {3, 0}, ""},
      {"5/0 keeps 5", {cons(5), cons(0), {"/"}}, {5, 0}, "Divide by zero attempted."},
      {"0/0 keeps 0", {cons(0), cons(0), {"/"}}, {0, 0}, "Divide by zero attempted."},
      {"(1,2)/(3,4)", {cons({1, 2}), cons({3, 4}), {"/"}}, {0.44, 0.08}, ""},
      {"1e160/1e160", {cons(1e160), cons(1e160), {"/"}}, {1, 0}, ""},
      {"1e-160/1e-160", {cons(1e-160), cons(1e-160), {"/"}}, {1, 0}, ""},
      {"(1e300,1e300)/(1e300,-1e300)", {cons({1e300, 1e300}), cons({1e300, -1e300}), {"/"}}, {0, 1}, ""},
      {"(1,2)*(3,4)", {cons({1, 2}), cons({3, 4}), {"*"}}, {-5, 10}, ""},
      {"PHASE of 1", {cons(1), {"PHASE"}}, {ph_axis, 0}, ""},
      {"PHASE of i", {cons({0, 1}), {"PHASE"}}, {90 + ph, 0}, ""},
      {"PHASE of -1", {cons(-1), {"PHASE"}}, {180 + ph, 0}, ""},
      {"PHASE of -i", {cons({0, -1}), {"PHASE"}}, {270 + ph, 0}, ""},
      {"PHASE of a tiny value", {cons({1e-11, 1e-11}), {"PHASE"}}, {ph, 0}, ""},
      {"COMBINE ignores imaginary parts", {cons({2, 9}), cons({90, 5}), {"COMBINE"}},
       {2 * std::cos(3.1415926535898 / 2), 2 * std::sin(3.1415926535898 / 2)}, ""},
      {"COMPLEX", {cons({1, 5}), cons({2, 7}), {"COMPLEX"}}, {1, 2}, ""},
      {"INTEGER of -2.7", {cons(-2.7), {"INTEGER"}}, {-2, 0}, ""},
      {"MOD of -7 by 3", {cons(-7), cons(3), {"MOD"}}, {-1, 0}, ""},
      {"STEP of 0", {cons(0), {"STEP"}}, {0, 0}, ""},
      {"SIGN of 0", {cons(0), {"SIGN"}}, {1, 0}, ""},
      {"ASIN of 1.5 stays", {cons(1.5), {"ASIN"}}, {1.5, 0}, "Argument for ASIN outside -1,..+1 range."},
      {"ACOS of -1.5 stays", {cons(-1.5), {"ACOS"}}, {-1.5, 0}, "Argument for ACOS outside -1,..+1 range."},
      {"ASIN of 1", {cons(1), {"ASIN"}}, {90, 0}, ""},
      {"ATAN of 1", {cons(1), {"ATAN"}}, {45, 0}, ""},
      {"SIN of 30", {cons(30), {"SIN"}}, {std::sin(30 * 3.1415926535898 / 180), 0}, ""},
      {"TANH", {cons({0.5, 7}), {"TANH"}}, {std::tanh(0.5), 0}, ""},
      {"ABS", {cons({3, -4}), {"ABS"}}, {5, 0}, ""},
      {"ABS of (3e200,4e200)", {cons({3e200, 4e200}), {"ABS"}}, {5e200, 0}, ""},
      {"ABS of (3e-200,4e-200)", {cons({3e-200, 4e-200}), {"ABS"}}, {5e-200, 0}, ""},
      // Squares about the smallest normal double: the one below it would be flushed to zero.
      {"ABS of (1.52e-154,1.45e-154)", {cons({1.52e-154, 1.45e-154}), {"ABS"}}, {2.1006903627141244e-154, 0}, ""},
      {"AMPLITUDE of (3e-200,4e-200)", {cons({3e-200, 4e-200}), {"AMPLITUDE"}}, {5e-200, 0}, ""},
      {"AMPLITUDE of (3e200,4e200)", {cons({3e200, 4e200}), {"AMPLITUDE"}}, {5e200, 0}, ""},
      {"AMPLITUDE of -1e-300", {cons(-1e-300), {"AMPLITUDE"}}, {1e-300, 0}, ""},
      {"1e-200/1e100", {cons(1e-200), cons(1e100), {"/"}}, {1e-300, 0}, ""},
      {"(3e-200,4e-200)/(0,1e-100)", {cons({3e-200, 4e-200}), cons({0, 1e-100}), {"/"}}, {4e-100, -3e-100}, ""},
      {"(1e-170,1e-170)/(1e-170,-1e-170)", {cons({1e-170, 1e-170}), cons({1e-170, -1e-170}), {"/"}}, {0, 1}, ""},
      {"(2e-160,0)/(1e140,1e140)", {cons(2e-160), cons({1e140, 1e140}), {"/"}}, {1e-300, -1e-300}, ""},
      {"(1.03e-183,1.5e-147)/(-1.13e-307,2.49e-305)", {cons({1.03e-183, 1.5e-147}), cons({-1.13e-307, 2.49e-305}), {"/"}},
       {6.023972322861582e+157, -2.7337705722223244e+155}, ""},
      {"CHS", {cons({3, -4}), {"CHS"}}, {-3, 4}, ""},
      {"CONJUGATE", {cons({3, -4}), {"CONJUGATE"}}, {3, 4}, ""},
      {"REAL and IMAG", {cons({3, -4}), {"IMAG"}, cons({3, -4}), {"REAL"}, {"+"}}, {-1, 0}, ""},
      {"MAX of three", {cons({1, 9}), cons(3), cons(2), {"MAX", {}, 3}}, {3, 0}, ""},
      {"MIN of three", {cons({1, 9}), cons(3), cons(2), {"MIN", {}, 3}}, {1, 0}, ""},
      {"MAX of one keeps its imaginary part", {cons({1, 9}), {"MAX", {}, 1}}, {1, 9}, ""},
      {"I1OVERI0INV of 0", {cons(0), {"I1OVERI0INV"}}, {0, 0}, ""},
      {"I1OVERI0INV of 1", {cons(1), {"I1OVERI0INV"}}, {1000, 0}, ""},
      {"I1OVERI0INV of a NaN ends", {cons(std::nan("")), {"I1OVERI0INV"}}, {std::nan(""), 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = evaluate(c.cmds);
    ASSERT_TRUE(r.ok) << r.out;
    // A level of 1 shows that the functions took their operands off the stack and left one result.
    ASSERT_EQ(r.level, 1);
    EXPECT_TRUE(close_to(r.top[0], c.want, 1e-12));
    if (*c.message) EXPECT_TRUE(has(r.out, c.message)) << r.out;
    else EXPECT_FALSE(has(r.out, "error")) << r.out;
  }
  // I1OVERI0INV inverts I1/I0 (2 within the bisection's tolerance).
  const Result inv = evaluate({cons(xsim(2.0)), {"I1OVERI0INV"}});
  // The tolerance is loose because the inverse is found by bisection. The ratio approaches 1
  // without reaching it, so the table's I1OVERI0INV of 1 has no finite answer and gives 1000.
  EXPECT_NEAR(inv.top[0].real(), 2.0, 1e-4);
}

// The quotient near the ends of the double range, where the textbook
// formula's c^2 + d^2 overflows (NaN) or underflows (Infinity): hand-worked
// values, then a sweep of magnitudes against the textbook formula in long
// double, whose range holds the squares.  In the program's floating-point
// mode (the session's: subnormals are zero).
TEST_F(Xdo, QuotientsStayInRangeWhereTheSquaresDoNot) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kMin = std::numeric_limits<double>::min();
  struct Case {
    const char* what;
    Cx a, b, want;
  };
  // In the fifth case the real part is (1 + 1) / 1e320 = 2e-320, a subnormal that may come out as
  // zero; the check still holds, since it measures against the modulus, which is 1. 1e-300 / 1e300
  // is 1e-600 and must be exactly 0.
  const std::vector<Case> cases = {
      {"1e160 / 1e160", 1e160, 1e160, 1},
      {"1e-160 / 1e-160", 1e-160, 1e-160, 1},
      {"(1e300 + 1e300 i) / (1e300 - 1e300 i)", {1e300, 1e300}, {1e300, -1e300}, {0, 1}},
      {"(1e-300 + 1e-300 i) / (1e-300 - 1e-300 i)", {1e-300, 1e-300}, {1e-300, -1e-300}, {0, 1}},
      {"(1e160 + 1e-160 i) / (1e-160 + 1e160 i)", {1e160, 1e-160}, {1e-160, 1e160}, {2e-320, -1}},
      {"(3e200 + 4e200 i) / 5e200 i", {3e200, 4e200}, {0, 5e200}, {0.8, -0.6}},
      {"1e307 / (1e307 + 1e307 i)", 1e307, {1e307, 1e307}, {0.5, -0.5}},
      {"largest / largest", kMax, kMax, 1},
      {"(largest + largest i) / (largest + largest i)", {kMax, kMax}, {kMax, kMax}, 1},
      {"smallest normal / smallest normal", kMin, kMin, 1},
      {"(smallest + smallest i) / (smallest - smallest i)", {kMin, kMin}, {kMin, -kMin}, {0, 1}},
      {"1e-300 / 1e300", 1e-300, 1e300, 0},
      {"(1 + 2i) / (3 + 4i)", {1, 2}, {3, 4}, {0.44, 0.08}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Cx q = complex_quotient(c.a, c.b);
    ASSERT_TRUE(std::isfinite(q.real()) && std::isfinite(q.imag())) << q;
    // Four units of rounding relative to the wanted modulus; for a wanted 0 the bound is 0 too, so
    // the result has to be exact.
    EXPECT_LE(std::abs(q - c.want), 4 * std::numeric_limits<double>::epsilon() * std::abs(c.want)) << q;
  }
  const double mantissas[] = {1.0, -3.7, 9.99};
  // The steps crowd around 154 and -154, because that is where a square reaches the ends of the
  // range: 1e154 squared is 1e308, just under the largest double, and 1e-154 squared is 1e-308,
  // already below the smallest normal one.
  const int exponents[] = {-300, -200, -160, -154, -100, 0, 100, 154, 160, 200, 300};
  for (const int ea : exponents)
    for (const int eb : exponents)
      for (const double m : mantissas) {
        const Cx a{m * std::pow(10.0, ea), 0.5 * std::pow(10.0, ea)}, b{std::pow(10.0, eb), -m * std::pow(10.0, eb)};
        using L = long double;
        const L ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag(), q = br * br + bi * bi;
        const L wr = (ar * br + ai * bi) / q, wi = (ai * br - ar * bi) / q;
        const L size = std::sqrt(wr * wr + wi * wi);
        // With ea = 300 and eb = -300 the quotient is near 1e600, and the reverse pair gives about
        // 1e-600; no double can hold either, so such pairs prove nothing.
        if (size < 1e-290L || size > 1e290L) continue;  // the quotient itself leaves the doubles
        const Cx got = complex_quotient(a, b);
        // The errors of both parts are added and compared with the modulus; 1e-15 is about 4.5
        // times the double's epsilon.
        EXPECT_LE(std::abs(static_cast<L>(got.real()) - wr) + std::abs(static_cast<L>(got.imag()) - wi), 1e-15L * size)
            << a << " / " << b << " = " << got;
      }
}

TEST_F(Xdo, ComparisonsAndLogicWithTheirTolerance) {
  struct Case {
    const char* what;
    std::vector<Cmd> cmds;
    bool want;
  };
  // Differences of 5e-9 count as equal and 2e-8 does not. = and # look at both parts, the
  // orderings at the real parts alone. In a chain RECALL brings back the right operand of the last
  // comparison: 1 < 3 holds, then 3 is recalled and 3 < 2 fails, so the AND is false.
  const std::vector<Case> cases = {
      {"= within 1e-8", {cons(1), cons(1 + 5e-9), {"="}}, true},
      {"= imaginary parts apart", {cons(1), cons({1, 2e-8}), {"="}}, false},
      {"# imaginary parts apart", {cons(1), cons({1, 2e-8}), {"#"}}, true},
      {"< within the tolerance", {cons(1), cons(1 + 5e-9), {"<"}}, false},
      {"> imaginary parts apart", {cons(1), cons({1, 2e-8}), {">"}}, false},
      {"<= within the tolerance", {cons(1 + 5e-9), cons(1), {"<="}}, true},
      {">= within the tolerance", {cons(1 - 5e-9), cons(1), {">="}}, true},
      {"< reads real parts", {cons({1, 100}), cons({2, -100}), {"<"}}, true},
      {"a < b < c", {cons(1), cons(2), {"<"}, {"RECALL"}, cons(3), {"<"}, {"AND"}}, true},
      {"a < b < c broken", {cons(1), cons(3), {"<"}, {"RECALL"}, cons(2), {"<"}, {"AND"}}, false},
      {"NOT NOT TRUE", {{"TRUE"}, {"NOT"}, {"NOT"}}, true},
      {"FALSE OR TRUE", {{"FALSE"}, {"TRUE"}, {"OR"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = evaluate(c.cmds);
    ASSERT_TRUE(r.ok) << r.out;
    ASSERT_EQ(r.level, 1);
    // Truth values are on the logical stack, not among the complex values, and true is stored as
    // LOGICAL_TRUE.
    EXPECT_EQ(r.logical[0], c.want ? LOGICAL_TRUE : 0);
  }
}

// With n = 0 the stacks have no storage at all, but the level must still be counted: + takes two
// levels and leaves one, RANDOM adds one. An empty program leaves level 0 however many elements
// there are.
TEST_F(Xdo, LevelsMoveOverNoElements) {
  const Result plus = evaluate({cons(1), cons(2), {"+"}}, 0);
  EXPECT_TRUE(plus.ok);
  EXPECT_EQ(plus.level, 1);
  const Result rnd = evaluate({cons(1), {"RANDOM"}}, 0);
  EXPECT_EQ(rnd.level, 2);
  EXPECT_EQ(evaluate({}, 3).level, 0);
}

TEST_F(Xdo, LoadersReadTheListedReflections) {
  Refls r;
  r.add(1, 1, 1, 4, 1);
  r.add(0, 0, 0, 3, -3);
  r.add(2, 0, 0, 5, 0);
  // The diagonal of frac holds the reciprocal edges, so s for (1,1,1) is the root of (1/10)^2 +
  // (1/20)^2 + (1/40)^2.
  const double s111 = std::sqrt(1 / 100.0 + 1 / 400.0 + 1 / 1600.0);
  const Result s = evaluate({{"S"}}, 3, r);
  EXPECT_NEAR(s.top[0].real(), s111, 1e-15);
  EXPECT_EQ(s.top[1], Cx(0, 0));
  const Result d = evaluate({{"D"}}, 3, r);
  EXPECT_NEAR(d.top[0].real(), 1 / s111, 1e-12);
  // At the origin s is 0 and 1/s does not exist; D gives the finite 5e9 there.
  EXPECT_EQ(d.top[1], Cx(5e9, 0));
  EXPECT_EQ(evaluate({{"H"}, {"L"}, {"+"}}, 3, r).top[2], Cx(2, 0));
  EXPECT_EQ(evaluate({{"TYPE"}}, 3, r).top[1], Cx(-3, 0));
  // CENTRIC and ACENTRIC: type 0 is neither
  const Result cen = evaluate({{"CENTRIC"}}, 3, r), acen = evaluate({{"ACENTRIC"}}, 3, r);
  EXPECT_EQ(cen.logical, (std::vector<std::int64_t>{0, LOGICAL_TRUE, 0}));
  EXPECT_EQ(acen.logical, (std::vector<std::int64_t>{LOGICAL_TRUE, 0, 0}));
  // A centred lattice: two operators with the identity rotation halve MULT, odd values rounded down.
  r.nsym = 2;
  r.set_rotation(2, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  // The multiplicities 4, 3 and 5 become 2, 1 and 2.
  const Result mult = evaluate({{"MULT"}}, 3, r);
  EXPECT_EQ(mult.top, (std::vector<Cx>{{2, 0}, {1, 0}, {2, 0}}));
  // EPSI: 2 NSYM div mult for acentric with HERMitian, NSYM div mult otherwise
  r.nsym = 4;
  // With NSYM 4 the three reflections give 2*4/2 = 4, 4/4 = 1 for the centric one, and 2*4/1 = 8.
  // Without HERMitian the factor 2 goes and the results are 2, 1 and 4.
  r.mult = {2, 4, 1};
  r.type = {1, -1, 1};
  EXPECT_EQ(evaluate({{"EPSI"}}, 3, r).top, (std::vector<Cx>{{4, 0}, {1, 0}, {8, 0}}));
  r.hermitian = false;
  EXPECT_EQ(evaluate({{"EPSI"}}, 3, r).top, (std::vector<Cx>{{2, 0}, {1, 0}, {4, 0}}));
}

// Both words depend on the multiplicity, and EPSI divides by it, so a zero has to be reported with
// the indices h, k, l and not turned into a number.
TEST_F(Xdo, AMultiplicityOfZeroIsAnErrorNamingTheReflection) {
  Refls r;
  r.add(1, 2, 3, 0, 1);
  for (const char* w : {"MULT", "EPSI"}) {
    const Result res = evaluate({{w}}, 1, r);
    EXPECT_TRUE(has(res.out, "%XDOEVAL error encountered: " + std::string(w) + ": reflection 1 2 3 has no multiplicity"))
        << res.out;
  }
}

TEST_F(Xdo, RandomNumbersFollowTheSharedSeed) {
  seed().RANDOM_SEED = 0.5;  // below 1: the generator restarts from 314564
  // Each RANDOM draws for the whole list before the next command runs: the first takes u[0] and
  // u[1], the second u[2] and u[3]. Element 1 is therefore u[0] - u[2], not u[0] - u[1].
  const Result a = evaluate({{"RANDOM"}, {"RANDOM"}, {"-"}}, 2);
  double s = 314564.0;
  std::vector<double> u;
  // The product stays below 3.7e13, so a double holds it exactly and EXPECT_EQ is justified. The
  // divisor is a little larger than the modulus, which keeps a draw below 1.
  for (int i = 0; i < 4; ++i) u.push_back((s = std::fmod(16807.0 * s, 2147483647.0)) / 2147483711.0);
  EXPECT_EQ(a.top[0].real(), u[0] - u[2]);
  EXPECT_EQ(a.top[1].real(), u[1] - u[3]);
  // The seed is left at the last state, so the next evaluation goes on with the sequence; the
  // GAUSSIAN check below relies on that and does not restart s.
  EXPECT_EQ(seed().RANDOM_SEED, s);
  // GAUSSIAN: twelve draws per element, times the width
  const Result g = evaluate({cons(2), {"GAUSSIAN"}}, 1);
  double sum = 0;
  // The sum of twelve uniform draws has a mean close to 6 and a variance close to 1; taking off 6
  // and multiplying by the width 2 gives the deviate.
  for (int i = 0; i < 12; ++i) sum += (s = std::fmod(16807.0 * s, 2147483647.0)) / 2147483711.0;
  EXPECT_EQ(g.top[0].real(), 2 * (sum - 6));
}

TEST_F(Xdo, AnItemThatCannotBeReadStopsTheEvaluation) {
  const Result r = evaluate({cons(1), {"NOSUCH"}, {"+"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(has(r.out, " %XDOEVAL-ERR: Cannot interpret item NOSUCH")) << r.out;
  // a function of another module that has not registered its routine
  const Result n = evaluate({cons(1), {"FT", {}, 1}});
  EXPECT_FALSE(n.ok);
  EXPECT_TRUE(has(n.out, "FT is not available")) << n.out;
  // a program deeper than the stacks never writes past them
  const Result deep = evaluate({cons(1), cons(2), cons(3)}, 2, Refls(), 2);
  // Three constants need three levels and the stacks have two.
  EXPECT_FALSE(deep.ok);
}

TEST_F(Xdo, IndexLists) {
  std::vector<std::int64_t> list(10000, -1);
  std::int64_t n = 9;
  // An empty range, first above last, must set the count to 0 whatever it held before, here 9.
  xdomakd(list, 5, 4, n);
  EXPECT_EQ(n, 0);
  xdomakd(list, 10001, 20000, n);
  EXPECT_EQ(n, 10000);
  EXPECT_EQ(list.front(), 10001);
  EXPECT_EQ(list.back(), 20000);
  std::vector<Cx> v(3);
  // The list is compacted in place by the top logical level: 7 and 9 are kept and move to the
  // front. The third entry is not cleared, so it still holds 9; the new count n tells how much of
  // the list is valid.
  std::vector<std::int64_t> lg{LOGICAL_TRUE, 0, LOGICAL_TRUE};
  XdoStack st{v, lg, 3, 1, 1};
  std::vector<std::int64_t> l{7, 8, 9};
  n = 3;
  xdomakv(st, n, l);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(l, (std::vector<std::int64_t>{7, 9, 9}));
}

// xdo_split_ft cuts a program at an FT command. The operand of FT stays in buffer 0 to be
// evaluated first, and the rest goes to buffer 2 with the operand and FT replaced by the one
// command lhs, which names the map.
TEST_F(Xdo, TheFourierTransformSplitsTheExpression) {
  RpnStore s;
  std::vector<Cmd> cmds = {cons(2), {"FCALC"}, {"FT"}, {"*"}, cons(1), {"+"}};
  s.buffer[0] = program(cmds);
  // The stack level after each command. They show where the operand of FT begins: FCALC raises the
  // level to 2 and FT leaves it there, while the constant 2 below it at level 1 belongs to the
  // rest.
  const std::int64_t levels[] = {1, 2, 2, 1, 2, 1};
  for (std::int64_t c = 1; c <= 6; ++c) s.buffer[0](c).RPNLEVEL = levels[c - 1];
  s.RPNCOUNT[0] = 6;
  RpnCommand lhs;
  lhs.RPNWORD[0] = "MAP1";
  xdo_split_ft(s, 3, lhs);
  ASSERT_EQ(s.RPNCOUNT[0], 1);
  EXPECT_EQ(s.buffer[0](1).RPNWORD[0], "FCALC");
  ASSERT_EQ(s.RPNCOUNT[2], 5);
  std::string rest;
  for (std::int64_t c = 1; c <= 5; ++c) rest += s.buffer[2](c).RPNWORD[0] + " ";
  EXPECT_EQ(rest, "CONS MAP1 * CONS + ");
}

// ---- Over the database ----

// A P1 shell with the objects FA, FB (complex), FC (real) and FI (integer).
void shell(const std::string& limits) {
  test::expression_session(
      "declare name=fa domain=reci type=comp end declare name=fb domain=reci type=comp end "
      "declare name=fc domain=reci type=real end declare name=fi domain=reci type=inte end");
  const test::ZebRun run = test::zeb_run("set message=off end xray a=40 b=50 c=60 generate " + limits +
                                         " do (fc = 0) (all) end");
  // A failed ASSERT leaves this helper but not the calling test, so the tests check NREFL
  // themselves before they use the reflections.
  ASSERT_FALSE(run.aborted) << run.out;
  timer().ABORT_LEVEL = -6;
}

test::Compiled compiled(const std::string& text) { return test::compile(text, xray_callbacks()); }

TEST_F(Xdo, AssignmentConvertsToTheObjectsType) {
  shell("20.0 8.0");
  ASSERT_GE(ixcryst().NREFL, 3);
  XObjects& o = xobjects();
  // Chosen for the conversion to integer: 2.9 and -2.9 are cut towards zero, the imaginary part is
  // lost, and a NaN has no integer value.
  std::vector<Cx> v{{2.9, 1}, {-2.9, 0}, {std::nan(""), 0}};
  std::vector<std::int64_t> lg(3), list{1, 2, 3};
  XdoStack st{v, lg, 3, 1, 1};
  XdoAssignNotes notes;
  // Object numbers start at 1, so 0 means not found.
  std::int64_t fi = 0, fa = 0;
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j) {
    if (o.SFOBJNAME(j) == "FI") fi = j;
    if (o.SFOBJNAME(j) == "FA") fa = j;
  }
  // The column must have no storage yet, or the check that the first assignment makes and clears
  // it would show nothing.
  ASSERT_FALSE(o.SFOBJPTR(fi).allocated());
  test::with_input("", [&] { EXPECT_TRUE(xdoassn("FI", st, list, {}, notes)); });
  const auto q = o.SFOBJPTR(fi).inte();
  EXPECT_EQ(q[0], 2);
  EXPECT_EQ(q[1], -2);
  EXPECT_EQ(q[2], 0);  // NaN: left as it was
  EXPECT_EQ(q[3], 0);  // made at the first assignment, cleared
  EXPECT_EQ(notes.inte_domain, 1);
  // The same values again, now into a complex object, where the imaginary part survives.
  test::with_input("", [&] { EXPECT_TRUE(xdoassn("FA", st, list, {}, notes)); });
  EXPECT_EQ(o.SFOBJPTR(fa).comp()[0], Cx(2.9, 1));
  EXPECT_EQ(notes.nonfinite, 1);
  const std::string out = test::with_input("", [&] { EXPECT_FALSE(xdoassn("NOSUCH", st, list, {}, notes)); });
  EXPECT_TRUE(has(out, " %XDOASSN-ERR: Cannot interpret item NOSUCH")) << out;
}

// 25,000 reflections in blocks of 10000, 10000 and 5000 give the columns of
// one block.  (One random function draws in the order of the reflections
// either way; two of them interleave their draws block by block.)
TEST_F(Xdo, BlocksGiveTheColumnsOfOneBlock) {
  shell("20.0 2.0");
  ASSERT_GE(ixcryst().NREFL, 25000);
  // Cutting the count makes the last block a partial one of 5000.
  ixcryst().NREFL = 25000;
  // One random function is used, for the reason above. sqrt(h-k) is imaginary where h < k, and i*l
  // adds to that part, so both parts of the column carry values that depend on the reflection.
  const test::Compiled e = compiled("combine(100*exp(-20*s^2/4), 360*random) + sqrt(h-k) + i*l ) ");
  const test::Compiled s = compiled("h > 0 or (k > 2 and l < 5) ) ");
  ASSERT_FALSE(e.error || s.error) << e.out << s.out;
  // Expression and selection are given one common depth, so it has to be enough for the deeper of
  // the two.
  const std::int64_t depth = std::max(e.res.depth, s.res.depth);
  XObjects& o = xobjects();
  std::int64_t fa = 0;
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j)
    if (o.SFOBJNAME(j) == "FA") fa = j;
  std::vector<std::vector<Cx>> columns;
  std::vector<std::int64_t> counts;
  for (bool whole : {false, true}) {
    // Both runs have to start from the same state. Reflections that are not selected are not
    // assigned, so a column kept from the first run could hide a difference, and without the same
    // seed the random phases would differ.
    o.SFOBJPTR(fa).reset();
    seed().RANDOM_SEED = 271828.0;
    std::int64_t n = 0;
    test::with_input("", [&] { n = xdosf(e.rpn, e.res.count, s.rpn, s.res.count, depth, "FA", false, {}, whole); });
    counts.push_back(n);
    // Copied out now, since the next pass resets the column.
    const auto z = o.SFOBJPTR(fa).comp().first(25000);
    columns.emplace_back(z.begin(), z.end());
  }
  EXPECT_EQ(counts[0], counts[1]);
  // More than 10000 selected reflections cannot come from a single block, and fewer than 25000
  // shows that the selection left some out.
  EXPECT_GT(counts[0], 10000);
  EXPECT_LT(counts[0], 25000);
  EXPECT_TRUE(columns[0] == columns[1]);
}

// numpy complex128 on the same inputs: tests/data/xray/gen_expr_numpy.py.
TEST_F(Xdo, RandomExpressionsAgreeWithNumpy) {
  shell("20.0 6.0");
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/xray/expr_numpy.txt");
  ASSERT_TRUE(in.good()) << "expr_numpy.txt missing";
  std::string line;
  std::int64_t n = 0;
  XObjects& o = xobjects();
  // Finds an object by name. It throws when there is none, because a gtest ASSERT cannot be used
  // in a lambda that returns a reference.
  auto column = [&](const std::string& name) -> ReflColumn& {
    for (std::int64_t j = 1; j <= o.NSFOBJ; ++j)
      if (o.SFOBJNAME(j) == name) return o.SFOBJPTR(j);
    throw std::runtime_error(name);
  };
  std::vector<std::int64_t> list;
  std::int64_t checked = 0;
  std::string text;
  // Each line starts with a tag. N gives the element count and must come before the columns; FA
  // and FB hold pairs of real and imaginary parts, FC single numbers. E holds an expression, and
  // the V line after it the wanted values, so text must keep the expression from one pass to the
  // next.
  while (std::getline(in, line)) {
    std::istringstream w(line.substr(line.find(' ') + 1));
    const std::string tag = line.substr(0, line.find(' '));
    if (tag == "N") {
      w >> n;
      ASSERT_GE(ixcryst().NREFL, n);
      for (std::int64_t i = 1; i <= n; ++i) list.push_back(i);
    } else if (tag == "FA" || tag == "FB") {
      ReflColumn& c = column(tag);
      // The column gets the full capacity of the reflection arrays although just the first n
      // elements are filled.
      c.allocate<Cx>(ixcryst().REFLCAP);
      for (std::int64_t i = 0; i < n; ++i) {
        double re = 0, im = 0;
        w >> re >> im;
        c.comp()[static_cast<std::size_t>(i)] = {re, im};
      }
    } else if (tag == "FC") {
      ReflColumn& c = column(tag);
      c.allocate<double>(ixcryst().REFLCAP);
      for (std::int64_t i = 0; i < n; ++i) w >> c.real()[static_cast<std::size_t>(i)];
    } else if (tag == "E") {
      text = line.substr(2);
    } else if (tag == "V") {
      SCOPED_TRACE(text);
      const test::Compiled c = compiled(text + " ) ");
      ASSERT_FALSE(c.error) << c.out;
      // Sized from the depth the compiler reported, in contrast to evaluate() with its fixed
      // default; the reflection data come from the database and not from a Refls.
      std::vector<Cx> value(static_cast<std::size_t>(n * c.res.depth));
      std::vector<std::int64_t> logical(value.size());
      XdoStack st{value, logical, n, c.res.depth};
      const ReflView view = refl_view();
      bool ok = false;
      const std::string out = test::with_input("", [&] { ok = xdoeval(c.rpn, c.res.count, st, list, view); });
      ASSERT_TRUE(ok) << out;
      ASSERT_EQ(st.level, 1);
      const auto top = st.v(1);
      for (std::int64_t i = 0; i < n; ++i) {
        double re = 0, im = 0;
        w >> re >> im;
        EXPECT_TRUE(close_to(top[static_cast<std::size_t>(i)], {re, im}, 1e-12)) << "element " << i;
      }
      ++checked;
    }
  }
  // A fixed count, so that a shortened data file or an unknown tag cannot pass with fewer
  // comparisons.
  EXPECT_EQ(checked, 300);
}

// ---- Bessel ratios, logarithms, neighbours ----

using BesselRatios = test::SettingsTest;

// scipy.special: tests/data/xray/gen_bessel_scipy.py.
TEST_F(BesselRatios, AgreeWithScipy) {
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/xray/bessel_scipy.txt");
  ASSERT_TRUE(in.good()) << "bessel_scipy.txt missing";
  std::string tag;
  double x = 0, i0e = 0, i1e = 0, lni0 = 0, lncosh = 0;
  int n = 0;
  // After the tag come x, then I0 and I1 scaled by exp(-|x|), then ln I0 and ln cosh. The scaled
  // forms stay finite for large x; the loop ends at the first row that does not parse.
  while (in >> tag >> x >> i0e >> i1e >> lni0 >> lncosh) {
    SCOPED_TRACE(x);
    const double a = std::abs(x);
    EXPECT_LE(std::abs(besei0(x) - i0e), 1e-15 * i0e);
    EXPECT_LE(std::abs(logi0(x) - lni0), std::max(1e-14, 4e-16 * a));  // the sum holds |x| to its rounding
    EXPECT_LE(std::abs(logch(x) - lncosh), 1e-8);
    // The published polynomials: 3e-7 up to 3.75; beyond, their error bounds
    // (1.9e-7 and 2.2e-7 on values near 0.399) allow 5.5e-7 for I0 and I1 and 1.1e-6
    // for the ratio of the two.
    const double tol = a <= 3.75 ? 3e-7 : 5.5e-7, ratio_tol = a <= 3.75 ? 3e-7 : 1.1e-6;
    // The ratio needs no unscaling, as the factor exp(-|x|) cancels; the guard avoids a division
    // by zero.
    if (i0e > 0) {
      EXPECT_LE(std::abs(xsim(x) - i1e / i0e), ratio_tol * std::abs(i1e / i0e));
    }
    // exp overflows a double a little above 709, so the unscaled functions are compared below 700.
    if (a < 700) {
      EXPECT_LE(std::abs(bessel_i0(x) - i0e * std::exp(a)), tol * i0e * std::exp(a));
      EXPECT_LE(std::abs(bessel_i1(x) - i1e * std::exp(a)), tol * std::abs(i1e) * std::exp(a));
    }
    ++n;
  }
  EXPECT_GT(n, 80);
  // the branch points
  EXPECT_EQ(xsim(0.0), 0.0);
  // The ratio is odd in x, and logi0 further down is even.
  EXPECT_EQ(xsim(-2.5), -xsim(2.5));
  EXPECT_EQ(besei0(5e-17), 1.0);
  // For large x, ln cosh x is x - ln 2 + ln(1 + exp(-2x)). At 10 the dropped last term is about
  // 2e-9, within the 1e-8 allowed above.
  EXPECT_EQ(logch(10.0), 10.0 - 0.6931471805599453);
  EXPECT_EQ(logi0(-3.0), logi0(3.0));
}

TEST_F(BesselRatios, I1OverI0InvInvertsTheRatio) {
  test::expression_session();
  for (double t : {0.05, 0.5, 1.0, 2.0, 3.75, 5.0, 8.0, 12.0}) {
    SCOPED_TRACE(t);
    const Result r = evaluate({cons(xsim(t)), {"I1OVERI0INV"}});
    // For large t the ratio is near 1 - 1/(2t), with slope 1/(2t^2), so a fixed error in the ratio
    // grows by t^2 in the inverse. At t = 12 the tolerance is 0.0144.
    EXPECT_NEAR(r.top[0].real(), t, 1e-4 * std::max(1.0, t * t));
  }
}

using Neighbours = test::SettingsTest;

// naybrs looks for two usable points near point i, counted from 1. With neighbours on both sides
// the upper one comes first: point 3 of F T F T T gives 4, 2. At an end it takes the nearest two
// on the one side, nearest first. The point itself does not count, so point 5 of T F F F T finds
// just 1 although it is usable, and j2 stays 0.
TEST_F(Neighbours, InterpolationAndExtrapolationRules) {
  test::expression_session();
  const std::int64_t T = 1, F = 0;
  struct Case {
    std::vector<std::int64_t> usable;
    std::int64_t i, j1, j2;
  };
  const std::vector<Case> cases = {
      {{F, T, F, T, T}, 1, 2, 4},  // two above
      {{F, T, F, T, T}, 3, 4, 2},  // across
      {{T, T, F, T, F}, 5, 4, 2},  // two below
      {{T, T, F, T, F}, 3, 4, 2},
      {{T, F, F, F, T}, 5, 1, 0},  // one below only: a failure
      {{F, F, F}, 2, 0, 0},
  };
  for (const Case& c : cases) {
    std::int64_t j1 = -1, j2 = -1;
    const std::string out = test::with_input("", [&] { naybrs(c.usable, c.i, j1, j2); });
    EXPECT_EQ(j1, c.j1) << c.i;
    EXPECT_EQ(j2, c.j2) << c.i;
    // A 0 in either place means that no second neighbour, or none at all, was found.
    const bool failed = c.j1 == 0 || c.j2 == 0;
    EXPECT_EQ(has(out, "Less than two data points for interpolation/extrapolation"), failed) << out;
    // Point 2 is unusable in both failing cases, so one text serves for the two.
    if (failed) {
      EXPECT_TRUE(has(out, "Data point     2 could not be used")) << out;
    }
  }
}

}  // namespace
