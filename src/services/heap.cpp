// The word heap: blocks of 8-byte words (and of fixed-length strings) reached by index from a static origin.
#include "services/heap.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "services/dmemory.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

// Static records whose starts are the origins of word and character indices;
// their contents are guard values checked at the end of the run.
alignas(16) std::int64_t iheap[16];
char sheap[16];

// The product is taken in 64 bits before the modulus: a guard word stays below 2^31 and the
// multiplier below 2^15, so it cannot overflow. From 13 the next word is 13 * 16807 = 218491, and
// the one after it is the first to wrap, at 1524694590.
constexpr std::int64_t kGuardModulus = 2147483647;
constexpr std::int64_t kGuardMultiplier = 16807;

// With x = code - 65 this is x -> (5x + 3) mod 16, which runs through all 16 values before
// repeating, so the 16 bytes of `sheap` hold the letters A to P once each. 'N' is 78: 390 - 322 =
// 68, 68 mod 16 = 4, giving 'E'.
char next_guard_char(char c) {
  const int code = static_cast<unsigned char>(c);
  return static_cast<char>(((5 * code - 322) % 16 + 16) % 16 + 65);
}

// No second copy of the guards is kept. Each entry is recomputed from the one before it, which has
// just passed, so the fixed first values 13 and 'N' determine the whole chain and a change to any
// entry is found.
bool guards_intact() {
  if (iheap[0] != 13) return false;
  for (int k = 1; k < 16; ++k)
    if (iheap[k] != (iheap[k - 1] * kGuardMultiplier) % kGuardModulus) return false;
  if (sheap[0] != 'N') return false;
  for (int k = 1; k < 16; ++k)
    if (sheap[k] != next_guard_char(sheap[k - 1])) return false;
  return true;
}

// Digits come least significant first, and the sign of `count` is the sign of the number. Digits
// 5, 2, 1 with count -3 and width 6 give "  -125"; width 3 gives "***", since the sign needs a
// column too. A width of zero or less gives an empty string.
std::string field_from_digits(const std::array<int, 40>& digits, int count, std::int64_t width) {
  const bool negative = count < 0;
  const std::int64_t n = negative ? -count : count;
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (n + (negative ? 1 : 0) > static_cast<std::int64_t>(w)) return std::string(w, '*');
  std::string s(w, ' ');
  std::size_t pos = w;
  for (std::int64_t k = 0; k < n; ++k) s[--pos] = static_cast<char>('0' + digits[static_cast<std::size_t>(k)]);
  if (negative) s[--pos] = '-';
  return s;
}

// The counter-text rule on one of the heap's own counters.
std::string ctext(int code, std::int64_t width) {
  // A count of 0 means that no counter belongs to the code; a counter holding zero must still
  // deliver one digit.
  std::array<int, 40> digits{};
  const int count = zebqalloc(code, digits);
  if (count == 0) {
    wrndie(-5, "QRYALLOC", "Fatal coding error.");
    die();
  }
  return field_from_digits(digits, count, width);
}

// The counter text in 11 columns, widened where the count needs more (a
// refused request may be of any 8-byte size).
std::string wide_ctext(int code) {
  std::string t = ctext(code, 20);
  // Cuts leading blanks only, and never below 11 columns. A 12-digit count starts at position 8 of
  // the 20, so 8 blanks go and 12 columns stay; a 3-digit count starts at 17, but only 9 are cut.
  t.erase(0, std::min(t.find_first_not_of(' '), t.size() - 11));
  return t;
}

void out_of_memory(std::string_view caller) {
  const std::string rule(57, '-');
  wrout(" " + std::string(caller) + ": request for " + wide_ctext(DM_DBYTES) + " bytes");
  wrout(" " + rule);
  wrout(" There is not enough memory available to the program.");
  wrout(" This may be because of too little physical memory (RAM)");
  wrout(" or too little swap space on the machine. It could also be");
  wrout(" the result of user or system limits. On most Unix systems");
  wrout(" the \"limit\" command can be used to check the current user");
  wrout(" limits. Please check that the datasize, memoryuse and");
  wrout(" vmemoryuse limits are set at a large enough value.");
  wrout(" " + rule);
}

