// Edit-descriptor output against gfortran's own (tests/data/fformat/cases.txt) and our rules beyond it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "services/fformat.hpp"

namespace {

using zeb::ff::Item;

struct Case {
  int line = 0;
  std::string format, items_text, expected;
  std::vector<std::string> texts;  // storage for the Text items
  std::vector<Item> items;
};

double from_bits(const std::string& hex) {
  const std::uint64_t b = std::stoull(hex, nullptr, 16);
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/fformat/cases.txt");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const auto p1 = line.find('|');
    const auto p2 = line.find('|', p1 + 1);
    if (p1 == std::string::npos || p2 == std::string::npos) {
      ADD_FAILURE() << "cases.txt:" << n << ": malformed line";
      continue;
    }
    Case c;
    c.line = n;
    c.format = line.substr(0, p1);
    c.items_text = line.substr(p1 + 1, p2 - p1 - 1);
    c.expected = line.substr(p2 + 1);
    std::size_t start = 0;
    std::vector<std::string> parts;
    for (;;) {
      const auto semi = c.items_text.find(';', start);
      parts.push_back(c.items_text.substr(start, semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    c.texts.reserve(parts.size());
    for (const std::string& p : parts) {
      switch (p[0]) {
        case 'R':
          c.items.push_back(Item::real(from_bits(p.substr(1, 16))));
          break;
        case 'I':
          c.items.push_back(Item::integer(std::stoll(p.substr(1))));
          break;
        case 'L':
          c.items.push_back(Item::logical(p.size() > 1 && p[1] == 'T'));
          break;
        case 'A':
          c.texts.push_back(p.substr(1));
          c.items.push_back(Item::text(c.texts.back()));
          break;
        default:
          ADD_FAILURE() << "cases.txt:" << n << ": unknown item " << p;
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string records(const std::string& out) {
  std::string r = out;
  for (char& ch : r)
    if (ch == '\n') ch = '\\';
  return r;
}

TEST(FFormat, MatchesGfortranTable) {
  const std::vector<Case> cases = load_cases();
  ASSERT_GT(cases.size(), 1000u) << "the table of gfortran cases is missing";
  int failures = 0;
  for (const Case& c : cases) {
    std::string out;
    std::string got, want = c.expected;
    if (c.format == "*") {
      // List-directed: the integer's whole record, the real's text without its blanks.
      if (c.items.size() == 1 && c.items[0].kind == Item::Int) {
        got = zeb::ff::free_int(c.items[0].i);
      } else if (c.items.size() == 1 && c.items[0].kind == Item::Real) {
        got = zeb::ff::free_real(c.items[0].r);
        want.erase(0, want.find_first_not_of(' '));
        want.erase(want.find_last_not_of(' ') + 1);
      } else {
        got = "!unsupported";
      }
    } else {
      const bool ok = zeb::ff::write(c.format, c.items, out);
      got = ok ? records(out) : "!ERROR";
    }
    if (got != want && ++failures <= 40) {
      ADD_FAILURE() << "cases.txt:" << c.line << ": format " << c.format << " items " << c.items_text
                    << "\n  expected [" << c.expected << "]\n  got      [" << got << "]";
    }
  }
  EXPECT_EQ(failures, 0);
}

// The single-descriptor functions are the same code as the format texts;
// these pin the interface (defaults of m, e and k).
TEST(FFormat, SingleDescriptors) {
  using namespace zeb::ff;
  EXPECT_EQ(I(42, 5), "   42");
  EXPECT_EQ(I(42, 5, 3), "  042");
  EXPECT_EQ(I(123456, 5), "*****");
  EXPECT_EQ(I(std::numeric_limits<std::int64_t>::min(), 20), "-9223372036854775808");
  EXPECT_EQ(I(7, 0), "7");
  EXPECT_EQ(F(3.14159, 8, 3), "   3.142");
  EXPECT_EQ(F(1.5, 10, 3, 2), "   150.000");
  EXPECT_EQ(F(-0.0, 6, 2), " -0.00");
  EXPECT_EQ(E(1.5, 12, 4), "  0.1500E+01");
  EXPECT_EQ(E(1.5, 12, 4, 3), " 0.1500E+001");
  EXPECT_EQ(E(1.5, 12, 4, 0, 1), "  1.5000E+00");
  EXPECT_EQ(E(1.5, 12, 4, 0, 6), "************");  // scale factor out of range
  EXPECT_EQ(G(1.5, 13, 6, 0, 1), "  1.50000    ");
  EXPECT_EQ(G(1.5e7, 13, 6, 0, 1), " 1.500000E+07");
  EXPECT_EQ(G(0.0, 12, 5), "  0.0000    ");
  EXPECT_EQ(G(1.5, 10, 0), "**********");
  EXPECT_EQ(L(true, 2), " T");
  EXPECT_EQ(L(false, 1), "F");
  EXPECT_EQ(A("abc", 5), "  abc");
  EXPECT_EQ(A("abcdef", 2), "ab");
  EXPECT_EQ(A("abc", -1), "abc");
}

// Where gfortran has no sensible answer we keep to the language's rules.
TEST(FFormat, OwnRules) {
  struct R {
    const char* format;
    std::vector<Item> items;
    bool ok;
    const char* out;
  };
  const std::vector<R> rules = {
      // gfortran writes the bytes of a real under A and tests reals for
      // non-zero under L; we refuse both (a FORMAT A3 of a real is an error).
      {"(A3)", {Item::real(1.5)}, false, ""},
      {"(L2)", {Item::real(1.5)}, false, ""},
      {"(A)", {Item::integer(1)}, false, ""},
      {"(L2)", {Item::text("T")}, false, ""},
      // Tabs follow the standard: TL stops at the start of the record, T is
      // absolute, TL counts back from the position that pending X reached.
      {"(' ',TL6,TL7,F4.1)", {Item::real(1.5)}, true, " 1.5"},
      {"(T21,T16,A)", {Item::text("x")}, true, "               x"},
      {"(3Habc,5X,4X,TL5,A)", {Item::text("x")}, true, "abc    x"},
      {"(A,1X,T1,A)", {Item::text("abcd"), Item::text("x")}, true, "xbcd"},
      {"(A,T3,A)", {Item::text("abcdef"), Item::text("X")}, true, "abXdef"},
      // No G0 and no decimal comma.
      {"(G0)", {Item::real(1.5)}, false, ""},
      {"(DC,F5.1)", {Item::real(1.5)}, false, ""},
      // Zero items: literals up to the first data descriptor.
      {"('a',I3,'b')", {}, true, "a"},
      {"(I5)", {}, true, ""},
      // Nothing in the reverted part takes an item: an error, not a loop.
      {"(I2,2('x'))", {Item::integer(1), Item::integer(2)}, false, ""},
      // Output that would never end is refused.
      {"(1000000(1000000('ab')))", {}, false, ""},
      {"(1000000(1000000(T1)))", {}, false, ""},
      {"(1000000X,1000000X,1000000X,1000000X,1000000X,1000000X,1000000X,1000000X,1000000X,1000000X,"
       "1000000X,1000000X,1000000X,1000000X,1000000X,1000000X,1000000X,1000000X,A)",
       {Item::text("x")},
       false,
       ""},
      {"(F99999999.2)", {Item::real(1.5)}, false, ""},
  };
  for (const R& r : rules) {
    std::string out;
    const bool ok = zeb::ff::write(r.format, r.items, out);
    EXPECT_EQ(ok, r.ok) << r.format;
    if (ok && r.ok) {
      EXPECT_EQ(out, r.out) << r.format;
    }
  }
}

TEST(FFormat, DeeplyNestedFormatIsRefusedNotOverflowed) {
  std::string f(200, '(');
  f += "I5";
  f += std::string(200, ')');
  std::string out;
  const Item it = Item::integer(1);
  EXPECT_FALSE(zeb::ff::write(f, std::span(&it, 1), out));
}

TEST(FFormat, RepeatedFormatUsesCompiledCopy) {
  // The cache must notice a different format text of the same length.
  std::string out;
  const Item it = Item::real(2.5);
  ASSERT_TRUE(zeb::ff::write("(F8.3)", std::span(&it, 1), out));
  EXPECT_EQ(out, "   2.500");
  ASSERT_TRUE(zeb::ff::write("(F8.1)", std::span(&it, 1), out));
  EXPECT_EQ(out, "     2.5");
  EXPECT_FALSE(zeb::ff::write("(F8.x)", std::span(&it, 1), out));
  ASSERT_TRUE(zeb::ff::write("(F8.3)", std::span(&it, 1), out));
  EXPECT_EQ(out, "   2.500");
}

}  // namespace
