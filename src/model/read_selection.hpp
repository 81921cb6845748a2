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
// them) and its size into count.  A failed selection selects nothing rather
// than a guess.  False, with a parse error of routine (callers go on as after
// any parse error, so the result may be left), when no selection
// module is installed (flags and count are then left as they were).
inline bool read_atom_selection(std::string_view routine, std::span<std::int64_t> flags, std::int64_t& count) {
  if (!selection_hooks().selcta) {
    dsperr(routine, "atom selection is not available");
    return false;
  }
  selection_hooks().selcta(flags, count, true);
  if (count < 0) {
    std::fill(flags.begin(), flags.end(), 0);
    count = 0;
  }
  return true;
}

}  // namespace zeb
