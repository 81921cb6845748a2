// Compiled reflection and map expressions: the postfix layout, the three-buffer store and the infix-to-postfix compiler.
#include "xray/database/expression.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/string.hpp"

namespace zeb {

RpnStore& xexpre() {
  static RpnStore s;
  return s;
}

void rpn_reset(RpnBuffer& buffer) {
  for (std::int64_t c = 1; c <= buffer.size(); ++c) buffer(c) = RpnCommand{};
}

namespace {

// The first four characters of a command word, blank-padded.
std::string first4(const std::string& w) {
  std::string k = w.substr(0, 4);
  k.resize(4, ' ');
  return k;
}

}  // namespace

std::string rpn_listing_line(const RpnCommand& c) {
  std::string line = " " + ff::I(c.RPNLEVEL, 3) + " [";
  for (std::size_t w = 0; w < 4; ++w) line += (w ? ";" : "") + first4(c.RPNWORD[w]);
  line += "] " + c.RPNTYPE + " " + c.RPNDOMAIN + " " + ff::I(c.RPNNARG, 2) + " [";
  for (std::size_t k = 0; k < 4; ++k)
    line += (k ? " ;" : "") + ff::F(c.RPNCONST[k].real(), 5, 1) + ff::F(c.RPNCONST[k].imag(), 5, 1);
  return line + "]";
}

std::string rpn_listing_heading() {
  return std::string(" level | command     |   type |  #args | ") + "             constants";
}

const std::string& TypeStack::operator()(std::int64_t level) const {
  static const std::string undefined = "??";
  return level >= 1 && level <= EXPR_LEVELS ? v_[static_cast<std::size_t>(level)] : undefined;
}

void TypeStack::set(std::int64_t level, std::string_view code) {
  if (level >= 1 && level <= EXPR_LEVELS) v_[static_cast<std::size_t>(level)] = std::string(code);
}

void expush(std::string_view prompt, ExprStacks& s, std::string_view type, std::string_view domain, RpnCommand& cmd,
            bool& error) {
  if (s.level < EXPR_LEVELS) {
    ++s.level;
    s.depth = std::max(s.depth, s.level);
    s.type.set(s.level, type);
    s.domain.set(s.level, domain);
    cmd.RPNTYPE = std::string(type);
    cmd.RPNDOMAIN = std::string(domain);
    cmd.RPNLEVEL = s.level;
  } else {
    dsperr(prompt, "Expression is too complicated");
    error = true;
  }
}

void exoper(std::string_view prompt, ExprStacks& s, std::string_view type, std::string_view domain, RpnCommand& cmd,
            bool& error) {
  if (s.level >= 2) {
    --s.level;
    s.type.set(s.level, type);
    s.domain.set(s.level, domain);
    cmd.RPNTYPE = std::string(type);
    cmd.RPNDOMAIN = std::string(domain);
    cmd.RPNLEVEL = s.level;
  } else {
    dsperr(prompt, "Expression incomplete");
    error = true;
  }
}

namespace {

// A word that came from a quoted string gets its quotes back, so that the
// compiler tells the string "(" from the parenthesis.
void requote() {
  Reader& r = rdr();
  std::string& w = r.CURRENT_WORD;
  if (!r.QUOTED || (w.size() >= 2 && w.front() == '"' && w.back() == '"')) return;
  w = ("\"" + w + "\"").substr(0, static_cast<std::size_t>(WORD_MAX));
}

}  // namespace

std::int64_t nextdo(std::string_view prompt) {
  nextsl(prompt);  // expression lexing, the $$ and STRIP% substitution
  requote();
  return rdr().WORD_LENGTH();
}

std::int64_t nextdx(std::string_view prompt) {
  Reader& r = rdr();
  r.OPERATOR_MODE = true;
  nextwd(prompt);
  requote();
  r.OPERATOR_MODE = false;
  return r.WORD_LENGTH();
}

namespace {

// Program points of the parser.  The rules (EXPR .. PRIM) are entered by a
// call that pushes the point to come back to; the points after a call are
// where each rule goes on.
enum Pc : int {
  EXPR, TOR, REL, SUM, TERM, POW, PRIM,  // expression, term-of-OR, relation, sum, term, power, primary
  DONE,                                   // the end of the whole expression
  E_TOR, E_OR,                            // expression: after a term-of-OR, after one behind OR
  T_REL, T_AND,                           // term-of-OR: after a relation, after one behind AND
  R_SUM1, R_SUM2, R_SUM3,                 // relation: after its first, second and third sum
  S_FIRST, S_LOOP, S_NEXT,                // sum: after the first term, the loop, after a further term
  M_LOOP, M_OP,                           // term: the loop over powers, after one behind * or /
  P_PRIM, P_POW,                          // power: after its primary, after the power behind ^
  Q_PAREN, F_ARG, N_REL,                  // primary: after "(" expr, after a function argument, after NOT
  NONE,
};

// The points each rule may return to; any other code on the stack (only
// possible after the RETMAX report when the run goes on) ends the parse.
bool returns_to(Pc rule, Pc code) {
  switch (rule) {
    case EXPR: return code == DONE || code == Q_PAREN || code == F_ARG;
    case TOR: return code == E_TOR || code == E_OR;
    case REL: return code == T_REL || code == T_AND || code == N_REL;
    case SUM: return code == R_SUM1 || code == R_SUM2 || code == R_SUM3;
    case TERM: return code == S_FIRST || code == S_NEXT;
    case POW: return code == M_LOOP || code == M_OP || code == P_POW;
    case PRIM: return code == P_PRIM;
    default: return false;
  }
}

// What one active rule keeps while its sub-rules run.
struct Frame {
  int sign = 0;        // sum: -1 a leading "-", +1 a leading "+"
  std::string op;      // the operator waiting for its right operand
  std::string op2;     // relation: the second comparison
  RpnItem func;        // primary: the function being read
  std::int64_t args = 0;  // primary: arguments read so far
  bool opened = false;    // primary: the argument list began with its "("
};

// The state of one compilation: nothing outlives it, so a call-back that
// reads words (or compiles another expression) cannot disturb it.
class Compiler {
 public:
  Compiler(std::string_view prompt, RpnBuffer& out, std::int64_t rpnx, const ExprCallbacks& cb, bool flag,
           bool& error)
      : prompt_(prompt), out_(out), rpnx_(rpnx), cb_(cb), flag_(flag), error_(error) {}

