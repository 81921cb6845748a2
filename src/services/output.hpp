// One output path for every message: records on standard output or on a numbered unit.
#pragma once

#include <cstdint>
#include <string_view>

namespace zeb {

// One record (line) on standard output.
void wrout(std::string_view line);
// Text on standard output without ending the line (prompts).
void wrpart(std::string_view text);
// One formatted record on a unit (6 is standard output); false on a write error.
[[nodiscard]] bool wrline(std::int64_t unit, std::string_view line);
// One record of a listing that goes on after a lost write: the unit keeps the
// failure and its close reports it, so the result is not needed here.
void put_line(std::int64_t unit, std::string_view line);
// Standard output is buffered; it is flushed before every prompt, before a
// shell command runs, when the run stops and at exit.
void flush_stdout();

}  // namespace zeb
