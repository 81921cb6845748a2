// The vocabulary of reflection expressions: every function name with its options, every type rule, the whole-set test.
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "unit/common/shared_state.hpp"
#include "unit/xray/expr_fixture.hpp"
#include "xray/database/xfunct.hpp"

namespace {

using namespace zeb;
using test::has;

std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> v;
  // The extraction is the loop condition, so runs of blanks yield no empty words and an empty
  // string gives an empty vector, which leaves a loop over it without a pass.
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

// The function call-back on one word; with read_options the text is the input after the name.
struct Call {
  // True when the call-back recognised the word. The other fields describe a usable function only
  // in that case.
  bool found = false;
  bool error = false;  // a report of the options
  RpnItem item;
  std::string out;
  std::string next;  // the word after what the call-back read
};
// Plays the part of the expression parser for a single function name. The name is placed in
// CURRENT_WORD as if the reader had just delivered it, and text supplies whatever the reader
// delivers next.
Call call(const std::string& name, bool read_options, const std::string& text = "") {
  Call c;
  c.out = test::with_input(text, [&] {
    rdr().CURRENT_WORD = name;
    c.found = xdofunc(c.item, read_options, c.error);
    // One more word is read to show where the call-back stopped: after "[K=2](F)" it would be "(",
    // and when the text is used up the tables below expect "END".
    nextdo("TEST>");
    c.next = rdr().CURRENT_WORD;
  });
  return c;
}

using FunctionTable = test::SettingsTest;

// Checks the table from both sides: the listed names are looked up one by one, and the totals at
// the end make a row added to the table fail the test until it is listed here too.
TEST_F(FunctionTable, EveryNameWithItsOperandsAndCommandWord) {
  test::expression_session();
  // "NAME" or "NAME=COMMAND", by operand count
  const std::pair<std::int64_t, const char*> groups[] = {
      {0, "RANDOM I CENTRIC_PHASE=CENTRIC_P S H K L D CENTRIC ACENTRIC MULT EPSILON=EPSI TYPE X Y Z A B C"},
      {1, "EXP LOG LOG10 SIN COS TAN TANH ASIN ACOS ATAN I0 I1 I1OVERI0 I1OVERI0INV SQRT SIGN STEP HEAVY=STEP "
          "INT=INTEGER REAL IMAG ABS AMPLITUDE PHASE CONJUGATE GAUSS=GAUSSIAN DISTRIBUTE FRIEDEL_PAIR=FRIEDEL_PA FT "
          "NORM FRIEDEL INTEGRATE MAXIMIZE IMAXIMIZE ADD MULTIPLY SAVE AVE SUM SDEV REMAP"},
      {2, "MOD COMPLEX COMBINE SIGA SCALE SHAPE SIGACV CORR RVALUE GAVE E2E2 DE2E2 E1E1 DE1E1 F2F2 DF2F2 F1F1 DF1F1"},
      {3, "RESI DRESI VECTOR DVECTOR"},
      {4, "GET_FOM GET_NORM"},
      {5, "MLF DMLF MLFF MLVF MLI DMLI"},
      {9, "GET_ML GET_DML GET_DSML GET_AML GET_DAML GET_DSAML"},
      {10, "MLHL DMLHL"},
      {-1, "MIN MAX"},
  };
  // Counted while looping, to be held against the size of the table afterwards.
  std::size_t names = 0;
  for (const auto& [nargs, list] : groups)
    for (const std::string& entry : split(list)) {
      ++names;
      // An entry such as "CENTRIC_PHASE=CENTRIC_P" splits at the equals sign into the script name
      // and the command word. Without one, find returns npos, substr keeps the whole entry, and
      // the name serves as both.
      const std::size_t eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      const std::string command = eq == std::string::npos ? name : entry.substr(eq + 1);
      // The text starts with a well-formed option list on purpose: if the probe consumed input
      // despite read_options being false, the next word would no longer be "[".
      const Call c = call(name, false, "[_x,0,1,1] ( rest");
      ASSERT_TRUE(c.found) << name;
      // The group key -1 marks MIN and MAX, which have no fixed operand count; the type rules
      // below accept them with one, two or three operands.
      EXPECT_EQ(c.item.nargs, nargs) << name;
      EXPECT_EQ(c.item.word[0], command) << name;
      // The length belongs to the command word and not to the script name, so CENTRIC_PHASE gives
      // 9, the length of CENTRIC_P.
      EXPECT_EQ(c.item.len[0], static_cast<std::int64_t>(command.size())) << name;
      EXPECT_EQ(c.item.word[1], "") << name;
      // An unused second word is empty yet has length 1, so the length cannot serve as a test for
      // a missing word.
      EXPECT_EQ(c.item.len[1], 1) << name;
      // Of the four names that bind a variable and also maximize or integrate, plus ADD and
      // MULTIPLY, IMAXIMIZE alone expects 2; names outside this group expect 0.
      const std::int64_t extra = name == "IMAXIMIZE" ? 2
                                 : name == "INTEGRATE" || name == "MAXIMIZE" || name == "ADD" || name == "MULTIPLY"
                                     ? 1
                                     : 0;
      EXPECT_EQ(c.item.extra_depth, extra) << name;
      for (const auto& v : c.item.value) EXPECT_EQ(v, std::complex<double>()) << name;
      EXPECT_EQ(c.next, "[") << name;  // without read_options nothing is read
    }
  // Together the two totals catch a name missing from the lists above as well as one missing from
  // the table.
  EXPECT_EQ(names, 100u);
  EXPECT_EQ(function_rows().size(), 100u);

  // whole words only; the command words are not script words
  for (const char* w : {"INTE", "AMPL", "INTEGER", "GAUSSIAN", "EPSI", "CENTRIC_P", "FRIEDEL_PA", "SINE", "_", "MIN2"})
    EXPECT_FALSE(call(w, true, "[k=1]").found) << w;
  // an integration variable: the word itself as the probe sees it, _VAR_ with it as word 2 when compiled
  Call v = call("_PHI", false);
  // The probe form leaves the variable's own name in word 1 with no operands, whereas the
  // compiling form below moves it to word 2.
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.item.word[0], "_PHI");
  EXPECT_EQ(v.item.nargs, 0);
  v = call("_PHI", true, "+ 1");
  EXPECT_EQ(v.item.word[0], "_VAR_");
  // The length follows the replaced word, 5 for "_VAR_", while the variable's name keeps its own
  // length of 4 in the second slot.
  EXPECT_EQ(v.item.len[0], 5);
  EXPECT_EQ(v.item.word[1], "_PHI");
  EXPECT_EQ(v.item.len[1], 4);
  // A variable takes no options, so the operator after it must still be unread even though
  // read_options was true.
  EXPECT_EQ(v.next, "+");
}

