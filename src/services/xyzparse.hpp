// Symmetry operators written as text (x+1/2,-y,z) to integer rotation and translation.
#pragma once

// Usual usage:
//   std::array<std::int64_t, 12> mx; std::int64_t len = text.size(), status;
//   xyzparse(text, len, mx, 1, 12, status);
//   if (status < 0) report the character at position -status (len + 1: text ended too early);
// mx[0..8] is the rotation column-major (row r, column c at 3c + r, 0-based),
// scaled by rden; mx[9..11] the translation scaled by tden.

#include <array>
#include <cstdint>
#include <string_view>

namespace zeb {

// Parses the first `length` characters of text (length is limited to the
// text).  mx is cleared and filled only when the whole text is accepted.
// status: length + 1 on success, else minus the 1-based position of the
// offending character (minus length + 1 when the text ends too early).
void xyzparse(std::string_view text, std::int64_t& length, std::array<std::int64_t, 12>& mx, std::int64_t rden,
              std::int64_t tden, std::int64_t& status);

// Reads a real number at the start of text (after blanks): sign, digits with
// at most one point, exponent D/E with at least one digit.  value is 0 when
// there is no digit; last is the 1-based position of its last character.
void strtoval(std::string_view text, std::int64_t& length, double& value, std::int64_t& last);

[[nodiscard]] bool isdigit(char c);

// ival = NINT(value * den); error when den is 0 or the product lies farther
// than 1.0E-4 (single precision) from ival.
void discretize(double value, std::int64_t& ival, std::int64_t den, bool& error);

}  // namespace zeb
