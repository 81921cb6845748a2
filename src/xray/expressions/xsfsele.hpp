// The reflection selection SELEction=( logical expression ): one flag per reflection, its count and $SELECT.
#pragma once

// Usual usage (a statement that has just read its SELEction word):
//   HeapArray<std::int64_t> flags(ixcryst().NREFL);
//   if (!xfsele(flags.span())) ...;   // 1 selected, 0 not; refused (all 0) after an error
// It also answers xray_hooks().xfsele.

#include <cstdint>
#include <span>

#include "interpreter/seams.hpp"
#include "xray/expressions/xdo.hpp"

namespace zeb {

// xfsele: reads "=( ... )" (the "=" may be left out) and evaluates it over
// reflections 1..NREFL into flags(1..NREFL); prints the count and declares
// $SELECT.  A selection that does not parse whole (or is no logical
// expression) selects nothing and is refused by the abort rules: the result
// is then not whole and the statement must not act on it.
SelectionRead xfsele(std::span<std::int64_t> flags);
// xdolo: flag(list(i)) = the lowest bit of the top logical of element i.
void xdolo(const XdoStack& st, std::span<const std::int64_t> list, std::span<std::int64_t> flags);

}  // namespace zeb
