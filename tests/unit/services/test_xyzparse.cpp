// Symmetry-operator text: every operator of every space group (from gemmi) and the malformed texts.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/report.hpp"
#include "services/xyzparse.hpp"

namespace zeb {
namespace {

using I64 = std::int64_t;
using Mx = std::array<I64, 12>;

struct Parsed {
  Mx mx{};
  I64 status = 0;
  I64 length = 0;
};

Parsed parse(std::string_view text, I64 rden, I64 tden) {
  Parsed p;
  p.mx.fill(-99);
  p.length = static_cast<I64>(text.size());
  xyzparse(text, p.length, p.mx, rden, tden, p.status);
  return p;
}

// Rotation rows (r[row][col]) and translation to the operator array.
Mx make_mx(const std::array<std::array<I64, 3>, 3>& r, const std::array<I64, 3>& t) {
  Mx m{};
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) m[3 * col + row] = r[row][col];
  for (int row = 0; row < 3; ++row) m[9 + row] = t[row];
  return m;
}

TEST(Xyzparse, EveryOperatorOfEverySpaceGroupMatchesGemmi) {
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/symops/symops.txt");
  ASSERT_TRUE(in) << "symops.txt missing";
  std::string line;
  I64 den = 0, count = 0;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      const auto k = line.find("denominator ");
      if (k != std::string::npos) den = std::stoll(line.substr(k + 12));
      continue;
    }
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string s; std::getline(ss, s, '\t');) f.push_back(s);
    ASSERT_EQ(f.size(), 4u) << line;
    std::array<std::array<I64, 3>, 3> r{};
    std::array<I64, 3> t{};
    std::stringstream rs(f[2]), ts(f[3]);
    for (auto& row : r)
      for (auto& v : row) rs >> v;
    for (auto& v : t) ts >> v;
    const Mx want = make_mx(r, t);

    // As gemmi writes it, upper-cased with blanks, and with the rotation in
    // units (denominator 1).
    std::string upper, spaced;
    for (char c : f[1]) {
      upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      spaced += c;
      if (c == ',' || c == '+' || c == '-') spaced += ' ';
    }
    for (const std::string& text : {f[1], upper, " " + spaced + "  "}) {
      const Parsed p = parse(text, den, den);
      ASSERT_EQ(p.status, static_cast<I64>(text.size()) + 1) << f[0] << ": " << text;
      ASSERT_EQ(p.mx, want) << f[0] << ": " << text;
    }
    const Parsed unit = parse(f[1], 1, den);
    ASSERT_GT(unit.status, 0) << f[1];
    for (int k = 0; k < 9; ++k) ASSERT_EQ(unit.mx[k] * den, want[k]) << f[1];
    ++count;
  }
  ASSERT_GT(den, 0);
  EXPECT_GT(count, 7000);
}

