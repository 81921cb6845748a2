// Compiled reflection and map expressions: the postfix layout, the three-buffer store and the infix-to-postfix compiler.
#pragma once

// Usual usage (a statement that compiles into buffer 2 of the store):
//   RpnStore& s = xexpre();
//   ExprResult res;
//   bool error = false;                         // the compiler only ever sets it
//   exrpn("DO>", s.buffer[1], RPNX, res, xray_callbacks(), lxcryst().HERMFLAG, error);   // xray/xfunct.hpp
//   s.RPNCOUNT[1] = res.count;
//   if (!error && res.type == "LO") ... evaluate s.buffer[1](1 .. res.count) with res.depth levels ...
// The compiler reads the expression word by word (nextdo) and leaves the
// word after it unread, for the caller to check (the ")" of a statement).
// A statement that keeps an expression of its own (the targets, the
// asymmetric unit) holds an RpnBuffer of its own capacity with its count
// and depth beside it.
//
// A compiled expression is postfix: operands push one level, an operator
// or a function of n operands replaces its n levels by one.  Every command
// records its result type ("DP", "DC", "LO", "ST"), domain ("SF", "MP",
// "  ") and the level that holds its result.  Command words:
//   "CONS"                 a number, INFINITY (1e10), I (0, 1) or a numeric $symbol: constant 1
//   "TRUE" "FALSE"         TRUE/ALL, FALSE/NONE or a logical $symbol
//   "\"text\""             a string constant or string $symbol, quotes kept
//   an operand name        an object (the operand call-back's word)
//   a function word        the function call-back's word 1; RPNNARG its operands,
//                          RPNCONST its options, words 2..4 its text parameters
//   + - * / ^              two operands;  "CHS" a leading minus (one operand)
//   = # < > and the forms with a second "=" (">=", "<=" ...), AND, OR, NOT
//   "RECALL"               pushes again the middle operand of A < B < C
//                          (the level the first comparison left above the top)
// so A < B < C is A B < RECALL C < AND, and -A^2 is A 2 ^ CHS.

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "services/vec1.hpp"

namespace zeb {

constexpr std::int64_t RPNX = 20;     // characters of a command word in the store and the target slots
constexpr std::int64_t RPNMX = 200;   // commands of a buffer of the store (the compiler uses RPNMX - 1)
constexpr std::int64_t WDMAX = 160;   // longest command word the compiler accepts
constexpr std::int64_t RETMAX = 100;  // parser levels of one compilation
constexpr std::int64_t EXPR_LEVELS = 100;  // values pending on the evaluation stack

// One command of a postfix expression; the defaults are the state every
// command is given before a compilation.
struct RpnCommand {
  std::array<std::string, 4> RPNWORD;         // word 1 the command, 2..4 text parameters (used characters)
  std::array<std::int64_t, 4> RPNLEN{1, 1, 1, 1};  // used length of each word, 1 for a blank word
  std::array<std::complex<double>, 4> RPNCONST{};  // constant of "CONS"; numeric parameters of a function
  std::int64_t RPNNARG = 0;                   // arguments of a function command, else 0
  std::string RPNTYPE = "??";                 // "DP" real, "DC" complex, "LO" logical, "ST" string
  std::string RPNDOMAIN = "??";               // "SF" reflections, "MP" maps, "  " neither
  std::int64_t RPNLEVEL = 0;                  // stack level of the result, from 1
};

// The commands 1..capacity of one compiled expression (its count is kept by its owner).
using RpnBuffer = Vec1<RpnCommand>;

// Records `sexpre`, `iexpre`, `dexpre`: buffer 1 the expression, 2 the
// selection, 3 the auxiliary expression, each of RPNMX commands.
struct RpnStore {
  std::array<RpnBuffer, 3> buffer{RpnBuffer(RPNMX), RpnBuffer(RPNMX), RpnBuffer(RPNMX)};
  std::array<std::int64_t, 3> RPNCOUNT{};
};
RpnStore& xexpre();

// Every command of the buffer back to the state before a compilation.
void rpn_reset(RpnBuffer& buffer);
// One line of a listing: level, the first four characters of the four
// words, type, domain, argument count and the four constants (F5.1 pairs).
std::string rpn_listing_line(const RpnCommand& c);
// The heading of a listing, " level | command ..." with its constants column.
std::string rpn_listing_heading();

// ---- The compiler's call-backs ----

// What a call-back hands back for one word: the command words (used
// characters; blank words empty with length 1), their lengths, the four
// constants, the operand count (0: written without parentheses, n: exactly
// n, -1: one or more) and the stack levels the command needs beyond its
// operands.
struct RpnItem {
  std::array<std::string, 4> word;
  std::array<std::int64_t, 4> len{1, 1, 1, 1};
  std::array<std::complex<double>, 4> value{};
  std::int64_t nargs = 0;
  std::int64_t extra_depth = 0;
};

// The type or the domain code of each pending level 1..EXPR_LEVELS; a
// level outside that range reads "??".
class TypeStack {
 public:
  TypeStack() { clear(); }
  void clear() { v_.fill("??"); }
  const std::string& operator()(std::int64_t level) const;
  void set(std::int64_t level, std::string_view code);

