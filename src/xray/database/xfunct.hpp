// The vocabulary of reflection expressions: the function and operand call-backs, the type and domain rules, the whole-set test.
#pragma once

// Usual usage: every crystallographic expression compiles with these call-backs,
//   ExprResult res;
//   bool error = false;
//   exrpn(prompt, buffer, RPNX, res, xray_callbacks(), lxcryst().HERMFLAG, error);
//   const bool one_block = xdospcl(buffer, res.count);  // whole-set function: one block of all reflections
//
// Calling convention of the function routines (the evaluator calls each
// function item's routine once per block of N reflections):
//   - operands: with L the stack level on entry, operand k of n lies in
//     level L - n + k; element i of a level belongs to reflection INDEX(i);
//   - result: written into level L - n + 1, which becomes the stack level;
//     an item without operands writes level L + 1; a real result has
//     imaginary part 0;
//   - order A (CallOrder::A: the likelihood, correlation, GET_ and REMAP
//     routines): level, depth, value stack, N, the item's four options,
//     index list, then the family's own data;  CallOrder::AShort (RESI,
//     DRESI, VECTOR, DVECTOR): the same without the index list;
//   - order B (CallOrder::B, routines that also use the logical stack):
//     level, depth, value stack, logical stack, N, index list, own data;
//   - element-wise routines: level, depth, value stack, N (MIN and MAX the
//     operand count too); SCALE and SHAPE also get the compiled program;
//   - a whole-set function gets all reflections of the evaluation in one
//     block, so its sums are sums over the whole set.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "xray/database/expression.hpp"

namespace zeb {

// What a function reads in brackets after its name.
enum class Options : std::uint8_t {
  None,
  Bracket,     // NAME[KEY=value, ...]: the option table of the function
  Definition,  // INTEGRATE and the other functionals: [_var, lower, upper, step]
  Remap,       // REMAP[c1, c2, c3]: signed sums of H, K and L
  Random,      // RANDOM or RANDOM(): a following "(" and one more word are dropped
};
// Where the function is computed.
enum class Home : std::uint8_t {
  Algebra,  // the structure-factor algebra of the reflection evaluator
  Map,      // the map evaluator only
  Remap,    // REMAP
  Target,   // the likelihood, correlation, residual and phase-integral targets
};
// How the evaluator hands the function its data (see the convention above).
// Operand: pushes a level; Transform: FT, which DO splits the expression at.
enum class CallOrder : std::uint8_t { Operand, ElementWise, A, AShort, B, Program, Functional, Transform };

struct FunctionRow {
  std::string_view name;     // the script word, compared whole
  std::string_view command;  // command word 1 the evaluator dispatches on
  std::int64_t nargs;        // 0, n, or -1 for one or more
  Options options;
  std::int64_t extra_depth;  // levels beyond the operands
  bool whole_set;            // needs every reflection of the evaluation in one block
  Home home;
  CallOrder order;
};
// The 100 names of the table ("_var" references are a rule of xdofunc).
std::span<const FunctionRow> function_rows();
// The row of a script word, nullptr when it names no function.
const FunctionRow* function_row(std::string_view word);

// The object tables the operand and type call-backs look names up in.
struct ExprObjects {
  std::span<const std::string> sfname;   // reciprocal-space objects 1..n
  std::span<const std::string> sftype;   // "COMP", "REAL", "INTE"
  std::span<const std::string> rhoname;  // real-space objects 1..n
};
// The declared objects of the database.
ExprObjects declared_objects();

// xdofunc: the function call-back on the current word.  Options and the
// definitions of functionals are read with read_options, reporting through
// dsperr "XDOFUNC" (each report sets error); defaults are written first.
[[nodiscard]] bool xdofunc(RpnItem& item, bool read_options, bool& error);
// xdooper: the operand call-back: a reciprocal-space object name, else a real-space one.
[[nodiscard]] bool xdooper(RpnItem& item, bool from_primary, const ExprObjects& objects);
// xdotype: the type call-back (see TypeCallback); HERMitian makes maps real.
void xdotype(bool& error, std::string_view name, std::int64_t level, std::int64_t nargs, const TypeStack& types,
             std::string& rtype, const TypeStack& domains, std::string& rdomain, bool hermitian,
             const ExprObjects& objects);
// The type and domain of a declared object (false when no object has the
// name).  An expression reads a word of the language before an object of its
// name; the target of an assignment is always the object.
[[nodiscard]] bool object_type(std::string_view name, bool hermitian, const ExprObjects& objects, std::string& type,
                 std::string& domain);
// xdospcl: true when command word 1 of one of the first `count` commands
// is a whole-set function.
[[nodiscard]] bool xdospcl(const RpnBuffer& program, std::int64_t count);
// True when one of the first `count` commands reads a quantity that every
// element has, reflection or map point alike (MULT).  Its domain is blank so
// that both languages take it, yet the expression is about the elements.
[[nodiscard]] bool reads_element(const RpnBuffer& program, std::int64_t count);

// The three call-backs over the declared objects.
ExprCallbacks xray_callbacks();

// True when an object of this name can never be read in an expression
// (a function, operand or type name, a constant, a logical word or an
// integration variable shadows it), or the object would break a keyword.
[[nodiscard]] bool expression_word(std::string_view name);

}  // namespace zeb