  void run(ExprResult& res);

 private:
  Frame& frame() { return frames_[static_cast<std::size_t>(sp_)]; }
  const std::string& word() const { return rdr().CURRENT_WORD; }
  void read() { nextdo(prompt_); }
  void closed() {
    if (open_ > 0) --open_;
  }
  void fail(std::string_view message) {
    dsperr(prompt_, message);
    error_ = true;
  }
  // Enter `rule`, to come back at `back`.  The stack never grows beyond
  // RETMAX entries: the rule is entered all the same and the return that
  // finds a code not its own ends the parse.
  Pc call(Pc rule, Pc back) {
    if (sp_ < RETMAX) {
      retadr_[static_cast<std::size_t>(++sp_)] = back;
      frames_[static_cast<std::size_t>(sp_)] = Frame{};
    } else if (!overflow_) {
      overflow_ = true;  // reported once
      error_ = true;
      wrndie(-5, prompt_, "exceeded RETMAX -- level too deep.");
    }
    return rule;
  }
  Pc ret(Pc rule) {
    const Pc code = sp_ >= 1 ? retadr_[static_cast<std::size_t>(sp_--)] : NONE;
    return returns_to(rule, code) ? code : NONE;
  }

  RpnCommand& emit(const RpnItem& item);
  RpnCommand& emit_word(std::string_view w);
  void push_constant(std::complex<double> v, std::string_view type);
  void push_text(std::string_view w, std::string_view type);
  void push_operand(const RpnItem& item);
  void binary(std::string_view op);
  void unary(std::string_view op);
  void leading_plus();
  void recall();
  void function(const RpnItem& item, std::int64_t args);
  void type_of(std::string_view name, std::int64_t nargs, std::string& t, std::string& d) {
    t = d = "??";
    cb_.type(error_, name, st_.level, nargs, st_.type, t, st_.domain, d, flag_);
  }
  bool comparison() const {
    const std::string& w = word();
    return w == "=" || w == "#" || w == ">" || w == "<";
  }
  std::string comparison_operator();
  bool starts_factor();
  Pc operator_or_return(std::initializer_list<std::string_view> ops, Pc operand, Pc back, Pc rule);
  Pc primary();
  Pc finish_function();
  void drop_to_balance();