// A report does not discard what was read before it, so the rows pin the values after errors too.
// For example "[OVERALL K=X]" expects 0 for K and -1 for OVERALL, while "[K]" leaves K at its
// default of -1.
TEST_F(FunctionTable, OptionsTheirDefaultsAndErrors) {
  test::expression_session();
  struct Case {
    const char* name;
    const char* text;  // what follows the name
    // Expected real parts of the item's four values; the imaginary parts must be zero. What a slot
    // means depends on the function: CORR with "[MULT=TRUE, OVERALL]" gives 1 then -1, whereas for
    // INTEGRATE the first three are lower bound, upper bound and step.
    std::array<double, 4> values;
    // An empty string demands that no option error is printed and that the error flag stays clear.
    const char* messages;  // "|"-separated parts of the output, in order
    // The word left for the parser. It shows how far reading went, also after an error: "[K](F)"
    // must resume at "(" and not swallow the operand.
    const char* next;
  } cases[] = {
      {"SAVE", "(F)", {0, 1, 0, 0}, "", "("},
      {"SAVE", "[](F)", {0, 1, 0, 0}, "", "("},
      {"SAVE", "[OVERALL](F)", {0, -1, 0, 0}, "", "("},
      {"AVE", "[overall, binwise]", {0, 1, 0, 0}, "", "END"},
      {"SUM", "[OVER]", {0, 1, 0, 0}, " %XDOFUNC-ERR: Unknown parameter. :", "END"},
      {"CORR", "[MULT=TRUE, OVERALL]", {1, -1, 0, 0}, "", "END"},
      {"CORR", "[MULT=YES]", {0, 1, 0, 0}, " %XDOFUNC-ERR: TRUE or FALSE expected. :", "END"},
      {"RVALUE", "(", {-1, 1, 0, 0}, "", "("},
      {"RVALUE", "[K=-0.5]", {-0.5, 1, 0, 0}, "", "END"},
      {"RVALUE", "[KAPPA 2, BINWISE, MULTIPLY=TRUE]", {2, 1, 1, 0}, "", "END"},
      {"RVALUE", "[OVERALL K=X]", {0, -1, 0, 0}, " %XDOFUNC-ERR: Real number expected. :", "END"},
      {"RVALUE", "[K](F)", {-1, 1, 0, 0}, " %XDOFUNC-ERR: Real number expected. :", "("},
      {"RVALUE", "[MULT=]", {-1, 1, 0, 0}, " %XDOFUNC-ERR: TRUE or FALSE expected. :", "END"},
      {"SIGACV", "[SIGMA=-2]", {-2, 0, 0, 0}, "", "END"},
      {"SIGACV", "[SIG=2]", {0, 0, 0, 0}, "Unknown parameter. ", "END"},
      {"SDEV", "[RADIUS=3, MEAN 1.5]", {3, 1.5, 0, 0}, "", "END"},
      {"MLHL", "[PHIS=10]", {10, 0, 0, 0}, "", "END"},
      {"DMLHL", "(", {0, 0, 0, 0}, "", "("},
      {"F2F2", "[MULT=TRUE]", {1, 0, 0, 0}, "", "END"},
      {"DF1F1", "[MULT=FALSE]", {0, 0, 0, 0}, "", "END"},
      {"RESI", "[K=2]", {2, 0, 0, 0}, "", "END"},
      {"DVECTOR", "[K=-2]", {0, 0, 0, 0}, "Real number expected. |Unknown parameter. ", "END"},
      {"GET_FOM", "[PHIStep=5, CEN360=TRUE]", {5, 1, 0, 0}, "", "END"},
      {"GET_DSAML", "[CEN3=FALSE, PHI=2]", {2, 0, 0, 0}, "", "END"},
      {"GET_NORM", "[CENTRIC]", {0, 0, 0, 0}, "Unknown parameter. ", "END"},
      {"NORM", "[X]", {0, 0, 0, 0}, "", "["},  // no options: nothing read
      {"RANDOM", "() + 1", {0, 0, 0, 0}, "", "+"},
      {"RANDOM", "+ 1", {0, 0, 0, 0}, "", "+"},
      {"INTEGRATE", "[_x,0,1,0.1](A)", {0, 1, 0.1, 0}, "", "("},
      {"IMAXIMIZE", "[_phi, -180, 180, 10]", {-180, 180, 10, 0}, "", "END"},
      {"INTEGRATE", "[_X,0,1,0](A)", {0, 1, 0, 0},
       " %XDOFUNC-ERR: step has to be positive.:| %XDOFUNC-ERR: Incorrect definition.  Must be "
       "[<name>,<real>,<real>,<real>]:",
       "("},
      {"INTEGRATE", "[X,0,1,0.1](A)", {0, 1, 0.1, 0},
       "Variable name has to begin with \"_\":|Incorrect definition.", "("},
      {"ADD", "[_,0,1,0.1]", {0, 1, 0.1, 0}, "Incorrect variable name.|Incorrect definition.", "END"},
      {"MULTIPLY", "[_x;a,1,1]", {0, 1, 1, 0},
       "Expecting \",\".|Error converting lower bound.|Incorrect definition.", "END"},
      {"MAXIMIZE", "[_x,0,b,-1]", {0, 0, -1, 0},
       "Error converting upper bound.|step has to be positive.|Incorrect definition.", "END"},
      {"MAXIMIZE", "[_x,0,1,c)", {0, 1, 0, 0},
       "Error converting step.|Expecting \"]\".|Incorrect definition.", "END"},
      {"ADD", "(A)", {0, 0, 0, 0}, "Expecting \"[\".|Incorrect definition.", "END"},
  };
  for (const Case& c : cases) {
    const Call r = call(c.name, true, c.text);
    ASSERT_TRUE(r.found) << c.name;
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_EQ(r.item.value[k], std::complex<double>(c.values[k], 0.0)) << c.name << c.text << " value " << k + 1;
    // The search position carries over from part to part, which enforces the order of the
    // messages. It stays at the start of the last match, and a part that is not found leaves it at
    // npos, so the parts after it fail as well.
    std::size_t at = 0;
    std::string rest = c.messages;
    while (!rest.empty()) {
      const std::size_t bar = rest.find('|');
      const std::string part = rest.substr(0, bar);
      at = r.out.find(part, at);
      EXPECT_NE(at, std::string::npos) << c.name << c.text << ": " << part << "\n" << r.out;
      // Drops the part just checked together with its bar. The last part has no bar, and the empty
      // rest ends the loop.
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    }
    // Looks for the common "-ERR:" ending and not for one message, so that an unexpected report of
    // another kind is caught too.
    if (c.messages[0] == 0) { EXPECT_FALSE(has(r.out, "-ERR:")) << c.name << c.text << "\n" << r.out; }
    EXPECT_EQ(r.error, c.messages[0] != 0) << c.name << c.text;  // a refused option refuses the expression
    EXPECT_EQ(r.next, c.next) << c.name << c.text;
  }
  const Call i = call("INTEGRATE", true, "[_x,0,1,0.1](A)");
  // The text has "_x" in lower case, but the variable is stored in capitals, with the length of
  // the name including its underscore.
  EXPECT_EQ(i.item.word[1], "_X");
  EXPECT_EQ(i.item.len[1], 2);
  EXPECT_EQ(i.item.extra_depth, 1);
}

