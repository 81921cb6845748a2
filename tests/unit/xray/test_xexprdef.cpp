// The target slots compiled through the reflection vocabulary: the messages of a refused expression, the type checks, and what a slot holds after each outcome.
#include <gtest/gtest.h>

#include <string>

#include "unit/common/shared_state.hpp"
#include "unit/xray/expr_fixture.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;
using test::has;

// The types are picked for the checks below: fa and fb are real, fc, fobs and fpart complex, and
// rho is a map in real space, so that adding it to fa mixes two domains. A name missing here, such
// as fnothing, must be refused.
const char* kObjects =
    "declare name=fa domain=reci type=real end declare name=fb domain=reci type=real end "
    "declare name=fc domain=reci type=complex end declare name=fobs domain=reci type=complex end "
    "declare name=fpart domain=reci type=complex end declare name=rho domain=real end";

// xexprdef on a slot of its own, reading `text` ("=( ... )").
struct Defined {
  // Holds the caller's starting slot until xexprdef works on it in place, so afterwards it shows
  // both what a call changed and what it left alone.
  ExprSlot slot;
  std::string out;
};
// The starting slot is taken by value, so one prepared slot can serve many calls without carrying
// over the effect of an earlier one.
Defined define(const std::string& text, const char* mode = "EXPR", const char* prompt = "TARGet-expression>",
               ExprSlot start = {}) {
  Defined d{std::move(start), ""};
  d.out = test::with_input(text, [&] { xexprdef(d.slot, prompt, mode); });
  return d;
}

// Joins the given number of fa operands with plus signs, so 401 terms need 401 operands and 400
// additions. The break before every twentieth operand keeps each input line to 60 characters or
// fewer.
std::string long_sum(int terms) {
  std::string s = "fa";
  for (int k = 1; k < terms; ++k) s += (k % 20 == 0 ? "\n+fa" : "+fa");
  return s;
}

using TargetExpressions = test::SettingsTest;

