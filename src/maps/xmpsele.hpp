// Map selection: SELEction=( logical map expression ) turned into one flag per brick point, for statements that work on part of a map.
#pragma once

// Usual usage (a statement over map points, e.g. a histogram):
//   xray_map_prepare();
//   HeapArray<std::int64_t> flags(ixcryst().NRHO);
//   std::int64_t count = 0;
//   xmppck0(flags.span(), count, ixcryst().RHOMASK.span());   // every point of the asymmetric unit
//   ... when the current word begins with SELE (or is "("):
//   if (!xmpsele(flags.span(), count)) ...;   // refused: flags and count as they were
// Flags have the brick layout (map_brick_index); only points of the
// asymmetric unit are ever flagged.  xmpsele declares $SELECT.

#include <cstdint>
#include <span>

#include "interpreter/seams.hpp"
#include "maps/xmalgebra.hpp"
#include "xray/database/expression.hpp"
#include "xray/expressions/xdo.hpp"

namespace zeb {

// xmppck0: flag 1 where RHOMASK is nonzero, 0 elsewhere; count the flagged points.
void xmppck0(std::span<std::int64_t> flags, std::int64_t& count, std::span<const std::int64_t> rhomask);

// xmpsele: reads SELEction [=] ( expression ) from the current word on,
// compiles it into the map selection buffer, and over the asymmetric unit
// replaces the flags by its result; prints " XMPSELE: total of " at
// MESSAGE_LEVEL 5 or more.  The next word to read follows the ")".  A
// selection that does not parse whole (or is no logical expression) is
// refused by the abort rules and leaves flags and count as they were: the
// result is then not whole and the statement must not act on it.
SelectionRead xmpsele(std::span<std::int64_t> flags, std::int64_t& count);

// xmpdef: flag 1 at the block's points whose top logical is true, counted.
void xmpdef(const MapBrick& br, std::span<std::int64_t> flags, const XdoStack& st, const MapBlock& blk,
            std::int64_t& count);

// The buffer holding the last compiled map selection, and its item count.
RpnBuffer& map_selection_buffer();
std::int64_t& map_selection_count();

}  // namespace zeb
