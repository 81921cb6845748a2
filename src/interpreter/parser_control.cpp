// The END stack, conditions and the control statements IF, ELSEIF, ELSE, LOOP, WHILE, FOR and EXIT.
#include <cmath>

#include "interpreter/control.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

std::string key16(std::string_view p) {
  std::string k(p.substr(0, static_cast<std::size_t>(PROMPT_MAX)));
  return k;
}

std::string strip_routine(std::string_view r) {
  std::string s(r);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void set_action(std::int64_t L, std::string_view a) {
  Reader& r = rdr();
  std::size_t l = static_cast<std::size_t>(L);
  if (L > ENDMAX) r.END_ACTION[l] = "SKIP";  // held only to be skipped
  else if (L <= 1 || r.END_ACTION[l - 1] == "GO  ") r.END_ACTION[l] = std::string(a);
  else r.END_ACTION[l] = "SKIP";
}

// The atom list of a FOR ... IN ID loop goes back to the heap when its level
// closes, however the loop ended: list done, EXIT, a wrong label, a loop
// too long for the ring.
void release_for_list(std::int64_t L) {
  Reader& r = rdr();
  if (L < 1 || static_cast<std::size_t>(L) >= r.FOR_ID_LIST.size()) return;
  std::int64_t& h = r.FOR_ID_LIST[static_cast<std::size_t>(L)];
  if (h == 0) return;
  std::int64_t index = h;
  h = 0;
  frehp(index, integ4(r.FOR_ID_COUNT[static_cast<std::size_t>(L)]));
}

// A loop level that ends for good: its list released and its FOR count
// back to 0, so that the next FOR at this level starts at its first element.
void close_loop_level(std::int64_t L) {
  Reader& r = rdr();
  release_for_list(L);
  if (L >= 1 && static_cast<std::size_t>(L) < r.FOR_INDEX.size()) r.FOR_INDEX[static_cast<std::size_t>(L)] = 0;
  --r.END_LEVEL;
}

// Loop restart at END LOOP of a level whose action is GO.
void restart_loop(std::int64_t L, std::string_view prompt) {
  Reader& r = rdr();
  std::size_t l = static_cast<std::size_t>(L);
  std::int64_t target = r.END_RING_COUNT[l];
  // The loop's lines, and the files a later pass recorded at the ring's
  // top, must all still be in the ring.
  if (r.RING_TOP - target > BUFMAX - 1) {
    report_loop_too_long();
    close_loop_level(L);
    return;
  }
  count_loop_pass();
  r.RING_COUNT = target;
  r.RING_SLOT = ((target - 1) % BUFMAX) + 1;
  r.COMLYN = r.RING_LINE[static_cast<std::size_t>(r.RING_SLOT - 1)];
  r.LINE_POSITION = r.END_POSITION[l];
  r.WORD_SAVED = false;
  r.END_LEVEL = L - 1;
  mark_line_in_ring();
  if (r.ECHO_FLAG && !r.INTERACTIVE) doecho(prompt, r.COMLYN, false, false);
}

struct Operand {
  std::string type;  // "DP", "DC", "ST", "LO"
  std::string text;
  double real = 0.0;
  std::complex<double> cplx{};
};

// An operand word of a condition, typed (steps of the condition reader);
// false for a $symbol that does not exist.
bool type_operand(Operand& op, bool quoted, int sign, bool logical_when_quoted) {
  Reader& r = rdr();
  op.type.clear();
  if (!quoted) {
    if (!op.text.empty() && op.text[0] == '$') {
      std::string w = op.text;
      SubstResult s = wdsub(w, VARMAX);
      if (!s.ok) return false;  // the caller reports it
      op.text = w;
      op.type = s.type;
      op.real = s.real;
      op.cplx = s.cplx;
    }
    if (op.type.empty() && chknum(op.text)) {
      bool ok = false;
      double v = decodf(op.text, ok);
      if (ok) {
        op.type = "DP";
        op.real = sign * v;
      }
    }
  }
  (void)r;
  if ((op.text == "TRUE" || op.text == "FALSE") && (logical_when_quoted || !quoted)) {
    if (op.type.empty() || op.type == "ST") op.type = "LO";
  }
  if (op.type.empty()) op.type = "ST";
  return true;
}

// The words of a control statement's header, each read knowing whether it
// began a new line: after a refusal the rest of the header is passed over
// up to its own line's end, so that the body and the END stack stay in step.
struct HeaderWords {
  bool fresh = false;  // the current word came from a line read for it
  void read(std::string_view prompt, bool operators) {
    Reader& r = rdr();
    const std::int64_t lines = r.LINES_READ;
    if (operators) nextsl(prompt);
    else nextwd(prompt);
    fresh = r.LINES_READ != lines;
  }
  // A word that stops passing over: the clause word of IF, ELSEIF or WHILE.
  static bool clause_word() {
    const Reader& r = rdr();
    return !r.QUOTED && (r.CURRENT_WORD.compare(0, 4, "THEN") == 0 || r.CURRENT_WORD.compare(0, 4, "LOOP") == 0);
  }
  // From the current word to the condition's closing ")" (taken), or up to
  // the clause word or a new line's word (both left to be read again).
  void pass_condition() {
    Reader& r = rdr();
    for (int depth = 0; !r.INPUT_EOF; read("CONDITION=", true)) {
      if (fresh || clause_word()) return savewd();
      if (r.QUOTED) continue;
      if (r.CURRENT_WORD == "(") ++depth;
      else if (r.CURRENT_WORD == ")" && depth-- == 0) return;
    }
  }
  // The word in the place of a clause word: it and the rest of its line up
  // to the clause word (taken) are passed over; a new line's word is left.
  // True when the clause word was found.
  bool pass_clause(std::string_view prompt, std::string_view clause) {
    Reader& r = rdr();
    for (; !r.INPUT_EOF; read(prompt, true)) {
      if (fresh) {
        savewd();
        return false;
      }
      if (!r.QUOTED && r.CURRENT_WORD.compare(0, clause.size(), clause) == 0) return true;
    }
    return false;
  }
};

}  // namespace

