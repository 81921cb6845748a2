// The infix-to-postfix compiler with a vocabulary of its own: grammar, levels, depth, limits and the store's layout.
#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "interpreter/define.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/xray/expr_fixture.hpp"

namespace {

using namespace zeb;
using test::compile;
using test::Compiled;
using test::has;

// A vocabulary of its own, so that only the compiler is tested: operands
// A, B, C (real, reciprocal space), functions F0 (no operands), F1, F2,
// ANY (one or more) and DEEP (one operand, two levels of its own).  Every
// result is real in reciprocal space, comparisons and logic logical.  The
// type call-back logs "name:level:nargs" of each call.
struct Toy {
  // Entries are appended in call order, each ending in a blank, so a test needs a new Toy to start
  // with an empty log.
  std::string log;
  // The type call-back captures this, so the Toy must outlive every compilation that uses the
  // returned call-backs. The other two capture nothing and take the name from the reader's current
  // word.
  ExprCallbacks cb() {
    ExprCallbacks c;
    c.function = [](RpnItem& item, bool, bool&) {
      const std::string& w = rdr().CURRENT_WORD;
      // The count -1 stands for any number of operands from one up, and -2 is a local mark for a
      // name that is no function.
      const std::int64_t n = w == "F0" ? 0 : w == "F1" || w == "DEEP" ? 1 : w == "F2" ? 2 : w == "ANY" ? -1 : -2;
      if (n == -2) return false;
      item = RpnItem{};
      item.word[0] = w;
      item.len[0] = static_cast<std::int64_t>(w.size());
      // These constants have no meaning for the toy functions. They let a test see that the
      // call-back's values reach the command.
      item.value[0] = {7.0, 0.5};
      item.nargs = n;
      // The extra levels are added to the depth reached so far: DEEP(DEEP(A)) needs 1 for A and 2
      // for each call, which gives 5.
      item.extra_depth = w == "DEEP" ? 2 : 0;
      return true;
    };
    // The item is filled in even for a name that is refused; the return value alone says whether
    // it is an operand.
    c.operand = [](RpnItem& item, bool) {
      const std::string& w = rdr().CURRENT_WORD;
      item = RpnItem{};
      item.word[0] = w;
      item.len[0] = static_cast<std::int64_t>(w.size());
      return w == "A" || w == "B" || w == "C";
    };
    // The operand types passed in are ignored and error is never set, so no expression fails here
    // over its types and the errors seen come from the compiler.
    c.type = [this](bool&, std::string_view name, std::int64_t level, std::int64_t nargs, const TypeStack&,
                    std::string& t, const TypeStack&, std::string& d, bool) {
      log += std::string(name) + ":" + std::to_string(level) + ":" + std::to_string(nargs) + " ";
      const bool logical = name == "<" || name == ">" || name == "=" || name == ">=" || name == "AND" ||
                           name == "OR" || name == "NOT";
      t = logical ? "LO" : "DP";
      d = "SF";
    };
    return c;
  }
};

// The Toy lives until compile has returned, which is long enough because Compiled keeps no
// call-backs.
Compiled toy(const std::string& text, std::int64_t capacity = RPNMX) {
  Toy t;
  return compile(text, t.cb(), capacity);
}

using Compiler = test::SettingsTest;

TEST_F(Compiler, PostfixOrderOfTheGrammar) {
  test::expression_session();
  // The depth is the largest number of values held at once. "A+B*C" has A, B and C waiting before
  // "*" runs, so 3, while "(A+B)*C" has reduced A and B to one value before C arrives, so 2.
  struct Case {
    const char* text;
    const char* postfix;
    std::int64_t depth;
    const char* type;
  } cases[] = {
      {"2", "CONS", 1, "DP"},
      {"A+B*C", "A B C * +", 3, "DP"},
      {"(A+B)*C", "A B + C *", 2, "DP"},
      {"A-B-C", "A B - C -", 2, "DP"},
      {"A/B/C", "A B / C /", 2, "DP"},
      {"A^B^C", "A B C ^ ^", 3, "DP"},
      {"-A^2", "A CONS ^ CHS", 2, "DP"},
      {"-A*B", "A B * CHS", 2, "DP"},
      {"-A+B", "A CHS B +", 2, "DP"},
      {"+A*B", "A B *", 2, "DP"},
      {"2 A", "CONS A *", 2, "DP"},
      {"2(A)", "CONS A *", 2, "DP"},
      {"A B", "A B *", 2, "DP"},
      {"A/B C", "A B / C *", 2, "DP"},
      {"2 INFINITY", "CONS CONS *", 2, "DP"},
      {"A F0", "A F0 *", 2, "DP"},
      {"A 2^B", "A CONS B ^ *", 3, "DP"},
      {"A < B < C", "A B < RECALL C < AND", 3, "LO"},
      {"A > = B", "A B >=", 2, "LO"},
      {"A < B OR A > C AND B = C", "A B < A C > B C = AND OR", 4, "LO"},
      {"A AND B OR C", "A B AND C OR", 2, "LO"},
      {"NOT A AND B", "A NOT B AND", 2, "LO"},
      {"NOT A = B", "A B = NOT", 2, "LO"},
      {"NOT A + B", "A B + NOT", 2, "LO"},
      {"TRUE", "TRUE", 1, "LO"},
      {"ALL", "TRUE", 1, "LO"},
      {"FALSE OR NONE", "FALSE FALSE OR", 2, "LO"},
      {"INFINITY", "CONS", 1, "DP"},
      {"I", "CONS", 1, "DC"},
      {"\"abc\"", "\"abc\"", 1, "ST"},
      {"ATTR A < B", "A B <", 2, "LO"},
      {"F0", "F0", 1, "DP"},
      {"F2(A, B*C)", "A B C * F2", 3, "DP"},
      {"ANY(A, B, C, 1)", "A B C CONS ANY", 4, "DP"},
      {"ANY(A)", "A ANY", 1, "DP"},
      {"F1(-A*B)", "A B * CHS F1", 2, "DP"},
      {"DEEP(A) + B", "A DEEP B +", 3, "DP"},  // the function's own levels are added where it runs
      {"DEEP(DEEP(A))", "A DEEP DEEP", 5, "DP"},
      {"1.5E-2 A", "CONS A *", 2, "DP"},
  };
  // The sign is applied after powers and products but before sums: "-A*B" ends in CHS, while
  // "-A+B" negates A alone. Operands side by side multiply with the rank of "*", so "A/B C" is
  // (A/B)*C, and "A 2^B" takes the power first.
  for (const auto& c : cases) {
    const Compiled r = toy(c.text);
    EXPECT_FALSE(r.error) << c.text << "\n" << r.out;
    EXPECT_EQ(r.postfix(), c.postfix) << c.text;
    EXPECT_EQ(r.res.depth, c.depth) << c.text;
    EXPECT_EQ(r.res.type, c.type) << c.text;
    EXPECT_EQ(r.next, "END") << c.text;  // the word after the expression is left unread
  }
}

TEST_F(Compiler, CommandsCarryLevelsConstantsAndCounts) {
  test::expression_session();
  Compiled r = toy("A+B*C");
  // A command's level is the number of values on the stack once it has run: A, B and C raise it to
  // 3, "*" brings it to 2 and "+" to 1.
  const std::int64_t levels[] = {1, 2, 3, 2, 1};
  for (std::int64_t c = 1; c <= 5; ++c) EXPECT_EQ(r.rpn(c).RPNLEVEL, levels[c - 1]) << c;

  r = toy("2.5");
  ASSERT_EQ(r.res.count, 1);
  // This reference points into the buffer of r and must not be used after r takes the next result.
  const RpnCommand& k = r.rpn(1);
  EXPECT_EQ(k.RPNWORD[0], "CONS");
  EXPECT_EQ(k.RPNLEN[0], 4);
  EXPECT_EQ(k.RPNCONST[0], std::complex<double>(2.5, 0.0));
  EXPECT_EQ(k.RPNNARG, 0);
  EXPECT_EQ(k.RPNTYPE, "DP");
  // A constant has a domain of two blanks, where the toy's operands have "SF"; an expression made
  // of constants alone keeps the blanks.
  EXPECT_EQ(k.RPNDOMAIN, "  ");
  EXPECT_EQ(k.RPNLEVEL, 1);
  EXPECT_EQ(r.res.domain, "  ");

  r = toy("INFINITY + I");
  // INFINITY is an ordinary finite number here, 1.0e10, so it can be used in arithmetic.
  EXPECT_EQ(r.rpn(1).RPNCONST[0], std::complex<double>(1.0e10, 0.0));
  EXPECT_EQ(r.rpn(2).RPNCONST[0], std::complex<double>(0.0, 1.0));
  EXPECT_EQ(r.rpn(2).RPNTYPE, "DC");

  // a function takes the call-back's constants and the count written
  r = toy("ANY(A, B, C)");
  // The call-back gave -1 for ANY; the command carries the 3 arguments actually written, which is
  // what tells an evaluator how many values to take.
  EXPECT_EQ(r.rpn(4).RPNNARG, 3);
  EXPECT_EQ(r.rpn(4).RPNCONST[0], std::complex<double>(7.0, 0.5));
  EXPECT_EQ(r.rpn(4).RPNLEVEL, 1);

  // RECALL: the middle operand's level and codes, the depth unchanged
  r = toy("2 < A < 3");
  // The first "<" uses up A, so RECALL puts it back for the second. The stack runs through 1, 2,
  // 1, 2, 3, 2, 1 values, hence RECALL at level 2 and a depth of 3.
  EXPECT_EQ(r.postfix(), "CONS A < RECALL CONS < AND");
  EXPECT_EQ(r.rpn(4).RPNLEVEL, 2);
  EXPECT_EQ(r.rpn(4).RPNTYPE, "DP");
  EXPECT_EQ(r.rpn(4).RPNDOMAIN, "SF");
  EXPECT_EQ(r.res.depth, 3);
}

TEST_F(Compiler, TypeCallBackContract) {
  test::expression_session();
  // The level logged is the one before the command takes effect. In "A+B", B is asked about at 1
  // because A is already there, and "+" at 2 because both operands are still on the stack. In
  // "2*A" the constant leaves no entry but still raises A to level 1.
  struct Case {
    const char* text;
    const char* log;
  } cases[] = {
      // operands with 0 at the level below them; CHS and NOT with 0 at the top
      {"A+B", "A:0:0 B:1:0 +:2:2 "},
      {"-A", "A:0:0 CHS:1:0 "},
      {"+A", "A:0:0 CHS:1:0 "},  // a leading "+" is checked as a minus would be
      {"NOT A", "A:0:0 NOT:1:0 "},
      {"ANY(A,B)", "A:0:0 B:1:0 ANY:2:2 "},
      {"F0", "F0:0:0 "},
      {"2*A", "A:1:0 *:2:2 "},  // constants are pushed without the call-back
  };
  for (const auto& c : cases) {
    Toy t;
    // The compiled result is dropped on purpose, since the log kept in t is what is compared.
    compile(c.text, t.cb());
    EXPECT_EQ(t.log, c.log) << c.text;
  }
}

TEST_F(Compiler, LimitsOfNestingAndCapacity) {
  test::expression_session();
  // Puts n pairs of brackets around A. They add no commands, so the postfix form stays "A" and
  // nothing but the nesting limit is tested.
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '(') + "A" + std::string(n, ')'); };
  Compiled r = toy(nested(13));
  EXPECT_FALSE(r.error) << r.out;
  EXPECT_EQ(r.postfix(), "A");
  EXPECT_EQ(r.next, "END");

  // the fourteenth: reported once, the parse ends, the rest of the nesting is dropped
  r = toy(nested(14));
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(has(r.out, " %TEST> error encountered: exceeded RETMAX -- level too deep.")) << r.out;
  EXPECT_TRUE(has(r.out, " DO-ERR: Return address unknown. Internal error")) << r.out;
  EXPECT_EQ(r.next, "END");

  // NOT costs five levels, a chained "^" one
  r = toy("NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT A");
  EXPECT_FALSE(r.error) << r.out;  // 8 + 18 * 5 = 98 levels
  r = toy("NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT A");
  // The nineteenth NOT takes the count to 8 + 19 * 5 = 103, past the 100 levels that the chain of
  // powers below just reaches.
  EXPECT_TRUE(r.error);
  std::string powers = "A";
  for (int k = 0; k < 92; ++k) powers += "^A";  // 8 + 92 levels
  r = toy(powers);
  EXPECT_FALSE(r.error) << r.out;
  // Powers group from the right, so none can be formed until the last operand is read: all 93 of
  // them wait on the stack.
  EXPECT_EQ(r.res.depth, 93);
  r = toy(powers + "^A");
  EXPECT_TRUE(r.error);

  // at most capacity - 1 commands; the count never passes the capacity
  r = toy("-A+B", 5);
  EXPECT_FALSE(r.error) << r.out;
  EXPECT_EQ(r.res.count, 4);
  r = toy("A+B*C", 5);
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(has(r.out, " %EXRPN error encountered: exceeded RPNMX. Expression too complicated.")) << r.out;
  // This text would need 11 commands. The count stops at 5, but the words are still read up to
  // END, so the caller's reader is not left inside the expression.
  r = toy("A+B+C+A+B+C", 5);
  EXPECT_EQ(r.res.count, 5);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.next, "END");

  // 100 values pending
  std::string args = "A";
  // Together with the first A this makes 101 arguments, and all of them stay on the stack until
  // ANY can take them.
  for (int k = 0; k < 100; ++k) args += ",A";
  r = toy("ANY(" + args + ")");
  EXPECT_TRUE(has(r.out, "-ERR: Expression is too complicated:")) << r.out;
}