TEST_F(TargetExpressions, EveryMessageOfARefusedExpression) {
  // The declarations have to be in place before anything is compiled, because the expressions
  // refer to these objects by name.
  test::expression_session(kObjects);
  std::string args = "fa";
  // Adds 100 arguments to the first, giving min 101 of them, again with line breaks to keep the
  // input lines short.
  for (int k = 0; k < 100; ++k) args += k % 20 == 0 ? ",\nfa" : ",fa";
  // Each text is a whole input including the equals sign, and each message is the specific
  // complaint expected somewhere in the output. The prompt appears in two forms: without its ">"
  // before "-ERR", and complete before "error encountered".
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      // the compiler
      {"=( " + std::string(14, '(') + "fa" + std::string(14, ')') + " )",
       " %TARGet-expression> error encountered: exceeded RETMAX -- level too deep."},
      {"=( min(" + args + ") )", " %TARGet-expression-ERR: Expression is too complicated:"},
      {"=( fa + mod(fa,fb,fa) )", " %TARGet-expression-ERR: Expression incomplete:"},
      {"=( (fa fb ; ) )", " %TARGet-expression-ERR: Expecting \")\".:"},
      {"=( amplitude fobs )", " %TARGet-expression-ERR: Missing \"(\".:"},
      {"=( mod(fa) )", " %TARGet-expression-ERR: incorrect number of arguments for function MOD:"},
      {"=( 2fa )", " %TARGet-expression-ERR: Error converting constant.:"},
      {"=( $nosuch )", " %WDSUB-ERR: symbol not found:"},
      {"=( fnothing )", " %TARGet-expression-ERR: unrecognized statement or variable/type mismatch:"},
      {"=( " + long_sum(401) + " )", " %EXRPN error encountered: exceeded RPNMX. Expression too complicated."},
      // the options and definitions of functions
      {"=( integrate(fa) )", " %XDOFUNC-ERR: Expecting \"[\".:"},
      {"=( integrate[x,0,1,0.1](fa) )", " %XDOFUNC-ERR: Variable name has to begin with \"_\":"},
      {"=( add[_,0,1,0.1](fa) )", " %XDOFUNC-ERR: Incorrect variable name.:"},
      {"=( multiply[_x;0,1,0.1](fa) )", " %XDOFUNC-ERR: Expecting \",\".:"},
      {"=( maximize[_x,low,1,0.1](fa) )", " %XDOFUNC-ERR: Error converting lower bound.:"},
      {"=( maximize[_x,0,high,0.1](fa) )", " %XDOFUNC-ERR: Error converting upper bound.:"},
      {"=( imaximize[_x,0,1,step](fa) )", " %XDOFUNC-ERR: Error converting step.:"},
      {"=( integrate[_x,0,1,0](fa*_x) )", " %XDOFUNC-ERR: step has to be positive.:"},
      {"=( integrate[_x,0,1,0.1;(fa) )", " %XDOFUNC-ERR: Expecting \"]\".:"},
      {"=( integrate[_x,0,1,0](fa) )",
       " %XDOFUNC-ERR: Incorrect definition.  Must be [<name>,<real>,<real>,<real>]:"},
      {"=( rvalue[k=large](fobs, fc) )", " %XDOFUNC-ERR: Real number expected. :"},
      {"=( corr[mult=yes](fa, fb) )", " %XDOFUNC-ERR: TRUE or FALSE expected. :"},
      {"=( save[binned](fa) )", " %XDOFUNC-ERR: Unknown parameter. :"},
      {"=( remap[h,k](fa) )", " %XDOFUNC error encountered: Incomplete remapping expression"},
      // the types
      {"=( sin(fc) )", " %XDOTYPE-ERR: Variable/type mismatch:"},
      {"=( fa + rho )", " %XDOTYPE-ERR: Variable/type mismatch:"},
      {"=( fa = = fb )",
       " %XDOTYPE error encountered: Internal error: function,operation,or operand type undefined."},
      // the statement around the expression
      {"= fa", " %TARGet-expression-ERR: \"(\" expected:"},
      {"=( 2 i )", " %TARGet-expression-ERR: item cannot be interpreted or \")\" expected.:"},
      {"=( fa < fb )", " %TARGet-expression> error encountered: Data type mismatch.  Expression must be real or complex."},
  };
  // The count of 3 and depth of 2 differ from the 0 and 1 expected after a refusal, so a slot left
  // untouched would fail the checks.
  ExprSlot compiled;
  compiled.count = 3;
  compiled.depth = 2;
  for (const Case& c : cases) {
    const Defined d = define(c.text, "EXPR", "TARGet-expression>", compiled);
    EXPECT_TRUE(has(d.out, c.message)) << c.text << "\n" << d.out;
    // The specific complaint comes with this general one, whichever stage refused the text.
    EXPECT_TRUE(has(d.out, " %XEXPRDEF error encountered: There were errors in expression.")) << c.text;
    EXPECT_EQ(d.slot.count, 0) << c.text;
    EXPECT_EQ(d.slot.depth, 1) << c.text;
  }
  // a selection must be logical
  const Defined d = define("=( amplitude(fobs) )", "SELE", "TSELection-expression>", compiled);
  // The mode decides which result type is accepted: a real amplitude is refused here as a
  // selection, just as the logical fa < fb is refused above as a target.
  EXPECT_TRUE(has(d.out, " %TSELection-expression> error encountered: Data type mismatch.  Expression must be logical.\n"))
      << d.out;
  EXPECT_TRUE(has(d.out, "There were errors in expression."));
  EXPECT_EQ(d.slot.count, 0);
}

