// The working and test sets: per-reflection set flags from TSELection and CVSElection.
#pragma once

// Usual usage: xtselset() before a target evaluation; it rebuilds
// xtarg().TESTFLAGS (+1 working, -1 test, 0 not used) and HASTESTSET only
// when TARGSTALE is set, and declares $TSELECT.

#include <cstdint>
#include <span>

#include "xray/expressions/xdo.hpp"
#include "xray/database/xtarg.hpp"

namespace zeb {

void xtselset();

// The flags of reflections 1..flags.size() from the two selections (an
// empty slot is undefined); true when some flag is -1.
[[nodiscard]] bool xtselset2(const ExprSlot& tsel, const ExprSlot& cvsel, std::span<std::int64_t> flags, const ReflView& view);

}  // namespace zeb