TEST_F(Compiler, ErrorsDoNotStopTheParse) {
  test::expression_session();
  struct Case {
    const char* text;
    const char* message;
    const char* next;  // the word left for the caller
  } cases[] = {
      {"A + )", "unrecognized statement or variable/type mismatch", ")"},
      {"A * -B", "unrecognized statement or variable/type mismatch", "END"},
      {"A ^ -2", "unrecognized statement or variable/type mismatch", "END"},
      {"2 I", "", "I"},  // I multiplies nothing: the term ends before it
      {"(A", "Expecting \")\".", "END"},
      {"F2 A", "Missing \"(\".", "END"},
      {"F2(A B;", "Missing \"(\".", ";"},
      {"F2(A,B,C)", "incorrect number of arguments for function F2", "END"},
      {"F1(A,B)", "incorrect number of arguments for function F1", "END"},
      {"2X", "Error converting constant.", "END"},
      {"A +", "Expression incomplete", "END"},
      {"A < B < C < A", "", "<"},  // a third comparison is not part of the relation
      {"A * DEBUG", "unrecognized statement or variable/type mismatch", "END"},
  };
  for (const auto& c : cases) {
    const Compiled r = toy(c.text);
    // An empty message marks text where the expression just ends early without a report. Searching
    // for an empty text always succeeds, so in those rows the word left over is the real check.
    EXPECT_TRUE(c.message[0] == 0 || r.error) << c.text;
    EXPECT_TRUE(has(r.out, c.message)) << c.text << "\n" << r.out;
    EXPECT_EQ(r.next, c.next) << c.text;
    EXPECT_LE(r.res.count, RPNMX);
  }
  // a function with an argument list too long is not emitted
  EXPECT_EQ(toy("F2(A,B,C)").postfix(), "A B C");
}