void report_loop_too_long() {
  wrout(" %BACEND-ERR: loop too long.  Shorten loop or recompile");
  wrndie(-5, "BACEND", "exceeded BUFMAX (COMAND) parameter --> recompile program");
}

void pusend(std::string_view prompt) {
  Reader& r = rdr();
  // A run that goes on past the report gets the level all the same, but
  // skipped: overwriting the top level would send its loop round for ever.
  const bool over = r.END_LEVEL >= ENDMAX;
  if (over) wrndie(-5, "PUSEND", "exceeded ENDMAX (COMAND) parameter --> recompile program");
  ++r.END_LEVEL;
  r.hold_level(r.END_LEVEL);
  std::size_t L = static_cast<std::size_t>(r.END_LEVEL);
  r.END_PROMPT[L] = key16(prompt);
  r.END_POSITION[L] = r.LINE_POSITION - r.WORD_LENGTH();
  r.END_RING_COUNT[L] = r.RING_COUNT;
  r.END_ACTION[L] = !over && (L == 1 || r.END_ACTION[L - 1] == "GO  ") ? "GO  " : "SKIP";
  r.FOR_INDEX[L] = over ? 0 : r.FOR_INDEX[L];
}

void pusact(std::string_view action) { set_action(rdr().END_LEVEL, action); }

void release_loop_lists() {
  for (std::size_t L = 1; L < rdr().FOR_ID_LIST.size(); ++L) release_for_list(static_cast<std::int64_t>(L));
}

