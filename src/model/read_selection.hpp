// One atom selection read into caller's flags, as the analysis statements of this area take it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "interpreter/seams.hpp"
#include "services/report.hpp"

namespace zeb {

// Reads the selection that starts at the next word into flags (NATOM of
// them) and its size into count.  Not whole when the selection was refused
// (reported by the abort rules; flags and count as they came) or, with a
// parse error of routine, when no selection module is installed: the
// statement must then not act on it.
inline SelectionRead read_atom_selection(std::string_view routine, std::span<std::int64_t> flags,
                                         std::int64_t& count) {
  if (!selection_hooks().selcta) {
    dsperr(routine, "atom selection is not available");
    return SelectionRead{false};
  }
  const SelectionRead read = selection_hooks().selcta(flags, count, true);
  if (count < 0) {
    std::fill(flags.begin(), flags.end(), 0);
    count = 0;
  }
  return read;
}

}  // namespace zeb