TEST(Xyzparse, AcceptedTexts) {
  const auto id = std::array<std::array<I64, 3>, 3>{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  struct Case {
    const char* text;
    I64 rden, tden;
    Mx want;
  };
  const Case cases[] = {
      {"x,y,z", 1, 12, make_mx(id, {0, 0, 0})},
      {" X , Y , Z ", 1, 12, make_mx(id, {0, 0, 0})},
      {"x+1/2,-y,z", 1, 12, make_mx({{{1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, {6, 0, 0})},
      {"-x+y, -x, z+2/3", 1, 12, make_mx({{{-1, 1, 0}, {-1, 0, 0}, {0, 0, 1}}}, {0, 0, 8})},
      {"2x/2,y,z", 1, 12, make_mx(id, {0, 0, 0})},
      {"x+1/3,y,z", 1, 12, make_mx(id, {4, 0, 0})},
      {"x+0/0,y,z", 1, 12, make_mx(id, {0, 0, 0})},
      {"-x,y,z", 1, 12, make_mx({{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, 0, 0})},
      {"2*x,y,z", 1, 12, make_mx({{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, 0, 0})},
      {"2x,y,z", 1, 12, make_mx({{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, 0, 0})},
      // Separators, underscores, ratios, exponents, terms in any order.
      {"1/2+x;y;z", 1, 12, make_mx(id, {6, 0, 0})},
      {"x_+_1:4,y,z", 1, 12, make_mx(id, {3, 0, 0})},
      {"x+0.25,y-.5,z+1.5D-1*2", 1, 20, make_mx(id, {5, -10, 6})},
      {"x+x-y,y,z", 1, 1, make_mx({{{2, -1, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, 0, 0})},
      {"x*2/4,y,z", 2, 1, make_mx({{{1, 0, 0}, {0, 2, 0}, {0, 0, 2}}}, {0, 0, 0})},
      {"x-1,y,z+1e1", 1, 1, make_mx(id, {-1, 0, 10})},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.text, c.rden, c.tden);
    EXPECT_EQ(p.status, static_cast<I64>(std::string_view(c.text).size()) + 1) << c.text;
    EXPECT_EQ(p.mx, c.want) << c.text;
  }
}

TEST(Xyzparse, RejectedTextsReportTheirPosition) {
  struct Case {
    const char* text;
    I64 rden, tden;
    I64 status;
  };
  const Case cases[] = {
      {"x,y", 1, 12, -4},          // ends too early: -(length + 1)
      {"x,y,z,x", 1, 12, -6},      // third separator
      {"(x,y,z)", 1, 12, -1},      // parentheses are not part of the grammar
      {"x++y,y,z", 1, 12, -3},     // second sign
      {"xy,y,z", 1, 12, -2},       // variable after variable
      {"1 2,y,z", 1, 12, -3},      // number after number
      {"x+1/3,y,z", 1, 10, -6},    // 10/3 is not an integer: end of the component
      {"x+1/0,y,z", 1, 12, -5},    // non-zero divided by zero: at the divisor
      {"x/2,y,z", 1, 12, -4},      // 0.5 with rotation denominator 1
      {"x,y,z/2", 1, 12, -8},      // the same at the end of the text
      {"", 1, 12, -1},
      {"x,,z", 1, 12, -3},         // empty component
      {",y,z", 1, 12, -1},
      {"x+,y,z", 1, 12, -3},       // term ends after a sign
      {"x*,y,z", 1, 12, -3},
      {"x,y,z*", 1, 12, -7},
      {"x/y,y,z", 1, 12, -3},      // variable after "/"
      {"x*y,y,z", 1, 12, -3},      // two variables in one term
      {"2x3y,y,z", 1, 12, -3},     // number after a variable
      {"*x,y,z", 1, 12, -1},
      {"x2,y,z", 1, 12, -2},
      {"x,y,z+1/2", 1, 0, -2},     // zero denominator: the first component already fails
      {"x,y,w", 1, 12, -5},
      {"x+.,y,z", 1, 12, -3},      // a point alone is no number
      {"x+1e,y,z", 1, 12, -4},     // exponent without digits: the e is a stray character
      {"x+2*-1,y,z", 1, 12, -5},   // sign after "*"
      {"x+1e400,y,z", 1, 12, -8},  // out of range
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.text, c.rden, c.tden);
    EXPECT_EQ(p.status, c.status) << '"' << c.text << '"';
    for (I64 v : p.mx) EXPECT_EQ(v, 0) << c.text;  // cleared, not filled
  }
}

TEST(Xyzparse, LengthIsLimitedToTheText) {
  Mx mx{};
  I64 status = 0, len = 5;
  xyzparse("x,y,z,junk", len, mx, 1, 12, status);
  EXPECT_EQ(status, 6);
  EXPECT_EQ(len, 5);
  len = 100;
  xyzparse("x,y,z", len, mx, 1, 12, status);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(status, 6);
}

TEST(Xyzparse, BuildingBlocks) {
  struct Num {
    const char* text;
    double value;
    I64 last;
  };
  const Num nums[] = {
      {"  -1.5e2x", -150.0, 8}, {"12", 12.0, 2},   {".5", 0.5, 2},    {"3D+1,", 30.0, 4},
      {"7e", 7.0, 1},           {"+", 0.0, 1},     {"1.2.3", 1.2, 3}, {"2E-", 2.0, 1},
  };
  for (const Num& n : nums) {
    I64 len = static_cast<I64>(std::string_view(n.text).size()), last = -1;
    double v = -1.0;
    strtoval(n.text, len, v, last);
    EXPECT_DOUBLE_EQ(v, n.value) << n.text;
    EXPECT_EQ(last, n.last) << n.text;
  }
  for (char c = 0; c < 127; ++c) EXPECT_EQ(isdigit(c), c >= '0' && c <= '9');

  struct Disc {
    double value;
    I64 den;
    I64 ival;
    bool error;
  };
  const Disc discs[] = {
      {0.5, 12, 6, false},          {1.0 / 3.0, 12, 4, false},     {1.0 / 3.0, 10, 3, true},
      {-0.5, 2, -1, false},         {0.5, 0, 0, true},             {1.00009, 1, 1, false},
      {1.00011, 1, 1, true},        {2.5, 1, 3, true},
  };
  for (const Disc& d : discs) {
    I64 iv = -7;
    bool err = false;
    discretize(d.value, iv, d.den, err);
    EXPECT_EQ(err, d.error) << d.value << "/" << d.den;
    if (!d.error) {
      EXPECT_EQ(iv, d.ival) << d.value;
    }
  }
}

}  // namespace
}  // namespace zeb