[[gnu::hot]] void chkend(std::string_view routine, bool& done) {
  Reader& r = rdr();
  std::string rn = strip_routine(routine);
  if (r.INPUT_EOF) {
    done = true;
    dsperr(rn, "EOF encountered");
    return;
  }
  if (word_key_is("END ")) {
    std::int64_t L = r.END_LEVEL;
    const std::string& K = r.END_PROMPT[static_cast<std::size_t>(L >= 1 ? L : 0)];
    // IF and LOOP levels are the script's (a data file opens none): its END
    // does not end them.
    const bool is_if = L >= 1 && padded_key_is(K, "IF  "), is_loop = L >= 1 && !is_if && padded_key_is(K, "LOOP");
    if ((is_if || is_loop) && refused_in_data(rn, is_if ? "END of the script's IF" : "END of the script's LOOP"))
      return;
    // A file included in a skipped block ends none of the levels around it:
    // its END and what belongs to it are read and dropped.
    const bool held = held_level();
    if (is_if) {
      r.NEW_LINE_READ = false;
      nextwd(rn);
      if (r.NEW_LINE_READ) {
        savewd();
      } else if (r.CURRENT_WORD.compare(0, 2, "IF") == 0) {
        if (!held) --r.END_LEVEL;
      } else if (done) {
        savewd();
      } else {
        dsperr(rn, "END IF expected");
      }
    } else if (is_loop) {
      nextwd(rn);
      if (r.CURRENT_WORD.compare(0, 4, "LOOP") == 0) {
        nextwd("LOOP-label=");
        std::string label = word_key(4);
        std::size_t l = static_cast<std::size_t>(L);
        if (held) {
          // read and dropped
        } else if (label != r.LOOP_LABEL[l]) {
          dsperr(rn, "wrong LOOP-label");
          close_loop_level(L);
        } else if (r.END_ACTION[l] == "GO  ") {
          restart_loop(L, rn);
        } else {
          close_loop_level(L);
        }
      } else if (done) {
        savewd();
      } else {
        dsperr(rn, "END LOOP expected");
      }
    } else if (!held) {
      done = true;
      --r.END_LEVEL;
    }
  } else if (!done) {
    dsperr(rn, "unrecognized command");
  }
  if (r.END_LEVEL < 0) dsperr(rn, "END stack underflow");
}

bool priend() {
  Reader& r = rdr();
  if (r.END_LEVEL > 0) {
    wrout(" PRIEND: " + ff::I(r.END_LEVEL, 4) + " levels not terminated");
    for (std::int64_t i = 1; i <= r.END_LEVEL; ++i) {
      std::size_t l = static_cast<std::size_t>(i);
      std::string p = r.END_PROMPT[l];
      p.resize(static_cast<std::size_t>(PROMPT_MAX), ' ');
      wrout("             LEVEL=" + ff::I(i, 4) + " KEY=" + p + " ACTION=" + r.END_ACTION[l]);
    }
  } else if (r.END_LEVEL < 0) {
    wrout(" %PRIEND-ERR: level underflow. LEVEL=" + ff::I(r.END_LEVEL, 4));
  }
  return r.END_LEVEL == 0;
}

