// The start-up exercise of the word and character heap, and the end-of-run heap report.
#include "services/heapvfy.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "services/heap.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

// Puts the shared heap through a fixed series of allocations, resizes and releases, stopping at
// the first failure, and prints heap use at the end of a run. Character blocks are filled with a
// letter pattern and read back, so data lost in a resize shows up as a mismatch. Each resize and
// release passes the size the block has at that moment.
constexpr std::int64_t N1 = 41, N2 = 53, N3 = 61;

// Indices of the test blocks; they live between calls like the rest of the heap state.
std::array<std::int64_t, 33> OFFSI{};  // 1-based
std::array<std::int64_t, 33> OFFS0{};

// Overwrites OFFS0[1], so it must not run while the zero-length blocks of exercise 7 are still
// held.
bool zero_check() {
  OFFS0[1] = allhp(0);
  frehp(OFFS0[1], 0);
  return is0alloc();
}

// A character block of n elements of length e gets the pattern and must read it back.
bool fill_and_check(std::int64_t index, std::int64_t n, std::int64_t e) {
  char* s = heap_chars(index, e);
  hvfyss(s, e, e, n);
  return !hvfycs(s, e, n);
}

bool exercises() {
  const bool say = timer().MESSAGE_LEVEL >= 10;
  auto title = [&](int k) {
    if (say) wrout(" HEAP EXERCISE " + std::to_string(k));
  };

  title(0);
  OFFS0[1] = allhp(0);
  frehp(OFFS0[1], 0);
  if (!is0alloc()) return false;

  title(1);
  OFFSI[1] = allhp(integ4(N1));
  std::fill_n(heap_i8(OFFSI[1]), integ4(N1), std::int64_t{0});
  frehp(OFFSI[1], integ4(N1));
  if (!is0alloc() || !zero_check()) return false;

  title(2);
  OFFSI[1] = allhp(integ4(N1));
  std::fill_n(heap_i8(OFFSI[1]), integ4(N1), std::int64_t{0});
  OFFSI[1] = reahp(OFFSI[1], integ4(N1), integ4(N2));
  std::fill_n(heap_i8(OFFSI[1]), integ4(N2), std::int64_t{0});
  frehp(OFFSI[1], integ4(N2));
  if (!is0alloc() || !zero_check()) return false;

  const std::array<std::pair<std::int64_t, std::int64_t>, 3> simple{{{N1, 1}, {N2, 4}, {N3, 80}}};
  for (int k = 0; k < 3; ++k) {
    title(3 + k);
    const auto [n, e] = simple[static_cast<std::size_t>(k)];
    OFFSI[1] = callhp(n, e);
    const bool ok = fill_and_check(OFFSI[1], n, e);
    if (!ok) return false;
    cfrehp(OFFSI[1], n, e);
    if (!is0alloc() || !zero_check()) return false;
  }

  title(6);
  for (std::int64_t j = 1; j <= 32; ++j) {
    OFFSI[j] = callhp(N1 + j, 5);
    if (!fill_and_check(OFFSI[j], N1 + j, 5)) return false;
    cfrehp(OFFSI[j], N1 + j, 5);
    if (!zero_check()) return false;
  }

  title(7);
  // From here the blocks stay allocated, a zero-length one taken after each, so exercises 8 and 9
  // resize among live blocks and the test for an empty heap has to wait for exercise 10.
  for (std::int64_t j = 1; j <= 32; ++j) {
    OFFSI[j] = callhp(N1 + j, 5);
    if (!fill_and_check(OFFSI[j], N1 + j, 5)) return false;
    OFFS0[j] = allhp(0);
  }

  title(8);
  for (std::int64_t j = 1; j <= 32; ++j) {
    OFFSI[j] = creahp(OFFSI[j], N1 + j, N3 + j, 5);
    // Only the part common to both sizes must survive: for j = 1 the block grows from 42 to 62
    // elements, and the first 42 are compared before the refill covers all 62.
    if (hvfycs(heap_chars(OFFSI[j], 5), 5, std::min(N1, N3) + j)) return false;
    if (!fill_and_check(OFFSI[j], N3 + j, 5)) return false;
  }

  title(9);
  for (std::int64_t j = 32; j >= 1; --j) {
    OFFSI[j] = creahp(OFFSI[j], N3 + j, N2 + j, 5);
    if (hvfycs(heap_chars(OFFSI[j], 5), 5, std::min(N2, N3) + j)) return false;
    if (!fill_and_check(OFFSI[j], N2 + j, 5)) return false;
  }

  title(10);
  for (std::int64_t j = 1; j <= 32; ++j) {
    cfrehp(OFFSI[j], N2 + j, 5);
    frehp(OFFS0[j], 0);
  }
  return is0alloc() && zero_check();
}

}  // namespace

void hvfyss(char* strings, std::int64_t elem_len, std::int64_t lstr, std::int64_t n) {
  if (elem_len != lstr) {
    wrndie(-5, "HVFYSS", "LEN(STR(1)) .NE. LSTR");
    die();
  }
  // The letter runs on across element borders, so a character depends only on its offset: with
  // length 5 the elements are ABCDE, FGHIJ and so on, the sixth being ZABCD. A resized block can
  // therefore be checked against the same pattern.
  int letter = 0;
  for (std::int64_t k = 0; k < n * lstr; ++k) {
    strings[k] = static_cast<char>('A' + letter);
    letter = (letter + 1) % 26;
  }
}

bool hvfycs(const char* strings, std::int64_t elem_len, std::int64_t n) {
  int letter = 0;
  for (std::int64_t k = 0; k < n * elem_len; ++k) {
    if (strings[k] != static_cast<char>('A' + letter)) return true;
    letter = (letter + 1) % 26;
  }
  return false;
}

void heapvfy(bool& error) {
  // Set first, so an exception leaving exercises() would still leave error true.
  error = true;
  if (exercises()) error = false;
}

void prinhp() {
  const bool empty = is0alloc();
  if (timer().MESSAGE_LEVEL >= 15 || !empty) {
    std::string maxb, curb, maxo, curo;
    qryalloc(2, curb, 11);
    qryalloc(3, maxb, 11);
    qryalloc(-2, curo, 11);
    qryalloc(-3, maxo, 11);
    wrout(" HEAP: maximum use      = " + maxb + " current use      = " + curb + " bytes");
    wrout(" HEAP: maximum overhead = " + maxo + " current overhead = " + curo + " bytes");
  }
  // The guard check runs even when the use lines were skipped.
  bool broken = false;
  chkshpa(broken);
  if (broken) {
    wrndie(-5, "PRINHP", "static heap array(s) corrupted.");
    die();
  }
}

}  // namespace zeb