TEST_F(Compiler, DebugListsTheResult) {
  test::expression_session();
  // DEBUG is accepted ahead of the expression and adds no command of its own. After an operator,
  // as in "A * DEBUG" above, it is taken for an unknown name.
  Compiled r = toy("DEBUG A + 2");
  EXPECT_EQ(r.postfix(), "A CONS +");
  EXPECT_TRUE(has(r.out, " expression type=DP\n expression depth=         2\n"
                         " level | command     |   type |  #args |              constants\n"
                         "   1 [A   ;    ;    ;    ] DP SF  0 [  0.0  0.0 ;  0.0  0.0 ;  0.0  0.0 ;  0.0  0.0]\n"
                         "   2 [CONS;    ;    ;    ] DP     0 [  2.0  0.0 ;  0.0  0.0 ;  0.0  0.0 ;  0.0  0.0]\n"
                         "   1 [+   ;    ;    ;    ] DP SF  0 [  0.0  0.0 ;  0.0  0.0 ;  0.0  0.0 ;  0.0  0.0]\n"))
      << r.out;
  // The request holds for one expression: the next one, without the word, prints no listing.
  r = toy("A + 2");
  EXPECT_FALSE(has(r.out, "expression type="));
}

TEST_F(Compiler, CommandWordsAreCutToTheirLength) {
  test::expression_session();
  Toy t;
  // The limit of 20 characters includes the opening quote, so 19 letters, a to s, remain and the
  // closing quote is lost.
  Compiled r = compile("\"abcdefghijklmnopqrstuvwxyz\" + A", t.cb(), RPNMX, true, 20);
  EXPECT_EQ(r.rpn(1).RPNWORD[0], "\"abcdefghijklmnopqrs");
  EXPECT_EQ(r.rpn(1).RPNLEN[0], 20);
  r = compile("A", t.cb(), RPNMX, true, 161);
  EXPECT_TRUE(has(r.out, " %EXPRESSION error encountered: RPNX is larger than WDMAX")) << r.out;
  EXPECT_EQ(r.postfix(), "A");  // where the run goes on, compilation continues
}