ConditionRead nextcd(std::string_view routine) {
  Reader& r = rdr();
  (void)routine;
  ConditionRead c;
  HeaderWords in;
  if (r.action() != "GO  " && r.action() != "SCAN") {
    // Consumed, not evaluated; a ")" left out takes no lines of the body.
    in.read("CONDITION=", true);
    if (!r.QUOTED && r.CURRENT_WORD == "(" && !r.INPUT_EOF) in.read("CONDITION=", true);
    in.pass_condition();
    return c;
  }
  c.evaluated = true;
  // The first fault refuses the condition at once: nothing after it is read
  // as part of the condition, nor is the condition evaluated in part.
  auto refuse = [&](std::string_view name, std::string_view message) {
    dsperr(name, message);
    wrndie(-5, "NEXTCD", "the condition is not evaluated");
    in.pass_condition();
    c.refused = true;
    return c;
  };
  in.read("CONDITION=", false);
  if (r.QUOTED || r.CURRENT_WORD != "(") return refuse("CONDITION", "\"(\" expected");
  Operand a, b;
  auto operand = [&](Operand& op, std::string_view prompt, bool first) {
    in.read(prompt, true);
    int sign = 1;
    bool q = r.QUOTED;
    if (!q && (r.CURRENT_WORD == "+" || r.CURRENT_WORD == "-")) {
      sign = r.CURRENT_WORD == "-" ? -1 : 1;
      in.read(prompt, true);
      q = r.QUOTED;
    }
    if (first) r.OPERAND_TEXT = r.CURRENT_WORD.substr(0, static_cast<std::size_t>(VARMAX));
    op.text = first ? r.OPERAND_TEXT : r.CURRENT_WORD;
    return type_operand(op, q, sign, first);
  };
  if (!operand(a, "CONDITION=", true)) return refuse("NEXTCD", "Symbol not found");
  // Operator.
  in.read("CONDITION=", true);
  std::string op = r.CURRENT_WORD.substr(0, 2);
  if (op == "<" || op == ">" || op == "=") {
    in.read("CONDITION=", true);
    if (r.CURRENT_WORD == "=") op += "=";
    else savewd();
  }
  if (op == "EQ") op = "=";
  else if (op == "NE") op = "#";
  else if (op == "GT") op = ">";
  else if (op == "GE") op = ">=";
  else if (op == "LT") op = "<";
  else if (op == "LE") op = "<=";
  bool known = op == "=" || op == "#" || op == "<" || op == ">" || op == "<=" || op == ">=" || op == "==";
  if (!known) return refuse("NEXTCD", "Illegal relational operator, only = # < > <= >= == allowed");
  if (!operand(b, "COMPARISON=", false)) return refuse("NEXTCD", "Symbol not found");
  bool plain = op == "=" || op == "#";
  if (a.type != b.type && (a.type == "LO" || b.type == "LO" || !plain))
    return refuse("NEXTCD", "Mismatched data types");
  if (!plain && a.type == "DC") return refuse("NEXTCD", "Illegal relat. operator for complex type, only = # allowed");
  if (!plain && a.type == "LO") return refuse("NEXTCD", "Illegal relat. operator for logical type, only = # allowed");
  // The closing ")" before anything is evaluated: AND, OR or a comma (2,5
  // for 2.5) after the comparison would otherwise leave it half read.
  in.read("CONDITION=", false);
  if (r.QUOTED || r.CURRENT_WORD != ")") return refuse("CONDITION", "\")\" expected");
  bool result = false;
  if (a.type != b.type) {
    result = op == "#";
  } else if (a.type == "ST") {
    if (op == "=" || op == "#") {
      WildcardPattern pat(b.text);
      bool m = pat.match(a.text);
      result = op == "=" ? m : !m;
    } else if (op == "==") {
      result = a.text == b.text;
    } else {
      std::string x = a.text, y = b.text;
      std::size_t n = std::max(x.size(), y.size());
      x.resize(n, ' ');
      y.resize(n, ' ');
      int cmp = x.compare(y);
      result = op == "<" ? cmp < 0 : op == ">" ? cmp > 0 : op == "<=" ? cmp <= 0 : cmp >= 0;
    }
  } else if (a.type == "DP") {
    double d = a.real - b.real;
    if (op == "=" || op == "==") result = std::fabs(d) < 1e-10;
    else if (op == "#") result = std::fabs(d) > 1e-10;
    else if (op == "<") result = a.real < b.real;
    else if (op == ">") result = a.real > b.real;
    else if (op == "<=") result = a.real <= b.real;
    else result = a.real >= b.real;
  } else if (a.type == "DC") {  // = or #, as checked above
    double dr = std::fabs(a.cplx.real() - b.cplx.real()), di = std::fabs(a.cplx.imag() - b.cplx.imag());
    result = op == "=" ? dr < 1e-10 && di < 1e-10 : dr > 1e-10 || di > 1e-10;
  } else {  // LO, = or #
    WildcardPattern pat(b.text);
    bool m = pat.match(a.text);
    result = op == "=" ? m : !m;
  }
  c.truth = result;
  if (timer().MESSAGE_LEVEL >= 5)
    wrout(result ? " NEXTCD: condition evaluated as true" : " NEXTCD: condition evaluated as false");
  return c;
}