// The codes are 1, 2 and 3 for H, K and L, negative for a minus sign and 0 for no term. "[H+K, -K,
// L]" therefore becomes (1,2), (-2,0), (3,0). Without a bracket, as in "(X)", the identity mapping
// is expected.
TEST_F(FunctionTable, RemapRows) {
  test::expression_session();
  using P = std::array<double, 6>;  // (first, second) term codes of the three components
  struct Case {
    const char* text;
    // Kept as six plain numbers for readability; components are packed as pairs, so component k
    // sits at positions 2k and 2k + 1.
    P codes;
    const char* message;
  } cases[] = {
      {"(X)", {1, 0, 2, 0, 3, 0}, ""},
      {"[H,K,L]", {1, 0, 2, 0, 3, 0}, ""},
      {"[K,H,-L]", {2, 0, 1, 0, -3, 0}, ""},
      {"[H+K, -K, L]", {1, 2, -2, 0, 3, 0}, ""},
      {"[-K-L-H, H, K]", {-2, -3, 1, 0, 2, 0}, ""},  // a third term is dropped
      {"[H, , L]", {1, 0, 0, 0, 3, 0}, ""},          // an empty component: a zero row
      {"[H, K, 2L]", {1, 0, 2, 0, 3, 0}, " %XDOFUNC-ERR: Unknown parameter. :"},
      {"[H, K]", {1, 0, 2, 0, 3, 0}, " %XDOFUNC error encountered: Incomplete remapping expression"},
      {"[H, K, L, H]", {1, 0, 2, 0, 3, 0}, " %XDOFUNC error encountered: Incomplete remapping expression"},
  };
  for (const Case& c : cases) {
    const Call r = call("REMAP", true, c.text);
    // The item has no separate slots for second terms: the first code travels in the real part of
    // value k and the second in its imaginary part.
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(r.item.value[k], std::complex<double>(c.codes[2 * k], c.codes[2 * k + 1])) << c.text << " " << k;
    // The messages come with two different prefixes, "%XDOFUNC-ERR" and "%XDOFUNC error", so a row
    // without a message rejects the bare name "XDOFUNC", which covers both.
    EXPECT_TRUE(c.message[0] == 0 ? !has(r.out, "XDOFUNC") : has(r.out, c.message)) << c.text << "\n" << r.out;
    EXPECT_EQ(r.error, c.message[0] != 0) << c.text;
  }
}

