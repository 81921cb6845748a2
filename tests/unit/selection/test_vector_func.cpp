// Operators and functions through EVALuate: values, types and every error message.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "selection/vector.hpp"
#include "selection/vector_func.hpp"
#include "services/vfynum.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/selection/vector_fixture.hpp"

namespace zeb {
namespace {

using test::fresh_session;
using test::run;
using test::symbol_real;
using test::symbol_text;

// Evaluates "( $R = expr )" in a fresh session; returns the output.
std::string evaluate(const std::string& expr) {
  // A fresh session removes the R of an earlier expression, so a failed evaluation cannot pass on
  // an old value.
  fresh_session();
  return run("EVALUATE ( $R = " + expr + " )\n");
}

// Some results differ from common usage. Powers group from the left, so 2 ^ 3 ^ 2 is 8 ^ 2 = 64,
// and the minus sign binds before the power, so - 2 ^ 2 is 4. Angles are in degrees. NINT rounds
// halves away from zero, INTEGER cuts towards zero, SIGN of 0 is 1 and HEAVY of 0 is 0. DECODE
// reads hybrid-36, where A000 follows 9999 and means 10000.
TEST(Functions, RealResults) {
  struct Case {
    const char* expr;
    double value;
  } cases[] = {
      {"3 * 4 + 1", 13},         {"2 ^ 3 ^ 2", 64},          {"8 / 4 / 2", 1},
      {"- 2 ^ 2", 4},            {"~ 2 ^ 2", 4},             {"2 ^ ~ 1", 0.5},
      {"2 ^ ( - 1 )", 0.5},      {"( - 8 ) ^ 3", -512},      {"( - 2 ) ^ ( - 2 )", 0.25},
      {"0 ^ 0", 1},              {"2 ** 10", 1024},
      {"MAXIMUM ( 1 , 5 , 3 )", 5}, {"MINIMUM ( 4 , -2 , 3 , 7 )", -2}, {"MAX ( 2 , 1 )", 2},
      {"NINT ( 2.5 )", 3},       {"NINT ( - 2.5 )", -3},     {"INTEGER ( - 2.7 )", -2},
      {"IMOD ( 7.4 , 2.6 )", 1}, {"IMOD ( - 7 , 2 )", -1},   {"MOD ( - 7 , 2 )", -1},
      {"MOD ( 7.5 , 2 )", 1.5},  {"SIGN ( 0 )", 1},          {"SIGN ( - 0 )", 1},
      {"SIGN ( - 3 )", -1},      {"HEAVY ( 0 )", 0},         {"STEP ( 0.1 )", 1},
      {"SINE ( 30 )", std::sin(3.1415926535898 / 6)},      {"COSINE ( 60 )", std::cos(3.1415926535898 / 3)},
      {"TANGENT ( 45 )", std::tan(3.1415926535898 / 4)},  {"ASINE ( 1 )", std::asin(1.0) * 180 / 3.1415926535898},
      {"ACOSINE ( 0.5 )", std::acos(0.5) * 180 / 3.1415926535898},
      {"LOG ( 10 )", std::log(10.0)}, {"LOG10 ( 1000 )", 3}, {"EXP ( 1 )", std::exp(1.0)},
      {"SQRT ( 2 )", std::sqrt(2.0)}, {"ABS ( - 3 )", 3},   {"LEN ( \"ABCD\" )", 4},
      {"INDEX ( \"ABCABC\" , \"BC\" )", 2}, {"RINDEX ( \"ABCABC\" , \"BC\" )", 5}, {"RINDEX ( \"AB\" , \"AB\" )", 1},
      {"INDEX ( \"AB\" , \"ABC\" )", 0}, {"RINDEX ( \"AB\" , \"ABC\" )", 0}, {"INDEX ( \"AB\" , \"\" )", 1},
      {"DECODE ( \"A000\" )", 10000}, {"DECODE ( \"12.5\" )", 12.5}, {"DECODE ( \"1234\" )", 1234},
      {"DECODE ( \"ZZZZ\" )", 1223055}, {"$PI", 3.1415926535898}, {"1E-5 * 2", 2e-5},
      {"2 * - 3", -6},            {"- ( 2 + 3 ) * 2", -10},   {"MAXIMUM ( 1 , MINIMUM ( 5 , 3 ) ) + 1", 4},
  };
  for (const Case& c : cases) {
    const std::string out = evaluate(c.expr);
    // The tolerance is relative above 1 and absolute below, so large results such as 1223055 and
    // zeros can share one check.
    EXPECT_NEAR(symbol_real("R"), c.value, 1e-12 * std::max(1.0, std::fabs(c.value))) << c.expr << "\n" << out;
  }
}

// Minus removes the first occurrence, so ABCABC - BC is AABC. A repeat count is cut to a whole
// number, 2.9 to 2, and zero or less gives empty text. Negative SUBSTR positions count from the
// end. In MATCH, % stands for exactly one character and case matters. An I4 field too small for
// 12345 turns to hybrid-36: 2345 beyond 10000 is 1 * 1296 + 29 * 36 + 5, written A1T5.
TEST(Functions, StringComplexAndLogicalResults) {
  struct Case {
    const char* expr;
    const char* text;  // type ":" text of $R (complex: its printed line)
  } cases[] = {
      {"A + B", "ST:AB"},
      {"\"ab\" + \"cd\"", "ST:abcd"},
      {"\"ABCABC\" - \"BC\"", "ST:AABC"},
      {"\"AB\" - \"XYZ\"", "ST:AB"},
      {"\"AB\" - \"C\"", "ST:AB"},
      {"\"AB\" * 3", "ST:ABABAB"},
      {"\"AB\" * 0", "ST:"},
      {"\"AB\" * ( - 1 )", "ST:"},
      {"\"\" * 5", "ST:"},
      {"\"ABC\" * 2.9", "ST:ABCABC"},
      {"SUBSTR ( \"ABCDE\" , 2 , 3 )", "ST:BC"},
      {"SUBSTR ( \"ABCDE\" , -2 , -1 )", "ST:DE"},
      {"SUBSTR ( \"ABCDE\" , 4 , 2 )", "ST:"},
      {"SUBSTR ( \"ABCDE\" , 0 , 99 )", "ST:ABCDE"},
      {"ADJUSTL ( \"  AB\" )", "ST:AB  "},
      {"TRIM ( \"AB  \" )", "ST:AB"},
      {"CAPITALIZE ( \"aBc1\" )", "ST:ABC1"},
      {"ENCODE ( 1.5 )", "ST:1.5"},
      {"ENCODE ( 123456 )", "ST:123456"},
      {"FORMAT ( \"F8.3\" , 2 )", "ST:   2.000"},
      {"FORMAT ( \"I4\" , 12345 )", "ST:A1T5"},
      {"FORMAT ( \"*\" , \"x\" )", "ST:x"},
      {"FORMAT ( \"L2\" , TRUE )", "ST: T"},
      {"MATCH ( \"CA12\" , \"CA#\" )", "LO:TRUE"},
      {"MATCH ( \"CB\" , \"C%\" )", "LO:TRUE"},
      {"MATCH ( \"C\" , \"C%\" )", "LO:FALSE"},
      {"MATCH ( \"ca\" , \"CA\" )", "LO:FALSE"},
      {"TRUE", "LO:TRUE"},
      {"FALSE", "LO:FALSE"},
  };
  for (const Case& c : cases) {
    const std::string out = evaluate(c.expr);
    EXPECT_EQ(symbol_text("R"), c.text) << c.expr << "\n" << out;
  }
  std::string out = evaluate("\"AB\" * 100");
  // 200 characters are cut to the limit of 160 without an error; the 3 are the type prefix ST: of
  // the returned text.
  EXPECT_EQ(symbol_text("R").size(), 3u + 160u);
}

// A real mixed with a complex number gives a complex one: 2 + (1, 1) is (3, 1). Division
// multiplies by the conjugate, so (1, 2) / (3, 4) is (11, 2) / 25 = (0.44, 0.08). ABS takes a
// complex number in its own parentheses; ABS ( 3 , 4 ) would pass two arguments and is refused in
// the error test.
TEST(Functions, ComplexValues) {
  struct Case {
    const char* expr;
    double re, im;
  } cases[] = {
      {"( 1 , 2 )", 1, 2},           {"2 + ( 1 , 1 )", 3, 1},        {"ABS ( ( 3 , 4 ) )", 5, 0},
      {"( 1 , 2 ) * ( 3 , 4 )", -5, 10}, {"( 1 , 2 ) / ( 3 , 4 )", 0.44, 0.08}, {"( 4 , 2 ) / 2", 2, 1},
      {"1 / ( 0 , 1 )", 0, -1},     {"( 1 , 1 ) - 1", 0, 1},        {"- ( 1 , 2 )", -1, -2},
      {"SQRT ( ( - 4 , 0 ) )", 0, 2}, {"EXP ( ( 0 , 1 ) )", std::cos(1.0), std::sin(1.0)},
      {"LOG ( ( 0 , 1 ) )", 0, 3.14159265358979 / 2}, {"( 0 , 1 ) ^ 2", -1, 0},
      {"COSINE ( ( 0 , 1 ) )", std::cosh(1.0), 0}, {"SINE ( ( 0 , 1 ) )", 0, std::sinh(1.0)},
  };
  for (const Case& c : cases) {
    const std::string out = evaluate(c.expr);
    // The symbol is read from its record, because both parts and the stored type are needed.
    // ASSERT stops before the record number of a failed search is used.
    FindResult f = deffindrec("R", DEFINE_STORE().SCOPE_LEVEL, KIND_SYMBOL, false, false);
    ASSERT_TRUE(f.found) << c.expr << "\n" << out;
    const DefRecord& d = DEFINE_STORE()(f.record);
    // The type stays complex even where the imaginary part is 0, as for ABS, which gives (5, 0).
    EXPECT_EQ(d.DEF_TYPE, "DC") << c.expr;
    EXPECT_NEAR(d.DEF_COMPLEX.real(), c.re, 1e-9) << c.expr;
    EXPECT_NEAR(d.DEF_COMPLEX.imag(), c.im, 1e-9) << c.expr;
  }
  // INTEGER and NINT of a complex number take its real part.
  evaluate("NINT ( ( 2.5 , 7 ) )");
  // The half is rounded up to 3 and the imaginary 7 is dropped, so the result is a plain real
  // number.
  EXPECT_EQ(symbol_real("R"), 3.0);
}

// Each row must print the message of its own routine, then the general abort, and leave the symbol
// unchanged. Near neighbours of valid input matter here: 2 ^ - 1 is refused while 2 ^ ~ 1 and 2 ^
// ( - 1 ) are accepted, LOG10 refuses a positive number as small as 1E-11, and MOD and IMOD refuse
// a divisor of 0, which 0.4 becomes in IMOD.
TEST(Functions, ErrorsLeaveTheSymbolAlone) {
  struct Case {
    const char* expr;
    const char* message;
  } cases[] = {
      {"1 / 0", " %XRDIV-ERR: Divide by zero attempted"},
      {"( 1 , 1 ) / ( 0 , 0 )", " %XRDIV-ERR: Divide by zero attempted"},
      {"( 1 , 1 ) / 0", " %XRDIV-ERR: Divide by zero attempted"},
      {"\"A\" / 2", " %XRDIV-ERR: Illegal combination of data types"},
      {"\"A\" + 1", " %XRADD-ERR: Mismatched data types."},
      {"\"A\" - 1", " %XRSUB-ERR: Illegal combination of data types"},
      {"2 * \"A\"", " %XRMULT-ERR: Illegal data types"},
      {"\"A\" ^ 2", " %XRPOWR-ERR: Illegal combination of data types"},
      {"2 ^ - 1", " %XRPOWR-ERR: Illegal combination of data types"},
      {"( - 8 ) ^ 0.5", " %XRPOWR-ERR: Attempt to raise a negative number to a real power."},
      {"( \"A\" , 1 )", " %XRCMPX-ERR: Illegal use of comma"},
      {"- \"A\"", " %XRUNM-ERR: Error applying unary minus"},
      {"ABS ( 3 , 4 )", " %XRABS-ERR: Illegal argument(s)"},
      {"ABS ( \"A\" )", " %XRABS-ERR: Illegal argument(s)"},
      {"COSINE ( \"A\" )", " %XRCOS-ERR: Illegal argument(s)"},
      {"SINE ( \"A\" )", " %XRSINE-ERR: Illegal argument(s)"},
      {"EXP ( \"A\" )", " %XREXP-ERR: Illegal argument(s)"},
      {"LOG ( \"A\" )", " %XRLOG-ERR: Illegal argument(s)"},
      {"LOG ( 0 )", " %XRLOG-ERR: Illegal argument."},
      {"LOG ( ( 0 , 0 ) )", " %XRLOG-ERR: Illegal argument. LOG((0.,0.))"},
      {"LOG10 ( 1E-11 )", " %XRCLOG-ERR: Negative argument to common log"},
      {"LOG10 ( ( 1 , 1 ) )", " %XRCLOG-ERR: Illegal argument(s)"},
      {"SQRT ( - 1 )", " %XRSQRT-ERR: Illegal negative argument"},
      {"SQRT ( \"A\" )", " %XRSQRT-ERR: Illegal argument(s)"},
      {"HEAVY ( \"A\" )", " %XRHEAV-ERR: Illegal argument(s)"},
      {"INTEGER ( \"A\" )", " %XRINT-ERR: Illegal argument(s)"},
      {"NINT ( \"A\" )", " %XRNINT-ERR: Illegal argument(s)"},
      {"MAXIMUM ( 1 )", " %XRMAX-ERR: Illegal argument(s)"},
      {"MAXIMUM ( 1 , \"A\" )", " %XRMAX-ERR: Illegal argument(s)"},
      {"MINIMUM ( \"A\" , 1 )", " %XRMIN-ERR: Illegal argument(s)"},
      {"GAUSSIAN ( \"A\" )", " %XRGAUS-ERR: Illegal argument(s)"},
      {"RANDOM ( 1 , 2 )", " %XRRAND-ERR: Illegal argument(s)"},
      {"LEN ( 1 )", " %XRLEN-ERR: Illegal argument(s)"},
      {"SUBSTR ( \"A\" , 1 )", " %XRSUBSTR-ERR: Illegal argument(s)"},
      {"INDEX ( \"A\" , 1 )", " %XRINDEX-ERR: Illegal argument(s)"},
      {"RINDEX ( 1 , \"A\" )", " %XRRINDEX-ERR: Illegal argument(s)"},
      {"MATCH ( \"A\" )", " %XRMATCH-ERR: Illegal argument(s)"},
      {"ACOSINE ( 2 )", " %XRACOS-ERR: Illegal argument(s)."},
      {"ASINE ( - 1.5 )", " %XRASIN-ERR: Illegal argument(s)."},
      {"TANGENT ( ( 1 , 1 ) )", " %XRTAN-ERR: Illegal argument(s)."},
      {"SIGN ( \"A\" )", " %XRSIGN-ERR: Illegal argument(s)."},
      {"ENCODE ( \"A\" )", " %XRENCODE-ERR: Illegal argument(s)."},
      {"DECODE ( 1 )", " %XRDECODE-ERR: Illegal argument(s)."},
      {"DECODE ( \"12x\" )", " %XRDECODE-ERR: Illegal argument(s)."},
      {"DECODE ( \"A!!!\" )", " %XRDECODE-ERR: Invalid Hybrid-36 string"},
      {"CAPITALIZE ( 1 )", " %XRCAPIT-ERR: Illegal argument(s)."},
      {"FORMAT ( 1 , 2 )", " %XRFORMAT-ERR: Illegal argument"},
      {"FORMAT ( \"Q7\" , 2 )", " %STRFMT-ERR: Incorrect FORMAT statement"},
      {"FORMAT ( \"%s%s%n\" , 2 )", " %STRFMT-ERR: Incorrect FORMAT statement"},
      {"FORMAT ( \"F170.3\" , 2 )", " %STRFMT-ERR: Incorrect FORMAT statement"},
      {"ADJUSTL ( 1 )", " %XRADJUSTL-ERR: Illegal argument"},
      {"TRIM ( 1 )", " %XRTRIM-ERR: Illegal argument"},
      {"MOD ( 1 )", " %XRMOD-ERR: Illegal argument type or count."},
      {"MOD ( 1 , 0 )", " %XRMOD-ERR: Illegal argument type or count."},
      {"IMOD ( 7 , 0.4 )", " %XRMOD-ERR: Illegal argument type or count."},
      {"IMOD ( 7 , \"A\" )", " %XRMOD-ERR: Illegal argument type or count."},
  };
  for (const Case& c : cases) {
    fresh_session();
    // The first statement gives R a known value, so an assignment made despite the error would
    // show as something other than 7.
    const std::string out = run("EVALUATE ( $R = 7 )\nEVALUATE ( $R = " + std::string(c.expr) + " )\n");
    EXPECT_NE(out.find(c.message), std::string::npos) << c.expr << "\n" << out;
    EXPECT_NE(out.find(" %EVALUATE-ERR: EVALUATE assignment aborted."), std::string::npos) << c.expr << "\n" << out;
    EXPECT_EQ(symbol_real("R"), 7.0) << c.expr;
  }
  // DECODE of a bad hybrid-36 text gives both of its messages.
  const std::string out = evaluate("DECODE ( \"A!!!\" )");
  EXPECT_NE(out.find(" %XRDECODE-ERR: Illegal argument(s)."), std::string::npos) << out;
}

TEST(Functions, UnaryMinusBesideAValueWritesItsOwnLine) {
  // The negation pass only turns "-" into "~" after an operator; a "~" whose
  // left neighbour holds a value is refused at compile time, so reach the
  // routine directly.
  fresh_session();
  vinit();
  OpTable& t = op_table();
  // Entry 1 is the left neighbour, entry 2 holds the minus sign and its operand, and entry 3 is
  // the end. The type given to entry 1 marks it as holding a value, and that is what xrunm
  // refuses.
  t.count = 3;
  t(1).type = OpType::DP;
  t(2).code = '~';
  t(2).type = OpType::DP;
  bool error = false;
  testing::internal::CaptureStdout();
  xrunm(2, error);
  // The program's output is buffered, so it must be flushed before the capture ends or the message
  // would be missing from the text.
  flush_stdout();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(error);
  EXPECT_NE(out.find(" %ZEB-XRUNM-ERR: Error applying unary minus"), std::string::npos) << out;
}

TEST(Functions, EncodeRespectsTheStringLimit) {
  // ENCODE inside DO keeps four characters: a longer text is reported and blank.
  fresh_session();
  vinit();
  OpTable& t = op_table();
  // 123.25 needs six characters, two more than this limit.
  t.string_limit = 4;
  t.count = 3;
  // This is the layout the compiler makes for a call: the function in entry 1, its code with the
  // argument in entry 2, and the end in entry 3.
  t(1).type = OpType::FX;
  t(2).code = 'V';
  t(2).type = OpType::DP;
  t(2).real = 123.25;
  bool error = false;
  testing::internal::CaptureStdout();
  xrencd(2, 3, error);
  flush_stdout();
  const std::string out = testing::internal::GetCapturedStdout();
  // Unlike a wrong argument type, a text that is too long is no error: the message is printed,
  // evaluation goes on, and the entry of the function becomes an empty string.
  EXPECT_FALSE(error);
  EXPECT_NE(out.find(" %ENCODF-ERR: check STMAX"), std::string::npos) << out;
  EXPECT_EQ(t(1).type, OpType::ST);
  EXPECT_EQ(t(1).str, "");
}

TEST(Functions, RandomAndGaussianAdvanceTheSeed) {
  fresh_session();
  seed().RANDOM_SEED = 314159.0;
  // Drawing a number changes the seed, so it is set again before the statement; both then start
  // from the same state and must give the same number.
  const double u = ggubfs();
  seed().RANDOM_SEED = 314159.0;
  run("EVALUATE ( $R = RANDOM )\n");
  EXPECT_DOUBLE_EQ(symbol_real("R"), u);

  seed().RANDOM_SEED = 314159.0;
  double s = 0.0;
  // The expected value repeats the method: twelve uniform numbers have mean 6 and variance 1, so
  // their sum less 6, times 2, is a normal number of width 2. One draw more or fewer would break
  // the match.
  for (int k = 0; k < 12; ++k) s += ggubfs();
  seed().RANDOM_SEED = 314159.0;
  run("EVALUATE ( $R = GAUSSIAN ( 2 ) )\n");
  EXPECT_NEAR(symbol_real("R"), (s - 6.0) * 2.0, 1e-12);
}

TEST(Functions, AngleConversions) {
  EXPECT_DOUBLE_EQ(rd2deg(3.1415926535898), 180.0);
  EXPECT_DOUBLE_EQ(dg2rad(180.0), 3.1415926535898);
  // The conversions use pi cut to 3.1415926535898. A longer pi would change the result by about 2
  // parts in 10^15, more than EXPECT_DOUBLE_EQ allows, so the constant must stay as it is.
  EXPECT_DOUBLE_EQ(rd2deg(1.0), 180.0 / 3.1415926535898);
}

using Evaluate = test::SettingsTest;

TEST_F(Evaluate, PrintedLinesAndRefusals) {
  fresh_session();
  const std::string out = run(
      "EVALUATE ( $X = 2 )\n"
      "EVALUATE ( $S = \"Hi\" )\n"
      "EVALUATE ( $E = \"\" )\n"
      "EVALUATE ( $C = ( 1 , 2 ) )\n"
      "EVALUATE ( $L = FALSE )\n"
      "EVALUATE ( $Q )\n"
      "EVALUATE ( X = \"A\" )\n"
      "EVALUATE ( $I = 3 )\n"
      "EVALUATE ( $A_$I = 7 )\n"
      "EVALUATE ( $EXIST%B = 1 )\n");
  EXPECT_NE(out.find(" EVALUATE: symbol $X set to    2.00000     (real)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" EVALUATE: symbol $S set to \"Hi\" (string)\n"), std::string::npos) << out;
  // An empty string is printed as a single blank between the quotes.
  EXPECT_NE(out.find(" EVALUATE: symbol $E set to \" \" (string)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" EVALUATE: symbol $C set to (   1.00000    ,   2.00000    ) (complex)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" EVALUATE: symbol $L set to FALSE (logical)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" %EVALUATE-ERR: Expression error, EVALUATE not performed."), std::string::npos) << out;
  // A statement without an equals sign must not declare the symbol, not even with an empty value.
  EXPECT_EQ(symbol_text("Q"), "<none>");
  // The line names the symbol declared: index references resolved, modifiers dropped.
  EXPECT_NE(out.find(" EVALUATE: symbol $A_3 set to    7.00000     (real)\n"), std::string::npos) << out;
  EXPECT_EQ(symbol_real("A_3"), 7.0);
  // The word before the percent sign is a modifier and not part of the name, so the symbol that
  // gets the value is B.
  EXPECT_NE(out.find(" EVALUATE: symbol $B set to    1.00000     (real)\n"), std::string::npos) << out;
  // Only a $symbol can be assigned.
  EXPECT_NE(out.find(" %XREQU-ERR: Variable type mismatch between both sides of equation."), std::string::npos)
      << out;

  // Below NORMal nothing is printed, but the symbol is set.
  fresh_session();
  // The message level silences the report and not the assignment, so the absence of the line must
  // not be taken as a failed statement.
  const std::string quiet = run("SET MESSAGE=OFF END\nEVALUATE ( $X = 5 )\n");
  EXPECT_EQ(quiet.find("EVALUATE: symbol"), std::string::npos) << quiet;
  EXPECT_EQ(symbol_real("X"), 5.0);
}

}  // namespace
}  // namespace zeb