void forpus(std::span<const std::int64_t> list, std::int64_t k, std::string_view name) {
  std::string n(name);
  if (!n.empty() && n[0] == '$') n.erase(0, 1);
  while (!n.empty() && n.back() == ' ') n.pop_back();
  if (static_cast<std::int64_t>(n.size()) > VARMAX) {
    wrndie(-5, "DECLAR", "parameter name too long (VARMAX exceeded)");
    return;
  }
  if (n.empty()) {
    wrndie(-5, "DECLAR", "null parameter name not allowed");
    return;
  }
  double v = static_cast<double>(list[static_cast<std::size_t>(k - 1)]);
  ldeclar(n, "DP", "", {}, v);
  if (timer().MESSAGE_LEVEL >= 5) wrout(" FOR ID LOOP: symbol " + n + " set to " + ff::G(v, 14, 6) + " (real)");
}

namespace {
// The THEN after the condition of IF or ELSEIF; false without it.  Then the
// statement did not read whole: refused when its condition was evaluated,
// and the rest of its line up to a THEN passed over (the first word of a
// new line is the body's).
bool then_clause(std::string_view routine, std::string_view prompt, std::string_view statement,
                 const ConditionRead& c) {
  HeaderWords in;
  in.read(prompt, false);
  if (!rdr().QUOTED && rdr().CURRENT_WORD.compare(0, 4, "THEN") == 0) return true;
  dsperr(strip_routine(routine), "THEN expected");
  if (c.evaluated && !c.refused) wrndie(-5, statement, "the statement is not read whole");
  (void)in.pass_clause(prompt, "THEN");
  return false;
}
}  // namespace

void control_if(std::string_view routine) {
  pusend("IF");
  const ConditionRead c = nextcd(routine);
  pusact(c.truth ? "GO  " : "SCAN");
  const bool whole = then_clause(routine, "IF-statement=", "IF", c);
  // Neither branch is known to be the one meant: none runs.
  if (c.refused || (c.evaluated && !whole)) {
    pusact("SKIP");
    wrout(" IF: refused; none of its branches runs");
  }
}

void control_else(std::string_view routine) {
  Reader& r = rdr();
  std::size_t L = static_cast<std::size_t>(r.END_LEVEL);
  if (held_level()) return;  // a file included in the skipped branch switches no branch
  if (L >= 1 && padded_key_is(r.END_PROMPT[L], "IF  ")) pusact(r.END_ACTION[L] == "SCAN" ? "GO  " : "SKIP");
  else dsperr(strip_routine(routine), "no IF ?");
}

void control_elseif(std::string_view routine) {
  Reader& r = rdr();
  std::size_t L = static_cast<std::size_t>(r.END_LEVEL);
  // A file included in the skipped branch switches no branch.
  const bool held = held_level();
  const bool in_if = L >= 1 && padded_key_is(r.END_PROMPT[L], "IF  ") && !held;
  // Outside an IF the level is not this statement's to switch: a skip set
  // here would pass over the rest of the statement or script unseen.
  if (in_if && r.action() == "GO  ") pusact("SKIP");
  const ConditionRead c = nextcd(routine);
  const bool whole = then_clause(routine, "ELSEIF-statement=", "ELSEIF", c);
  // Refused, it leaves the rest of its IF unrun: ELSE would stand for its
  // condition being false.
  const bool refused = c.refused || (c.evaluated && !whole);
  if (refused && in_if) wrout(" ELSEIF: refused; neither its branch nor a later one runs");
  if (in_if) {
    if (!refused && c.truth && r.END_ACTION[L] == "SCAN") pusact("GO  ");
    else if (!refused && !c.truth && r.END_ACTION[L] == "SCAN") pusact("SCAN");
    else pusact("SKIP");
  } else if (!held) {
    dsperr(strip_routine(routine), "no IF ?");
  }
}

