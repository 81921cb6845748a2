// The working and test sets: per-reflection set flags from TSELection and CVSElection.
#include "xray/targets/xtselset.hpp"

#include <algorithm>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/xfunct.hpp"

namespace zeb {

namespace {

// One selection over every block; mark(r, selected) per reflection.
template <class Mark>
void select(const ExprSlot& e, const char* routine, std::int64_t nref, const ReflView& view, Mark mark) {
  for (std::int64_t c = 1; c <= std::min(e.count, e.rpn.size()); ++c)
    if (e.rpn(c).RPNWORD[0] == "FT") {
      dsperr(routine, "No FT allowed in selections.");
      break;
    }
  // List and stacks are sized once for a full block and reused by each pass; a depth of 0 still
  // gets one level.
  const std::int64_t block = xdo_block(nref, xdospcl(e.rpn, e.count));
  HeapArray<std::int64_t> list(block);
  XdoStacks stacks(block, std::max<std::int64_t>(e.depth, 1));
  for (std::int64_t first = 1; first <= nref; first += block) {
    std::int64_t n = 0;
    xdomakd(list.span(), first, std::min(first + block - 1, nref), n);
    XdoStack s = stacks.stack(n);
    const auto idx = list.span().first(static_cast<std::size_t>(n));
    // A block that cannot be evaluated, or that leaves no result on the stack, is skipped without
    // calling mark, so its reflections keep the flags they had.
    if (!xdoeval(e.rpn, e.count, s, idx, view) || s.level < 1) continue;
    const auto top = s.lg(s.level);
    // Only the lowest bit of a logical decides, and top[i] belongs to reflection idx[i], not to
    // reflection i.
    for (std::size_t i = 0; i < idx.size(); ++i) mark(idx[i], (top[i] & 1) != 0);
  }
}

}  // namespace

bool xtselset2(const ExprSlot& tsel, const ExprSlot& cvsel, std::span<std::int64_t> flags, const ReflView& view) {
  const std::int64_t nref = static_cast<std::int64_t>(flags.size());
  const auto flag = [&](std::int64_t r) -> std::int64_t& { return flags[static_cast<std::size_t>(r - 1)]; };
  if (tsel.count == 0) {
    std::fill(flags.begin(), flags.end(), 1);
    wrout(" **TSELSET-info**: no TSELection specified: using all refl.");
  } else {
    // Start from 0 because select may skip a block; its reflections then stay unused instead of
    // holding flags of an earlier call.
    std::fill(flags.begin(), flags.end(), 0);
    select(tsel, "TSELection", nref, view, [&](std::int64_t r, bool on) { flag(r) = on ? 1 : 0; });
  }
  if (cvsel.count > 0)
    select(cvsel, "CVSElection", nref, view, [&](std::int64_t r, bool on) {
      // The test set is taken out of the selected reflections: 1 turns into -1, while a reflection
      // left at 0 by TSELection stays 0 even if CVSElection picks it.
      if (on && flag(r) == 1) flag(r) = -1;
    });
  return std::find(flags.begin(), flags.end(), -1) != flags.end();
}

void xtselset() {
  XTarg& t = xtarg();
  if (!t.TARGSTALE) return;
  // Cleared first, so later calls return at once until TARGSTALE is set again.
  t.TARGSTALE = false;
  const std::int64_t nref = ixcryst().NREFL;
  const auto flags = t.TESTFLAGS.span().first(static_cast<std::size_t>(nref));
  t.HASTESTSET = xtselset2(t.EXPRSLOT(SLOT_TSELECTION), t.EXPRSLOT(SLOT_CVSELECTION), flags, refl_view());
  // Both sets count here: three flags of 1, one of -1 and two of 0 give 4.
  const std::int64_t n = std::count_if(flags.begin(), flags.end(), [](std::int64_t f) { return f != 0; });
  if (n != 0 && timer().MESSAGE_LEVEL >= 5) wrout(" XRTSELSET: number of selected reflections " + ff::I(n, 7));
  if (n == 0) wrout(" %XTSELSET-ERR: number of selected reflections is zero.");
  declar_real("TSELECT", static_cast<double>(n));
}

}  // namespace zeb
