// Checked conversion of input numbers to sizes, counts and indices, and the memory bound of a request.
#include "services/checked_int.hpp"

#include <unistd.h>

#include <cmath>
#include <fmt/format.h>

#include "services/report.hpp"

namespace zeb {

// Input numbers are turned into integers within a given range, or refused with a message that
// quotes the value and the bound it breaks. int_within makes the silent decision for reals, and
// the checked_int overloads add the report through refuse. fits_memory is a separate test of a
// request's size against physical memory. A refusal still returns to the caller when wrndie does,
// so the empty or false result has to be tested.
std::optional<std::int64_t> int_within(double v, std::int64_t lo, std::int64_t hi) {
  // 2^63 is an exact double: every double in [-2^63, 2^63) converts (NaN fails both tests).
  constexpr double limit = 9223372036854775808.0;
  if (!(v >= -limit && v < limit)) return std::nullopt;
  // The range test comes after the cut toward zero: with bounds 1 to 10, 10.9 passes as 10, while
  // 0.5 becomes 0 and is refused.
  const auto n = static_cast<std::int64_t>(v);
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

namespace {
// The bound the value passes on its side of the range.
void refuse(std::string_view routine, std::string_view keyword, const std::string& value, bool finite, bool below,
            std::int64_t lo, std::int64_t hi) {
  const std::string head = std::string(keyword) + "=" + value;
  wrndie(-5, routine,
         head + (!finite ? " is not a finite number"
                         : below ? " is below " + std::to_string(lo) : " is above " + std::to_string(hi)));
}
}  // namespace

std::optional<std::int64_t> checked_int(double v, std::int64_t lo, std::int64_t hi, std::string_view routine,
                                        std::string_view keyword) {
  const std::optional<std::int64_t> n = int_within(v, lo, hi);
  if (!n) refuse(routine, keyword, number_text(v), std::isfinite(v), v < static_cast<double>(lo), lo, hi);
  return n;
}

// Integers are compared directly and never pass through double, so values beyond 2^53 keep all
// their digits in the test and in the message.
std::optional<std::int64_t> checked_int(std::int64_t v, std::int64_t lo, std::int64_t hi, std::string_view routine,
                                        std::string_view keyword) {
  if (v >= lo && v <= hi) return v;
  refuse(routine, keyword, std::to_string(v), true, v < lo, lo, hi);
  return std::nullopt;
}

// This is installed memory, not what is free at the moment: 4194304 pages of 4096 bytes give
// 17179869184.
std::int64_t memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return std::int64_t{1} << 40;  // unknown: a terabyte
  return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(size);
}

bool fits_memory(double count, double bytes, std::string_view routine, std::string_view keyword) {
  // The product is formed in double, where a huge count cannot overflow as an integer would; a NaN
  // product fails the comparison below and is refused.
  const double need = count * bytes;
  const auto have = static_cast<double>(memory_bytes());
  if (need <= have) return true;
  wrndie(-5, routine,
         std::string(keyword) + " asks for " + number_text(count) + " elements of " + number_text(bytes) +
             " bytes, more than the " + std::to_string(memory_bytes()) + " bytes of memory of this machine");
  return false;
}

}  // namespace zeb
