// The work-space stack: a fixed pool of 4-byte cells handed out and taken back last-in-first-out.
#include "services/cstack.hpp"

#include <cstring>
#include <string>

#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

// Record `ccstac`: the pool, cell k at ccstac[k - 1].
alignas(8) std::int32_t ccstac[CSTKSI];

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
  if (n > CSTKSI - s.current) {
    wrndie(-4, "<CALLST>", "C-Stack overflow, increase CSTKSI");
    return 0;
  }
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
  s.current -= n;
}

void cinist(bool fill) {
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

std::span<std::int32_t> cstack_cells(std::int64_t index, std::int64_t n) {
  if (!in_pool(index, n) || n == 0) return {};
  return {ccstac + (index - 1), static_cast<std::size_t>(n)};
}

std::span<char> cstack_chars(std::int64_t index, std::int64_t n) {
  if (!in_pool(index, n) || n == 0) return {};
  return {reinterpret_cast<char*>(ccstac + (index - 1)), static_cast<std::size_t>(4 * n)};
}

}  // namespace zeb
