// The reflection selection SELEction=( logical expression ): one flag per reflection, its count and $SELECT.
#include "xray/expressions/xsfsele.hpp"

#include <algorithm>
#include <string>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/expression.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xparse.hpp"

namespace zeb {

// Turns a parenthesised logical expression into 0/1 flags per reflection. xfsele compiles the text
// into buffer[1], checks it, then evaluates it block by block; xdolo scatters the top logical of
// each block into the flags through the list of reflection numbers. Errors are collected along the
// way, so that even a refused selection leaves zeroed flags and a $SELECT of 0 before it is
// reported.
void xdolo(const XdoStack& st, std::span<const std::int64_t> list, std::span<std::int64_t> flags) {
  const auto top = st.lg(st.level);
  for (std::size_t i = 0; i < list.size(); ++i) flags[static_cast<std::size_t>(list[i] - 1)] = top[i] & 1;
}

SelectionRead xfsele(std::span<std::int64_t> flags) {
  constexpr std::string_view P = "SELEction>";
  const Reader& r = rdr();
  RpnStore& s = xexpre();
  bool error = false;
  const OpenGroups groups(P);  // a refused selection's own words are passed over
  nextdo(P);
  if (r.CURRENT_WORD == "=") nextdo(P);
  if (r.CURRENT_WORD != "(") {
    dsperr(P, " \"(\" expected.");
    error = true;
  }
  ExprResult res;
  exrpn(P, s.buffer[1], RPNX, res, xray_callbacks(), lxcryst().HERMFLAG, error);
  s.RPNCOUNT[1] = res.count;
  nextdo(P);
  if (r.CURRENT_WORD != ")") {
    dsperr(P, "item cannot be interpreted or \")\" expected.");
    error = true;
  }
  if (res.type != "LO") {
    dsperr(P, "Data type mismatch.  Selection must be a logical expression.");
    error = true;
  }
  bool whole = false;
  if (!error) {
    for (std::int64_t c = 1; c <= res.count; ++c)
      if (s.buffer[1](c).RPNWORD[0] == "FT") {
        dsperr("SELEction", "No FT allowed in selections.");
        error = true;
        break;
      }
    // A function that needs the whole set makes the block as long as nrefl, so the loop below runs
    // once.
    whole = xdospcl(s.buffer[1], res.count);
  }
  // The smaller of the two lengths, so a flags span shorter than NREFL is not overrun.
  const std::int64_t nrefl = std::min<std::int64_t>(ixcryst().NREFL, static_cast<std::int64_t>(flags.size()));
  // Cleared before evaluating: after an error, or for a block whose evaluation stops, these zeros
  // are the result.
  std::fill(flags.begin(), flags.end(), 0);
  if (!error && nrefl > 0) {
    const std::int64_t block = xdo_block(nrefl, whole);
    XdoStacks stacks(block, res.depth);
    HeapArray<std::int64_t> list(block);
    const ReflView view = refl_view();
    // With 25000 reflections and no whole-set function the blocks are 1..10000, 10001..20000 and
    // 20001..25000.
    for (std::int64_t first = 1; first <= nrefl; first += block) {
      std::int64_t n = 0;
      xdomakd(list.span(), first, std::min(first + block - 1, nrefl), n);
      XdoStack st = stacks.stack(n);
      const auto l = list.span().first(static_cast<std::size_t>(n));
      if (xdoeval(s.buffer[1], res.count, st, l, view)) xdolo(st, l, flags);
    }
  }
  // Comparing with 1 works because xdolo keeps just the lowest bit: a true of -1 is stored as 1.
  const auto count = static_cast<std::int64_t>(std::count(flags.begin(), flags.end(), 1));
  if (timer().MESSAGE_LEVEL >= 5) wrout(" Total of " + ff::I(count, 9) + " structure factor elements were selected.");
  declar_real("SELECT", static_cast<double>(count));
  if (error) {
    wrndie(-5, "SELEction", "parsing error");
    groups.pass_over();
  }
  return SelectionRead{!error};
}

namespace {
// Initialising this constant installs the hook, so database code can read selections without
// calling this module directly.
const bool hooked = [] {
  xray_hooks().xfsele = [](std::span<std::int64_t> flags) { return xfsele(flags); };
  return true;
}();
}  // namespace

}  // namespace zeb