// The type call-back on operands "T D" (a blank domain written "__").
std::string type_of(const std::string& name, const std::vector<std::string>& operands, bool hermitian = true,
                    bool* error = nullptr, std::string* out = nullptr) {
  // Stacks of types and domains, filled from the bottom up as an expression would leave them, with
  // the last operand on top.
  TypeStack types, domains;
  types.set(1, "LO");  // an entry below the operands that no rule may read
  domains.set(1, "MP");
  // Operands start at level 2, above the extra entry. With two operands the level passed to the
  // call-back is 3; with none it is 1 and the extra entry is the top of the stack.
  std::int64_t level = 1;
  for (const std::string& o : operands) {
    ++level;
    // Fixed columns: characters 0 and 1 are the type, 3 and 4 the domain, so "DP SF" splits into
    // "DP" and "SF". The stack wants two blanks where the tables write "__".
    types.set(level, o.substr(0, 2));
    domains.set(level, o.substr(3, 2) == "__" ? "  " : o.substr(3, 2));
  }
  // The three lists are the declared objects that a name can refer to; sfname and sftype are
  // parallel. M1 stands in both name lists so that the order of lookup shows: a result of "DP SF"
  // means the reciprocal-space object was found first.
  static const std::vector<std::string> sfname = {"FOBS", "FR", "FI", "M1"}, sftype = {"COMP", "REAL", "INTE", "REAL"},
                                        rhoname = {"MAP", "M1"};
  std::string t, d;
  bool e = false;
  // No input is needed; the wrapper is used here to collect the printed report.
  const std::string log = test::with_input("", [&] {
    xdotype(e, name, level, static_cast<std::int64_t>(operands.size()), types, t, domains, d, hermitian,
            {sfname, sftype, rhoname});
  });
  // The optional outputs are filled before the checks below, so a caller sees the raw flag and log
  // even when a check returns early.
  if (error) *error = e;
  if (out) *out = log;
  if ((t == "??" || d == "??") != e) return "error flag wrong";
  // Ties the printed mismatch to the flag in both directions: an error without the report fails,
  // and so does a report without an error.
  if (e != has(log, " %XDOTYPE-ERR: Variable/type mismatch:")) return "message wrong";
  if (e) return "?? ??";
  // Turns the blank domain back into "__" so that the result can be compared with the notation of
  // the tables.
  return t + " " + (d == "  " ? std::string("__") : d);
}