 private:
  std::array<std::string, EXPR_LEVELS + 1> v_;
};

// function(item, read_options, error): true when the current word names a
// function; with read_options it may read a bracketed option list (nextdo)
// and sets error when it reports one wrong; without it it must leave the
// input alone (the compiler only looks ahead).
using FunctionCallback = std::function<bool(RpnItem& item, bool read_options, bool& error)>;
// operand(item, from_primary): true when the current word names an operand;
// never reads input.
using OperandCallback = std::function<bool(RpnItem& item, bool from_primary)>;
// type(error, name, level, nargs, types, rtype, domains, rdomain, flag): the
// result codes of command `name` applied to the entries at the top of the
// stacks (its last operand at `level`).  nargs is 0 for operands and for
// CHS and NOT (which read the top entry), 2 for the two-operand operators,
// the parsed count for functions.  A mismatch returns "??" and sets error.
using TypeCallback = std::function<void(bool& error, std::string_view name, std::int64_t level, std::int64_t nargs,
                                        const TypeStack& types, std::string& rtype, const TypeStack& domains,
                                        std::string& rdomain, bool flag)>;

struct ExprCallbacks {
  FunctionCallback function;
  OperandCallback operand;
  TypeCallback type;
};

// What exrpn returns beside the commands.
struct ExprResult {
  std::int64_t count = 0;      // commands written
  std::string type = "??";     // of the whole expression
  std::string domain = "??";
  std::int64_t depth = 0;      // stack levels the evaluator must provide
};

// The type and domain stacks with their level counter and the depth.
struct ExprStacks {
  std::int64_t level = 0;
  std::int64_t depth = 0;
  TypeStack type, domain;
};

// ---- The compiler ----

// exrpn: one expression from the input into out(1 .. res.count), at most
// out.size() - 1 commands of rpnx characters per word.  Parse errors go
// through dsperr with the prompt as routine name; error is set by every
// error and never cleared.  `flag` goes to the type call-back only (DO and
// the targets pass HERMitian).  The first word DEBUG lists the result.
void exrpn(std::string_view prompt, RpnBuffer& out, std::int64_t rpnx, ExprResult& res, const ExprCallbacks& cb,
           bool flag, bool& error);

// expush: one more level holding (type, domain), also written into the
// command; "Expression is too complicated" at EXPR_LEVELS.
void expush(std::string_view prompt, ExprStacks& s, std::string_view type, std::string_view domain, RpnCommand& cmd,
            bool& error);
// exoper: two levels become one holding (type, domain); "Expression
// incomplete" below level 2.
void exoper(std::string_view prompt, ExprStacks& s, std::string_view type, std::string_view domain, RpnCommand& cmd,
            bool& error);

// nextdo: the next word of an expression (operator characters are words
// of their own); a "$$" word or a $symbol written with STRIP% becomes the
// symbol's text in upper case, other $ words come back as written; a quoted
// word gets its double quotes back.  Returns the word's length.
std::int64_t nextdo(std::string_view prompt);
// nextdx: the next word of an expression as a value: $symbols substituted
// by the reader, quotes restored as by nextdo.
std::int64_t nextdx(std::string_view prompt);

}  // namespace zeb