TEST_F(Compiler, SymbolsInExpressions) {
  test::expression_session();
  // The symbols are declared through the program's own calls, and the expressions below read them
  // back by name with a "$".
  declar_real("XR", 2.5);
  declar_complex("XC", {1.0, -2.0});
  declar_string("XS", "b");
  declar_logical("XL", false);
  Compiled r = toy("$XR + $XC");
  EXPECT_FALSE(r.error) << r.out;
  EXPECT_EQ(r.rpn(1).RPNCONST[0], std::complex<double>(2.5, 0.0));
  EXPECT_EQ(r.rpn(2).RPNCONST[0], std::complex<double>(1.0, -2.0));
  EXPECT_EQ(r.rpn(2).RPNTYPE, "DC");
  // a string symbol is a string constant; with STRIP% it is the name it spells
  r = toy("$XS");
  EXPECT_EQ(r.postfix(), "\"b\"");
  EXPECT_EQ(r.res.type, "ST");
  // XS holds "b" in lower case. Both forms drop the quotes and turn it into the name B, which the
  // toy's operand call-back accepts.
  r = toy("$STRIP%XS + $$XS");
  EXPECT_FALSE(r.error) << r.out;
  EXPECT_EQ(r.postfix(), "B B +");
  r = toy("NOT $XL");
  EXPECT_EQ(r.postfix(), "FALSE NOT");
  EXPECT_EQ(r.res.type, "LO");
  r = toy("A + $NOSUCH");
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(has(r.out, " %WDSUB-ERR: symbol not found:")) << r.out;
}

