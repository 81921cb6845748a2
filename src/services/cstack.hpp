// The work-space stack: a fixed pool of 4-byte cells handed out and taken back last-in-first-out.
//
// Usual usage: I = callst(ichar4(n)); auto cells = cstack_cells(I, ichar4(n)); ...;
// cfrest(ichar4(n)) before returning, in the reverse order of the requests.
#pragma once

#include <cstdint>
#include <span>

namespace zeb {

constexpr std::int64_t CSTKSI = 1000000;

// Record `cstack`: cells handed out (1 .. current) and the peak since start-up.
struct Cstack {
  std::int64_t current = 0;
  std::int64_t maximum = 0;
};
Cstack& cstack();

// Index of the first of n granted cells (current use + 1).  A negative request
// or one that would pass CSTKSI is reported and, when the run goes on, refused:
// the result is 0 and the current use is unchanged.
std::int64_t callst(std::int64_t n);
// Gives back n cells; a negative count or more cells than are in use is
// reported and, when the run goes on, refused.
void cfrest(std::int64_t n);
// Current and maximum use to 0; with fill every cell holds the characters STCK.
void cinist(bool fill);
// The end-of-run line (at DEBUg or when cells are still in use).
void pristk();

// n cells from `index` as integers, or 4n characters.  Empty unless the cells
// lie within 1 .. CSTKSI (so a refused index 0 reaches nothing).
std::span<std::int32_t> cstack_cells(std::int64_t index, std::int64_t n);
std::span<char> cstack_chars(std::int64_t index, std::int64_t n);

}  // namespace zeb
