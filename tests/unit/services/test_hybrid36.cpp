// Hybrid-36 fields of 4 and 5 columns: every width-4 value, width-5 boundaries and a dense sample, bad input.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "services/hybrid_36_f.hpp"

namespace {

using zeb::hy36decode;
using zeb::hy36encode;

// Reference written from the definition: decimal while it fits, then base 36
// counted from "A000..." and from "a000...".
std::string reference(int width, std::int64_t v) {
  // For width 4 this gives p = 46656, dec_max = 9999 and dec_min = -999, the minus sign taking one
  // of the four columns.
  std::int64_t p = 1;
  for (int i = 1; i < width; ++i) p *= 36;
  std::int64_t dec_max = 1;
  for (int i = 0; i < width; ++i) dec_max *= 10;
  --dec_max;
  const std::int64_t dec_min = -(dec_max / 10);
  if (v >= dec_min && v <= dec_max) {
    std::string s = std::to_string(v);
    // The range test above ensures s has at most width characters, so the unsigned subtraction
    // cannot wrap.
    return std::string(static_cast<std::size_t>(width) - s.size(), ' ') + s;
  }
  // At width 4 a block is 1213056 numbers: capitals start at 10000, small letters at 1223056, and
  // the last value is 2436111.
  const std::int64_t block = 26 * p;  // numbers of each letter case
  std::int64_t k = v - (dec_max + 1);
  const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (k >= block) {
    k -= block;
    digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  }
  // For v = 10000, k is 0 and becomes 466560, whose base 36 digits are 10, 0, 0, 0, hence "A000".
  k += 10 * p;  // first digit starts at the letter A (or a)
  std::string s(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = digits[k % 36];
    k /= 36;
  }
  return s;
}

// The ASSERT macros leave only this helper, so a calling loop goes on to its next value after a
// failure. Comparing the text as well as the round trip catches an encoder and decoder that share
// the same mistake.
void check_round_trip(int width, std::int64_t v) {
  std::string text, msg;
  ASSERT_TRUE(hy36encode(width, v, text, msg)) << width << " " << v << " " << msg;
  ASSERT_EQ(text, reference(width, v)) << width << " " << v;
  std::int64_t back = -1;
  ASSERT_TRUE(hy36decode(width, text, back, msg)) << text << " " << msg;
  ASSERT_EQ(back, v) << text;
}

TEST(Hybrid36, EveryWidth4Value) {
  for (std::int64_t v = -999; v <= 2436111; ++v) check_round_trip(4, v);
}

TEST(Hybrid36, Width5BoundariesAndSample) {
  // The sum 1679615 + 100000 encodes as "AZZZZ"; the next value carries through all the lower
  // columns to "B0000".
  const std::int64_t edges[] = {-9999,   -1, 0, 99999, 100000, 100001, 43770015, 43770016, 87440031, 1679615 + 100000,
                                16796160};
  for (const std::int64_t e : edges)
    for (std::int64_t d = -2; d <= 2; ++d) {
      const std::int64_t v = e + d;
      // Steps of up to 2 around the outermost edges leave the valid range, and those values are
      // skipped here.
      if (v >= -9999 && v <= 87440031) check_round_trip(5, v);
    }
  std::mt19937_64 gen(12345);
  std::uniform_int_distribution<std::int64_t> all(-9999, 87440031);
  for (int i = 0; i < 1000000; ++i) check_round_trip(5, all(gen));
}

TEST(Hybrid36, EncodingEdges) {
  const struct {
    int width;
    std::int64_t v;
    const char* text;
    const char* msg;
  } cases[] = {
      {4, 9999, "9999", ""},
      {4, 10000, "A000", ""},
      {4, 1223055, "ZZZZ", ""},
      {4, 1223056, "a000", ""},
      {4, 2436111, "zzzz", ""},
      {4, 2436112, "****", "value out of range."},
      {4, -999, "-999", ""},
      {4, -1000, "****", "value out of range."},
      {4, 7, "   7", ""},
      {5, 99999, "99999", ""},
      {5, 100000, "A0000", ""},
      {5, -9999, "-9999", ""},
      {5, -10000, "*****", "value out of range."},
      {5, 87440032, "*****", "value out of range."},
      {6, 1, "******", "unsupported width."},
      {0, 1, "*", "unsupported width."},
  };
  for (const auto& c : cases) {
    std::string text, msg;
    // An empty message in the table stands for success. The call must come first, since the next
    // two checks read the strings it fills.
    EXPECT_EQ(hy36encode(c.width, c.v, text, msg), std::string(c.msg).empty()) << c.v;
    EXPECT_EQ(text, c.text) << c.width << " " << c.v;
    EXPECT_EQ(msg, c.msg) << c.width << " " << c.v;
  }
  std::string text, msg;
  EXPECT_FALSE(hy36encode(4, 2436112, text, msg));
  EXPECT_EQ(msg.size(), 19u);
}

// Blanks count as zeros, so "1 2 " is 1020 and four blanks are 0. The first letter fixes the case
// of the rest. The literal with \xC3\xA9 is split because a hex escape would otherwise swallow the
// digits 12.
TEST(Hybrid36, DecodingRules) {
  const struct {
    int width;
    const char* text;
    std::int64_t v;
    const char* msg;
  } cases[] = {
      {3, " 12", 0, "unsupported width."},
      {4, " 12", 0, "unsupported width."},  // three characters for width 4
      {4, "A00a", 0, "invalid number literal."},
      {4, "a0A0", 0, "invalid number literal."},
      {4, "1 2 ", 1020, ""},
      {4, "  12", 12, ""},
      {4, "-  1", -1, ""},
      {4, "  -1", -1, ""},
      {4, "1-23", 0, "invalid number literal."},
      {4, "--12", 0, "invalid number literal."},
      {4, "+123", 0, "invalid number literal."},
      {4, "A-00", 0, "invalid number literal."},
      {4, "12a4", 0, "invalid number literal."},
      {4,
       "\xC3\xA9"
       "12",
       0, "invalid number literal."},
      {4, "    ", 0, ""},
      {4, "A000", 10000, ""},
      {4, "a000", 1223056, ""},
      {5, "A0000", 100000, ""},
      {5, "zzzzz", 87440031, ""},
      {5, " 9999", 9999, ""},
  };
  for (const auto& c : cases) {
    // Starting from -7 shows that a failed decode sets the value to 0 instead of leaving it alone.
    std::int64_t v = -7;
    std::string msg;
    EXPECT_EQ(hy36decode(c.width, c.text, v, msg), std::string(c.msg).empty()) << c.text;
    EXPECT_EQ(v, c.v) << "[" << c.text << "]";
    EXPECT_EQ(msg, c.msg) << "[" << c.text << "]";
  }
  std::int64_t v = 0;
  std::string msg;
  EXPECT_FALSE(hy36decode(4, "A00a", v, msg));
  EXPECT_EQ(msg.size(), 23u);
  EXPECT_FALSE(hy36decode(3, " 12", v, msg));
  EXPECT_EQ(msg.size(), 18u);
}

}  // namespace
