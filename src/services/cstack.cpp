// The work-space stack: a fixed pool of 4-byte cells handed out and taken back last-in-first-out.
#include "services/cstack.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

// Record `ccstac`: the pool, cell k at ccstac[k - 1].
alignas(8) std::int32_t ccstac[CSTKSI];

// Subtracting from CSTKSI + 1 keeps the sum index + n out of the test, so a huge n cannot
// overflow. Index 999999 with n = 2 passes, since 1000001 - 999999 = 2.
bool in_pool(std::int64_t index, std::int64_t n) {
  return n >= 0 && index >= 1 && index <= CSTKSI + 1 && n <= CSTKSI + 1 - index;
}

}  // namespace

Cstack& cstack() {
  static Cstack c;
  return c;
}

std::int64_t callst(std::int64_t n) {
  Cstack& s = cstack();
  if (n < 0) {
    wrndie(-4, "<CALLST>", "Allocation less than zero");
    return 0;
  }
  // Compared against the remaining room because current + n could overflow for a huge n.
  if (n > CSTKSI - s.current) {
    wrndie(-4, "<CALLST>", "C-Stack overflow, increase CSTKSI");
    return 0;
  }
  // A request for 0 cells gets current + 1, never 0, so it stays distinct from a refusal.
  const std::int64_t first = s.current + 1;
  s.current += n;
  if (s.current > s.maximum) s.maximum = s.current;
  return first;
}

void cfrest(std::int64_t n) {
  Cstack& s = cstack();
  if (n < 0) {
    wrndie(-4, "<CFREST>", "Number of words less than zero");
    return;
  }
  if (n > s.current) {
    wrndie(-4, "<CFREST>", "Stack underflow");
    return;
  }
  // Only the count drops: the cells keep their contents, and the peak stays for pristk.
  s.current -= n;
}

void cinist(bool fill) {
  // Blocks still held are forgotten, so later requests get the same cells again.
  cstack() = Cstack{};
  if (fill) {
    char* c = reinterpret_cast<char*>(ccstac);
    for (std::int64_t k = 0; k < CSTKSI; ++k) std::memcpy(c + 4 * k, "STCK", 4);
  }
}

void pristk() {
  const Cstack& s = cstack();
  if (timer().MESSAGE_LEVEL >= 15 || s.current != 0) {
    wrout(" CSTACK: size=" + ff::I(CSTKSI, 9) + " used=" + ff::I(s.maximum, 9) + " current=" + ff::I(s.current, 9));
  }
}

void StackNames::take(std::int64_t n) {
  // Returns any earlier grant first, or its cells would stay counted as in use.
  give_back();
  n_ = std::max<std::int64_t>(n, 0);
  const std::int64_t index = callst(ichar4(n_));
  chars_ = index != 0 ? cstack_chars(index, ichar4(n_)) : std::span<char>();
  cells_ = index != 0 ? ichar4(n_) : 0;
  if (static_cast<std::int64_t>(chars_.size()) < 4 * n_) {  // refused, or no cells at all
    own_.assign(static_cast<std::size_t>(4 * n_), ' ');
    chars_ = own_;
  }
  // Pool cells still hold whatever their last user left.
  std::fill(chars_.begin(), chars_.end(), ' ');
}

// The caller keeps i within 0 .. size() - 1. "AB" gains two blanks, "ABCDE" becomes "ABCD".
void StackNames::set(std::int64_t i, std::string_view s) {
  char* c = chars_.data() + 4 * i;
  const std::size_t len = std::min<std::size_t>(s.size(), 4);
  std::memcpy(c, s.data(), len);
  std::memset(c + len, ' ', 4 - len);
}

void StackNames::give_back() {
  // A refused block has cells_ = 0 and must not lower the count; zeroing it below makes a second
  // call harmless.
  if (cells_ != 0) cfrest(cells_);
  cells_ = n_ = 0;
  own_.clear();
  chars_ = {};
}

std::span<std::int32_t> cstack_cells(std::int64_t index, std::int64_t n) {
  if (!in_pool(index, n) || n == 0) return {};
  return {ccstac + (index - 1), static_cast<std::size_t>(n)};
}

std::span<char> cstack_chars(std::int64_t index, std::int64_t n) {
  if (!in_pool(index, n) || n == 0) return {};
  return {reinterpret_cast<char*>(ccstac + (index - 1)), static_cast<std::size_t>(4 * n)};
}

}  // namespace zeb
