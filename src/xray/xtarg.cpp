#include "xray/xtarg.hpp"

#include "interpreter/parser.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"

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

// The first four characters of a command word, blank-padded.
std::string first4(const std::string& w) {
  std::string k = w.substr(0, 4);
  k.resize(4, ' ');
  return k;
}

// One command of the listing of "?".
std::string rpn_listing_line(const RpnCommand& c) {
  std::string line = " " + ff::I(c.RPNLEVEL, 3) + " [";
  for (std::size_t w = 0; w < 4; ++w) line += (w ? ";" : "") + first4(c.RPNWORD[w]);
  line += "] " + c.RPNTYPE + " " + c.RPNDOMAIN + " " + ff::I(c.RPNNARG, 2) + " [";
  for (std::size_t k = 0; k < 4; ++k)
    line += (k ? " ;" : "") + ff::F(c.RPNCONST[k].real(), 5, 1) + ff::F(c.RPNCONST[k].imag(), 5, 1);
  return line + "]";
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
  Reader& r = rdr();
  (void)mode;  // the type check needs the compiler's result type
  nextwd(prompt);
  if (word_is("=")) nextwd(prompt);
  if (word_is("?")) {
    wrout(" List of expression in RPN notation.");
    wrout(std::string(" level | command     |   type |  #args | ") + "             constants");
    for (std::int64_t e = 1; e <= slot.count; ++e) wrout(rpn_listing_line(slot.rpn(e)));
    return;
  }
  bool faulty = false;
  if (r.QUOTED || r.CURRENT_WORD != "(") {
    dsperr(prompt, "\"(\" expected");
    faulty = true;
  }
  nextwd(prompt);
  if (!r.QUOTED && r.CURRENT_WORD == ")") {
    slot.count = 0;
    return;
  }
  savewd();
  if (!faulty) {
    // No expression compiler yet: the expression is dropped, the slot kept.
    wrndie(-5, "XEXPRDEF", "expressions are not available");
    skip_group(true);
    return;
  }
  nextwd(prompt);  // the closing parenthesis is not looked for once faulty
  slot.depth = 1;
  slot.count = 0;
  wrndie(-5, "XEXPRDEF", "There were errors in expression.");
}

}  // namespace zeb