// Must run before chkalloc sees the length, because chkalloc takes a negative new length as a
// release.
void refuse_negative(std::string_view caller) {
  wrndie(-5, caller, "requested length is less than zero");
  die();
}

}  // namespace

// Given as an integer because blocks lie outside the array itself. Index arithmetic on it is
// unsigned and wraps, so index -2 correctly lands 16 bytes below the origin.
std::uintptr_t heap_origin() { return reinterpret_cast<std::uintptr_t>(&iheap[0]); }
std::uintptr_t sheap_origin() { return reinterpret_cast<std::uintptr_t>(&sheap[0]); }

std::int64_t heap_block_length(std::int64_t index) {
  const LiveBlock b = dmemory_block_at(heap_origin() + static_cast<std::uintptr_t>(index) * 8u);
  return b.found && !b.characters ? b.length : -1;
}

// Runs one request through the allocator, traces it, turns a bad status into a message and a stop,
// then checks the trailer of a new word block. `index` is both input and output, and is counted in
// words for 'I' but in elements of `elem_len` characters for 'C'.
void chkalloc(char type, std::int64_t elem_len, std::string_view caller, std::int64_t old_n, std::int64_t new_n,
              std::int64_t& index) {
  // Kept because the allocator overwrites `index`, and the trace shows both values.
  const std::int64_t before = index;
  // The trace must not stop the run in here: a release may run in a
  // destructor, and an allocation stopped after it took its block would
  // leave the caller without the block's index.
  const OutputCapHold hold;
  int status;
  if (type == 'I') {
    status = zebialloc(old_n, new_n, index, heap_origin());
  } else if (elem_len > std::numeric_limits<std::int32_t>::max()) {
    status = DM_TOO_LARGE;  // the element length would not survive the 32-bit hand-over
  } else {
    status = zebcalloc(old_n, new_n, index, static_cast<std::int32_t>(elem_len), sheap_origin(), 1);
  }
  const bool trace = timer().MESSAGE_LEVEL >= 15;
  // Written before the status is looked at, so a request that fails still leaves its trace line.
  if (trace) {
    wrout(" '@DM' '" + std::string(1, type) + "' " + ff::I(elem_len, 6) + " '" + std::string(caller) + "' " +
          ff::I(old_n, 11) + " " + ff::I(new_n, 11) + " " + ff::I(before, 11) + " " + ff::I(index, 11));
  }
  if (status != DM_OK) {
    if (status == DM_NO_MEMORY) {
      out_of_memory(caller);
      wrndie(-5, caller, "not enough memory available");
    } else if (status == DM_BAD_TRAILER) {
      wrndie(-5, caller, "corrupt heap");
    } else if (status == DM_TOO_LARGE) {
      wrndie(-5, caller, "out of INTEGER range");
    } else {
      wrout(" dmemory error code = " + ff::I(status, 6));
      wrndie(-5, caller, "fatal coding error");
    }
    // Reached after every kind of failure, so the run ends here even when wrndie returns.
    die();
  }
  if (type == 'I' && new_n >= 0) {
    const std::uintptr_t start = heap_origin() + static_cast<std::uintptr_t>(index) * 8u;
    const LiveBlock b = dmemory_block_at(start);
    std::int64_t tlen = -1;
    // The word just past the block's `new_n` words is its trailer, which carries the length with
    // either sign. It is read only after the live block's length is confirmed, so the read stays
    // off addresses that belong to no such block.
    if (b.found && !b.characters && b.length == new_n) std::memcpy(&tlen, heap_i8(index + new_n), sizeof tlen);
    if (tlen != new_n && tlen != -new_n) {
      wrndie(-5, caller, "corrupt offset");
      die();
    }
  }
  if (trace) {
    // The -1 that marks "no block" counts as zero length: allocating 10 gives 10, releasing 10
    // gives -10, and going from 10 to 4 gives -6.
    const std::int64_t delem = std::max<std::int64_t>(new_n, 0) - std::max<std::int64_t>(old_n, 0);
    wrout(" " + std::string(caller) + ": delem=" + ff::I(delem, 11) + " dbytes=" + ctext(DM_DBYTES, 11) +
          " doverh=" + ctext(DM_DOVERH, 11) + " total=" + ctext(DM_CURBYTES, 11) + " overh=" +
          ctext(DM_CUROVERH, 11));
  }
}

