// A report that repeats once per item (a close contact, an inconsistent pair): every line up to a height no real run reaches, then a count of the rest.
#pragma once

// Usual usage:
//   ListCap cap;
//   for (each item) if (cap.take()) wrout(its line);
//   if (cap.rest() > 0) wrout(" ... " + ff::I(cap.rest(), 8) + " further <items> not listed");
// An ordinary run lists every item; only a degenerate one (a thousand
// overlapping atoms make millions of close contacts) meets the cap.

#include <algorithm>
#include <cstdint>

namespace zeb {

inline constexpr std::int64_t LIST_CAP_LINES = 1000;

struct ListCap {
  std::int64_t shown = LIST_CAP_LINES;  // lines written; the items after them are only counted
  std::int64_t count = 0;               // items met

  // Counts one item; true while its line is still to be written.
  [[nodiscard]] bool take() { return ++count <= shown; }
  // Items met without a line.
  std::int64_t rest() const { return std::max<std::int64_t>(count - shown, 0); }
};

}  // namespace zeb