namespace {
void read_loop_label(std::string_view routine) {
  Reader& r = rdr();
  std::string label;
  nexta4("LOOP-LABEL=", label);
  r.LOOP_LABEL[static_cast<std::size_t>(r.END_LEVEL)] = label;
}

// A loop whose header was refused, or that stands behind a refused
// statement on its line (a misspelt WHILE), is not entered: its body is
// skipped to its END LOOP, which a replay would never reach otherwise.
struct LoopHeader {
  std::int64_t errors = rdr().PARSE_ERROR_COUNT;
  bool after_error = rdr().ERROR_LINE == rdr().LINES_READ;
  std::int64_t excused = 0;  // reports after which the loop goes on all the same
  bool refused() const { return after_error || rdr().PARSE_ERROR_COUNT - excused != errors; }
  void close() const {
    Reader& r = rdr();
    if (!refused()) return;
    pusact("SKIP");
    r.FOR_INDEX[static_cast<std::size_t>(r.END_LEVEL)] = 0;
  }
};

// The clause word must begin with LOOP; without it the word after it is the
// label all the same.  A loop that its condition or its list ends goes on
// then; one that nothing would end (`ended` false) is refused.
void loop_clause(std::string_view routine, LoopHeader& h, bool ended) {
  if (rdr().CURRENT_WORD.compare(0, 4, "LOOP") != 0) {
    dsperr(strip_routine(routine), "LOOP expected");
    if (ended) ++h.excused;
  }
  read_loop_label(routine);
}

void for_header(std::string_view routine, LoopHeader& h);
}  // namespace

void control_loop(std::string_view routine) {
  LoopHeader h;
  pusend("LOOP");
  pusact("GO  ");
  read_loop_label(routine);
  h.close();
}

void control_while(std::string_view routine) {
  LoopHeader h;
  pusend("LOOP");
  const ConditionRead c = nextcd(routine);
  pusact(c.truth ? "GO  " : "SKIP");
  nextwd("WHILE-clause=");
  loop_clause(routine, h, true);
  if (c.refused) wrout(" WHILE: refused; its body does not run");
  h.close();
}

void control_for(std::string_view routine) {
  LoopHeader h;
  for_header(routine, h);
  h.close();
}

