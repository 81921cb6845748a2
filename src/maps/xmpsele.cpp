// Map selection: SELEction=( logical map expression ) turned into one flag per brick point, for statements that work on part of a map.
#include "maps/xmpsele.hpp"

#include <algorithm>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xparse.hpp"

namespace zeb {

namespace {
// Turns a logical map expression into flags of 1 and 0 over the map points, together with their
// number. The expression is parsed into a shared command buffer, checked, and then evaluated block
// by block on a stack whose top level holds the logical result. A refused expression leaves the
// caller's flags and count as they were.
std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }
const std::string& word() { return rdr().CURRENT_WORD; }
}  // namespace

// Created on the first call and reused afterwards, so a new selection overwrites the commands of
// the one before. map_selection_count tells how many entries belong to the last one parsed.
RpnBuffer& map_selection_buffer() {
  static RpnBuffer b(RPNMX);
  return b;
}
std::int64_t& map_selection_count() {
  static std::int64_t n = 0;
  return n;
}

// Sets the starting selection: points with a nonzero mask are flagged, and flags beyond the end of
// the mask become 0.
void xmppck0(std::span<std::int64_t> flags, std::int64_t& count, std::span<const std::int64_t> rhomask) {
  count = 0;
  for (std::size_t p = 0; p < flags.size(); ++p) {
    flags[p] = p < rhomask.size() && rhomask[p] != 0 ? 1 : 0;
    count += flags[p];
  }
}

// Only sets flags and adds to count, so the caller clears both before the first block. Bit 0 of
// the stack's top entry is the truth value.
void xmpdef(const MapBrick& br, std::span<std::int64_t> flags, const XdoStack& st, const MapBlock& blk,
            std::int64_t& count) {
  const auto top = st.lg(st.level);
  for (std::int64_t i = 0; i < blk.n; ++i) {
    if ((top[at(i)] & 1) == 0) continue;
    flags[map_brick_index(br, blk.a[at(i)], blk.b[at(i)], blk.c[at(i)])] = 1;
    ++count;
  }
}

// Accepts the SELE word with an optional equals sign, or an opening parenthesis as the current
// word. Parsing errors are collected, and the refusal comes after the checks.
SelectionRead xmpsele(std::span<std::int64_t> flags, std::int64_t& count) {
  bool error = false;
  const OpenGroups groups("SELEction>");  // a refused selection's own words are passed over
  if (word_key(4) == "SELE") {
    nextdo("SELEction>");
    if (word() == "=") nextdo("SELEction>");
  }
  if (word() != "(") {
    dsperr("SELE>", " \"(\" expected.");
    error = true;
  }
  RpnBuffer& buf = map_selection_buffer();
  ExprResult res;
  exrpn("SELEction>", buf, RPNX, res, xray_callbacks(), lxcryst().HERMFLAG, error);
  map_selection_count() = res.count;
  nextdo("SELE>");
  if (word() != ")" && !error) {
    dsperr("SELE>", "item cannot be interpreted or \")\" expected.");
    error = true;
  }
  if (res.type != "LO") {
    dsperr("SELE", "Data type mismatch.  Selection must be a logical expression.");
    error = true;
  }
  if (!error)
    for (std::int64_t c = 1; c <= res.count; ++c)
      if (buf(c).RPNWORD[0] == "FT") {
        error = true;
        dsperr("SELE", "No FT operations allowed in selection.");
        break;
      }
  const bool whole = xdospcl(buf, res.count);
  if (error) {
    wrndie(-5, "SELEction", "parsing error");
    groups.pass_over();
    return SelectionRead{false};
  }
  xray_map_prepare();
  const XCrystI& x = ixcryst();
  // The selection counts as read, but it is not evaluated, and the earlier flags and count remain.
  if (lxcryst().ASUSTALE || !x.RHOMASK.allocated()) return SelectionRead{true};
  count = 0;
  std::fill(flags.begin(), flags.end(), 0);
  const MapBrick br = map_brick();
  const std::int64_t total = x.NASU;
  const std::int64_t size = map_block_size(total, whole);
  {
    MapBlockArrays blk(size);
    XdoStacks stacks(size, res.depth);
    XdoStack all = stacks.stack(size);
    std::fill(all.value.begin(), all.value.end(), std::complex<double>{});
    std::fill(all.logical.begin(), all.logical.end(), 0);
    MapCursor cur = map_cursor_start(br);
    // Blocks are numbered from 1 with both ends included. For 2500 points and size 1000 they are
    // 1-1000, 1001-2000 and 2001-2500; the next start, 3001, ends the loop.
    for (std::int64_t first = 1, last = std::min(total, size); last >= first;
         first += size, last = std::min(total, last + size)) {
      std::int64_t n = 0;
      xmdomak(cur, blk, first, last, n, br, x.RHOMASK.span());
      XdoStack s = stacks.stack(n);
      // A block whose evaluation fails adds no points, and the loop goes on with the next.
      if (!xmdoeva(buf, res.count, s, blk.view(n), {})) continue;
      xmpdef(br, flags, s, blk.view(n), count);
    }
  }
  if (timer().MESSAGE_LEVEL >= 5) wrout(" XMPSELE: total of " + ff::I(count, 8) + " map elements were selected.");
  declar_real("SELECT", static_cast<double>(count));
  return SelectionRead{true};
}

}  // namespace zeb