  std::string_view prompt_;
  RpnBuffer& out_;
  std::int64_t rpnx_;
  const ExprCallbacks& cb_;
  bool flag_;
  bool& error_;
  std::int64_t count_ = 0;
  ExprStacks st_;
  std::array<Pc, RETMAX + 1> retadr_{};
  std::array<Frame, RETMAX + 1> frames_{};
  std::int64_t sp_ = 0;
  std::int64_t open_ = 0;  // "(" read and not yet closed
  bool overflow_ = false;
  RpnCommand spare_;  // written when the caller gave no room at all
};

RpnCommand& Compiler::emit(const RpnItem& item) {
  const std::int64_t capacity = out_.size();
  count_ = std::min(count_ + 1, capacity);  // at the limit the last command is overwritten
  RpnCommand& c = count_ >= 1 ? out_(count_) : spare_;
  c = RpnCommand{};
  const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(rpnx_, 0));
  for (std::size_t k = 0; k < 4; ++k) {
    c.RPNWORD[k] = item.word[k].substr(0, n);
    c.RPNLEN[k] = std::min(item.len[k], rpnx_);
  }
  return c;
}

RpnCommand& Compiler::emit_word(std::string_view w) {
  RpnItem item;
  item.word[0] = std::string(w);
  item.len[0] = static_cast<std::int64_t>(w.size());
  return emit(item);
}

void Compiler::push_constant(std::complex<double> v, std::string_view type) {
  RpnCommand& c = emit_word("CONS");
  c.RPNCONST[0] = v;
  expush(prompt_, st_, type, "  ", c, error_);
}

void Compiler::push_text(std::string_view w, std::string_view type) {
  expush(prompt_, st_, type, "  ", emit_word(w), error_);
}

void Compiler::push_operand(const RpnItem& item) {
  RpnCommand& c = emit(item);
  std::string t, d;
  type_of(item.word[0], 0, t, d);
  expush(prompt_, st_, t, d, c, error_);
}

void Compiler::binary(std::string_view op) {
  RpnCommand& c = emit_word(op);
  std::string t = "??", d = "??";
  if (st_.level >= 2) type_of(op, 2, t, d);
  exoper(prompt_, st_, t, d, c, error_);
}

void Compiler::unary(std::string_view op) {
  RpnCommand& c = emit_word(op);
  std::string t, d;
  type_of(op, 0, t, d);
  c.RPNTYPE = t;
  c.RPNDOMAIN = d;
  c.RPNLEVEL = st_.level;
  st_.type.set(st_.level, t);
  st_.domain.set(st_.level, d);
}

// A leading "+" emits nothing: its operand is checked as for a minus, and
// the last command takes the result.
void Compiler::leading_plus() {
  std::string t, d;
  type_of("CHS", 0, t, d);
  st_.type.set(st_.level, t);
  st_.domain.set(st_.level, d);
  if (count_ >= 1) {
    RpnCommand& c = out_(count_);
    c.RPNTYPE = t;
    c.RPNDOMAIN = d;
    c.RPNLEVEL = st_.level;
  }
}

// The middle operand of a chained comparison is still in the level above
// the first comparison's result.
void Compiler::recall() {
  RpnCommand& c = emit_word("RECALL");
  if (st_.level < EXPR_LEVELS) ++st_.level;
  c.RPNTYPE = st_.type(st_.level);
  c.RPNDOMAIN = st_.domain(st_.level);
  c.RPNLEVEL = st_.level;
}

void Compiler::function(const RpnItem& item, std::int64_t args) {
  RpnCommand& c = emit(item);
  c.RPNCONST = item.value;
  c.RPNNARG = args;
  std::string t, d;
  type_of(item.word[0], args, t, d);
  st_.depth += item.extra_depth;
  if (st_.level < args) {
    fail("Expression incomplete");
    return;
  }
  st_.level -= args;
  if (st_.level < EXPR_LEVELS) {
    ++st_.level;
    st_.depth = std::max(st_.depth, st_.level);
    st_.type.set(st_.level, t);
    st_.domain.set(st_.level, d);
    c.RPNTYPE = t;
    c.RPNDOMAIN = d;
    c.RPNLEVEL = st_.level;
  } else {
    fail("Expression is too complicated");
  }
}

// "=" "#" ">" "<", with a following "=" joined into the two-character form.
std::string Compiler::comparison_operator() {
  std::string op = word();
  read();
  if (word() == "=") op += "=";
  else savewd();
  return op;
}

// The next word: one of the operators `ops` (kept in the frame) is followed
// by its right operand (rule `operand`, coming back at `back`); any other
// word is pushed back and `rule` is done.
Pc Compiler::operator_or_return(std::initializer_list<std::string_view> ops, Pc operand, Pc back, Pc rule) {
  read();
  for (std::string_view op : ops)
    if (word() == op) {
      frame().op = word();
      return call(operand, back);
    }
  savewd();
  return ret(rule);
}

// After a power: does the word begin the right operand of an implicit "*"?
bool Compiler::starts_factor() {
  const Reader& r = rdr();
  if (r.INPUT_EOF) return false;
  const std::string& w = word();
  if (w.empty()) return false;
  if (chknum(w) || w == "INFINITY" || w[0] == '$' || w == "(") return true;
  if (w == "I") return false;  // a constant, but not one that multiplies: 2 I is no product
  RpnItem probe;
  bool ignored = false;
  if (cb_.function(probe, false, ignored)) return true;
  return cb_.operand(probe, false);
}

Pc Compiler::primary() {
  read();
  const std::string w = word();
  if (w == "(") {
    ++open_;
    return call(EXPR, Q_PAREN);
  }
  if (w == "INFINITY") {
    push_constant({1.0e10, 0.0}, "DP");
  } else if (w == "I") {
    push_constant({0.0, 1.0}, "DC");
  } else if (chknum(w)) {
    bool ok = false;
    const double v = decodf(w, ok);
    if (!ok) fail("Error converting constant.");
    push_constant({v, 0.0}, "DP");
  } else if (!w.empty() && w[0] == '$') {
    std::string text = w;
    const SubstResult s = wdsub(text, WDMAX);
    if (!s.ok) {
      dsperr("WDSUB", "symbol not found");
      error_ = true;
    } else if (s.type == "DP") {
      push_constant({s.real, 0.0}, "DP");
    } else if (s.type == "DC") {
      push_constant(s.cplx, "DC");
    } else if (s.type == "ST") {
      push_text("\"" + text + "\"", "ST");
    } else if (s.type == "LO") {
      push_text(text, "LO");
    } else {
      fail("Incorrect data type.");
    }
  } else {
    RpnItem item;
    if (cb_.function(item, true, error_)) {
      Frame& f = frame();
      f.func = item;
      f.args = 0;
      if (item.nargs == 0) {
        function(item, 0);
        return ret(PRIM);
      }
      read();
      f.opened = word() == "(";
      if (f.opened) {
        ++open_;
      } else {
        fail("Missing \"(\".");
        savewd();
      }
      f.args = 1;
      return call(EXPR, F_ARG);
    }
    if (cb_.operand(item, true)) {
      push_operand(item);
    } else if (!w.empty() && w[0] == '"') {
      push_text(w, "ST");
    } else if (w == "NOT") {
      return call(REL, N_REL);
    } else if (w == "TRUE" || w == "ALL") {
      push_text("TRUE", "LO");
    } else if (w == "FALSE" || w == "NONE") {
      push_text("FALSE", "LO");
    } else {
      fail("unrecognized statement or variable/type mismatch");
      if (w == ")") savewd();  // a missing operand: the ")" still closes what it closes
    }
  }
  return ret(PRIM);
}

Pc Compiler::finish_function() {
  Frame& f = frame();
  if (f.func.nargs != -1 && f.args != f.func.nargs)
    fail("incorrect number of arguments for function " + f.func.word[0]);
  else
    function(f.func, f.args);
  return ret(PRIM);
}

// After a parse that ended inside parentheses: their words are read and
// dropped up to the one that closes the first, so the caller finds its own.
void Compiler::drop_to_balance() {
  while (open_ > 0 && !rdr().INPUT_EOF) {
    read();
    if (word() == "(") ++open_;
    else if (word() == ")") closed();
  }
}

void Compiler::run(ExprResult& res) {
  if (rpnx_ > WDMAX) wrndie(-5, "EXPRESSION", "RPNX is larger than WDMAX");
  bool listing = false;
  nextdo(prompt_);
  if (word() == "DEBUG") listing = true;
  else savewd();
  rpn_reset(out_);

  sp_ = 1;  // the end of the expression
  retadr_[1] = NONE;
  Pc pc = call(EXPR, DONE);
  for (bool parsing = true; parsing;) {
    switch (pc) {
      case EXPR: pc = call(TOR, E_TOR); break;
      case E_TOR: pc = operator_or_return({"OR"}, TOR, E_OR, EXPR); break;
      case E_OR: binary(frame().op); pc = E_TOR; break;

      case TOR: pc = call(REL, T_REL); break;
      case T_REL: pc = operator_or_return({"AND"}, REL, T_AND, TOR); break;
      case T_AND: binary(frame().op); pc = T_REL; break;

      case REL:
        read();
        if (word() != "ATTR") savewd();
        pc = call(SUM, R_SUM1);
        break;
      case R_SUM1:
        read();
        if (comparison()) {
          frame().op = comparison_operator();
          pc = call(SUM, R_SUM2);
        } else {
          savewd();
          pc = ret(REL);
        }
        break;
      case R_SUM2:
        binary(frame().op);
        read();
        if (comparison()) {
          frame().op2 = comparison_operator();
          recall();
          pc = call(SUM, R_SUM3);
        } else {
          savewd();
          pc = ret(REL);
        }
        break;
      case R_SUM3:
        binary(frame().op2);
        binary("AND");
        pc = ret(REL);
        break;

      case SUM:
        read();
        if (word() == "-") frame().sign = -1;
        else if (word() == "+") frame().sign = 1;
        else savewd();
        pc = call(TERM, S_FIRST);
        break;
      case S_FIRST:
        if (frame().sign < 0) unary("CHS");
        else if (frame().sign > 0) leading_plus();
        pc = S_LOOP;
        break;
      case S_LOOP: pc = operator_or_return({"+", "-"}, TERM, S_NEXT, SUM); break;
      case S_NEXT: binary(frame().op); pc = S_LOOP; break;

      case TERM: pc = call(POW, M_LOOP); break;
      case M_LOOP:
        read();
        if (word() == "*" || word() == "/") {
          frame().op = word();
          pc = call(POW, M_OP);
        } else if (starts_factor()) {
          savewd();
          frame().op = "*";
          pc = call(POW, M_OP);
        } else {
          savewd();
          pc = ret(TERM);
        }
        break;
      case M_OP: binary(frame().op); pc = M_LOOP; break;

      case POW: pc = call(PRIM, P_PRIM); break;
      case P_PRIM: pc = operator_or_return({"^"}, POW, P_POW, POW); break;
      case P_POW: binary(frame().op); pc = ret(POW); break;

      case PRIM: pc = primary(); break;
      case Q_PAREN:
        read();
        if (word() == ")") closed();
        else fail("Expecting \")\".");
        pc = ret(PRIM);
        break;
      case F_ARG:
        read();
        if (word() == ",") {
          ++frame().args;
          pc = call(EXPR, F_ARG);
        } else if (word() == ")" && frame().opened) {
          closed();
          pc = finish_function();
        } else if (word() == ")") {
          savewd();  // no "(" began the list: the ")" closes what encloses the function
          pc = finish_function();
        } else {
          fail("Missing \"(\".");
          savewd();
          pc = finish_function();
        }
        break;
      case N_REL: unary("NOT"); pc = ret(PRIM); break;

      case DONE: parsing = false; break;
      default:
        wrout(" DO-ERR: Return address unknown. Internal error");
        error_ = true;
        drop_to_balance();
        res.count = count_;
        res.depth = st_.depth;
        return;
    }
  }

  if (st_.level != 1) fail("Expression incomplete");
  res.count = count_;
  res.type = st_.type(1);
  res.domain = st_.domain(1);
  res.depth = st_.depth;
  if (count_ == out_.size()) {
    wrndie(-5, "EXRPN", "exceeded RPNMX. Expression too complicated.");
    error_ = true;
  }
  if (listing) {
    wrout(" expression type=" + res.type);
    wrout(" expression depth=" + ff::I(res.depth, 10));
    wrout(rpn_listing_heading());
    for (std::int64_t c = 1; c <= count_; ++c) wrout(rpn_listing_line(out_(c)));
  }
}

}  // namespace

void exrpn(std::string_view prompt, RpnBuffer& out, std::int64_t rpnx, ExprResult& res, const ExprCallbacks& cb,
           bool flag, bool& error) {
  res = ExprResult{};
  Compiler(prompt, out, rpnx, cb, flag, error).run(res);
}

}  // namespace zeb
