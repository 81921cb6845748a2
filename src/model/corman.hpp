// The COORdinate statement: reading coordinate files and whole-set actions (copy, swap, move, fit, compare).
#pragma once

#include <cstdint>
#include <span>

namespace zeb {

// corman: the statement entry (top-level keyword COOR).
void corman();
// corma2: the statement's parser and its action, on the caller's selection flags (NATOM of them).
void corma2(std::span<std::int64_t> flags);

}  // namespace zeb
