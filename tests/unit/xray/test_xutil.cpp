// Object look-up by name, map statistics against numpy, least-squares lines, integer vectors, Miller-index order and the leaf routines.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interpreter/parser.hpp"
#include "services/machine_f.hpp"
#include "services/state.hpp"
#include "unit/interpreter/script_fixture.hpp"
#include "unit/model/symbol_fixture.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {
namespace {

using test::captured;

// Runs f with `text` as the input it reads (abort level OFF); returns standard output.
template <class F>
std::string with_input(const std::string& text, F&& f) {
  test::run_script_text("");
  timer().ABORT_LEVEL = -6;
  // The temporary ofstream is destroyed at the end of its statement, so the text is on disk and
  // the file closed before vopen opens the same path. The added newline ends the last line of the
  // text.
  const std::string path = test::temp_name(".inp");
  { std::ofstream(path) << text << "\n"; }
  bool err = false;
  vopen(91, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  // The reader is pointed straight at the unit just opened, as stream level 1, so 91 has to agree
  // in vopen, here and in vclose. Clearing the command line and its position makes the first word
  // read come from the file and not from text left over earlier.
  r.STREAM_LEVEL = 1;
  r.STREAM_UNIT[1] = 91;
  r.INPUT_EOF = false;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  // With echo off, the text captured from f can be compared with an empty string, as the
  // successful look-ups need.
  r.ECHO_FLAG = false;
  const std::string out = captured(f);
  vclose(91, "KEEP", err);
  std::remove(path.c_str());
  r.ECHO_FLAG = true;
  timer() = Timer{};
  return out;
}

// The two lists run in parallel: the type of kNames[i] is kTypes[i]. The routines count positions
// from 1, so ABC is object 3 and its type REAL sits at kTypes[2].
const std::vector<std::string> kNames = {"FOBS", "FCALC", "ABC", "K"};
const std::vector<std::string> kTypes = {"COMP", "COMP", "REAL", "INTE"};

TEST(ObjectLookup, GetiobjReadsANameAfterItsPrompt) {
  struct Case {
    const char* input;
    std::int64_t n;
    const char* pseudo;
    // The position getiobj is given and the one it leaves. A positive value is the one-based place
    // in the names, a negative one the place of a letter in pseudo (with "HKL", h gives -1 and l
    // gives -3), and 0 means undefined.
    std::int64_t before, after;
    const char* line;  // a line the output holds ("" none at all)
  };
  // Unquoted words are matched in upper case, so fcalc finds FCALC at 2, while a quoted "fobs"
  // keeps its case and matches nothing. Only the first n names count: FCALC with n = 1 is
  // undeclared. A "?" prints the current object and leaves the position alone, as with 3, which
  // shows ABC.
  const Case cases[] = {
      {"fcalc", 4, "HKL", 0, 2, ""},
      {"= abc", 4, "HKL", 0, 3, ""},
      {"\"fobs\"", 4, "", 0, 0, " %STAR-ERR: reciprocal space object \"fobs\" not declared."},
      // a declared object K hides the pseudo-name; beyond n it is the index
      {"k", 4, "HKL", 0, 4, ""},
      {"k", 3, "HKL", 0, -2, ""},
      {"h", 3, "HKL", 1, -1, ""},
      {"l", 3, "HKL", 1, -3, ""},
      {"h", 3, "", 1, 0, " %STAR-ERR: reciprocal space object \"H\" not declared."},
      {"fcalc", 1, "HKL", 0, 0, " %STAR-ERR: reciprocal space object \"FCALC\" not declared."},
      {"?", 4, "HKL", 0, 0, " object=<undefined>"},
      {"?", 4, "HKL", 3, 3, " object=ABC"},
  };
  for (const Case& c : cases) {
    std::int64_t pos = c.before;
    const std::string out = with_input(c.input, [&] {
      getiobj(pos, c.n, kNames, c.pseudo, "object=", "reciprocal", "STAR");
    });
    EXPECT_EQ(pos, c.after) << c.input;
    if (c.line[0] == '\0') {
      EXPECT_EQ(out, "") << c.input;
    } else {
      // The newline is part of the search, so the expected text has to reach the end of its output
      // line and a longer name starting the same way does not pass.
      EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << c.input << "\n" << out;
    }
    // A "?" on an undefined object also ends at 0, but that is an answer to a query and not a
    // failed look-up, so it is left out here.
    if (c.after == 0 && std::string(c.input) != "?") {
      EXPECT_NE(out.find("object undeclared."), std::string::npos) << out;
    }
  }
  // Real space, as the flag map asks.
  const std::vector<std::string> maps = {"MAP1", "MAP2"};
  std::int64_t pos = 0;
  const std::string out = with_input("map3", [&] { getiobj(pos, 2, maps, "", "RSOBject=", "real", "FMAP"); });
  EXPECT_NE(out.find(" %FMAP-ERR: real space object \"MAP3\" not declared."), std::string::npos) << out;
}

TEST(ObjectLookup, FindTypeCheckAndEchoes) {
  EXPECT_EQ(fndiobj(4, kNames, "ABC"), 3);
  EXPECT_EQ(fndiobj(4, kNames, "ABC  "), 3);  // trailing blanks do not count
  EXPECT_EQ(fndiobj(4, kNames, "abc"), 0);    // case counts
  EXPECT_EQ(fndiobj(2, kNames, "ABC"), 0);
  EXPECT_EQ(fndiobj(0, kNames, "FOBS"), 0);
  EXPECT_EQ(fndiobj(-1, kNames, "FOBS"), 0);

  test::run_script_text("");
  timer().ABORT_LEVEL = -6;
  struct Case {
    std::int64_t pos;
    const char* required;
    std::int64_t after;
    bool message;
  };
  // Object 3 is REAL, so asking for COMP prints the message and resets the position to 0.
  // Positions of 0 and below have no entry in the type list and must pass through unchanged and
  // silent, which keeps a pseudo-name such as -2 usable.
  const Case cases[] = {{1, "COMP", 1, false}, {3, "COMP", 0, true}, {4, "INTE", 4, false},
                        {0, "COMP", 0, false}, {-2, "REAL", -2, false}};
  for (const Case& c : cases) {
    std::int64_t pos = c.pos;
    const std::string out = captured([&] { chksftype(pos, kNames, kTypes, c.required, "XCALCS"); });
    EXPECT_EQ(pos, c.after) << c.pos;
    if (c.message) {
      EXPECT_NE(out.find(" %XCALCS-ERR: reciprocal space object \"ABC\" is of the wrong type.\n"), std::string::npos)
          << out;
      EXPECT_NE(out.find("TYPE MISMATCH."), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "") << c.pos;
    }
  }
  EXPECT_EQ(captured([] { echoobj(2, kNames, "object="); }), " object=FCALC\n");
  // Only positions of declared objects have a name to show; a negative one prints as undefined.
  EXPECT_EQ(captured([] { echoobj(-1, kNames, "object="); }), " object=<undefined>\n");
  EXPECT_EQ(captured([] { echological("anomalous", true); }), " anomalous=true\n");
  EXPECT_EQ(captured([] { echological("anomalous", false); }), " anomalous=false\n");
  // Puts the default timer back, so the changed abort level does not carry over into later tests.
  timer() = Timer{};
}

// The fixture's cases: the text after the values holds numpy's results.
struct Fixture {
  // Entry k of the wanted vectors belongs to entry k of the values. map_want holds minimum,
  // maximum, average and sigma in that order; line_want holds b, m and c.
  std::vector<std::vector<double>> map_values, map_want, line_x, line_y, line_want;
};

Fixture numpy_cases() {
  Fixture f;
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/xray/xutil_numpy.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string tag;
    std::size_t n = 0;
    ls >> tag >> n;
    // Each call goes on where the last one stopped, so the calls below must keep the order of the
    // numbers on the line. Numbers absent at the end of a line come out as 0.
    auto read = [&](std::size_t k) {
      std::vector<double> v(k);
      for (double& x : v) ls >> x;
      return v;
    };
    if (tag == "MAPSTAT") {
      f.map_values.push_back(read(n));
      f.map_want.push_back(read(4));
    } else if (tag == "LINE") {
      f.line_x.push_back(read(n));
      f.line_y.push_back(read(n));
      f.line_want.push_back(read(3));
    }
  }
  return f;
}

TEST(MapStatistics, AgreeWithNumpy) {
  const Fixture f = numpy_cases();
  // An unreadable file gives an empty fixture, and the loop below would then pass without checking
  // anything; the assertion stops the test first.
  ASSERT_GE(f.map_values.size(), 6u) << "xutil_numpy.txt missing";
  for (std::size_t k = 0; k < f.map_values.size(); ++k) {
    std::vector<float> v(f.map_values[k].begin(), f.map_values[k].end());
    const MapStats s = map_statistics(v);
    const std::vector<double>& w = f.map_want[k];
    EXPECT_EQ(s.min, w[0]) << "case " << k;
    EXPECT_EQ(s.max, w[1]) << "case " << k;
    // The tolerance is absolute for averages up to 1 in size and relative above: an average of 250
    // may be off by 2.5e-11. Sigma is also scaled by the average, because rounding in sums of
    // squares grows with the size of the values and not with their spread.
    EXPECT_NEAR(s.ave, w[2], 1e-13 * std::max(1.0, std::abs(w[2]))) << "case " << k;
    EXPECT_NEAR(s.sigma, w[3], 1e-12 * std::max(1.0, std::abs(w[2]))) << "case " << k;
    EXPECT_FALSE(std::isnan(s.sigma)) << "case " << k;
  }
  const MapStats none = map_statistics({});
  EXPECT_EQ(none.min, 0.0);
  EXPECT_EQ(none.sigma, 0.0);
}

// Constant maps of every size give sigma 0 exactly (squares of single
// values rounded to single precision, or large sums of squares cancelling,
// leave a spurious sigma) and their value as the average.
TEST(MapStatistics, ConstantMapsHaveNoSpread) {
  struct Case {
    float value;
    std::size_t n;
  };
  // The sizes and values strain the sums in different ways. The square of 3.0e38 overflows single
  // precision and that of 1e-30 underflows to 0, while both fit in double; the long maps let
  // rounding errors pile up.
  const Case cases[] = {{8.5912f / 2, 12960},   {8.5912f / 2, 262144}, {0.3f, 1000},  {-2.5f, 1},
                        {1e-30f, 4096},         {-7.0e4f, 30000},      {3.0e38f, 64}, {0.0f, 100},
                        {1.17549435e-38f, 500}, {123.456f, 100000}};
  for (const Case& c : cases) {
    const std::vector<float> v(c.n, c.value);
    const MapStats s = map_statistics(v);
    EXPECT_EQ(s.sigma, 0.0) << c.value << " x " << c.n;
    EXPECT_EQ(s.ave, static_cast<double>(c.value)) << c.value << " x " << c.n;
    EXPECT_EQ(s.min, static_cast<double>(c.value));
    EXPECT_EQ(s.max, static_cast<double>(c.value));
  }
  test::run_script_text("");
  const std::vector<float> flat(12960, 8.5912f / 2);
  // The label is put directly before each name, so "t" gives "tmin"; a separating blank has to be
  // part of the label, as in "rho " below.
  EXPECT_EQ(captured([&] { mapstat(flat, "t", true); }),
            " tmin =      4.29560    \n tmax =      4.29560    \n tave =      4.29560    \n"
            " tsigma =    0.00000    \n");
}

TEST(MapStatistics, Lines) {
  test::run_script_text("");
  const std::vector<float> v = {1, 2, 3, 4};
  // Sigma divides by the number of values, not by one less: the squared deviations from 2.5 add up
  // to 5, 5 / 4 is 1.25 and its root is 1.11803.
  EXPECT_EQ(captured([&] { mapstat(v, "rho ", true); }),
            " rho min =      1.00000    \n rho max =      4.00000    \n rho ave =      2.50000    \n"
            " rho sigma =    1.11803    \n");
  // The last argument decides whether average and sigma are printed after the extremes.
  EXPECT_EQ(captured([&] { mapstat(v, "", false); }), " min =      1.00000    \n max =      4.00000    \n");
  EXPECT_EQ(captured([&] { mapstat({}, "", true); }),
            " min =      0.00000    \n max =      0.00000    \n ave =      0.00000    \n sigma =    0.00000    \n");
}

TEST(LeastSquaresLine, AgreesWithNumpyAndDegenerateSetsGiveZeros) {
  const Fixture f = numpy_cases();
  ASSERT_GE(f.line_x.size(), 4u) << "xutil_numpy.txt missing";
  auto fit = [](const std::vector<double>& x, const std::vector<double>& y) {
    double sx = 0, sx2 = 0, sy = 0, sy2 = 0, sxy = 0;
    // The extremes start from the first point, not from 0, since a set lying wholly above 0 would
    // otherwise report a minimum it does not contain. An empty set passes zeros throughout.
    double xmin = x.empty() ? 0 : x[0], xmax = xmin, ymin = y.empty() ? 0 : y[0], ymax = ymin;
    for (std::size_t i = 0; i < x.size(); ++i) {
      sx += x[i];
      sx2 += x[i] * x[i];
      sy += y[i];
      sy2 += y[i] * y[i];
      sxy += x[i] * y[i];
      xmin = std::min(xmin, x[i]);
      xmax = std::max(xmax, x[i]);
      ymin = std::min(ymin, y[i]);
      ymax = std::max(ymax, y[i]);
    }
    return sum2bmc(static_cast<std::int64_t>(x.size()), xmin, xmax, ymin, ymax, sx, sx2, sy, sy2, sxy);
  };
  for (std::size_t k = 0; k < f.line_x.size(); ++k) {
    const LineFit l = fit(f.line_x[k], f.line_y[k]);
    const std::vector<double>& w = f.line_want[k];
    EXPECT_NEAR(l.b, w[0], 1e-9 * std::max(1.0, std::abs(w[0]))) << "case " << k;
    EXPECT_NEAR(l.m, w[1], 1e-9 * std::max(1.0, std::abs(w[1]))) << "case " << k;
    EXPECT_NEAR(l.c, w[2], 1e-12) << "case " << k;
  }
  struct Case {
    std::vector<double> x, y;
    double b, m, c;
  };
  // A spread counts as none when it is tiny beside the other one, not only when it is exactly 0.
  // In the fourth set x spans 1e-9 against 10 for y, so all results are 0; in the last the roles
  // are swapped and b becomes the mean, 3 + 1e-9 / 3.
  const Case degenerate[] = {
      {{}, {}, 0, 0, 0},
      {{2, 2, 2}, {1, 5, 9}, 0, 0, 0},                // x constant
      {{1, 2, 3}, {7, 7, 7}, 7, 0, 0},                // y constant: b is y
      {{1, 1 + 1e-9, 1}, {0, 5, 10}, 0, 0, 0},        // x spread far below y's
      {{0, 5, 10}, {3, 3 + 1e-9, 3}, 3 + 1e-9 / 3, 0, 0},  // y spread far below x's: b the mean
  };
  for (const Case& c : degenerate) {
    const LineFit l = fit(c.x, c.y);
    // b may come from a division and is compared to within a few units in the last place, while m
    // and c have to be exactly 0.
    EXPECT_DOUBLE_EQ(l.b, c.b) << c.x.size();
    EXPECT_EQ(l.m, c.m) << c.x.size();
    EXPECT_EQ(l.c, c.c) << c.x.size();
  }
}

TEST(IntegerVector, ParenthesisedLists) {
  struct Case {
    const char* text;
    std::int64_t count;
    std::vector<std::int64_t> values;
  };
  // Numbers may be written as reals if they lie very close to an integer: 2.0000001 gives 2, but
  // 1.5 rejects the list. One comma may trail, yet none may lead or follow another directly. A
  // rejected list reports count 0, the same as an empty pair of parentheses.
  const Case cases[] = {
      {"(1 0 0)", 3, {1, 0, 0}},
      {"(1,0,0)", 3, {1, 0, 0}},
      {"(1,0,0,)", 3, {1, 0, 0}},
      {"  ( -2 , 3   4 )  ", 3, {-2, 3, 4}},
      {"(2.0000001 1e1 -0.9999999)", 3, {2, 10, -1}},
      {"()", 0, {}},
      {"(1,,0)", 0, {}},
      {"(,1)", 0, {}},
      {"(1.5 0 0)", 0, {}},
      {"(-2.5)", 0, {}},
      {"(1 0 0", 0, {}},
      {"(1 0 0) x", 0, {}},
      {"(1 a 0)", 0, {}},
      {"(1 2 3 4)", 0, {}},  // more than the capacity
      {"(1e30)", 0, {}},
      {"1 0 0", 0, {}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    // The odd starting values reveal an output that was not written. The vector's size, 3, is the
    // capacity that the four-number list exceeds.
    std::vector<std::int64_t> a(3, 99);
    std::int64_t count = -1;
    ivecpa(c.text, a, count);
    EXPECT_EQ(count, c.count) << c.text;
    for (std::size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(a[k], c.values[k]) << c.text;
    if (std::string(c.text).find('(') == std::string::npos) {
      EXPECT_EQ(a, std::vector<std::int64_t>(3, 0)) << "cleared first: " << c.text;
    }
  }
}

TEST(MillerIndices, OrderAndHemisphere) {
  struct Case {
    std::array<std::int64_t, 6> hkl;
    int order;
  };
  // The cases fit an order that looks at l first, where the larger gives 1, then at k and then h,
  // where the smaller gives 1. For 5 -3 0 against -5 -2 0, l ties and -3 is below -2, so the
  // result is 1 and h does not matter. Swapping the two triples flips the sign.
  const Case cases[] = {
      {{0, -1, 5, 2, 0, 0}, 1},   {{2, 0, 0, 0, -1, 5}, -1}, {{1, 0, 5, 1, 0, 2}, 1},
      {{1, 0, 2, 1, 0, 5}, -1},   {{1, 0, 2, 1, 1, 2}, 1},   {{1, 1, 2, 1, 0, 2}, -1},
      {{3, 4, 5, 3, 4, 5}, 0},    {{5, -3, 0, -5, -2, 0}, 1}, {{-5, -2, 0, 5, -3, 0}, -1},
      {{-1, 2, 0, 1, 2, 0}, 1},   {{0, 0, 0, 0, 0, 0}, 0},   {{0, 1, 9, 0, 2, -9}, 1},
  };
  for (const Case& c : cases) {
    const auto& h = c.hkl;
    EXPECT_EQ(cmphkl(h[0], h[1], h[2], h[3], h[4], h[5]), c.order)
        << h[0] << " " << h[1] << " " << h[2] << " / " << h[3] << " " << h[4] << " " << h[5];
  }
  // These results follow the sign of the last index that is not 0: 3 -2 0 gives -1 through k, and
  // -3 -5 2 gives 1 through l although h and k are negative.
  EXPECT_EQ(rechem(3, -2, 0), -1);
  EXPECT_EQ(rechem(-3, 0, 0), -1);
  EXPECT_EQ(rechem(0, 0, 0), 0);
  EXPECT_EQ(rechem(-3, 5, 0), 1);
  EXPECT_EQ(rechem(-3, -5, 2), 1);
}

TEST(LeafRoutines, EdgeCases) {
  // The remainder is lifted into the range from 0 up: -7 % 3 is -1 in C++, and adding 3 gives 2.
  // With a modulus of 0 or below the number comes back unchanged.
  EXPECT_EQ(imodpositive(-7, 3), 2);
  EXPECT_EQ(imodpositive(7, -3), 7);
  EXPECT_EQ(imodpositive(-6, 3), 0);
  EXPECT_EQ(imodpositive(5, 0), 5);
  EXPECT_EQ(ilcm(4, 6), 12);
  // A zero argument is ignored instead of making the result 0, and two zeros give 1, so the result
  // stays usable as a divisor. Signs are dropped.
  EXPECT_EQ(ilcm(0, 6), 6);
  EXPECT_EQ(ilcm(-4, 6), 12);
  EXPECT_EQ(ilcm(5, 0), 5);
  EXPECT_EQ(ilcm(0, 0), 1);
  EXPECT_EQ(f3dix(0, 0, 0, 4, 5), 1);
  // Grid indices count from 0 but the linear index from 1, with the first index running fastest: 3
  // + 4 * (4 + 5 * 2) + 1 = 60.
  EXPECT_EQ(f3dix(3, 4, 2, 4, 5), 60);
  // The values sit on the edges of the 4 by 5 grid: 4 ends the first row and 5 starts the next, 20
  // ends the first section and 21 gives 0, 0, 1.
  for (std::int64_t m : {1, 2, 4, 5, 20, 21, 60}) {
    std::int64_t i = -1, j = -1, k = -1;
    f3di(m, 4, 5, i, j, k);
    EXPECT_EQ(f3dix(i, j, k, 4, 5), m);
    EXPECT_TRUE(i >= 0 && i < 4 && j >= 0 && j < 5 && k >= 0) << m;
  }
  // The test for a whole number has to accept small errors on both sides, so 2.9999995 passes as
  // 3, while an error of 1e-5 is already too large.
  EXPECT_TRUE(isutr(3.0 + 5e-7));
  EXPECT_TRUE(isutr(-4.0 - 1e-7));
  EXPECT_TRUE(isutr(-4.0 + 1e-7));
  EXPECT_TRUE(isutr(2.9999995));
  EXPECT_FALSE(isutr(0.5));
  EXPECT_FALSE(isutr(7.00001));
  EXPECT_TRUE(isutr(0.0));
  const std::complex<double> z = e2piix(0.25);
  EXPECT_NEAR(z.real(), 0.0, 1e-13);
  EXPECT_NEAR(z.imag(), 1.0, 1e-15);
  // Exact equality ties e2piix to this 14-digit constant; using more digits of two pi could change
  // the last bits.
  EXPECT_EQ(e2piix(0.1), std::complex<double>(std::cos(6.2831853071796 * 0.1), std::sin(6.2831853071796 * 0.1)));

  std::vector<std::int64_t> a = {1, 2, 3, 4, 5};
  // Moves the values at places 2 to 4 one place up, to 3 to 5; the old last value 5 is lost and
  // place 2 keeps its own. A start equal to or beyond the end, as in the two calls below, changes
  // nothing.
  shupi4(a, 2, 5);
  EXPECT_EQ(a, (std::vector<std::int64_t>{1, 2, 2, 3, 4}));
  shupi4(a, 5, 5);
  shupi4(a, 6, 3);
  EXPECT_EQ(a, (std::vector<std::int64_t>{1, 2, 2, 3, 4}));
  std::vector<std::complex<double>> c = {{1, 1}, {2, 2}, {3, 3}};
  shupc8(c, 1, 3);
  EXPECT_EQ(c, (std::vector<std::complex<double>>{{1, 1}, {1, 1}, {2, 2}}));
  // Element numbers count from 1. Place 3 holds 2, 2 after the shift, so adding 0.5, -1 gives the
  // 2.5, 1 checked below.
  addc8elem(c, 3, {0.5, -1});
  setc8elem(c, 1, {9, 9});
  EXPECT_EQ(getc8elem(c, 3), std::complex<double>(2.5, 1));
  EXPECT_EQ(getc8elem(c, 1), std::complex<double>(9, 9));
  seti4elem(a, 5, 42);
  EXPECT_EQ(geti4elem(a, 5), 42);
  std::vector<std::complex<float>> s(4, {1, 1});
  // The fill covers the first n elements only, and a count of 0 writes nothing, so no 7 shows up
  // in the result.
  fillc4(s, 2, {0, 0});
  fillc4(s, 0, {7, 7});
  EXPECT_EQ(s, (std::vector<std::complex<float>>{{0, 0}, {0, 0}, {1, 1}, {1, 1}}));

  test::run_script_text("");
  std::string t = "fobs_1 x";
  // The string is changed in place; digits, underscore and blank stay as they are.
  toupper(t);
  EXPECT_EQ(t, "FOBS_1 X");
}

}  // namespace
}  // namespace zeb
