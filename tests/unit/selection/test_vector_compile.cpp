// Property and function look-up, the compiled operation table and the compiler's errors.
#include <gtest/gtest.h>

#include <string>

#include "interpreter/seams.hpp"
#include "selection/vector.hpp"
#include "unit/selection/vector_fixture.hpp"

namespace zeb {
namespace {

using test::fresh_session;
using test::run;

// Puts the word into entry 1, where the compiler would have it, and lets schvar look it up in
// place. vinit runs first so that nothing from an earlier word remains in the table. Returns the
// property number, or -1 if the word names no property.
std::int64_t property_of(const std::string& word) {
  vinit();
  op_table()(1).name = word;
  return schvar(1) ? op_table().prop(1) : -1;
}

// An abbreviation counts when it is long enough to be told apart: XCOM is found and XC is not.
// Letters beyond the full name spoil the match, as in XCOMPX. Two words may share a number, such
// as HARM and CONS with 5, and RECALL without a digit means RECALL1 while STORE alone means
// nothing.
TEST(PropertyTable, AbbreviationsAndAliases) {
  struct Case {
    const char* word;
    std::int64_t id;  // -1: no property
    const char* full;
  } cases[] = {
      {"X", 9, "X"},           {"Y", 10, "Y"},         {"B", 1, "B"},
      {"Q", 2, "Q"},           {"XC", -1, ""},         {"XCOM", 12, "XCOMP"},
      {"RECALL", 30, "RECALL1"}, {"STORE", -1, ""},    {"STORE3", 32, "STORE3"},
      {"RECALL9", 38, "RECALL9"}, {"DX", 15, "DX"},    {"D", -1, ""},
      {"V", -1, ""},           {"VZ", 23, "VZ"},       {"NOE_D", 62, "NOE_DISTANCE"},
      {"NOE_L", 63, "NOE_LOWER-ERROR"}, {"NOE_H", 64, "NOE_HIGHER-ERROR"}, {"NOE_V", 65, "NOE_VOLUME"},
      {"NOE_W", 66, "NOE_WEIGHT"}, {"NOE_T", 67, "NOE_TEST"}, {"NOE", -1, ""},
      {"SCATTER_F", -1, ""},   {"SCATTER_FP", 59, "SCATTER_FP"}, {"SCATTER_FDP", 60, "SCATTER_FDP"},
      {"SCATTER_C", 61, "SCATTER_C"}, {"IUPAC", 27, "IUPAC"}, {"NAME", 27, "NAME"},
      {"CONS", 5, "CONSTRAINT"}, {"HARM", 5, "HARMONIC"}, {"ZHAR", 69, "ZHARMONIC"},
      {"S", -1, ""},           {"H", -1, ""},          {"SHOW", 29, "SHOW"},
      {"CHEM", 28, "CHEMICAL"}, {"ALTI", 68, "ALTID"}, {"RMSD", 50, "RMSD"},
      {"XCOMPXXXXXXXXXXXXXXXXXX", -1, ""}, {"XCOMPX", -1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(property_of(c.word), c.id) << c.word;
    // A successful look-up also replaces the abbreviation in entry 1 by the full name. HARM and
    // CONS share number 5 but expand to different names.
    if (c.id > 0) { EXPECT_EQ(op_table()(1).name, c.full) << c.word; }
  }
  // Ties the table to PROP_COUNT, so a property added to one and not to the other fails here.
  EXPECT_EQ(property_table().size(), static_cast<std::size_t>(PROP_COUNT));
}

// The mode decides which functions exist: MAXW and S are found in REAL but not in EVAL. SQR and
// LOG1 are refused as incomplete, while the exact word LOG is taken although LOG10 begins with it.
TEST(FunctionTable, LookUpDependsOnMode) {
  struct Case {
    const char* word;
    const char* mode;
    const char* full;  // "" : none
    char code;
  } cases[] = {
      {"MAX", "REAL", "MAXIMUM", 'Z'}, {"MAXW", "REAL", "MAXWELL", 'W'}, {"MAXW", "EVAL", "", 0},
      {"SQR", "EVAL", "", 0},          {"SQRT", "EVAL", "SQRT", 'Q'},    {"CAPITAL", "EVAL", "", 0},
      {"CAPITALIZE", "EVAL", "CAPITALIZE", 'c'}, {"LOG1", "EVAL", "", 0}, {"LOG", "EVAL", "LOG", 'L'},
      {"LOG10", "EVAL", "LOG10", 'B'}, {"COS", "EVAL", "COSINE", 'C'},   {"IND", "EVAL", "", 0},
      {"STEP", "EVAL", "STEP", 'H'},   {"HEAV", "EVAL", "HEAVY", 'H'},   {"S", "REAL", "S", 'K'},
      {"S", "EVAL", "", 0},            {"SIGN", "SHOW", "SIGN", 'D'},    {"SINE", "SHOW", "SINE", 'S'},
      {"RAN", "EVAL", "RANDOM", 'Y'},  {"IMOD", "EVAL", "IMOD", 'a'},    {"MOD", "EVAL", "MOD", 'R'},
  };
  for (const Case& c : cases) {
    vinit();
    op_table()(1).name = c.word;
    const bool found = xrchfx(c.mode, 1);
    EXPECT_EQ(found, c.full[0] != 0) << c.word << " " << c.mode;
    if (found) {
      EXPECT_EQ(op_table()(1).name, c.full) << c.word;
      // The look-up writes to two entries: the full name stays in entry 1 and the one-letter code
      // goes into the next entry, in front of the first argument. The tables in
      // TablesOfTheExamples show the same layout.
      EXPECT_EQ(op_table()(2).code, c.code) << c.word;
    }
  }
}

// One expected entry of the compiled table: an operator code together with the operand to its
// right. The level gives the binding strength; in the tables below it is 1 for =, 2 for +, 3 for
// *, 5 for ^ and ~, 7 for a function and 10 for the comma between its arguments. The property is 0
// for a plain value.
struct Row {
  char code;
  std::int64_t level;
  OpType type;
  std::int64_t property;
};

void expect_table(const std::vector<Row>& rows) {
  OpTable& t = op_table();
  // A failed ASSERT returns from this function, so entries are compared only when both tables have
  // the same length.
  ASSERT_EQ(t.count, static_cast<std::int64_t>(rows.size()));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Table entries count from 1 and the expected rows from 0.
    const std::int64_t e = static_cast<std::int64_t>(k + 1);
    EXPECT_EQ(t(e).code, rows[k].code) << "entry " << e;
    EXPECT_EQ(t(e).level, rows[k].level) << "entry " << e;
    EXPECT_EQ(t(e).type, rows[k].type) << "entry " << e;
    EXPECT_EQ(t.prop(e), rows[k].property) << "entry " << e;
  }
}

// Compiles the text in the given mode and returns the output.
std::string compile(const std::string& text, const char* mode, bool& error, std::int64_t abort_level = 0) {
  fresh_session();
  // Set after fresh_session so that the caller's level is the one in force while the text is
  // compiled. The tests of refused numbers and commas pass -6 to let the run go on after the
  // error.
  timer().ABORT_LEVEL = abort_level;
  // The fixture offers words to the statements; compile through a one-off hook.
  std::string out;
  // With this hook the statement stops after hier, so the table stays as compiled and is not
  // evaluated. The lambda refers to mode and error of this call and must not outlive it.
  expression_hooks().eval = [&] { hier(mode, error); };
  out = run("EVAL " + text + "\n");
  // Puts the normal evaluation back before the captured references end; later EVALuate statements
  // would otherwise still call the lambda.
  expression_hooks().eval = eval;
  return out;
}

TEST(Compiler, TablesOfTheExamples) {
  // Starts at the opposite of the expected result, so a compiler that never sets the flag fails
  // the test.
  bool error = true;
  compile("( B = 2 * X + 1 )", "REAL", error);
  EXPECT_FALSE(error);
  // The target B sits under the opening entry, 2 under =, X under *, 1 under +, and an empty entry
  // closes the table. Five entries therefore stand for four operands.
  expect_table({{'>', 0, OpType::DP, 1}, {'=', 1, OpType::DP, 0}, {'*', 3, OpType::DP, 9},
                {'+', 2, OpType::DP, 0}, {'<', 0, OpType::None, 0}});
  // A DO expression may keep four characters of text; the EVALuate case below allows 160.
  EXPECT_EQ(op_table().string_limit, 4);

  compile("( MAXIMUM ( X , 0 ) )", "SHOW", error);
  EXPECT_FALSE(error);
  // SHOW has no target, so the compiler supplies the SHOW property, number 29, as entry 1. The
  // function name takes an entry of its own, and its arguments follow under the function code and
  // the comma.
  expect_table({{'>', 0, OpType::VT, 29}, {'=', 1, OpType::FX, 0}, {'Z', 7, OpType::DP, 9},
                {',', 10, OpType::DP, 0}, {'<', 0, OpType::None, 0}});
  EXPECT_EQ(op_table()(2).name, "MAXIMUM");

  // "-" after an operator is a negation; "**" is a power.
  compile("( $A = 2 * - 3 ** 2 )", "EVAL", error);
  EXPECT_FALSE(error);
  // The entry for * has no type because its operand is the negated 3, which comes one entry later
  // under ~. Both ~ and ^ have level 5, above the 3 of the multiplication.
  expect_table({{'>', 0, OpType::VT, 0}, {'=', 1, OpType::DP, 0}, {'*', 3, OpType::None, 0},
                {'~', 5, OpType::DP, 0}, {'^', 5, OpType::DP, 0}, {'<', 0, OpType::None, 0}});
  EXPECT_EQ(op_table()(1).name, "$A");
  EXPECT_EQ(op_table().string_limit, 160);

  // In EVALuate, property names are plain words.
  compile("( $A = X )", "EVAL", error);
  EXPECT_FALSE(error);
  EXPECT_EQ(op_table()(2).type, OpType::ST);
  EXPECT_EQ(op_table()(2).str, "X");

  // RANDOM needs no argument list.
  compile("( B = RANDOM * 2 )", "REAL", error);
  EXPECT_FALSE(error);
  // RANDOM still gets the code entry that would hold a first argument, here without a type, so
  // functions with and without arguments have the same layout.
  expect_table({{'>', 0, OpType::DP, 1}, {'=', 1, OpType::FX, 0}, {'Y', 7, OpType::None, 0},
                {'*', 3, OpType::DP, 0}, {'<', 0, OpType::None, 0}});
}

// Most rows must refuse the expression. The last two must print their message and still compile:
// an unknown symbol or a bare word is reported but is no error.
TEST(Compiler, Errors) {
  struct Case {
    const char* text;
    const char* mode;
    const char* message;  // must appear in the output
    bool flag;
  } cases[] = {
      {"B = 1 )", "REAL", "%Expression-ERR: Must begin with (", true},
      {"( B = 1 > 2 )", "REAL", "%Expression-ERR: Illegal character", true},
      {"( B + 1 = 2 )", "REAL", "%EXPRESSION PARSER-ERR: TOO MANY TERMS TO LEFT OF EQUAL SIGN", true},
      {"( X = 1 )", "SHOW", "%EXPRESSION PARSER-ERR: TOO MANY TERMS TO LEFT OF EQUAL SIGN", true},
      {"( B = X ~ 1 )", "REAL", "%EXPRESSION-EVALUATOR-ERR: Illegal use of unary minus", true},
      {"( B = X ABS ( 1 ) )", "REAL", "%EXPRESSION-EVALUATOR-ERR: Function follows symbol", true},
      {"( B = X Y )", "REAL", "%EXPRESSION-EVALUATOR-ERR: Illegal consecutive symbols", true},
      {"( B = X \"A\" )", "REAL", "%EXPRESSION-EVALUATOR-ERR: Illegal consecutive symbols", true},
      {"( B = X ( 1 ) )", "REAL", "%EXPRESSION-EVALUATOR-ERR: Illegal consecutive symbols", true},
      {"( B = ( 1 ) 2 )", "REAL", "%EXPRESSION-EVALUATOR-ERR: Illegal consecutive symbols", true},
      {"( B = X * / Y )", "REAL", "%HIER-ERR: Illegal consecutive operators", true},
      {"( B = )", "REAL", "%HIER-ERR: Illegal consecutive operators", true},
      {"( )", "SHOW", "%HIER-ERR: Illegal consecutive operators", true},

      {"( $A = $UNDEFINED )", "EVAL", "%WDSUB-ERR: symbol not found", false},
      {"( $A = CALCIUM )", "EVAL", " Assuming literal string \"CALCIUM\"", false},
  };
  for (const Case& c : cases) {
    // The flag begins at the wrong value for the row, so the compiler has to set it in both
    // directions.
    bool error = !c.flag;
    const std::string out = compile(c.text, c.mode, error);
    EXPECT_NE(out.find(c.message), std::string::npos) << c.text << "\n" << out;
    EXPECT_EQ(error, c.flag) << c.text;
  }
}

// A word that starts as a number but is none refuses the expression (under
// ABORT=OFF, where the run goes on): it is never compiled with 0 in its place.
// Numbers as other programs print doubles are read whole.
TEST(Compiler, NumberWords) {
  bool error = false;
  for (const char* text : {"( B = 1.2.3 )", "( B = X + 2.5Q * 3 )", "( $A = 1.400000000000000e+0X )"}) {
    // The third character is the first of the target, so a dollar sign there picks EVAL and
    // anything else REAL.
    const std::string out = compile(text, text[2] == '$' ? "EVAL" : "REAL", error, -6);
    EXPECT_NE(out.find("%EXPRESSION-EVALUATOR-ERR: Error converting number"), std::string::npos) << text << out;
    EXPECT_NE(out.find("%EXPRESSION-EVALUATOR error encountered: not a number"), std::string::npos) << text << out;
    EXPECT_TRUE(error) << text;
  }
  compile("( B = 3.141592653589793e+00 + 1.400000000000000000000000e+01 )", "REAL", error);
  EXPECT_FALSE(error);
  // Exact comparison is meant: the word must convert to the same double as the C++ literal, with
  // no digits or exponent lost. The second number has 24 decimals and must still give 14.
  EXPECT_EQ(op_table()(2).real, 3.141592653589793);
  EXPECT_EQ(op_table()(3).real, 14.0);
}

// A comma outside every group ends the value and leaves the rest of the
// expression unevaluated (1,5 written for 1.5): the expression is refused.
// Inside a group or a function's arguments it is the expression's own.
TEST(Compiler, CommaOutsideParenthesesIsRefused) {
  struct Case {
    const char* text;
    const char* mode;
  } refused[] = {{"( $W = 2,5 * 2 )", "EVAL"}, {"( $W = 1 , 2 )", "EVAL"}, {"( X = 1,5 )", "REAL"},
                 {"( MASS , 2 )", "SHOW"}, {"( X = ( 1 ) , 2 )", "REAL"}};
  // The rows cover the three modes and a comma with and without spaces around it. In the last one
  // a closed group stands before the comma, which does not make the comma part of that group.
  for (const Case& c : refused) {
    bool error = false;
    const std::string out = compile(c.text, c.mode, error, -6);
    EXPECT_TRUE(error) << c.text;
    EXPECT_NE(out.find("%EXPRESSION-EVALUATOR-ERR: comma outside parentheses"), std::string::npos) << c.text << out;
    EXPECT_NE(out.find("%EXPRESSION-EVALUATOR error encountered: parsing error"), std::string::npos) << c.text << out;
  }
  // Inside parentheses the comma joins a complex number or separates arguments, also when calls
  // are nested, and no error may be raised.
  for (const Case& c : {Case{"( $W = ( 1 , 2 ) )", "EVAL"}, Case{"( X = MAXIMUM ( 1 , X ) )", "REAL"},
                        Case{"( $W = MAX ( 1 , MIN ( 2 , 3 ) ) )", "EVAL"}}) {
    bool error = true;
    const std::string out = compile(c.text, c.mode, error, -6);
    EXPECT_FALSE(error) << c.text << out;
  }
  // compile leaves its abort level in the global timer, so the value is put back for whatever runs
  // next.
  timer().ABORT_LEVEL = 0;
}

TEST(Compiler, TooManyTermsIsRefusedNotOverrun) {
  std::string text = "( $A = 1";
  // With the start, the equals sign, 60 additions and the end, this text would need 63 entries
  // where the table has 40.
  for (int k = 0; k < 60; ++k) text += " + 1";
  text += " )";
  bool error = false;
  const std::string out = compile(text, "EVAL", error);
  EXPECT_TRUE(error);
  EXPECT_NE(out.find("more than 40"), std::string::npos) << out;
  // The refusal must come before the write: the count may not pass the table size even for a
  // moment that leaves a trace.
  EXPECT_LE(op_table().count, OP_MAX);

  // 40 entries fit: start, "=", 37 operators and the end.
  text = "( $A = 1";
  for (int k = 0; k < 37; ++k) text += " + 1";
  text += " )";
  error = true;
  compile(text, "EVAL", error);
  EXPECT_FALSE(error);
  // The table may be filled to its last entry, so the limit check must not refuse one term too
  // early.
  EXPECT_EQ(op_table().count, OP_MAX);
}

// The text ends before the closing parenthesis. The compiler must return with the error flag set
// instead of asking for words without end.
TEST(Compiler, EndOfInputInsideAnExpressionStops) {
  bool error = false;
  compile("( $A = 1 + ", "EVAL", error);
  EXPECT_TRUE(error);
}

TEST(Compiler, RemoveEntryKeepsPropertiesInPlace) {
  bool error = true;
  compile("( B = X + Y + Z )", "REAL", error);
  ASSERT_FALSE(error);
  // The entries hold B, X, Y, Z and the end. Removing the third moves Z to place 3 and the end to
  // place 4. The property numbers do not move with them, so a caller that removes entries cannot
  // rely on prop to describe what now stands there.
  tbpack(3);
  OpTable& t = op_table();
  EXPECT_EQ(t.count, 4);
  EXPECT_EQ(t(3).code, '+');
  EXPECT_EQ(t(3).name, "Z");
  EXPECT_EQ(t.prop(3), 10);  // still Y's identity
  tbpack(1);                 // entry 1 is never moved
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t(1).name, "B");
}

TEST(Compiler, SaveAndRestoreForRepeatedEvaluation) {
  // The protocol of callers that evaluate once per item (tabmgt 1, then any other mode).
  bool error = true;
  compile("( STORE2 = X + 1 )", "REAL", error);
  ASSERT_FALSE(error);
  // compile starts a fresh session, so the atoms are made after it. Their number, 5, sets the
  // length of the store created next.
  test::make_atoms(5);
  // The first call saves the compiled table and creates the store that the expression writes to,
  // so it must come before anything is evaluated or assigned.
  tabmgt(1, error);
  ASSERT_NE(STORE_ARRAYS().index[1], 0);
  EXPECT_EQ(STORE_ARRAYS().length[1], 5);
  for (std::int64_t item = 1; item <= 3; ++item) {
    // Evaluation works the table down to its result, so later items need the saved copy back. Item
    // 1 still has the table as compiled.
    if (item > 1) tabmgt(item, error);
    EXPECT_EQ(op_table().count, 4);
    // The order matters: sctbvl fetches the values of this item, evaltb reduces the table to entry
    // 1, and scassn writes that entry to the target. For item 3, X = 3 gives 4, which is found in
    // the store after the loop.
    sctbvl("REAL", item, item, error);
    evaltb("REAL", item, item, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(op_table()(1).real, static_cast<double>(item) + 1.0);
    scassn(item, "REAL", item, error);
  }
  EXPECT_EQ(test::store_value(2, 3), 4.0);
  // Item 4 lies within the store but was never evaluated, so it still has the initial 0.
  EXPECT_EQ(test::store_value(2, 4), 0.0);
}

}  // namespace
}  // namespace zeb
