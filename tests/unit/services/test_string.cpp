// Text helpers: capacity checks, lexical tests, number text, residue identifiers, wildcards, FORMAT.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"

namespace {

using namespace zeb;

// Pins down the text helpers by feeding them tables of inputs and comparing values, success flags,
// printed text and error reports. The handlers below take the place of the program's error
// reporting: two append to one shared list and the third throws. The fixture installs them,
// empties the list and resets the number format before each test, so a test can assert on exactly
// what its own calls reported. Helpers that print their complaint instead of reporting it are run
// through the stdout capture.
struct Report {
  std::string kind, routine, message;
  std::int64_t level = 0;
};
// The handlers are plain functions with nowhere to keep state, so the list lives in a
// function-local static. It outlasts each test, which is why SetUp, and tests that count reports
// per row, must clear it.
std::vector<Report>& reports() {
  static std::vector<Report> r;
  return r;
}
// Records and returns, so the helper under test carries on after its warning and the test can also
// check what it left in its outputs. The views are copied into strings because the text they point
// to may be gone when the test reads the list.
void rec_wrndie(std::int64_t level, std::string_view routine, std::string_view message) {
  reports().push_back({"wrndie", std::string(routine), std::string(message), level});
}
// This kind of report carries no level, so 0 is stored; only wrndie entries have a meaningful one.
void rec_dsperr(std::string_view routine, std::string_view message) {
  reports().push_back({"dsperr", std::string(routine), std::string(message), 0});
}
// Must not return, so it throws: the exception unwinds into the test instead of ending the whole
// test process.
[[noreturn]] void rec_die() { throw RunAborted{1}; }

class StringTest : public test::SettingsTest {
 protected:
  // Handlers and number format are reached through global functions, so a value set by one test
  // would otherwise leak into the next.
  void SetUp() override {
    set_report_handlers({rec_wrndie, rec_dsperr, rec_die});
    reports().clear();
    numfmt() = NumberFormat{};
  }

