// The work-space stack: a fixed pool of 4-byte cells handed out and taken back last-in-first-out.
//
// Usual usage: I = callst(ichar4(n)); auto cells = cstack_cells(I, ichar4(n)); ...;
// cfrest(ichar4(n)) before returning, in the reverse order of the requests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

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

// A routine's block of 4-character names on the stack, given back when it
// goes out of scope (blocks declared one after another come back in the
// reverse order).  When the stack refuses the request (reported already)
// the names live in ordinary memory, so the caller goes on.
class StackNames {
 public:
  StackNames() = default;
  explicit StackNames(std::int64_t n) { take(n); }
  ~StackNames() { give_back(); }
  StackNames(const StackNames&) = delete;
  StackNames& operator=(const StackNames&) = delete;

  // n names, blank; only for a block that holds none yet.
  void take(std::int64_t n);
  std::int64_t size() const { return n_; }
  // Name i (from 0), 4 characters.
  std::string_view name(std::int64_t i) const { return {chars_.data() + 4 * i, 4}; }
  // Cut or blank-filled to 4 characters.
  void set(std::int64_t i, std::string_view s);
  std::span<char> chars() { return chars_; }

 private:
  void give_back();
  std::int64_t n_ = 0, cells_ = 0;  // cells_: granted on the stack (0 when refused)
  std::vector<char> own_;
  std::span<char> chars_;
};

}  // namespace zeb
