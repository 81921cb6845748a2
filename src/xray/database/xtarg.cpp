// The crystallographic target state: stored target expressions, atom associations, per-atom results and set flags.
#include "xray/database/xtarg.hpp"

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "xray/database/xfunct.hpp"

namespace zeb {

XTarg& xtarg() {
  static XTarg t;
  return t;
}

namespace {

// One command of a default expression; words 2 to 4 blank with length 0.
RpnCommand command(std::string_view word, std::string_view type, std::int64_t nargs, std::int64_t level,
                   std::complex<double> first = {}, std::complex<double> second = {}) {
  RpnCommand c;
  c.RPNWORD = {std::string(word), "", "", ""};
  c.RPNLEN = {static_cast<std::int64_t>(word.size()), 0, 0, 0};
  c.RPNCONST = {first, second, {}, {}};
  c.RPNNARG = nargs;
  c.RPNTYPE = std::string(type);
  c.RPNDOMAIN = "SF";
  c.RPNLEVEL = level;
  return c;
}

void store(ExprSlot& slot, std::initializer_list<RpnCommand> commands, std::int64_t depth) {
  std::int64_t n = 0;
  for (const RpnCommand& c : commands) slot.rpn(++n) = c;
  slot.count = n;
  slot.depth = depth;
}

// RESI(AMPLITUDE(FOBS), FCALC + FPART, 1) and its derivative DRESI.
void residual(ExprSlot& slot, std::string_view function) {
  store(slot,
        {command("FOBS", "DC", 0, 1), command("AMPLITUDE", "DP", 1, 1), command("FCALC", "DC", 0, 2),
         command("FPART", "DC", 0, 3), command("+", "DC", 0, 2), command("CONS", "DP", 0, 3, {1.0, 0.0}),
         command(function, "DP", 3, 1)},
        3);
}

}  // namespace

void xtarmoin() {
  XTarg& t = xtarg();
  residual(t.EXPRSLOT(SLOT_TARGET), "RESI");
  residual(t.EXPRSLOT(slot_dtarget(1)), "DRESI");
  // RVALUE(FOBS, FCALC + FPART): overall R with a fitted scale, no multiplicity weight.
  store(t.EXPRSLOT(SLOT_MONITOR),
        {command("FOBS", "DC", 0, 1), command("FCALC", "DC", 0, 2), command("FPART", "DC", 0, 3),
         command("+", "DC", 0, 2), command("RVALUE", "DP", 2, 1, {-1.0, 0.0}, {-1.0, 0.0})},
        3);
}

void xexprdef(ExprSlot& slot, std::string_view prompt, std::string_view mode) {
  const Reader& r = rdr();
  const OpenGroups groups(prompt);  // of the expression, its "(" among them
  nextdo(prompt);
  if (r.CURRENT_WORD == "=") nextdo(prompt);
  if (r.CURRENT_WORD == "?") {
    wrout(" List of expression in RPN notation.");
    wrout(rpn_listing_heading());
    for (std::int64_t e = 1; e <= slot.count; ++e) wrout(rpn_listing_line(slot.rpn(e)));
    return;
  }
  const bool opened = r.CURRENT_WORD == "(";
  bool faulty = !opened;
  if (!opened) dsperr(prompt, "\"(\" expected");
  nextdo(prompt);
  if (r.CURRENT_WORD == ")") {
    slot.count = 0;
    return;
  }
  savewd();
  ExprResult res;
  if (!faulty) {
    exrpn(prompt, slot.rpn, RPNX, res, xray_callbacks(), lxcryst().HERMFLAG, faulty);
    slot.count = res.count;
    slot.depth = res.depth;
  }
  nextdo(prompt);
  if (r.CURRENT_WORD != ")") {
    if (!faulty) dsperr(prompt, "item cannot be interpreted or \")\" expected.");
    faulty = true;
    // The rest of the group belongs to the expression: dropped, never read
    // as keywords of the statement.  A word after a missing "(" is the
    // statement's own.
    if (groups.open() <= 0) savewd();
    groups.pass_over();
  }
  if (!faulty) {
    if (mode == "EXPR" && res.type != "DP" && res.type != "DC") {
      wrndie(-5, prompt, "Data type mismatch.  Expression must be real or complex.");
      faulty = true;
    } else if (mode == "SELE" && res.type != "LO") {
      wrndie(-5, prompt, "Data type mismatch.  Expression must be logical.");
      faulty = true;
    }
  }
  if (faulty) {
    slot.depth = 1;
    slot.count = 0;
    wrndie(-5, "XEXPRDEF", "There were errors in expression.");
  }
}

}  // namespace zeb
