// Hybrid-36 numbers of 4 and 5 columns: decimal while they fit, then base 36 led by a letter.
#include "services/hybrid_36_f.hpp"

#include <algorithm>

namespace zeb {
namespace {

// Converts integers to fixed-width text and back: plain decimal first, then base 36 in upper case,
// then in lower case. The encoder adds an offset that puts the first value of a base 36 range on a
// leading A or a, and the decoder subtracts the same offset. The first character alone tells the
// decoder which range it has.
constexpr char kUpper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kLower[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Digit value of each character code in a table, -1 for the others.
struct Values {
  signed char upper[128], lower[128];
  Values() {
    std::fill(std::begin(upper), std::end(upper), static_cast<signed char>(-1));
    std::fill(std::begin(lower), std::end(lower), static_cast<signed char>(-1));
    for (int i = 0; i < 36; ++i) {
      upper[static_cast<unsigned char>(kUpper[i])] = static_cast<signed char>(i);
      lower[static_cast<unsigned char>(kLower[i])] = static_cast<signed char>(i);
    }
  }
};
const Values& values() {
  static const Values v;
  return v;
}

constexpr const char* kUnsupportedWidth = "unsupported width.";
constexpr const char* kOutOfRange = "value out of range.";
constexpr const char* kInvalidLiteral = "invalid number literal.";

struct Range {
  std::int64_t dec_min, dec_max, upper_offset, lower_offset, span;  // span = 26 * 36^(w-1)
};
// A000 read in base 36 is 10 * 36^3 = 466560, so 10000 needs the offset 456560; a000 has the same
// digit values but stands for 1223056, hence -756496.
constexpr Range kRange4{-999, 9999, 456560, -756496, 26LL * 36 * 36 * 36};
constexpr Range kRange5{-9999, 99999, 16696160, -26973856, 26LL * 36 * 36 * 36 * 36};

// Needs v from 0 to 36^width - 1, since higher digits would be dropped. The offsets keep to that:
// 1223055 + 456560 = 1679615 = 36^4 - 1, which gives ZZZZ.
void base36(std::int64_t v, int width, const char* digits, std::string& text) {
  text.assign(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = digits[v % 36];
    v /= 36;
  }
}

// Blanks before the first digit are skipped, blanks after a digit or sign
// count as zero, one leading "-" is allowed.
bool read_pure(const signed char* table, int base, std::string_view s, std::int64_t& result) {
  result = 0;
  bool minus = false, non_blank = false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 127) return false;
    if (ch == ' ') {
      // With base 10, "5   " reads as 5000, while "  -5" is -5 and an all-blank field is 0.
      if (non_blank) result *= base;
      continue;
    }
    if (ch == '-') {
      if (non_blank) return false;
      non_blank = minus = true;
      continue;
    }
    const int dv = table[c];
    // Rejects letters in decimal text, and letters of the other case in base 36: "Aa00" fails.
    if (dv < 0 || dv >= base) return false;
    result = result * base + dv;
    non_blank = true;
  }
  if (minus) result = -result;
  return true;
}

}  // namespace

bool hy36encode(int width, std::int64_t value, std::string& text, std::string& msg) {
  msg.clear();
  const auto fail = [&](const char* m) {
    msg = m;
    text.assign(static_cast<std::size_t>(std::clamp(width, 1, 100)), '*');
    return false;
  };
  if (width != 4 && width != 5) return fail(kUnsupportedWidth);
  const Range& r = width == 4 ? kRange4 : kRange5;
  if (value >= r.dec_min && value <= r.dec_max) {
    const std::string digits = std::to_string(value);
    // The range limits keep sign and digits within width, so this unsigned subtraction cannot
    // wrap.
    text.assign(static_cast<std::size_t>(width) - digits.size(), ' ');
    text += digits;
    return true;
  }
  const std::int64_t first = r.dec_max + 1;  // 10 * 36^(w-1) as a plain count
  if (value >= first && value < first + r.span) {
    base36(value + r.upper_offset, width, kUpper, text);
    return true;
  }
  if (value >= first + r.span && value < first + 2 * r.span) {
    base36(value + r.lower_offset, width, kLower, text);
    return true;
  }
  return fail(kOutOfRange);
}

bool hy36decode(int width, std::string_view text, std::int64_t& value, std::string& msg) {
  msg.clear();
  value = 0;
  if ((width != 4 && width != 5) || text.size() != static_cast<std::size_t>(width)) {
    msg = kUnsupportedWidth;
    return false;
  }
  const Values& v = values();
  const Range& r = width == 4 ? kRange4 : kRange5;
  const auto c0 = static_cast<unsigned char>(text[0]);
  std::int64_t result = 0;
  bool ok;
  // Digits have values 0 to 9 in both tables, so 10 or more means a letter. A001 reads as 466561,
  // and taking off 456560 gives 10001.
  if (c0 < 128 && v.upper[c0] >= 10) {
    ok = read_pure(v.upper, 36, text, result);
    result -= r.upper_offset;
  } else if (c0 < 128 && v.lower[c0] >= 10) {
    ok = read_pure(v.lower, 36, text, result);
    result -= r.lower_offset;
  } else {
    ok = read_pure(v.upper, 10, text, result);
  }
  if (!ok) {
    msg = kInvalidLiteral;
    return false;
  }
  value = result;
  return true;
}

}  // namespace zeb