TEST_F(Compiler, ExpressionWordReaders) {
  test::expression_session();
  declar_string("XS", "fobs");
  struct Case {
    const char* text;
    // The two readers differ on a plain string symbol: nextdo leaves "$xs" as the name $XS, while
    // nextdx replaces it by its quoted value.
    bool value_reader;  // nextdx instead of nextdo
    const char* word;
  } cases[] = {
      {"a+b", false, "A"},          {"\"a+b\"", false, "\"a+b\""},  {"\"a+b\"", true, "\"a+b\""},
      {"1.5e-3*x", false, "1.5E-3"}, {"$strip%xs", false, "FOBS"}, {"$xs", false, "$XS"},
      {"$$xs", false, "FOBS"},       {"$xs", true, "\"fobs\""},      {"[k=1]", true, "["},
  };
  for (const auto& c : cases) {
    std::string w;
    test::with_input(c.text, [&] {
      if (c.value_reader) nextdx("TEST>");
      else nextdo("TEST>");
      // The word is copied while the input is still open, since the reader is shared and
      // with_input goes on to close the unit.
      w = rdr().CURRENT_WORD;
    });
    EXPECT_EQ(w, c.word) << c.text;
    // Both settings belong to the shared reader. A reader function that left them changed would
    // alter how the next words are split and substituted.
    EXPECT_FALSE(rdr().OPERATOR_MODE);
    EXPECT_TRUE(rdr().SYMBOL_SUBSTITUTION);
  }
}