using TypeRules = test::SettingsTest;

// Rows come in groups for one rule, accepted operands beside refused ones. Names sharing a rule
// sit in one string and are run separately with the same operands, so changing the rule of one of
// them means splitting its row.
TEST_F(TypeRules, EveryRowWithItsErrors) {
  test::expression_session();
  struct Case {
    const char* names;  // every name of one row of the rules
    std::vector<std::string> operands;
    const char* result;  // "?? ??" for a mismatch
    // Defaults to true, so a row states it only where the answer depends on it: MAP is "DP MP"
    // with it and "DC MP" without.
    bool hermitian = true;
  };
  // Valid operands for the five-operand functions: the third is complex, and the fourth shows that
  // a blank domain is accepted among reciprocal-space operands.
  const std::vector<std::string> f5 = {"DP SF", "DP SF", "DC SF", "DP __", "DP SF"};
  std::vector<std::string> hl = {"LO MP", "DP SF", "DP SF", "DC SF", "DP SF", "DP SF", "DP SF", "DP SF", "DP SF",
                                 "DP __"};
  std::vector<std::string> hl_bad = hl;
  // Differs from the valid list in the fourth operand alone, so a refusal can be put down to that
  // one position.
  hl_bad[3] = "DP SF";
  const std::vector<std::string> ml = {"DC SF", "DC SF", "DP SF", "DP SF", "DP SF",
                                       "DP SF", "DP SF", "DP SF", "DP __"};
  std::vector<std::string> ml_bad = ml;
  // Breaks the second operand only; the first stays "DC SF", which shows that both are examined.
  ml_bad[1] = "DP SF";
  // For the derivative forms the valid and invalid operands are mixed deliberately. This list has
  // wrong types in operands 1 and 2 but sound ones from 3 to 9, and is still accepted.
  const std::vector<std::string> dml_first = {"LO SF", "LO SF", "DC SF", "DP SF", "DP SF",
                                              "DP SF", "DP SF", "DP SF", "DP SF"};
  // The counterpart: operands 1 and 2 are "DP SF" and "DC SF", the remaining seven are wrong, and
  // the result is accepted as well.
  const std::vector<std::string> dml_second = {"DP SF", "DC SF", "LO SF", "LO SF", "LO SF",
                                               "LO SF", "LO SF", "LO SF", "LO SF"};
  // One wrong operand in each part, the first and the third, so neither part holds by itself and a
  // mismatch is expected.
  const std::vector<std::string> dml_none = {"LO SF", "DC SF", "LO SF", "DP SF", "DP SF",
                                             "DP SF", "DP SF", "DP SF", "DP SF"};
  std::vector<std::string> ml_map = ml;
  // Moves just the last operand into the map domain, to show that the domain counts there and not
  // the type alone.
  ml_map[8] = "DP MP";
  const Case cases[] = {
      {"EXP LOG LOG10 SQRT CONJUGATE CHS", {"DC MP"}, "DC MP"},
      {"EXP LOG LOG10 SQRT CONJUGATE CHS", {"DP __"}, "DP __"},
      {"EXP LOG LOG10 SQRT CONJUGATE CHS", {"LO SF"}, "?? ??"},
      {"SIN COS TAN TANH ASIN ACOS ATAN I0 I1 I1OVERI0 I1OVERI0INV SIGN STEP HEAVY INTEGER GAUSSIAN", {"DP SF"},
       "DP SF"},
      {"SIN COS TAN TANH ASIN ACOS ATAN I0 I1 I1OVERI0 I1OVERI0INV SIGN STEP HEAVY INTEGER GAUSSIAN", {"DC SF"},
       "?? ??"},
      {"DISTRIBUTE", {"DC SF"}, "DC SF"},
      {"DISTRIBUTE", {"DP __"}, "?? ??"},
      {"REAL IMAG ABS AMPLITUDE PHASE", {"DC SF"}, "DP SF"},
      {"REAL IMAG ABS AMPLITUDE PHASE", {"DP __"}, "DP __"},
      {"REAL IMAG ABS AMPLITUDE PHASE", {"LO SF"}, "?? ??"},
      {"NOT", {"LO __"}, "LO __"},
      {"NOT", {"DP SF"}, "?? ??"},
      {"NORM", {"DP __"}, "DP __"},
      {"NORM", {"DC SF"}, "?? ??"},
      {"NORM", {"DP MP"}, "?? ??"},
      {"SAVE AVE SUM FRIEDEL", {"DC SF"}, "DC SF"},
      {"SAVE AVE SUM FRIEDEL", {"DP __"}, "DP __"},
      {"SAVE AVE SUM FRIEDEL", {"DP MP"}, "?? ??"},
      {"FRIEDEL_PA", {"LO SF"}, "LO SF"},
      {"FRIEDEL_PA", {"DP SF"}, "?? ??"},
      {"MLF MLFF MLVF MLI", f5, "DP SF"},
      {"DMLF DMLI", f5, "DC SF"},
      {"MLF MLFF MLVF MLI DMLF DMLI", {"DP SF", "DP SF", "DP SF", "DP SF", "DP SF"}, "?? ??"},
      {"MLF DMLI", {"DP SF", "DP SF", "DC SF", "DP SF", "DP MP"}, "?? ??"},
      {"MLHL", hl, "DP SF"},  // the first operand is not examined
      {"DMLHL", hl, "DC SF"},
      {"MLHL DMLHL", hl_bad, "?? ??"},
      {"E2E2 E1E1 F2F2 F1F1", {"DP SF", "DC __"}, "DP SF"},
      {"DE2E2 DE1E1 DF2F2 DF1F1", {"DP SF", "DC SF"}, "DC SF"},
      {"E2E2 DE1E1 F2F2 DF1F1", {"DC SF", "DC SF"}, "?? ??"},
      {"RESI", {"DP SF", "DC SF", "DP __"}, "DP SF"},
      {"DRESI", {"DP SF", "DC SF", "DP SF"}, "DC SF"},
      {"VECTOR", {"DC SF", "DC SF", "DP SF"}, "DP SF"},
      {"DVECTOR", {"DC SF", "DC SF", "DP SF"}, "DC SF"},
      {"RESI DRESI", {"DC SF", "DC SF", "DP SF"}, "?? ??"},
      {"VECTOR DVECTOR", {"DP SF", "DC SF", "DP SF"}, "?? ??"},
      {"GET_FOM", {"DP SF", "DP SF", "DP SF", "DP __"}, "DC SF"},
      {"GET_NORM", {"DP SF", "DP SF", "DP SF", "DP __"}, "DP SF"},
      {"GET_FOM GET_NORM", {"DP SF", "DC SF", "DP SF", "DP SF"}, "?? ??"},
      {"GET_ML GET_AML", ml, "DP SF"},
      {"GET_ML GET_AML", ml_bad, "?? ??"},
      {"GET_DML GET_DAML GET_DSML GET_DSAML", dml_first, "DC SF"},
      {"GET_DML GET_DAML GET_DSML GET_DSAML", dml_second, "DC SF"},
      {"GET_DML GET_DAML GET_DSML GET_DSAML", dml_none, "?? ??"},
      {"GET_ML GET_DSAML", ml_map, "?? ??"},
      {"CORR SIGA SIGACV", {"DP SF", "DP __"}, "DP SF"},
      {"CORR SIGA SIGACV", {"DP __", "DP __"}, "DP __"},
      {"CORR SIGA SIGACV", {"DP MP", "DP MP"}, "?? ??"},  // reciprocal space only
      {"CORR SIGA SIGACV", {"DC SF", "DP SF"}, "?? ??"},
      {"RVALUE", {"DC SF", "DP SF"}, "DP SF"},
      {"RVALUE", {"DC MP", "DC __"}, "?? ??"},
      {"SCALE SHAPE", {"DC SF", "DC SF"}, "DP SF"},
      {"SCALE SHAPE", {"DP __", "DP SF"}, "DP SF"},
      {"SCALE SHAPE", {"DP SF", "DC SF"}, "?? ??"},
      {"REMAP", {"LO SF"}, "LO SF"},
      {"REMAP", {"DP __"}, "DP SF"},
      {"REMAP", {"DC MP"}, "?? ??"},
      {"MOD", {"DP SF", "DP __"}, "DP SF"},
      {"MOD", {"DP MP", "DP MP"}, "DP MP"},
      {"MOD", {"DP SF", "DP MP"}, "?? ??"},
      {"MOD", {"DC SF", "DP SF"}, "?? ??"},
      {"COMPLEX COMBINE", {"DP __", "DP __"}, "DC __"},
      {"COMPLEX COMBINE", {"DP __", "DC __"}, "?? ??"},
      {"_VAR_", {}, "DP __"},
      {"INTEGRATE ADD MULTIPLY", {"DC SF"}, "DC SF"},
      {"INTEGRATE ADD MULTIPLY", {"LO SF"}, "?? ??"},
      {"MAXIMIZE IMAXIMIZE", {"DP MP"}, "DP MP"},
      {"MAXIMIZE IMAXIMIZE", {"DC SF"}, "?? ??"},
      {"MIN MAX", {"DP __", "DP __", "DP __"}, "DP __"},
      {"MIN MAX", {"DP MP", "DP SF", "DP __"}, "DP SF"},  // the domain of the last two
      {"MIN MAX", {"DP SF"}, "DP SF"},
      {"MIN MAX", {"DP __", "DC SF"}, "?? ??"},
      {"H K L CENTRIC_P S EPSI TYPE D", {}, "DP SF"},
      {"RANDOM MULT", {}, "DP __"},
      {"I", {}, "DC __"},
      {"CENTRIC ACENTRIC", {}, "LO SF"},
      {"X Y Z A B C", {"LO SF"}, "DP MP"},  // operands not examined
      {"SDEV", {"DC MP"}, "DP MP"},
      {"SDEV", {"DP __"}, "DP MP"},
      {"SDEV", {"DP SF"}, "?? ??"},  // a map function of reflections
      {"SDEV", {"LO MP"}, "?? ??"},
      {"GAVE", {"DC MP", "DC MP"}, "DC MP"},  // the labels' real parts count
      {"GAVE", {"DP __", "DP MP"}, "DP MP"},
      {"GAVE", {"DP MP", "DP SF"}, "?? ??"},
      {"GAVE", {"DP SF", "DP MP"}, "?? ??"},
      {"+ - * / ^", {"DP SF", "DP __"}, "DP SF"},
      {"+ - * / ^", {"DP __", "DC __"}, "DC __"},
      {"+ - * / ^", {"DC MP", "DP MP"}, "DC MP"},
      {"+ - * / ^", {"DP SF", "DP MP"}, "?? ??"},
      {"+ - * / ^", {"LO SF", "DP SF"}, "?? ??"},
      {"AND OR", {"LO SF", "LO __"}, "LO SF"},
      {"AND OR", {"LO SF", "DP SF"}, "?? ??"},
      {"= #", {"DC SF", "DP __"}, "LO SF"},
      {"= #", {"LO SF", "DP SF"}, "?? ??"},
      {"> < <= >=", {"DP __", "DP MP"}, "LO MP"},
      {"> < <= >=", {"DC SF", "DP SF"}, "?? ??"},
      // the objects: reciprocal space first, then the maps
      {"FOBS", {}, "DC SF"},
      {"FR FI M1", {}, "DP SF"},
      {"MAP", {}, "DP MP"},
      {"MAP", {}, "DC MP", false},
  };
  // Prints the name on failure, since one row may stand for many functions.
  for (const Case& c : cases)
    for (const std::string& name : split(c.names)) EXPECT_EQ(type_of(name, c.operands, c.hermitian), c.result) << name;

  // FT between the spaces; with Friedel's law the map is real
  struct Ft {
    bool hermitian;
    const char* operand;
    const char* result;
  } ft[] = {
      {true, "DP MP", "DC SF"}, {false, "DC MP", "DC SF"}, {true, "DC SF", "DP MP"}, {false, "DC SF", "DC MP"},
      {true, "DC MP", "?? ??"}, {false, "DP MP", "?? ??"}, {true, "DP SF", "?? ??"}, {true, "DC __", "?? ??"},
  };
  // FT needs its own table because the setting decides both which map type is accepted and which
  // is produced. A real map is accepted with it on and refused with it off; a complex map the
  // other way round.
  for (const Ft& f : ft) EXPECT_EQ(type_of("FT", {f.operand}, f.hermitian), f.result) << f.operand << f.hermitian;

  // a name without a rule: the internal error, then the mismatch
  bool error = false;
  std::string out;
  // "==" is not an operator of the language here; equality is written "=". The operands are well
  // typed, so the failure comes from the unknown name.
  EXPECT_EQ(type_of("==", {"DP SF", "DP SF"}, true, &error, &out), "?? ??");
  EXPECT_TRUE(error);
  EXPECT_TRUE(has(out, " %XDOTYPE error encountered: Internal error: function,operation,or operand type undefined.\n"))
      << out;
  // The specific cause has to be printed ahead of the general mismatch line, so the order is
  // checked as well as the presence of both.
  EXPECT_LT(out.find("Internal error"), out.find("Variable/type mismatch"));
}