namespace {
void for_header(std::string_view routine, LoopHeader& header) {
  Reader& r = rdr();
  std::string rn = strip_routine(routine);
  pusend("LOOP");
  pusact("GO  ");
  std::size_t L = static_cast<std::size_t>(r.END_LEVEL);
  if (r.go()) ++r.FOR_INDEX[L];
  std::int64_t K = r.FOR_INDEX[L];
  bool ended = true;
  // A header that does not read whole refuses the loop, by the abort rules
  // where it would run, and sets no symbol: the body is not run for a
  // guess at what it meant.
  bool refused = false;
  auto refuse = [&](std::string_view where, std::string_view message) {
    dsperr(where, message);
    if (r.go() && !refused) wrndie(-5, "FOR", "the loop header is not read whole");
    refused = refused || r.go();
  };
  nextsl("FOR-symbol=");
  if (r.CURRENT_WORD.empty() || r.CURRENT_WORD[0] != '$') refuse("NEXTCD", "Symbol expected");
  std::string name = r.CURRENT_WORD.size() > 1 ? r.CURRENT_WORD.substr(1) : std::string();
  r.OPERAND_TEXT = name;
  nextwd("FOR-clause=");
  if (r.CURRENT_WORD != "IN") refuse(rn, "IN expected");
  HeaderWords form;
  form.read("FOR-clause=", true);
  // An unquoted comma in the list is a decimal comma (2,5 for 2.5) or a
  // separator: read as an element of its own it would give passes no one
  // wrote.  A quoted "," is the text.
  auto comma = [&]() {
    if (!r.QUOTED && r.CURRENT_WORD.size() == 1 && r.CURRENT_WORD[0] == ',' && r.go())
      refuse(rn, "comma in the list (a decimal point is written \".\", elements are separated by blanks)");
  };
  if (r.CURRENT_WORD == "(" && !r.QUOTED) {
    Operand el;
    bool taken = false, exhausted = false;
    std::string kept_line;
    bool eof = false;
    for (std::int64_t t = 1; t <= K; ++t) {
      // Each token is read raw, pushed back and read again as a list element.
      r.OPERATOR_MODE = true;
      r.SYMBOL_SUBSTITUTION = false;
      nextw2("FOR-list=");
      r.OPERATOR_MODE = false;
      r.SYMBOL_SUBSTITUTION = true;
      if (r.INPUT_EOF) {
        eof = true;
        break;
      }
      savewd();
      if (!r.QUOTED && r.CURRENT_WORD == "@") nextwd("FOR-list=");
      else nextsl("FOR-list=");
      comma();
    }
    if (!eof && !r.QUOTED && r.CURRENT_WORD == ")") exhausted = true;
    if (eof || exhausted) {
      pusact("SKIP");
      r.FOR_INDEX[L] = 0;
    } else if (r.go()) {
      el.text = r.CURRENT_WORD;
      bool quoted = r.QUOTED;
      int sign = 1;
      bool ok = true;
      if (!quoted && (el.text == "+" || el.text == "-")) {
        sign = el.text == "-" ? -1 : 1;
        ++r.FOR_INDEX[L];
        nextsl("FOR-list=");
        el.text = r.CURRENT_WORD;
        quoted = r.QUOTED;
      }
      if (quoted) {
        el.type = "ST";
      } else if (!el.text.empty() && el.text[0] == '$') {
        std::string w = el.text;
        SubstResult s = wdsub(w, VARMAX);
        if (!s.ok) {
          refuse("WDSUB", "symbol not found");
          ok = false;
        } else {
          el.text = w;
          el.type = s.type;
          el.real = s.real;
          el.cplx = s.cplx;
        }
      } else if (chknum(el.text) || (el.text.size() > 1 && el.text[0] == '.')) {
        bool okc = false;
        double v = decodf(el.text, okc);
        if (okc) {
          el.type = "DP";
          el.real = sign * v;
        } else {
          refuse(rn, "Error converting number");
          ok = false;
        }
      } else {
        el.type = "ST";
        if (timer().MESSAGE_LEVEL >= 10) wrout(" Assuming literal string \"" + el.text + "\"");
      }
      if (ok && !refused) {
        taken = true;
        kept_line = r.COMLYN;
      }
    }
    // The rest of the list.
    if (!eof && !exhausted) {
      for (;;) {
        nextsl("FOR-list=");
        if (r.INPUT_EOF) break;
        if (!r.QUOTED && r.CURRENT_WORD == ")") break;
        comma();
      }
    }
    if (taken && !refused) {
      if (timer().MESSAGE_LEVEL >= 5) {
        std::string line = " FOR LOOP: symbol " + name;
        if (el.type == "ST" || el.type == "LO") line += " set to \"" + el.text + "\" (string)";
        else if (el.type == "DP") line += " set to " + ff::G(el.real, 14, 6) + " (real)";
        else line += " set to (" + ff::G(el.cplx.real(), 14, 6) + "," + ff::G(el.cplx.imag(), 14, 6) + ") (complex)";
        wrout(line);
      }
      std::string n1 = name;
      ldeclar(n1, el.type, el.text, el.cplx, el.real);
      std::string n2 = name + "_TYPE";
      ldeclar(n2, "ST", el.type, {}, 0.0);
      std::string n3 = "FOR_LINE";
      ldeclar(n3, "ST", kept_line.substr(0, static_cast<std::size_t>(VARMAX)), {}, 0.0);
    }
    nextwd("FOR-clause=");
  } else if (word_key(4) == "ID  ") {
    auto consume_to_loop = [&]() {
      for (;;) {
        nextwd("FOR-clause=");
        if (r.INPUT_EOF || r.CURRENT_WORD.compare(0, 4, "LOOP") == 0) break;
      }
    };
    if (!r.go()) {
      consume_to_loop();
    } else if (K == 1) {
      release_for_list(static_cast<std::int64_t>(L));  // of an earlier loop at this level
      std::int64_t natom = mtf().NATOM;
      r.FOR_ID_NATOM[L] = natom;
      std::vector<std::int64_t> flags(static_cast<std::size_t>(natom), 0);
      std::int64_t count = 0;
      if (!selection_hooks().selcta) {
        dsperr(rn, "atom selection is not available");
        consume_to_loop();
        pusact("SKIP");
        r.FOR_INDEX[L] = 0;
      } else {
        // A refused selection runs the loop for no atom.
        const bool whole = static_cast<bool>(selection_hooks().selcta(flags, count, true));
        std::vector<std::int64_t> list;
        for (std::int64_t i = 1; whole && i <= natom; ++i)
          if (flags[static_cast<std::size_t>(i - 1)] == 1) list.push_back(i);
        r.FOR_ID_COUNT[L] = static_cast<std::int64_t>(list.size());
        if (list.empty()) {
          pusact("SKIP");
          r.FOR_INDEX[L] = 0;
          r.FOR_ID_LIST[L] = 0;
        } else {
          std::int64_t h = allhp(integ4(static_cast<std::int64_t>(list.size())));
          std::int64_t* p = heap_i8(h);
          for (std::size_t k = 0; k < list.size(); ++k) p[k] = list[k];
          r.FOR_ID_LIST[L] = h;
          forpus(list, 1, name);
        }
        nextwd("FOR-clause=");
      }
    } else {
      if (K > r.FOR_ID_COUNT[L]) {
        pusact("SKIP");
        r.FOR_INDEX[L] = 0;
        release_for_list(static_cast<std::int64_t>(L));
        consume_to_loop();
      } else {
        if (mtf().NATOM != r.FOR_ID_NATOM[L])
          wrndie(-1, "MISCOM", "Number of atoms has changed within FOR IN ID loop. Not allowed");
        std::span<const std::int64_t> list(heap_i8(r.FOR_ID_LIST[L]), static_cast<std::size_t>(r.FOR_ID_COUNT[L]));
        forpus(list, K, name);
        int depth = 0;
        for (;;) {
          nextwd("FOR-clause=");
          if (r.INPUT_EOF) break;
          if (!r.QUOTED && r.CURRENT_WORD == "(") ++depth;
          if (!r.QUOTED && r.CURRENT_WORD == ")" && --depth <= 0) break;
        }
        nextwd("FOR-clause=");
      }
    }
  } else {
    // Neither a list nor a selection: nothing to run over, nor to end the
    // loop.  The words up to its LOOP on the line are passed over.
    refuse(rn, "\"(\" or ID expected");
    ended = false;
    if (!form.pass_clause("FOR-clause=", "LOOP")) {
      // No LOOP on the line: the body's END LOOP finds no label of its own.
      r.LOOP_LABEL[L] = "    ";
      if (refused) wrout(" FOR: refused; its body does not run");
      return;
    }
  }
  loop_clause(routine, header, ended);
  if (refused) wrout(" FOR: refused; its body does not run");
}
}  // namespace

void control_exit(std::string_view routine) {
  Reader& r = rdr();
  std::string label;
  nexta4("LOOP-LABEL=", label);
  if (!r.go()) return;
  std::int64_t L = r.END_LEVEL;
  bool found = false;
  for (std::int64_t l = L; l >= 2; --l) {
    if (padded_key_is(r.END_PROMPT[static_cast<std::size_t>(l)], "LOOP") && r.LOOP_LABEL[static_cast<std::size_t>(l)] == label) {
      found = true;
      break;
    }
  }
  if (!found) {
    // A label that names no open loop would leave the rest of the run skipped.
    dsperr(strip_routine(routine), "no open loop with the label " + label);
    return;
  }
  for (std::int64_t l = L; l >= 2; --l) {
    std::size_t k = static_cast<std::size_t>(l);
    bool match = padded_key_is(r.END_PROMPT[k], "LOOP") && r.LOOP_LABEL[k] == label;
    r.END_ACTION[k] = "SKIP";
    r.FOR_INDEX[k] = 0;
    if (match) break;
  }
}

}  // namespace zeb