  // Returns only what f printed. Any result of f has to leave through a captured reference, as the
  // lambdas below do with ok.
  template <class F>
  static std::string captured(F&& f) {
    return test::capture_stdout(std::forward<F>(f));
  }
};

// Ten characters do not fit a capacity of 8: the target is emptied, neither cut to 8 nor left as
// "old". The second call has a capacity of exactly 10, which shows that the limit is inclusive and
// that success prints nothing.
TEST_F(StringTest, CopystPrintsTheBlockAndLeavesTargetEmpty) {
  std::string t = "old";
  bool ok = true;
  const std::string out = captured([&] { ok = copyst(t, 8, "0123456789"); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(t, "");
  // The whole block is compared, blanks included: both lengths are right-aligned in five columns,
  // so 10 has three blanks before it and 8 has four.
  EXPECT_EQ(out,
            " %COPYST-ERR: ST2MAX too small. Check input file.\n"
            "           Offending string:\"0123456789\"\n"
            "                with length=   10\n"
            "           Max allowed length of string=    8\n");
  const std::string quiet = captured([&] { ok = copyst(t, 10, "0123456789"); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(t, "0123456789");
  EXPECT_EQ(quiet, "");
}

// Unlike copyst, a failed append leaves the target as it was. Three plus three characters need 6,
// so 5 is refused and 6 is just enough.
TEST_F(StringTest, AddstKeepsTheTextWhenItDoesNotFit) {
  std::string s = "abc";
  bool ok = true;
  const std::string out = captured([&] { ok = addst(s, 5, "def"); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(out, " %ADDST-ERR: STMAX too small. Check code\n");
  EXPECT_TRUE(addst(s, 6, "def"));
  EXPECT_EQ(s, "abcdef");
}

// trimm returns the length without trailing blanks; leading and inner ones count, so " a b" gives
// 4. triml removes leading blanks only, so "  ab " keeps its last blank.
TEST_F(StringTest, Trimming) {
  EXPECT_EQ(trimm("ab  "), 2);
  EXPECT_EQ(trimm("   "), 0);
  EXPECT_EQ(trimm(""), 0);
  EXPECT_EQ(trimm(" a b"), 4);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"  ab ", "ab "}, {"ab", "ab"}, {"    ", ""}, {"", ""}, {" a b", "a b"}};
  for (const auto& c : cases) {
    std::string s = c.in;
    triml(s);
    EXPECT_EQ(s, c.out) << "[" << c.in << "]";
  }
}

// The two number tests judge only how the text begins: "1A" passes because a digit, or a point and
// a digit, comes first. chknumn also accepts a minus before that. chkwrd looks further than the
// start: "ABC_1" passes but "A-B" fails on its hyphen.
TEST_F(StringTest, LexicalTests) {
  const struct {
    const char* t;
    bool num, numn, wrd;
  } cases[] = {
      {"5", true, true, false},      {"-5", false, true, false},  {".5", true, true, false},
      {"-.5", false, true, false},   {"-x", false, false, false}, {".", false, false, false},
      {"-", false, false, false},    {"-.", false, false, false}, {"", false, false, false},
      {"ABC_1", false, false, true}, {"_x", false, false, true},  {"1A", true, true, false},
      {"A-B", false, false, false},  {".x", false, false, false}, {"a", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chknum(c.t), c.num) << c.t;
    EXPECT_EQ(chknumn(c.t), c.numn) << c.t;
    EXPECT_EQ(chkwrd(c.t), c.wrd) << c.t;
  }
}

// The shorter text is compared as if filled with blanks, so "ABC" and "ABC " are equal and the
// third argument alone decides the result. A byte below the blank, such as 0x01, therefore puts
// "AB" after the longer text. 0xE9 must count as 233; as a signed char it would be negative and
// sort first.
TEST_F(StringTest, OrderingPadsWithBlanksAndComparesUnsignedBytes) {
  EXPECT_TRUE(ltsteq("ABC", "ABD", false));
  EXPECT_FALSE(ltsteq("ABD", "ABC", true));
  EXPECT_FALSE(ltsteq("ABC", "ABC ", false));
  EXPECT_TRUE(ltsteq("ABC", "ABC ", true));
  EXPECT_TRUE(ltsteq("AB", "AB!", false));  // blank sorts before "!"
  EXPECT_FALSE(ltsteq("AB", "AB\x01", false));
  EXPECT_TRUE(ltsteq("A", "\xE9", false));  // bytes above 127 sort last
}

// Positions count from 1 and 0 means not found. The last place where the whole pattern fits wins,
// even if matches overlap: "AA" in "AAAA" gives 3, since a match from 4 would run past the end.
TEST_F(StringTest, BackwardSearch) {
  EXPECT_EQ(rindex("ABCABC", "BC"), 5);
  EXPECT_EQ(rindex("ABC", "ABC"), 1);
  EXPECT_EQ(rindex("AB", "ABC"), 0);
  EXPECT_EQ(rindex("ABCABC", "X"), 0);
  EXPECT_EQ(rindex("AAAA", "AA"), 3);
}

// Blanks are skipped wherever they stand, so "- 4 2" reads as -42, and a text of blanks alone is a
// valid 0 while an empty one fails. Leading zeros do not count towards overflow. The range is
// lopsided: 9223372036854775808 is refused, but with a minus it is the smallest 64-bit integer. A
// failure gives the value 0.
TEST_F(StringTest, IntegerText) {
  const struct {
    const char* t;
    bool ok;
    std::int64_t v;
  } cases[] = {
      {"-42", true, -42},
      {"12a", false, 0},
      {"", false, 0},  // no characters at all
      {"   ", true, 0},
      {"+5", true, 5},
      {"1 2", true, 12},
      {"- 4 2", true, -42},
      {"-", false, 0},
      {"1.5", false, 0},
      {"1E3", false, 0},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"000000000000000000001", true, 1},  // wider than a Fortran field of 20
      {"-00000000000000000009223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8", true, 123456789012345678},
      {"000000000000000000000009223372036854775808", false, 0},
      {"-000000000000000042", true, -42},
      {"999999999999999999", true, 999999999999999999},
      {"-999999999999999999", true, -999999999999999999},
      {"1000000000000000000", true, 1000000000000000000},
      {"+-5", false, 0},
      {"5-", false, 0},
      {"+", false, 0},
      {"-0", true, 0},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so a call that never sets ok fails the check
    // below.
    bool ok = !c.ok;
    EXPECT_EQ(decodi(c.t, ok), c.v) << c.t;
    EXPECT_EQ(ok, c.ok) << c.t;
  }
}

// Differs from decodi in that empty text is a valid 0. The exponent letter may be E or D in either
// case, or missing if a sign follows the mantissa: "1.5+3" is 1500. Too large a number fails,
// while too small a one is accepted as 0. Spellings that strtod would take, such as "inf", "NaN"
// and "0x10", are refused.
TEST_F(StringTest, RealText) {
  const struct {
    const char* t;
    bool ok;
    double v;
  } cases[] = {
      {"E", false, 0},
      {"d", false, 0},
      {"", true, 0},
      {"  ", true, 0},
      {"1.5D2", true, 150.0},
      {"-.5", true, -0.5},
      {"7", true, 7.0},
      {"1D-3", true, 0.001},
      {"1.5e+2", true, 150.0},
      {"1.5+3", true, 1500.0},
      {"1.5-3", true, 0.0015},
      {"1 .5", true, 1.5},
      {"1.5e", false, 0},
      {"1.5e+", false, 0},
      {"1.5.2", false, 0},
      {".", false, 0},
      {"-", false, 0},
      {"e5", false, 0},
      {"--1", false, 0},
      {"inf", false, 0},
      {"NaN", false, 0},
      {"1e400", false, 0},
      {"1e-400", true, 0.0},
      {"0x10", false, 0},
      {"1,5", false, 0},
      {"12a", false, 0},
      {"0.1", true, 0.1},
      {"3.14159265358979", true, 3.14159265358979},
      {"123456789012345678901", true, 123456789012345678901.0},
      {"3.141592653589793e+00", true, 3.141592653589793},
      {"1.400000000000000e+01", true, 14.0},
      {"-1.400000000000000000000000000000e+01", true, -14.0},
      {"1.5e99999999999999999999999", false, 0},
      {"1.5e-99999999999999999999999", true, 0.0},
      {"0.00000000000000000000000000e99999999999999999999999", true, 0.0},
      {"1.400000000000000e+0x", false, 0},
      {"1.400000000000000e+01 .", false, 0},
  };
  for (const auto& c : cases) {
    bool ok = !c.ok;
    const double v = decodf(c.t, ok);
    EXPECT_EQ(ok, c.ok) << c.t;
    EXPECT_EQ(v, c.v) << c.t;
  }
  // Hundreds of digits: the value they spell, or no number past the doubles.
  bool ok = false;
  // A 1 with 299 zeros is still a double; with 399 zeros it is beyond the largest, about 1.8e308,
  // and fails.
  EXPECT_EQ(decodf("1" + std::string(299, '0'), ok), 1e299);
  EXPECT_TRUE(ok);
  EXPECT_EQ(decodf("1" + std::string(399, '0'), ok), 0.0);
  EXPECT_FALSE(ok);
  // The 1 stands in the 400th decimal place, so the digits alone are worth 1e-400 and the exponent
  // brings them back to 1. Judging the range of either part by itself would give 0 or a failure.
  EXPECT_EQ(decodf("0." + std::string(399, '0') + "1e400", ok), 1.0);
  EXPECT_TRUE(ok);
}

// Every value is the correctly rounded double of its text, as strtod gives
// it: short mantissas, the longest exactly held ones and longer, powers of
// ten at and past the exactly held ones, both exponent letters and the bare
// sign, leading zeros, a point at either end.
TEST_F(StringTest, RealTextRoundsCorrectly) {
  // The long pair starting 1.000000000000000111 tests the rounding edge. The text ending in 125
  // lies exactly halfway between 1 and the next double and rounds to the even one, 1; the one
  // ending in 126 is just above halfway and must round up.
  const struct {
    const char* t;
    // Needs its own spelling because strtod knows neither a D exponent nor one without a letter.
    const char* c;  // the same number as strtod reads it
  } table[] = {
      {"0.1", "0.1"},
      {"+0.3", "0.3"},
      {"-0.000", "-0"},
      {"999999999999999", "999999999999999"},
      {"9007199254740993", "9007199254740993"},
      {"1234567.89012345", "1234567.89012345"},
      {"1234567.890123456", "1234567.890123456"},
      {"0.000000000000001", "1e-15"},
      {"123456789012345D7", "123456789012345e7"},
      {"123456789012345D8", "123456789012345e8"},
      {"1.7976931348623E308", "1.7976931348623e308"},
      {"4.9E-324", "4.9e-324"},
      {"2.2250738585072e-308", "2.2250738585072e-308"},
      {"1e22", "1e22"},
      {"1e23", "1e23"},
      {"3-22", "3e-22"},
      {"3-23", "3e-23"},
      {"7.e+5", "7e5"},
      {".7d-5", "0.7e-5"},
      {"00000000000000012.5", "12.5"},
      {"8.5-0", "8.5"},
      {"-473.221", "-473.221"},
      {"359.9995", "359.9995"},
      {"3.141592653589793238462643383279502884197", "3.141592653589793238462643383279502884197"},
      {"1.7976931348623157e+308", "1.7976931348623157e308"},
      {"2.4703282292062328e-324", "2.4703282292062328e-324"},
      {"1.00000000000000011102230246251565404236316680908203125", "1.00000000000000011102230246251565404236316680908203125"},
      {"1.00000000000000011102230246251565404236316680908203126", "1.00000000000000011102230246251565404236316680908203126"},
      {"1234567890123456789012345678901234567890d-40", "1234567890123456789012345678901234567890e-40"},
      {"0.000000000000000000000000000000000000012345678901234567890+60", "12345678901234567890e3"},
      {"1234567890123456789.e5", "1234567890123456789e5"},
  };
  for (const auto& c : table) {
    bool ok = false;
    const double v = decodf(c.t, ok);
    EXPECT_TRUE(ok) << c.t;
    // Compares bits, not values: == would accept 0 for the "-0.000" row, which must give a
    // negative zero.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(std::strtod(c.c, nullptr))) << c.t;
  }
  // Numbers of every shape the fixed-column files hold and more: 1 to 30
  // digits, the point anywhere, exponents up to 30 either way.
  std::mt19937_64 rng(77);
  const char letters[] = {'E', 'e', 'D', 'd'};
  // The generator has a fixed seed, so a failing text comes back on the next run. Adding or
  // reordering draws inside the loop changes all the numbers after it.
  for (int trial = 0; trial < 200000; ++trial) {
    const int digits = 1 + static_cast<int>(rng() % 30);
    std::string mantissa;
    for (int d = 0; d < digits; ++d) mantissa += static_cast<char>('0' + rng() % 10);
    // Runs from 0 to digits inclusive, so the point can also stand before the first digit or after
    // the last. At least one digit is always there, so the text is never a point alone.
    const int point = static_cast<int>(rng() % (static_cast<unsigned>(digits) + 1));
    mantissa.insert(static_cast<std::size_t>(point), ".");
    const std::string sign = rng() % 3 == 0 ? "-" : (rng() % 4 == 0 ? "+" : "");
    std::string text = sign + mantissa, canonical = sign + mantissa;
    if (rng() % 2 == 0) {
      // The remainder is 0 to 60, so e runs from -30 to 30.
      const int e = static_cast<int>(rng() % 61) - 30;
      const std::string ev = std::to_string(std::abs(e));
      const char* esign = e < 0 ? "-" : (rng() % 2 == 0 ? "+" : "");
      // About one in five negative exponents is written without its letter, as in "1.5-3". A
      // positive one keeps its letter, since its sign may be left out and the digits would then
      // run into the mantissa. The brackets around esign + ev are needed: a char plus a const
      // char* would move the pointer instead of joining text.
      text += rng() % 5 == 0 && e < 0 ? std::string("-") + ev : letters[rng() % 4] + (esign + ev);
      canonical += "e" + (e < 0 ? "-" : std::string()) + ev;
    }
    bool ok = false;
    const double v = decodf(text, ok);
    // ASSERT ends the test at the first bad text; EXPECT could print a failure for each of the
    // 200000 trials.
    ASSERT_TRUE(ok) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(std::strtod(canonical.c_str(), nullptr)))
        << text;
  }
}

// The brackets are optional, but an opening one needs its partner. The two parts are not treated
// alike: an empty real part reads as 0, so "(,2)" passes, while an empty imaginary part fails.
// Text without a comma, such as "5", is accepted with the value zero.
TEST_F(StringTest, ComplexText) {
  const struct {
    const char* t;
    bool ok;
    std::complex<double> v;
  } cases[] = {
      {"(1,2)", true, {1, 2}}, {"1.5,-2", true, {1.5, -2}}, {"(1,2", false, {}},  {"(,2)", true, {0, 2}},
      {"(1,)", false, {}},     {"(a,2)", false, {}},        {"(1,b)", false, {}}, {"5", true, {}},
      {"(", false, {}},
  };
  for (const auto& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(decodc(c.t, ok), c.v) << c.t;
    EXPECT_EQ(ok, c.ok) << c.t;
  }
}

// The capacity includes the sign: -1234567 takes 8 characters, and the smallest 64-bit integer
// takes 20. One too few empties the target and prints a message.
TEST_F(StringTest, EncodiNeedsRoom) {
  std::string t;
  EXPECT_TRUE(encodi(-1234567, t, 8));
  EXPECT_EQ(t, "-1234567");
  EXPECT_TRUE(encodi(std::numeric_limits<std::int64_t>::min(), t, 20));
  EXPECT_EQ(t, "-9223372036854775808");
  bool ok = true;
  const std::string out = captured([&] { ok = encodi(-1234567, t, 7); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(t, "");
  EXPECT_EQ(out, " %ENCODI-ERR: check STMAX\n");
}

// Trailing zeros of the mantissa go, and the point with them if nothing follows it, but zeros
// before the point stay: 100 remains "100". Values below 0.1 or too long for the plain form get an
// exponent, hence "0.1" but "1E-03". The sign of a negative zero is dropped.
TEST_F(StringTest, EncodfShortensTheNumberFormat) {
  const struct {
    double v;
    const char* t;
  } cases[] = {
      {1.5, "1.5"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "0"},
      {1.5e7, "1.5E+07"},
      {1.0e-5, "1E-05"},
      {-2.25, "-2.25"},
      {0.001, "1E-03"},
      {123456.0, "123456"},
      {0.1, "0.1"},
      {99999.5, "99999.5"},
      {1234567.0, "1.234567E+06"},
      {3.14159265358979, "3.14159"},
      {-1e-7, "-1E-07"},
      // gfortran writes three-digit exponents without the letter; the letter
      // is put back so that the zeros of the exponent are never taken for
      // zeros of the mantissa.
      {1e100, "1E+100"},
      {-1.5e-100, "-1.5E-100"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    std::string t;
    EXPECT_TRUE(encodf(c.v, t, 40)) << c.v;
    EXPECT_EQ(t, c.t) << c.v;
  }
  // SET PRECision=15
  numfmt().NUMBER_FORMAT = "(1PG22.15)          ";
  // Matches the field width 22 inside the format text above; the two are set together.
  numfmt().NUMBER_WIDTH = 22;
  std::string t;
  encodf(1.0 / 3.0, t, 40);
  EXPECT_EQ(t, "0.333333333333333");
  encodf(0.1, t, 40);
  EXPECT_EQ(t, "0.1");
  encodf(-1.5e20, t, 40);
  EXPECT_EQ(t, "-1.5E+20");
  encodf(1e-100, t, 40);
  EXPECT_EQ(t, "1E-100");
  numfmt() = NumberFormat{};

  bool ok = true;
  // "1.5E+07" has seven characters, one more than the capacity. The default format was restored
  // above, so the length is that of the earlier rows.
  const std::string out = captured([&] { ok = encodf(1.5e7, t, 6); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(t, "");
  EXPECT_EQ(out, " %ENCODF-ERR: check STMAX\n");
}

// Each part gets the short form of encodf. The capacity of 0 does not stop the text here: "(1,2)"
// is written in full.
TEST_F(StringTest, EncodcWritesThePair) {
  std::string t;
  EXPECT_TRUE(encodc({1.0, 2.0}, t, 0));
  EXPECT_EQ(t, "(1,2)");
  encodc({1.5e7, -2.25}, t, 0);
  EXPECT_EQ(t, "(1.5E+07,-2.25)");
}

// Splits an identifier into its number and a trailing letter, which is blank if there is none.
// Four characters starting with a letter continue the count past 9999 in base 36: A000 is 10000,
// ZZZZ is 10000 + 26*36*36*36 - 1 = 1223055, and a000 is the next one. Mixed case such as "A00a"
// is refused. A lone "A" fails, yet its letter is still returned.
TEST_F(StringTest, ResidueIdentifiers) {
  const struct {
    const char* t;
    bool ok;
    std::int64_t n;
    char code;
  } cases[] = {
      {"100A", true, 100, 'A'}, {"100", true, 100, ' '},    {"A000", true, 10000, ' '},   {"A", false, 0, 'A'},
      {"", true, 0, ' '},       {"   ", true, 0, ' '},      {"12a ", true, 12, 'a'},      {"A000B", true, 10000, 'B'},
      {"-5", true, -5, ' '},    {"1X2", false, 0, ' '},     {"ZZZZ", true, 1223055, ' '}, {"a000", true, 1223056, ' '},
      {"A00a", false, 0, ' '},  {"9999Z", true, 9999, 'Z'},
  };
  for (const auto& c : cases) {
    // Neither -1 nor '?' is expected in any row, so an output that was never written shows up,
    // also in the failing rows.
    std::int64_t n = -1;
    char code = '?';
    EXPECT_EQ(spliti(c.t, n, code), c.ok) << c.t;
    EXPECT_EQ(n, c.n) << c.t;
    EXPECT_EQ(code, c.code) << c.t;
  }
}

// The rows show * taking any run, % one character, # a run of digits that may be empty, + exactly
// one digit, and a backslash making the next character literal. Trailing blanks are ignored on
// both sides, and case matters. Some rows need backtracking: for "H#1" against "H221" the # must
// stop after 22 to leave the last 1, and in "*1#" against "A1B1" the star must pass the first 1.
TEST_F(StringTest, WildcardMatching) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"C*", "CA", true},         {"C*", "C", true},     {"C%", "CA", true},
      {"C%", "C", false},         {"H#", "H", true},     {"H#", "H1", true},
      {"H#", "H12", true},        {"H#", "HA", false},   {"H+", "H1", true},
      {"H+", "H", false},         {"H+", "H12", false},  {"\\*", "*", true},
      {"\\*", "A", false},        {"*A*", "BAC", true},  {"CA  ", "CA", true},
      {"CA", "CA  ", true},       {"ca", "CA", false},   {"*", "", true},
      {"#*", "   ", true},        {"", "  ", true},      {"%", "", false},
      {"C\\", "C", true},         {"\\\\", "\\", true},  {"H#1", "H221", true},
      {"H#1", "H22", false},      {"*1#", "A1B1", true}, {"*1#", "A1B", false},
      {"C%*", "C", false},        {"*A", "BAA", true},   {"A*B*C", "AXXBYYC", true},
      {"A*B*C", "AXXBYY", false}, {"\\%", "%", true},    {"\\%", "A", false},
      {"C+#", "C1", true},        {"C+#", "C", false},
  };
  for (const auto& c : cases) {
    const WildcardPattern p(c.pattern);
    EXPECT_EQ(p.match(c.name), c.match) << c.pattern << " vs [" << c.name << "]";
    // the fast path of many names must agree with one name at a time
    std::vector<std::string> names(7, c.name);
    bool flags[7] = {};
    eqstwc(names, c.pattern, flags);
    for (const bool f : flags) EXPECT_EQ(f, c.match) << c.pattern << " vs [" << c.name << "] (7 names)";
  }
  // An escaped star is a plain character, so "C\*" counts as having no wildcard.
  EXPECT_FALSE(WildcardPattern("CA").has_wildcard());
  EXPECT_FALSE(WildcardPattern("C\\*").has_wildcard());
  EXPECT_TRUE(WildcardPattern("C+").has_wildcard());
  // None of these patterns may fill the match stack, which would have been reported.
  EXPECT_TRUE(reports().empty());
}

// The limit lies between 33 and 34 starred runs. Overflow is a third result beside Yes and No, so
// that a caller can tell a pattern that was too deep from one that did not match.
TEST_F(StringTest, WildcardStackOverflowIsReportedAndStopsTheScan) {
  const std::string p33(33, '*');
  const std::string p34(34, '*');
  EXPECT_EQ(WildcardPattern(p33).try_match("AB"), WildcardPattern::Result::Yes);
  EXPECT_EQ(WildcardPattern(p34).try_match("AB"), WildcardPattern::Result::Overflow);
  // A literal that fails before the 34th run is reached never fills the stack.
  EXPECT_EQ(WildcardPattern("X" + p34).try_match("AB"), WildcardPattern::Result::No);

  std::vector<std::string> names = {"AB", "CD", "EF"};
  bool flags[3] = {false, true, true};
  // No name starts with X, so each one fails before the stars. The flags that were true must
  // become false: a name that does not match is written, not skipped.
  eqstwc(names, "X" + p34, flags);
  EXPECT_FALSE(flags[0]);
  EXPECT_FALSE(flags[1]);
  ASSERT_TRUE(reports().empty());
  names = {"XA", "XB", "XC"};
  bool flags2[3] = {false, true, false};
  // "XA" gets past the X and overflows on the first name. All three names would overflow, so a
  // single report shows that the scan stopped there.
  eqstwc(names, "X" + p34, flags2);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].kind, "wrndie");
  EXPECT_EQ(reports()[0].level, -5);
  EXPECT_EQ(reports()[0].routine, "EQSTWC");
  EXPECT_EQ(reports()[0].message, " STKSIZ (routine EQSTWC) exceeded.  --> recompile.");
  // the flags from the failing one on are left as they were
  EXPECT_FALSE(flags2[0]);
  EXPECT_TRUE(flags2[1]);
  EXPECT_FALSE(flags2[2]);
}

// The first name has no b, so all ways of sharing its 260 letters among the stars must be ruled
// out; the second ends in b and must still match. The five seconds are a loose bound, there to
// catch explosive growth and not small changes in speed.
TEST_F(StringTest, WildcardBacktrackingStaysPolynomial) {
  // Plain backtracking takes exponential time on this; failed states are remembered.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string name(260, 'a');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WildcardPattern(pattern).match(name));
  EXPECT_TRUE(WildcardPattern(pattern).match(name + "b"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(StringTest, EqstwcOverManyAtomNames) {
  std::vector<std::string> names;
  names.reserve(500000);
  const char* base[] = {"CA", "CB", "N", "O", "HG12", "HB1", "C", "CA  "};
  for (int i = 0; i < 500000; ++i) names.emplace_back(base[i % 8]);
  // A std::vector<bool> packs its elements into bits and cannot be viewed as a span of bool, so a
  // plain array is used. The trailing () sets it to false.
  std::unique_ptr<bool[]> storage(new bool[names.size()]());
  std::span<bool> flags(storage.get(), names.size());
  eqstwc(names, "CA", flags);
  std::int64_t n = 0;
  for (const bool f : flags) n += f;
  // Each of the 8 base names occurs 500000 / 8 = 62500 times. "CA" and "CA  " both match, which
  // gives 125000.
  EXPECT_EQ(n, 125000);
  // The flags still hold the CA matches. HG12 and HB1 are other names, so a call that failed to
  // clear old flags would give 250000 here.
  eqstwc(names, "H*", flags);
  n = 0;
  for (const bool f : flags) n += f;
  EXPECT_EQ(n, 125000);
  eqstwc(names, "H%#", flags);
  n = 0;
  for (const bool f : flags) n += f;
  EXPECT_EQ(n, 125000);
}

// Integer formats cut the fraction off, so 2.7 gives 2. In I5 a number past 99999 goes on in base
// 36: 123456 is 23456 beyond A0000, and 23456 = 18*1296 + 3*36 + 20, written 0I3K, hence "A0I3K".
// Numbers too large even for that fill the field with stars and still succeed.
TEST_F(StringTest, FormatFunction) {
  const struct {
    // Selects which value is formatted: r for DP, c for DC, and s for ST and LO. The other fields
    // are fillers.
    const char* type;
    double r;
    std::complex<double> c;
    const char* s;
    // Empty or "*" means no format, and numbers then get the same short form as in encodf and
    // encodc.
    const char* format;
    std::int64_t cap;
    bool ok;
    const char* out;
  } cases[] = {
      {"DP", 3.14159, {}, "", "F8.3", 80, true, "   3.142"},
      {"DP", 123456.0, {}, "", "I5", 80, true, "A0I3K"},
      {"DP", 12345.0, {}, "", "I5", 80, true, "12345"},
      {"DP", 9999.0, {}, "", "I4", 80, true, "9999"},
      {"DP", 10000.7, {}, "", "I4", 80, true, "A000"},
      {"DP", 1e300, {}, "", "I4", 80, true, "****"},
      {"DP", 2.7, {}, "", "I6", 80, true, "     2"},
      {"DP", -2.7, {}, "", "I6", 80, true, "    -2"},
      {"DP", 1.5, {}, "", "1PG13.6", 80, true, "  1.50000    "},
      {"DP", 1.5, {}, "", "", 80, true, "1.5"},
      {"DP", 1.5e7, {}, "", "*", 80, true, "1.5E+07"},
      {"DP", 3.14159, {}, "", "A3", 80, false, "?"},
      {"DP", std::nan(""), {}, "", "I5", 80, false, "?"},
      {"DP", 1e30, {}, "", "I5", 80, true, "*****"},
      {"DP", 1e30, {}, "", "I8", 80, false, "?"},  // no integer holds it
      {"DP", 3.14159, {}, "", "F8.3/", 80, false, "?"},
      {"DP", 3.14159, {}, "", "F30.3", 20, false, "?"},
      {"DP", 3.14159, {}, "", "F8.3)", 80, false, "?"},
      {"DP", 3.14159, {}, "", "F8.x", 80, false, "?"},
      // the mark of a real must stand before the last position
      {"DP", 3.14159, {}, "", "F8.3", 9, false, "?"},
      {"DP", 3.14159, {}, "", "F8.3", 10, true, "   3.142"},
      {"DC", 0, {1, 2}, "", "F5.1", 80, true, "  1.0  2.0"},
      {"DC", 0, {1, 2}, "", "", 80, true, "(1,2)"},
      {"ST", 0, {}, "abc", "A2", 80, true, "ab"},
      {"ST", 0, {}, "abc", "A5", 80, true, "  abc"},
      {"ST", 0, {}, "abc", "", 80, true, "abc"},
      {"ST", 0, {}, "abcdefgh", "A8", 9, true, "abcdefgh"},
      {"ST", 0, {}, "abc", "F8.3", 80, false, "?"},
      {"LO", 0, {}, "TRUE", "L2", 80, true, " T"},
      {"LO", 0, {}, "FALSE", "L3", 80, true, "  F"},
      {"LO", 0, {}, "TRUE", "", 80, true, "TRUE"},
      {"LO", 0, {}, "TRUE", "I2", 80, false, "?"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the count below belongs to this call alone.
    reports().clear();
    // The old text shows that a failing call, too, overwrites its output, with "?".
    std::string out = "junk";
    const bool ok = strfmt(out, c.cap, c.type, c.c, c.r, c.s, c.format);
    EXPECT_EQ(ok, c.ok) << c.type << " " << c.format;
    EXPECT_EQ(out, c.out) << c.type << " " << c.format;
    if (!c.ok) {
      // ASSERT, because the lines below read element 0, which does not exist if nothing was
      // reported.
      ASSERT_EQ(reports().size(), 1u) << c.format;
      EXPECT_EQ(reports()[0].kind, "dsperr");
      EXPECT_EQ(reports()[0].routine, "STRFMT");
      EXPECT_EQ(reports()[0].message, "Incorrect FORMAT statement");
    } else {
      EXPECT_TRUE(reports().empty()) << c.format;
    }
  }
  reports().clear();
  std::string out;
  // The format is valid, so it is the unknown type code that fails, with a message of its own.
  EXPECT_FALSE(strfmt(out, 80, "XX", {}, 1.0, "", "F8.3"));
  EXPECT_EQ(out, "?");
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].message, "Corrupt variable tables");
}

// A blank format counts as none, so the six characters are copied as they are into a capacity of
// 4. copyst prints its block and empties the output, yet strfmt still returns true: the result
// alone does not tell a caller that the text was lost.
TEST_F(StringTest, FormatFunctionCopiesLongStringsWithTheCopystBlock) {
  std::string out;
  bool ok = false;
  const std::string printed = captured([&] { ok = strfmt(out, 4, "ST", {}, 0, "abcdef", " "); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "");
  EXPECT_NE(printed.find(" %COPYST-ERR: ST2MAX too small. Check input file."), std::string::npos);
}

}  // namespace
