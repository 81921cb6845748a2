// The start-up exercise of the word and character heap, and the end-of-run heap report.
#pragma once

#include <cstdint>

namespace zeb {

// Runs the eleven exercises on an empty heap; error is cleared only when all passed.
void heapvfy(bool& error);
// Writes the letter pattern A..Z, A.. into characters 1..lstr of elements 1..n;
// elem_len is the array's own element length and must equal lstr.
void hvfyss(char* strings, std::int64_t elem_len, std::int64_t lstr, std::int64_t n);
// True when any character of the n elements differs from the letter pattern.
[[nodiscard]] bool hvfycs(const char* strings, std::int64_t elem_len, std::int64_t n);
// End-of-run use lines (when something is left or at DEBUg) and the guard check.
void prinhp();

}  // namespace zeb
