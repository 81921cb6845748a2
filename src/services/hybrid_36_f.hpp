// Hybrid-36 numbers of 4 and 5 columns: decimal while they fit, then base 36 led by a letter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zeb {

// Width 4: -999..9999 decimal, 10000..1223055 "A000".."ZZZZ", 1223056..2436111 "a000".."zzzz".
// Width 5: -9999..99999 decimal, then "A0000".. and "a0000".. up to 87440031.
//
// hy36encode: text = the value in exactly `width` characters and msg empty;
// on failure msg = "unsupported width." or "value out of range." and text =
// max(width, 1) asterisks (at most 100).  Returns true on success.
[[nodiscard]] bool hy36encode(int width, std::int64_t value, std::string& text, std::string& msg);
// hy36decode: the text must be exactly `width` characters long.  On failure
// value = 0 and msg = "unsupported width." or "invalid number literal.".
[[nodiscard]] bool hy36decode(int width, std::string_view text, std::int64_t& value, std::string& msg);

}  // namespace zeb
