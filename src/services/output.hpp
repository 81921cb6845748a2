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
// False once a write to standard output has failed.
[[nodiscard]] bool log_intact();

// The buffer of standard output, set up by the file layer's initialisation.
void start_log();
// The program's own run keeps the log in a buffer that a signal handler can
// write out (flush_log_at_signal); in-process callers keep stdio's buffer.
void keep_log_for_signals();
// From a signal handler (async-signal-safe): writes what the log holds and
// ends its last line.
void flush_log_at_signal();

}  // namespace zeb