std::int64_t allhp(std::int64_t n) {
  if (n < 0) refuse_negative("ALLHP");
  std::int64_t index = 0;
  chkalloc('I', 0, "ALLHP", -1, n, index);
  return index;
}

void frehp(std::int64_t& index, std::int64_t n) { chkalloc('I', 0, "FREHP", n, -1, index); }

std::int64_t reahp(std::int64_t index, std::int64_t old_n, std::int64_t new_n) {
  if (new_n < 0) refuse_negative("REAHP");
  std::int64_t i = index;
  // Only index 0 together with old length 0 means "no block yet" and becomes -1. A zero-length
  // block at another index keeps its old length 0 and is reallocated as a live block.
  chkalloc('I', 0, "REAHP", index == 0 && old_n == 0 ? -1 : old_n, new_n, i);
  return i;
}

std::int64_t callhp(std::int64_t n, std::int64_t elem_len) {
  if (n < 0 || elem_len < 0) refuse_negative("CALLHP");
  std::int64_t index = 0;
  chkalloc('C', elem_len, "CALLHP", -1, n, index);
  return index;
}

// `elem_len` must be the one used at allocation, since the index is scaled by it: index 3 with 8
// characters is 24 bytes from the origin, with 4 characters only 12.
void cfrehp(std::int64_t& index, std::int64_t n, std::int64_t elem_len) {
  chkalloc('C', elem_len, "CFREHP", n, -1, index);
}

std::int64_t creahp(std::int64_t index, std::int64_t old_n, std::int64_t new_n, std::int64_t elem_len) {
  if (new_n < 0 || elem_len < 0) refuse_negative("CREAHP");
  std::int64_t i = index;
  chkalloc('C', elem_len, "CREAHP", index == 0 && old_n == 0 ? -1 : old_n, new_n, i);
  return i;
}

std::string counter_text(std::int64_t value, std::int64_t width) {
  std::array<int, 40> digits{};
  // Negating in unsigned arithmetic keeps the most negative 64-bit value defined, where a signed
  // negation would overflow.
  std::uint64_t m = value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  int count = 0;
  // The test comes last so that 0 still yields one digit. For -120 the digits are 0, 2, 1 and the
  // count passed on is -3.
  do {
    digits[static_cast<std::size_t>(count++)] = static_cast<int>(m % 10);
    m /= 10;
  } while (m != 0);
  return field_from_digits(digits, value < 0 ? -count : count, width);
}

void qryalloc(std::int64_t code, std::string& text, std::int64_t width) {
  // The range is tested in 64 bits before narrowing; otherwise 4294967297 could shrink to 1 and
  // pass as a valid code. Codes outside the range go on as 0.
  const bool known = code >= -3 && code <= 3 && code != 0;
  text = ctext(known ? static_cast<int>(code) : 0, width);
}

bool is0alloc() {
  const std::string b = ctext(DM_CURBYTES, 20);
  // The last two of the 20 columns are " 0" only for a lone zero: 10 ends in "10" and 100 in "00".
  // Both current counters, bytes and overhead, must read zero.
  if (b.compare(18, 2, " 0") != 0) return false;
  const std::string o = ctext(DM_CUROVERH, 20);
  return o.compare(18, 2, " 0") == 0;
}

void chkshpa(bool& error) { error = !guards_intact(); }

// Has to run before chkshpa is asked: until then the static records are all zero and fail the
// guard test. The guards are read back at once, and a mismatch stops the run.
void inithp() {
  zeb0alloc();
  iheap[0] = 13;
  for (int k = 1; k < 16; ++k) iheap[k] = (iheap[k - 1] * kGuardMultiplier) % kGuardModulus;
  sheap[0] = 'N';
  for (int k = 1; k < 16; ++k) sheap[k] = next_guard_char(sheap[k - 1]);
  if (!guards_intact()) {
    wrout(" INITHP: Fatal coding error.");
    die();
  }
}

}  // namespace zeb