TEST_F(TargetExpressions, WhatASlotHoldsAfterwards) {
  test::expression_session(kObjects);
  // a compiled target with its depth; compiled again, the same slot
  const char* text = "=( rvalue[k=2, overall](fobs, 2 fc + fpart) + integrate[_x,0,1,0.5](fa*_x) )";
  Defined a = define(text);
  // Twelve commands in postfix order: fobs, 2, fc, multiply, fpart, add, rvalue, fa, _x, multiply,
  // integrate, add. The product in "2 fc" has no written operator but still takes a command.
  ASSERT_EQ(a.slot.count, 12) << a.out;
  EXPECT_EQ(a.slot.depth, 4);  // three levels, and one of the integral's own
  EXPECT_FALSE(has(a.out, "ERR")) << a.out;
  Defined b = define(text, "EXPR", "TARGet-expression>", a.slot);
  ASSERT_EQ(b.slot.count, a.slot.count);
  // Runs over the full capacity, not just the 12 commands in use, so a difference in the unused
  // tail is caught as well. Commands are numbered from 1.
  for (std::int64_t c = 1; c <= TARGET_RPNMX; ++c) {
    const RpnCommand &x = a.slot.rpn(c), &y = b.slot.rpn(c);
    ASSERT_TRUE(x.RPNWORD == y.RPNWORD && x.RPNLEN == y.RPNLEN && x.RPNCONST == y.RPNCONST &&
                x.RPNNARG == y.RPNNARG && x.RPNTYPE == y.RPNTYPE && x.RPNDOMAIN == y.RPNDOMAIN &&
                x.RPNLEVEL == y.RPNLEVEL)
        << c;
  }
  EXPECT_EQ(b.slot.depth, a.slot.depth);

  // "( )" empties the slot and keeps the depth; "?" lists and changes nothing
  Defined e = define("=( )", "EXPR", "TARGet-expression>", a.slot);
  EXPECT_EQ(e.slot.count, 0);
  // Unlike a refused expression, which sets the depth back to 1, an empty one leaves the 4 of the
  // previous target.
  EXPECT_EQ(e.slot.depth, 4);
  EXPECT_EQ(e.out, "");
  Defined l = define("=?", "EXPR", "TARGet-expression>", a.slot);
  EXPECT_EQ(l.slot.count, 12);
  EXPECT_TRUE(has(l.out, " List of expression in RPN notation.\n level | command     |   type |  #args | "
                         "             constants\n   1 [FOBS;    ;    ;    ] DC SF  0 [")) << l.out;
  // The result replaces the first argument, hence level 1, and k=2 is kept as the first constant.
  EXPECT_TRUE(has(l.out, "   1 [RVAL;    ;    ;    ] DP SF  2 [  2.0  0.0 ; -1.0  0.0 ;  0.0  0.0 ;  0.0  0.0]\n"))
      << l.out;
  // The integral sits on level 2 because the rvalue result still waits on level 1 for the final
  // addition. Its variable is stored beside the function name, and the lower bound, upper bound
  // and step fill the first three constants.
  EXPECT_TRUE(has(l.out, "   2 [INTE;_X  ;    ;    ] DP SF  1 [  0.0  0.0 ;  1.0  0.0 ;  0.5  0.0 ;  0.0  0.0]\n"))
      << l.out;

  // a selection, and the word "=" may be left out
  Defined s = define("( h > 1 and (acentric or fa # 0) )", "SELE", "TSELection-expression>");
  // Nine commands: h, 1, greater, acentric, fa, 0, not equal, or, and.
  EXPECT_EQ(s.slot.count, 9) << s.out;
  EXPECT_FALSE(has(s.out, "ERR")) << s.out;

  // the rest of a refused group is dropped, never read by the statement
  std::string after;
  // The refusal comes at fb, inside the parentheses. Everything up to the closing one must be
  // skipped, or gamma=91 would reach the surrounding statement as if it were an option of its own.
  test::with_input("=( fa fb ; gamma=91 ) next", [&] {
    ExprSlot slot;
    xexprdef(slot, "TARGet-expression>", "EXPR");
    nextdo("TEST>");
    after = rdr().CURRENT_WORD;
  });
  EXPECT_EQ(after, "NEXT");
  // With no opening parenthesis there is no group to skip: only fa is consumed, and the following
  // word must remain for the statement.
  test::with_input("= fa tselection", [&] {
    ExprSlot slot;
    xexprdef(slot, "TARGet-expression>", "EXPR");
    nextdo("TEST>");
    after = rdr().CURRENT_WORD;
  });
  EXPECT_EQ(after, "TSELECTION");  // after a missing "(" the statement's own word
}

}  // namespace