// The commands are placed by hand in an RPN buffer and xdospcl is asked whether the first so many
// of them contain a whole-set command.
TEST(WholeSet, TheThirtyOneCommandWords) {
  const std::string whole =
      "GAVE SCALE SHAPE NORM SAVE AVE SUM FRIEDEL FRIEDEL_PA CORR RVALUE SIGA SIGACV SDEV GET_AML GET_DAML GET_DSAML "
      "E2E2 DE2E2 E1E1 DE1E1 F2F2 DF2F2 F1F1 DF1F1 RESI DRESI VECTOR DVECTOR REMAP DISTRIBUTE";
  std::size_t n = 0;
  RpnBuffer p(RPNMX);
  // Two ordinary commands fill the first places and must give false by themselves; otherwise the
  // results for the third place would prove nothing.
  p(1).RPNWORD[0] = "FOBS";
  p(2).RPNWORD[0] = "AMPLITUDE";
  EXPECT_FALSE(xdospcl(p, 2));
  for (const std::string& w : split(whole)) {
    ++n;
    // The third entry is overwritten on each pass, so one buffer serves all the words and the
    // first two entries stay neutral.
    p(3).RPNWORD[0] = w;
    EXPECT_TRUE(xdospcl(p, 3)) << w;
    EXPECT_FALSE(xdospcl(p, 2)) << w;  // only the commands in use count
  }
  // Guards the list itself, so that a word lost from the string above does not pass unnoticed.
  EXPECT_EQ(n, 31u);
  // Near neighbours of the listed words, which must not match by resemblance: GET_ML beside
  // GET_AML, and FRIEDEL_PAIR, the script spelling, beside the command word FRIEDEL_PA.
  for (const char* w : {"CENTRIC_P", "GET_FOM", "GET_NORM", "GET_ML", "GET_DML", "GET_DSML", "MLF", "MLI", "MLHL",
                        "DMLHL", "EXP", "INTEGRATE", "FT", "FRIEDEL_PAIR", "MIN"}) {
    p(3).RPNWORD[0] = w;
    EXPECT_FALSE(xdospcl(p, 3)) << w;
  }
}

TEST(ExpressionWords, NamesAnObjectCannotHave) {
  // Both spellings are reserved where script and command words differ, such as EPSILON and EPSI,
  // and so is a name that begins with an underscore, like "_X", because it reads as an integration
  // variable.
  for (const char* w : {"H", "K", "L", "S", "D", "MULT", "EPSI", "EPSILON", "TYPE", "CENTRIC", "ACENTRIC", "STORE",
                        "I", "INFINITY", "TRUE", "ALL", "FALSE", "NONE", "NOT", "AND", "OR", "A", "X", "SDEV",
                        "AMPLITUDE", "INTEGER", "HEAVY", "GAUSSIAN", "CENTRIC_P", "FRIEDEL_PA", "CONS", "RECALL",
                        "ATTR", "DEBUG", "_X"})
    EXPECT_TRUE(expression_word(w)) << w;
  // Cases close to the reserved words that stay free: "AMPL" is only the start of AMPLITUDE, and a
  // lone "_" has no name after it and so is no variable.
  for (const char* w : {"FOBS", "FCALC", "FPART", "AMPL", "HL", "_", "SIGMA", "MAP1", "Q", "P"})
    EXPECT_FALSE(expression_word(w)) << w;
}

}  // namespace
