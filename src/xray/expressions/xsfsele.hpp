// The reflection selection SELEction=( logical expression ): one flag per reflection, its count and $SELECT.
#pragma once

// Usual usage (a statement that has just read its SELEction word):
//   HeapArray<std::int64_t> flags(ixcryst().NREFL);
//   xfsele(flags.span());       // 1 selected, 0 not; all 0 after an error
// It also answers xray_hooks().xfsele.

#include <cstdint>
#include <span>

#include "xray/expressions/xdo.hpp"

namespace zeb {

// xfsele: reads "=( ... )" (the "=" may be left out) and evaluates it over
// reflections 1..NREFL into flags(1..NREFL); prints the count and declares
// $SELECT.  Returns the count.
std::int64_t xfsele(std::span<std::int64_t> flags);
// xdolo: flag(list(i)) = the lowest bit of the top logical of element i.
void xdolo(const XdoStack& st, std::span<const std::int64_t> list, std::span<std::int64_t> flags);

}  // namespace zeb