TEST(ExprStacks, PushAndOperate) {
  // Nothing reads this object, so it works through its lifetime alone and has to stay a named
  // local, declared ahead of the session.
  const test::KeepSettings keep;
  test::expression_session();
  ExprStacks s;
  RpnCommand cmd;
  bool error = false;
  std::string out = test::with_input("", [&] {
    expush("TEST>", s, "DP", "SF", cmd, error);
    expush("TEST>", s, "DC", "  ", cmd, error);
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(s.level, 2);
  EXPECT_EQ(s.depth, 2);
  EXPECT_EQ(s.type(2), "DC");
  EXPECT_EQ(cmd.RPNLEVEL, 2);
  // An operation replaces the two top values by one: the level falls from 2 to 1, while the depth
  // stays at 2 because it records the maximum.
  out = test::with_input("", [&] { exoper("TEST>", s, "DC", "SF", cmd, error); });
  EXPECT_EQ(s.level, 1);
  EXPECT_EQ(s.depth, 2);
  EXPECT_EQ(s.type(1), "DC");
  EXPECT_EQ(s.type(2), "DC");  // entries above the counter keep their contents
  EXPECT_EQ(cmd.RPNDOMAIN, "SF");
  // One value is left where two are needed, so the call reports an error and leaves the level at
  // 1.
  out = test::with_input("", [&] { exoper("TEST>", s, "DC", "SF", cmd, error); });
  EXPECT_TRUE(error);
  EXPECT_TRUE(has(out, " %TEST-ERR: Expression incomplete:")) << out;
  EXPECT_EQ(s.level, 1);
  s.level = EXPR_LEVELS;
  // The flag is still true from the failed operation and must be cleared, or the check after the
  // push would pass without a new error.
  error = false;
  out = test::with_input("", [&] { expush("TEST>", s, "DP", "SF", cmd, error); });
  EXPECT_TRUE(error);
  EXPECT_TRUE(has(out, " %TEST-ERR: Expression is too complicated:")) << out;
  EXPECT_EQ(s.level, EXPR_LEVELS);
  EXPECT_EQ(s.type(0), "??");
  EXPECT_EQ(s.type(EXPR_LEVELS + 1), "??");
}

using PostfixStore = test::SettingsTest;

TEST_F(PostfixStore, BuffersAreResetAndIndependent) {
  test::expression_session();
  Toy t;
  RpnStore& s = xexpre();
  ExprResult res;
  bool error = false;
  test::with_input("A+B+C+A+B+C+A+B+C+A", [&] { exrpn("TEST>", s.buffer[0], RPNX, res, t.cb(), true, error); });
  // The compiler reports its count in res, which the next call reuses, so the caller has to copy
  // it into the store. Ten operands and nine "+" make 19.
  s.RPNCOUNT[0] = res.count;
  ASSERT_EQ(res.count, 19);
  test::with_input("A < B", [&] { exrpn("TEST>", s.buffer[1], RPNX, res, t.cb(), true, error); });
  s.RPNCOUNT[1] = res.count;
  EXPECT_EQ(s.buffer[0](19).RPNWORD[0], "+");  // another buffer keeps its expression
  EXPECT_EQ(s.RPNCOUNT[0], 19);

  test::with_input("A*B", [&] { exrpn("TEST>", s.buffer[0], RPNX, res, t.cb(), true, error); });
  EXPECT_EQ(res.count, 3);
  // The first expression filled commands 1 to 19 of this buffer and "A*B" needs 3. Checking from 4
  // to the end shows that no remains of the longer one survive.
  for (std::int64_t c = 4; c <= RPNMX; ++c) {
    const RpnCommand& k = s.buffer[0](c);
    // An unused command has an empty word but a length of 1, so the length cannot be used to tell
    // whether an entry is in use.
    ASSERT_TRUE(k.RPNTYPE == "??" && k.RPNDOMAIN == "??" && k.RPNLEVEL == 0 && k.RPNWORD[0].empty() &&
                k.RPNLEN[0] == 1 && k.RPNNARG == 0 && k.RPNCONST[0] == std::complex<double>())
        << c;
  }
  EXPECT_FALSE(error);
}

}  // namespace
