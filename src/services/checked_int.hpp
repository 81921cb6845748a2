// One checked conversion for every number of the input that becomes a size, a count or an index.
#pragma once

// Usual usage:
//   const std::optional<std::int64_t> n = checked_int(std::floor(v), 1, 1000, "XMASK", "PARTition");
//   if (!n) return;     // refused through wrndie (level -5), naming PARTition and its bounds
//   if (!fits_memory(points, 4, "XMASK", "THICkness")) return;   // before the allocation

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeb {

// v as an integer when it is finite and lo <= v <= hi (a fraction is cut
// toward zero: the caller rounds first the way it means); nothing otherwise.
[[nodiscard]] std::optional<std::int64_t> int_within(double v, std::int64_t lo, std::int64_t hi);

// The same, refusing what does not fit: wrndie (level -5, routine) with
// "<keyword>=<v> is not a finite number", "<keyword>=<v> is below <lo>" or
// "<keyword>=<v> is above <hi>"; nothing then (the run goes on only under a
// lenient abort level).
[[nodiscard]] std::optional<std::int64_t> checked_int(double v, std::int64_t lo, std::int64_t hi,
                                                      std::string_view routine, std::string_view keyword);
[[nodiscard]] std::optional<std::int64_t> checked_int(std::int64_t v, std::int64_t lo, std::int64_t hi,
                                                      std::string_view routine, std::string_view keyword);

// A real as the refusals quote it: shortest round-trip text, "Infinity", "NaN".
std::string number_text(double v);

// Bytes of the machine's physical memory.
std::int64_t memory_bytes();
// True when `count` elements of `bytes` each fit in memory_bytes(); otherwise
// wrndie (level -5, routine) naming the keyword whose value asks for them.
[[nodiscard]] bool fits_memory(double count, double bytes, std::string_view routine, std::string_view keyword);

}  // namespace zeb
