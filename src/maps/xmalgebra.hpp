// The map evaluator: expressions over the points of the map asymmetric unit, assignment into maps, and the map paths of DO and SHOW.
#pragma once

// Usual usage: DO and SHOW reach all of this through xray_map_hooks(), filled
// at start-up.  A statement of its own walks the asymmetric unit the same way:
//   const MapBrick br = map_brick();                 // after xray_map_prepare()
//   const std::int64_t total = ixcryst().NASU, size = map_block_size(total, whole_set);
//   MapBlockArrays blk(size);
//   XdoStacks stacks(size, depth);
//   MapCursor cur = map_cursor_start(br);
//   for (std::int64_t first = 1, last = std::min(total, size); last >= first;
//        first += size, last = std::min(total, last + size)) {
//     std::int64_t n = 0;
//     xmdomak(cur, blk, first, last, n, br, ixcryst().RHOMASK.span());
//     XdoStack s = stacks.stack(n);
//     if (!xmdoeva(program, count, s, blk.view(n), {})) continue;   // the block assigns nothing
//     ... s.v(s.level) or s.lg(s.level) ...
//   }
// Point (a, b, c) of a block is an unreduced grid index inside the brick;
// every per-point array of a map has the brick layout (map_brick_index).

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/heap_array.hpp"
#include "xray/database/expression.hpp"
#include "xray/expressions/xdo.hpp"

namespace zeb {

constexpr std::int64_t XMAP_BLOCK = 1000;  // points per evaluation unless a whole-set function needs all

// The brick around the map asymmetric unit (ASUBRICK) and the grid.
struct MapBrick {
  std::int64_t la = 0, lb = 0, lc = 0, ua = -1, ub = -1, uc = -1;
  std::int64_t na = 1, nb = 1, nc = 1;
  std::int64_t ea() const { return ua - la + 1; }
  std::int64_t eb() const { return ub - lb + 1; }
  std::int64_t ec() const { return uc - lc + 1; }
  [[nodiscard]] bool inside(std::int64_t a, std::int64_t b, std::int64_t c) const {
    return a >= la && a <= ua && b >= lb && b <= ub && c >= lc && c <= uc;
  }
};
MapBrick map_brick();  // of the database
inline std::size_t map_brick_index(const MapBrick& br, std::int64_t a, std::int64_t b, std::int64_t c) {
  return static_cast<std::size_t>((a - br.la) + br.ea() * ((b - br.lb) + br.eb() * (c - br.lc)));
}

// The grid indices of one block.
struct MapBlock {
  std::span<const std::int64_t> a, b, c;
  std::int64_t n = 0;
};
// The three index arrays of a walk, on the heap.
class MapBlockArrays {
 public:
  explicit MapBlockArrays(std::int64_t size) : a_(size), b_(size), c_(size) {}
  std::span<std::int64_t> a() { return a_.span(); }
  std::span<std::int64_t> b() { return b_.span(); }
  std::span<std::int64_t> c() { return c_.span(); }
  MapBlock view(std::int64_t n) const;
  // Keeps, in order, the points whose top logical is true; n becomes their count.
  void keep(const XdoStack& st, std::int64_t& n);

 private:
  HeapArray<std::int64_t> a_, b_, c_;
};

// The block size of a walk over `total` points.
inline std::int64_t map_block_size(std::int64_t total, bool whole_set) {
  return whole_set || total <= XMAP_BLOCK ? total : XMAP_BLOCK;
}

// The walk's cursor: the last point examined.
using MapCursor = std::array<std::int64_t, 3>;
inline MapCursor map_cursor_start(const MapBrick& br) { return {br.la - 1, br.lb, br.lc}; }

// xmdomak: the flagged points first..last (ordinals of the walk) from the
// cursor on into the block arrays, n their count.  Asking for more points
// than remain is an internal error (wrndie -5 "XMDOMAK"); the block then
// ends at the brick's last point.
void xmdomak(MapCursor& cur, MapBlockArrays& out, std::int64_t first, std::int64_t last, std::int64_t& n,
             const MapBrick& br, std::span<const std::int64_t> flags);

// A map's two parts in the brick layout (the DO driver's temporary map);
// im may hold a single value while HERMitian.
struct MapTemp {
  std::span<float> re, im;
  [[nodiscard]] bool present() const { return !re.empty(); }
};

// xmdoeva: commands 1..count over the block (the level starts at 0).  False
// when an operation would read or write outside the stack (reported through
// wrndie -5 from "XMDOEVA"): the block is to assign nothing.  Items it
// cannot interpret and undefined objects are reported and the evaluation
// goes on when the run does.
[[nodiscard]] bool xmdoeva(const RpnBuffer& expr, std::int64_t count, XdoStack& st, const MapBlock& blk, MapTemp temp);

// xmdoass: the top level into every object named lhs (allocated and cleared
// at its first assignment), else into the temporary map for "STORE"; false,
// with " %XMDOASS-ERR: Cannot interpret item ", when nothing takes it.
[[nodiscard]] bool xmdoass(std::string_view lhs, const XdoStack& st, const MapBlock& blk, MapTemp temp);

// The operand loaders (one level pushed).
void xmdox(XdoStack& st, std::int64_t grid, std::span<const std::int64_t> index);
void xmdoa(XdoStack& st, std::span<const std::int64_t> index);
void xmdodc(XdoStack& st, const MapBrick& br, bool hermitian, MapTemp temp, const MapBlock& blk);
// MULT: NSYMOP over RHOMASK at each point.
void xmdoml(XdoStack& st, const MapBrick& br, std::span<const std::int64_t> rhomask, std::int64_t nsym,
            const MapBlock& blk);
// GAVE: the values one level below the top averaged over the points that
// share the top's label (truncated toward zero); the level drops by one and
// $ENTRY gets the number of groups.
void xmdogave(XdoStack& st);

// The words of the evaluator's table in their order (DECLare's warning list).
std::span<const std::string_view> map_item_words();

}  // namespace zeb
