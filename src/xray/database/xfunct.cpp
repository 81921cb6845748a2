// The vocabulary of reflection expressions: the function and operand call-backs, the type and domain rules, the whole-set test.
#include "xray/database/xfunct.hpp"

#include <algorithm>
#include <complex>
#include <initializer_list>
#include <vector>

#include "interpreter/parser.hpp"
#include "services/report.hpp"
#include "services/string.hpp"
#include "xray/database/xobjects.hpp"

namespace zeb {
namespace {

using O = Options;
using H = Home;
using C = CallOrder;

// A typed word is looked up by the first column, but the second column is what goes into the
// program and what the option tables and type rules match. HEAVY and STEP both become STEP, and
// INT becomes INTEGER. The operand count must agree with the arity in kTypeRules, because the rule
// uses that arity to find its operands on the stack; -1 (MIN, MAX) takes the count as written. A
// row marked true in the sixth column makes xdospcl report the whole program.
constexpr FunctionRow kRows[] = {
    // no operands: reflection operands, then the map operands
    {"RANDOM", "RANDOM", 0, O::Random, 0, false, H::Algebra, C::Operand},
    {"I", "I", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"CENTRIC_PHASE", "CENTRIC_P", 0, O::None, 0, false, H::Algebra, C::B},
    {"S", "S", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"H", "H", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"K", "K", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"L", "L", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"D", "D", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"CENTRIC", "CENTRIC", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"ACENTRIC", "ACENTRIC", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"MULT", "MULT", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"EPSILON", "EPSI", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"TYPE", "TYPE", 0, O::None, 0, false, H::Algebra, C::Operand},
    {"X", "X", 0, O::None, 0, false, H::Map, C::Operand},
    {"Y", "Y", 0, O::None, 0, false, H::Map, C::Operand},
    {"Z", "Z", 0, O::None, 0, false, H::Map, C::Operand},
    {"A", "A", 0, O::None, 0, false, H::Map, C::Operand},
    {"B", "B", 0, O::None, 0, false, H::Map, C::Operand},
    {"C", "C", 0, O::None, 0, false, H::Map, C::Operand},
    // one operand, element by element
    {"EXP", "EXP", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"LOG", "LOG", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"LOG10", "LOG10", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"SIN", "SIN", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"COS", "COS", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"TAN", "TAN", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"TANH", "TANH", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"ASIN", "ASIN", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"ACOS", "ACOS", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"ATAN", "ATAN", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"I0", "I0", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"I1", "I1", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"I1OVERI0", "I1OVERI0", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"I1OVERI0INV", "I1OVERI0INV", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"SQRT", "SQRT", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"SIGN", "SIGN", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"STEP", "STEP", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"HEAVY", "STEP", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"INT", "INTEGER", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"REAL", "REAL", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"IMAG", "IMAG", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"ABS", "ABS", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"AMPLITUDE", "AMPLITUDE", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"PHASE", "PHASE", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"CONJUGATE", "CONJUGATE", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"GAUSS", "GAUSSIAN", 1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"DISTRIBUTE", "DISTRIBUTE", 1, O::None, 0, true, H::Algebra, C::B},
    {"FRIEDEL_PAIR", "FRIEDEL_PA", 1, O::None, 0, true, H::Algebra, C::B},
    {"FT", "FT", 1, O::None, 0, false, H::Algebra, C::Transform},
    {"NORM", "NORM", 1, O::None, 0, true, H::Algebra, C::B},
    {"FRIEDEL", "FRIEDEL", 1, O::None, 0, true, H::Algebra, C::B},
    // one operand, with options
    {"INTEGRATE", "INTEGRATE", 1, O::Definition, 1, false, H::Algebra, C::Functional},
    {"MAXIMIZE", "MAXIMIZE", 1, O::Definition, 1, false, H::Algebra, C::Functional},
    {"IMAXIMIZE", "IMAXIMIZE", 1, O::Definition, 2, false, H::Algebra, C::Functional},
    {"ADD", "ADD", 1, O::Definition, 1, false, H::Algebra, C::Functional},
    {"MULTIPLY", "MULTIPLY", 1, O::Definition, 1, false, H::Algebra, C::Functional},
    {"SAVE", "SAVE", 1, O::Bracket, 0, true, H::Algebra, C::B},
    {"AVE", "AVE", 1, O::Bracket, 0, true, H::Algebra, C::B},
    {"SUM", "SUM", 1, O::Bracket, 0, true, H::Algebra, C::B},
    {"SDEV", "SDEV", 1, O::Bracket, 0, true, H::Map, C::ElementWise},
    {"REMAP", "REMAP", 1, O::Remap, 0, true, H::Remap, C::A},
    // two operands
    {"MOD", "MOD", 2, O::None, 0, false, H::Algebra, C::ElementWise},
    {"COMPLEX", "COMPLEX", 2, O::None, 0, false, H::Algebra, C::ElementWise},
    {"COMBINE", "COMBINE", 2, O::None, 0, false, H::Algebra, C::ElementWise},
    {"SIGA", "SIGA", 2, O::None, 0, true, H::Algebra, C::B},
    {"SCALE", "SCALE", 2, O::None, 0, true, H::Algebra, C::Program},
    {"SHAPE", "SHAPE", 2, O::None, 0, true, H::Algebra, C::Program},
    {"SIGACV", "SIGACV", 2, O::Bracket, 0, true, H::Algebra, C::B},
    {"CORR", "CORR", 2, O::Bracket, 0, true, H::Algebra, C::B},
    {"RVALUE", "RVALUE", 2, O::Bracket, 0, true, H::Algebra, C::B},
    {"GAVE", "GAVE", 2, O::None, 0, true, H::Map, C::ElementWise},
    {"E2E2", "E2E2", 2, O::None, 0, true, H::Target, C::A},
    {"DE2E2", "DE2E2", 2, O::None, 0, true, H::Target, C::A},
    {"E1E1", "E1E1", 2, O::None, 0, true, H::Target, C::A},
    {"DE1E1", "DE1E1", 2, O::None, 0, true, H::Target, C::A},
    {"F2F2", "F2F2", 2, O::Bracket, 0, true, H::Target, C::A},
    {"DF2F2", "DF2F2", 2, O::Bracket, 0, true, H::Target, C::A},
    {"F1F1", "F1F1", 2, O::Bracket, 0, true, H::Target, C::A},
    {"DF1F1", "DF1F1", 2, O::Bracket, 0, true, H::Target, C::A},
    // three and more
    {"RESI", "RESI", 3, O::Bracket, 0, true, H::Target, C::AShort},
    {"DRESI", "DRESI", 3, O::Bracket, 0, true, H::Target, C::AShort},
    {"VECTOR", "VECTOR", 3, O::Bracket, 0, true, H::Target, C::AShort},
    {"DVECTOR", "DVECTOR", 3, O::Bracket, 0, true, H::Target, C::AShort},
    {"GET_FOM", "GET_FOM", 4, O::Bracket, 0, false, H::Target, C::A},
    {"GET_NORM", "GET_NORM", 4, O::Bracket, 0, false, H::Target, C::A},
    {"MLF", "MLF", 5, O::None, 0, false, H::Target, C::A},
    {"DMLF", "DMLF", 5, O::None, 0, false, H::Target, C::A},
    {"MLFF", "MLFF", 5, O::None, 0, false, H::Target, C::A},
    {"MLVF", "MLVF", 5, O::None, 0, false, H::Target, C::A},
    {"MLI", "MLI", 5, O::None, 0, false, H::Target, C::A},
    {"DMLI", "DMLI", 5, O::None, 0, false, H::Target, C::A},
    {"GET_ML", "GET_ML", 9, O::Bracket, 0, false, H::Target, C::A},
    {"GET_DML", "GET_DML", 9, O::Bracket, 0, false, H::Target, C::A},
    {"GET_DSML", "GET_DSML", 9, O::Bracket, 0, false, H::Target, C::A},
    {"GET_AML", "GET_AML", 9, O::Bracket, 0, true, H::Target, C::A},
    {"GET_DAML", "GET_DAML", 9, O::Bracket, 0, true, H::Target, C::A},
    {"GET_DSAML", "GET_DSAML", 9, O::Bracket, 0, true, H::Target, C::A},
    {"MLHL", "MLHL", 10, O::Bracket, 0, false, H::Target, C::A},
    {"DMLHL", "DMLHL", 10, O::Bracket, 0, false, H::Target, C::A},
    {"MIN", "MIN", -1, O::None, 0, false, H::Algebra, C::ElementWise},
    {"MAX", "MAX", -1, O::None, 0, false, H::Algebra, C::ElementWise},
};

// ---- Bracketed options ----

enum class Value : std::uint8_t {
  Real,        // a number
  SignedReal,  // a number, a "-" word before it negating it
  Logical,     // TRUE (1) or FALSE (0)
  Set,         // no value: the keyword itself stores `set`
};

// One keyword inside the brackets and where its value goes. The slot counts from 1 because
// read_value subtracts 1 before indexing, so a slot of 0 would index outside the four values.
struct OptionSpec {
  std::string_view key;
  // With n = 4, MULT and MULTIPLICITY both match the key MULT. With n = 1, a word that merely
  // begins with K selects the K option.
  std::size_t n;  // characters compared; 0: the whole word
  Value kind;
  std::size_t slot;  // option value 1..4
  // Used only for Value::Set; the other kinds take their value from the words after the keyword.
  double set = 0.0;
};

// Options shared by a group of functions. The names are command words as in the second column of
// kRows, and the defaults fill all four values before the bracket is looked at.
struct OptionTable {
  std::initializer_list<std::string_view> functions;  // command words
  std::array<double, 4> defaults;
  std::initializer_list<OptionSpec> specs;  // tested in this order
};

// OVERALL and BINWISE write opposite signs into the same slot, so the one written last wins. The
// tables that use them default slot 2 to 1, which equals BINWISE: AVE alone gives 1, AVE[OVERALL]
// gives -1.
const OptionSpec kOverall{"OVERALL", 0, Value::Set, 2, -1.0};
const OptionSpec kBinwise{"BINWISE", 0, Value::Set, 2, 1.0};

// The same keyword can land in different slots: MULT fills slot 1 for CORR but slot 3 for RVALUE,
// where slot 1 holds K. A function marked O::Bracket needs an entry here, since read_bracket
// returns without touching the input when it finds none.
const OptionTable kOptionTables[] = {
    {{"SDEV"}, {0, 0, 0, 0}, {{"RADI", 4, Value::Real, 1}, {"MEAN", 4, Value::SignedReal, 2}}},
    {{"SAVE", "AVE", "SUM"}, {0, 1, 0, 0}, {kOverall, kBinwise}},
    {{"SIGACV"}, {0, 0, 0, 0}, {{"SIGM", 4, Value::SignedReal, 1}}},
    {{"CORR"}, {0, 1, 0, 0}, {{"MULT", 4, Value::Logical, 1}, kOverall, kBinwise}},
    {{"RVALUE"}, {-1, 1, 0, 0}, {{"K", 1, Value::SignedReal, 1}, kOverall, kBinwise, {"MULT", 4, Value::Logical, 3}}},
    {{"MLHL", "DMLHL"}, {0, 0, 0, 0}, {{"PHI", 3, Value::Real, 1}}},
    {{"F2F2", "DF2F2", "F1F1", "DF1F1"}, {0, 0, 0, 0}, {{"MULT", 4, Value::Logical, 1}}},
    {{"RESI", "DRESI", "VECTOR", "DVECTOR"}, {0, 0, 0, 0}, {{"K", 1, Value::Real, 1}}},
    {{"GET_FOM", "GET_NORM", "GET_ML", "GET_DML", "GET_DSML", "GET_AML", "GET_DAML", "GET_DSAML"},
     {0, 0, 0, 0},
     {{"PHI", 3, Value::Real, 1}, {"CEN3", 4, Value::Logical, 2}}},
};

constexpr std::string_view R = "XDOFUNC";

// Gives a reference to the parser's current word, which the next read replaces. Callers that need
// the word after reading on must copy it first.
const std::string& word() { return rdr().CURRENT_WORD; }

// Every report of an option marks the expression faulty: a refused option
// would otherwise be evaluated with whatever value the reading left.
void fail(bool& error, std::string_view message) {
  // Only ever raises the flag, so an error from an earlier option survives later good ones.
  dsperr(R, message);
  error = true;
}

// Cuts or pads both sides to n characters before comparing. The padding keeps short words from
// matching: for PHI with n = 3, the word PH becomes "PH " and is refused, while PHIST is cut to
// PHI and accepted.
bool keyword_matches(const OptionSpec& s, const std::string& w) {
  if (s.n == 0) return w == s.key;
  std::string k = w.substr(0, s.n);
  k.resize(s.n, ' ');
  std::string key(s.key);
  key.resize(s.n, ' ');
  return k == key;
}

// A value word after its keyword: a separate "=" before it is skipped.  A
// "]" or "," where the value should be is left for the option loop, which
// it ends or separates.
bool value_word(const std::string& prompt, std::string_view message, bool& error) {
  // Returns true with the value in the current word, or false after reporting, in which case the
  // caller leaves the option's default alone.
  nextdx(prompt);
  if (word() == "=") nextdx(prompt);
  if (word() == "]" || word() == ",") {
    fail(error, message);
    // Without handing the word back, the option loop would miss the closing "]" and go on reading
    // the expression as options.
    savewd();
    return false;
  }
  return true;
}

// Stores one option in its slot. A logical value that is neither TRUE nor FALSE leaves the default
// in place, while a number that does not convert still overwrites it; both raise the error flag.
void read_value(const OptionSpec& s, const std::string& prompt, RpnItem& item, bool& error) {
  std::complex<double>& v = item.value[s.slot - 1];
  // Handled before any reading, because a Set keyword has no value and the next word already
  // belongs to the option loop.
  if (s.kind == Value::Set) {
    v = {s.set, 0.0};
    return;
  }
  if (s.kind == Value::Logical) {
    if (!value_word(prompt, "TRUE or FALSE expected. ", error)) return;
    if (word() == "TRUE") v = {1.0, 0.0};
    else if (word() == "FALSE") v = {0.0, 0.0};
    else fail(error, "TRUE or FALSE expected. ");
    return;
  }
  if (!value_word(prompt, "Real number expected. ", error)) return;
  double sign = 1.0;
  // The minus arrives as a separate word, so K = - 0.5 is read as sign -1 and then 0.5, and stores
  // -0.5. For Value::Real a "-" goes to decodf as it stands.
  if (s.kind == Value::SignedReal && word() == "-") {
    sign = -1.0;
    nextdx(prompt);
  }
  bool ok = false;
  const double x = decodf(word(), ok);
  if (!ok) fail(error, "Real number expected. ");
  v = {sign * x, 0.0};
}

// Linear search by command word; null means the command has no bracket options.
const OptionTable* option_table(std::string_view command) {
  for (const OptionTable& t : kOptionTables)
    for (std::string_view f : t.functions)
      if (f == command) return &t;
  return nullptr;
}

// Reads the optional [ ... ] after a function name. Options may come in any order, and a repeated
// one overwrites its earlier value.
void read_bracket(const FunctionRow& row, const std::string& prompt, RpnItem& item, bool& error) {
  const OptionTable* t = option_table(row.command);
  if (t == nullptr) return;
  // The defaults go in first so that a missing bracket, an empty one or one with only some options
  // still leaves all four values defined.
  for (std::size_t k = 0; k < 4; ++k) item.value[k] = {t->defaults[k], 0.0};
  nextdo(prompt);
  if (word() != "[") {
    // The bracket is optional, so a word other than "[" belongs to the expression and is handed
    // back for the parser to read again.
    savewd();
    return;
  }
  for (;;) {
    nextdo(prompt);
    // The end-of-input test keeps an unclosed bracket from looping for ever.
    if (rdr().INPUT_EOF || word() == "]") break;
    // Copied because read_value moves the parser on to other words.
    const std::string w = word();
    // Commas are skipped rather than required, so options separated by blanks alone, or by several
    // commas, read the same.
    if (!w.empty() && (w[0] == ',' || w[0] == ']')) continue;
    const OptionSpec* spec = nullptr;
    // The first matching key wins, so a short key placed ahead of a longer one with the same
    // beginning would hide it.
    for (const OptionSpec& s : t->specs)
      if (keyword_matches(s, w)) {
        spec = &s;
        break;
      }
    // Reading continues after an unknown word so that the bracket is still consumed up to its end.
    // Words that follow the unknown keyword are tested as keywords too, so one wrong option can
    // give several reports.
    if (spec == nullptr) fail(error, "Unknown parameter. ");
    else read_value(*spec, prompt, item, error);
  }
}

// A bound of a functional: a number, with a sign word before it allowed
// (the sign is a word of its own in an expression).
bool read_bound(std::string_view prompt, double& v) {
  // Accepts one sign word at most: "-" then 2.5 gives -2.5, while a second sign word goes to
  // decodf. The result says whether the conversion worked; v is written either way.
  nextdx(prompt);
  double sign = 1.0;
  if (word() == "-" || word() == "+") {
    if (word() == "-") sign = -1.0;
    nextdx(prompt);
  }
  bool ok = false;
  v = sign * decodf(word(), ok);
  return ok;
}

// [_variable, lower, upper, step] of INTEGRATE, ADD, MAXIMIZE, IMAXIMIZE, MULTIPLY.
void read_definition(RpnItem& item, bool& error) {
  // Kept apart from error, which may already be true on entry. It tells whether this definition
  // itself is usable, and so whether its passes can be counted.
  bool bad = false;
  // Consumes one word and compares it. A wrong word is not handed back, because the definition is
  // mandatory and has a fixed order of parts.
  auto expect = [&](std::string_view want, std::string_view message) {
    nextdo("int/add/mult=");
    if (word() != want) {
      fail(error, message);
      bad = true;
    }
  };
  expect("[", "Expecting \"[\".");
  nextdo("Variable=");
  const std::string var = word();
  // The leading "_" and the length of at least two are the same conditions under which xdofunc
  // takes a word as a reference to a variable, so a name accepted here can be recognised in the
  // operand.
  if (var.empty() || var[0] != '_') {
    fail(error, "Variable name has to begin with \"_\"");
    bad = true;
  } else if (var.size() < 2) {
    fail(error, "Incorrect variable name.");
    bad = true;
  }
  // Cut to WDMAX just as xdofunc cuts a reference, so a long name has the same stored form in both
  // places.
  item.word[1] = var.substr(0, static_cast<std::size_t>(WDMAX));
  // The stored length is at least 1, even when the name is empty and has been reported.
  item.len[1] = std::max<std::int64_t>(static_cast<std::int64_t>(item.word[1].size()), 1);
  const std::string_view prompts[3] = {"Lower-bound=", "Upper-bound=", "Step="};
  const std::string_view failures[3] = {"Error converting lower bound.", "Error converting upper bound.",
                                        "Error converting step."};
  // Order matters: value[0] is the lower bound, value[1] the upper bound and value[2] the step,
  // the only one that must be positive.
  for (std::size_t k = 0; k < 3; ++k) {
    expect(",", "Expecting \",\".");
    double v = 0.0;
    if (!read_bound(prompts[k], v)) {
      fail(error, failures[k]);
      bad = true;
    } else if (k == 2 && v <= 0.0) {
      fail(error, "step has to be positive.");
      bad = true;
    }
    item.value[k] = {v, 0.0};
  }
  // The passes are counted before the evaluation runs them: a step lost in
  // the bounds' rounding would never end the loop.
  if (!bad) {
    const double lower = item.value[0].real(), upper = item.value[1].real(), step = item.value[2].real();
    constexpr std::int64_t kMaxPasses = 10000000;
    double x = lower;
    // n is the number of passes up to and including the one at x. For 0, 1, 0.25 the passes are at
    // 0, 0.25, 0.5, 0.75 and 1, and the loop ends at n = 5 because 1.25 is beyond the bound. Equal
    // bounds give one pass.
    for (std::int64_t n = 1;; ++n) {
      const double next = x + step;
      // The 1e-10 keeps a last pass that rounding pushes just above the bound: adding 0.1 three
      // times to 0 gives 0.30000000000000004, which must still count for an upper bound of 0.3.
      // The negated form also ends the loop when a value is not a number.
      if (!(next <= upper + 1e-10)) break;
      // Near 1e16 neighbouring doubles are 2 apart, so 1e16 + 1 rounds back to 1e16 and x would
      // stand still.
      if (next == x) {
        fail(error, "step does not change the variable.");
        bad = true;
        break;
      }
      // Tested after the range check, so exactly 10000000 passes are still accepted and only a
      // further one is refused.
      if (n >= kMaxPasses) {
        fail(error, "step needs more than 10000000 passes.");
        bad = true;
        break;
      }
      x = next;
    }
  }
  expect("]", "Expecting \"]\".");
  // Closes the more specific reports with the expected form, once per definition.
  if (bad) fail(error, "Incorrect definition.  Must be [<name>,<real>,<real>,<real>]");
}

// REMAP[c1,c2,c3]: each component a signed sum of at most two of H, K, L,
// stored as the codes (first term, second term): +-1 H, +-2 K, +-3 L, 0 none.
void read_remap(RpnItem& item, bool& error) {
  // The codes 1, 2, 3 stand for H, K, L unchanged, so REMAP without a bracket leaves the indices
  // as they are.
  item.value[0] = {1.0, 0.0};
  item.value[1] = {2.0, 0.0};
  item.value[2] = {3.0, 0.0};
  nextdo("REMAP>");
  if (word() != "[") {
    savewd();
    return;
  }
  std::vector<std::complex<double>> components;
  std::array<double, 2> term{};
  std::size_t terms = 0;
  double sign = 1.0;
  // Closes a component at "," or "]" and resets the sign and terms so that nothing carries into
  // the next one. [-H,H+K,L] gives (-1,0), (1,2) and (3,0), the first term in the real part and
  // the second in the imaginary part. A component with no letter becomes (0,0) and still counts.
  auto complete = [&] {
    components.emplace_back(term[0], term[1]);
    term = {};
    terms = 0;
    sign = 1.0;
  };
  for (bool done = false; !done;) {
    nextdo("REMAP>");
    // Leaves with fewer components than needed when the input ends early; the count test below
    // then reports it.
    if (rdr().INPUT_EOF) break;
    const std::string w = word();
    // Walks the characters because one word may hold several symbols, such as H+K; spaces between
    // them make no difference, since the state lives outside the word loop.
    for (char c : w) {
      if (c == '-') {
        sign = -1.0;
      } else if (c == '+') {
        sign = 1.0;
      } else if (c == 'H' || c == 'K' || c == 'L') {
        const double code = c == 'H' ? 1.0 : c == 'K' ? 2.0 : 3.0;
        if (terms < 2) term[terms++] = sign * code;
        // A sign applies only to the letter after it: in -H+K the K is plus again.
        sign = 1.0;
      } else if (c == ',') {
        complete();
      } else if (c == ']') {
        complete();
        done = true;
        // Leaves the character loop, and done ends the word loop; characters after the "]" in the
        // same word are not looked at.
        break;
      } else {
        fail(error, "Unknown parameter. ");
      }
    }
  }
  if (components.size() != 3) {
    wrndie(-5, R, "Incomplete remapping expression");
    error = true;
  }
  // Copies at most three components, so a bracket with too many cannot run past the values in use,
  // and one with too few keeps the defaults in the remaining places.
  for (std::size_t k = 0; k < 3 && k < components.size(); ++k) item.value[k] = components[k];
}

// Runs right after the function name, before the parser sees its operands. The typed word, not the
// command, forms the prompt.
void read_options_of(const FunctionRow& row, const std::string& typed, RpnItem& item, bool& error) {
  switch (row.options) {
    case O::None: break;
    case O::Bracket: read_bracket(row, typed + ">", item, error); break;
    case O::Definition: read_definition(item, error); break;
    case O::Remap: read_remap(item, error); break;
    case O::Random:
      // RANDOM has no operands but may be written with empty brackets, which are consumed here;
      // any other word is handed back.
      nextdo("XDO>");
      if (word() == "(") nextdo("XDO>");  // the closing bracket
      else savewd();
      break;
  }
}

// ---- Types and domains ----

bool numeric(const std::string& t) { return t == "DP" || t == "DC"; }
// A domain of two blanks marks an operand tied to neither space, such as a functional's variable,
// so it may join either side.
bool sf_or_blank(const std::string& d) { return d == "SF" || d == "  "; }
bool mp_or_blank(const std::string& d) { return d == "MP" || d == "  "; }

// The domain of two operands; without MP only reciprocal space may meet blank.
std::string pair_domain(const std::string& a, const std::string& b, bool maps = true) {
  if (a == "  " && b == "  ") return "  ";
  if (a == "SF" && sf_or_blank(b)) return "SF";
  if (a == "  " && b == "SF") return "SF";
  if (maps && a == "MP" && (b == "MP" || b == "  ")) return "MP";
  if (maps && a == "  " && b == "MP") return "MP";
  return "??";
}

// The operands of one command: n of them, the last at level L.
struct Operands {
  // References to the caller's stacks, so an Operands is only good for the duration of the rule
  // call.
  const TypeStack& types;
  const TypeStack& domains;
  std::int64_t level;
  std::int64_t n;
  // Operands count from 1 at the deepest: with level 5 and n 2, T(1) is stack level 4 and T(2) is
  // level 5.
  const std::string& T(std::int64_t k) const { return types(level - n + k); }
  const std::string& D(std::int64_t k) const { return domains(level - n + k); }
  bool all_dp(std::int64_t from, std::int64_t to) const {
    for (std::int64_t k = from; k <= to; ++k)
      if (T(k) != "DP") return false;
    return true;
  }
  // "SF" when the domains from..to are all SF or blank.
  std::string all_sf(std::int64_t from, std::int64_t to) const {
    // Unlike pair_domain, operands that are all blank still give SF here, since these functions
    // belong to reciprocal space.
    for (std::int64_t k = from; k <= to; ++k)
      if (!sf_or_blank(D(k))) return "??";
    return "SF";
  }
};

struct Result {
  std::string& t;
  std::string& d;
  void set(std::string_view type, std::string_view domain) {
    t = std::string(type);
    d = std::string(domain);
  }
};

using Rule = void (*)(const Operands& o, bool hermitian, Result& r);

// Links command words and operators to one rule. The arity, not the count passed by the caller,
// locates the operands unless it is -1.
struct TypeRule {
  std::initializer_list<std::string_view> names;
  std::int64_t arity;  // 0: no operands, -1: the written count
  Rule rule;
};

// One operand whose type passes on and whose domain is its own.
void same_numeric(const Operands& o, bool, Result& r) {
  if (numeric(o.T(1))) r.set(o.T(1), o.D(1));
}
void real_to_real(const Operands& o, bool, Result& r) {
  if (o.T(1) == "DP") r.set("DP", o.D(1));
}
// Real or complex in, real out: an amplitude or phase of a complex operand is a plain number.
void numeric_to_real(const Operands& o, bool, Result& r) {
  if (numeric(o.T(1))) r.set("DP", o.D(1));
}
// The whole-set functions of one operand keep it in reciprocal space.
void same_numeric_sf(const Operands& o, bool, Result& r) {
  if (numeric(o.T(1)) && sf_or_blank(o.D(1))) r.set(o.T(1), o.D(1));
}
// The third operand must be complex and the other four real. The caller passes DP for a value and
// DC for a derivative.
void likelihood(const Operands& o, std::string_view result, Result& r) {
  if (o.T(1) == "DP" && o.T(2) == "DP" && o.T(3) == "DC" && o.T(4) == "DP" && o.T(5) == "DP")
    r.set(result, o.all_sf(1, 5));
}
void phased(const Operands& o, std::string_view result, Result& r) {
  if (o.T(2) == "DP" && o.T(3) == "DP" && o.T(4) == "DC" && o.all_dp(5, 10)) r.set(result, o.all_sf(2, 10));
}
// A real first and a complex second operand; the target gives DP and its derivative DC.
void correlation(const Operands& o, std::string_view result, Result& r) {
  if (o.T(1) == "DP" && o.T(2) == "DC") r.set(result, o.all_sf(1, 2));
}
// The type of the first operand separates RESI (real, DP) from VECTOR (complex, DC); the other two
// operands are the same for both.
void residual(const Operands& o, std::string_view first, std::string_view result, Result& r) {
  if (o.T(1) == first && o.T(2) == "DC" && o.T(3) == "DP") r.set(result, o.all_sf(1, 3));
}
void integral(const Operands& o, bool derivative, Result& r) {
  const bool rest = o.all_dp(4, 9);
  const bool ok = derivative ? (numeric(o.T(3)) && rest) || (numeric(o.T(1)) && o.T(2) == "DC")
                             : numeric(o.T(1)) && o.T(2) == "DC" && numeric(o.T(3)) && rest;
  if (ok) r.set(derivative ? "DC" : "DP", o.all_sf(1, 9));
}
// One complex operand makes the result complex: DP with DC gives DC, and only DP with DP stays DP.
void arithmetic(const Operands& o, bool, Result& r) {
  if (numeric(o.T(1)) && numeric(o.T(2)))
    r.set(o.T(1) == "DP" && o.T(2) == "DP" ? "DP" : "DC", pair_domain(o.D(1), o.D(2)));
}
// FT: reciprocal space to real space and back; with Friedel's law the map is real.
void transform(const Operands& o, bool hermitian, Result& r) {
  // The domain picks the direction, so a blank one is refused. With hermitian set, a DC operand in
  // SF gives a DP map, and only a DP map goes back to DC in SF; without it, maps are DC both ways.
  const std::string& t = o.T(1);
  const std::string& d = o.D(1);
  if (d == "MP" && t == (hermitian ? "DP" : "DC")) r.set("DC", "SF");
  else if (d == "SF" && t == "DC") r.set(hermitian ? "DP" : "DC", "MP");
}

// Searched from the top, first name found wins. Names are the command words, so a function whose
// command differs from its typed name needs the command here (EPSI, FRIEDEL_PA, CENTRIC_P).
const TypeRule kTypeRules[] = {
    {{"EXP", "LOG", "LOG10", "SQRT", "CONJUGATE", "CHS"}, 1, same_numeric},
    {{"SIN", "COS", "TAN", "TANH", "ASIN", "ACOS", "ATAN", "I0", "I1", "I1OVERI0", "I1OVERI0INV", "SIGN", "STEP",
      "HEAVY", "INTEGER", "GAUSSIAN"},
     1, real_to_real},
    {{"DISTRIBUTE"}, 1, [](const Operands& o, bool, Result& r) {
       // Needs a true SF operand; a blank domain is refused here, unlike in most rules below for
       // reciprocal space.
       if (numeric(o.T(1)) && o.D(1) == "SF") r.set(o.T(1), "SF");
     }},
    {{"REAL", "IMAG", "ABS", "AMPLITUDE", "PHASE"}, 1, numeric_to_real},
    {{"NOT"}, 1, [](const Operands& o, bool, Result& r) {
       if (o.T(1) == "LO") r.set("LO", o.D(1));
     }},
    {{"FT"}, 1, transform},
    {{"NORM"}, 1, [](const Operands& o, bool, Result& r) {
       if (o.T(1) == "DP" && sf_or_blank(o.D(1))) r.set("DP", o.D(1));
     }},
    {{"SAVE", "AVE", "SUM", "FRIEDEL"}, 1, same_numeric_sf},
    {{"FRIEDEL_PA"}, 1, [](const Operands& o, bool, Result& r) {
       // Works on a logical operand, a selection of reflections, and returns a selection.
       if (o.T(1) == "LO" && sf_or_blank(o.D(1))) r.set("LO", o.D(1));
     }},
    {{"MLF", "MLFF", "MLVF", "MLI"}, 5, [](const Operands& o, bool, Result& r) { likelihood(o, "DP", r); }},
    {{"DMLF", "DMLI"}, 5, [](const Operands& o, bool, Result& r) { likelihood(o, "DC", r); }},
    {{"MLHL"}, 10, [](const Operands& o, bool, Result& r) { phased(o, "DP", r); }},
    {{"DMLHL"}, 10, [](const Operands& o, bool, Result& r) { phased(o, "DC", r); }},
    {{"E2E2", "E1E1", "F2F2", "F1F1"}, 2, [](const Operands& o, bool, Result& r) { correlation(o, "DP", r); }},
    {{"DE2E2", "DE1E1", "DF2F2", "DF1F1"}, 2, [](const Operands& o, bool, Result& r) { correlation(o, "DC", r); }},
    {{"RESI"}, 3, [](const Operands& o, bool, Result& r) { residual(o, "DP", "DP", r); }},
    {{"DRESI"}, 3, [](const Operands& o, bool, Result& r) { residual(o, "DP", "DC", r); }},
    {{"VECTOR"}, 3, [](const Operands& o, bool, Result& r) { residual(o, "DC", "DP", r); }},
    {{"DVECTOR"}, 3, [](const Operands& o, bool, Result& r) { residual(o, "DC", "DC", r); }},
    {{"GET_FOM"}, 4, [](const Operands& o, bool, Result& r) {
       if (o.all_dp(1, 4)) r.set("DC", o.all_sf(1, 4));
     }},
    {{"GET_NORM"}, 4, [](const Operands& o, bool, Result& r) {
       if (o.all_dp(1, 4)) r.set("DP", o.all_sf(1, 4));
     }},
    {{"GET_ML", "GET_AML"}, 9, [](const Operands& o, bool, Result& r) { integral(o, false, r); }},
    {{"GET_DML", "GET_DAML", "GET_DSML", "GET_DSAML"}, 9,
     [](const Operands& o, bool, Result& r) { integral(o, true, r); }},
    {{"CORR", "SIGA", "SIGACV"}, 2, [](const Operands& o, bool, Result& r) {
       if (o.T(1) == "DP" && o.T(2) == "DP") r.set("DP", pair_domain(o.D(1), o.D(2), false));
     }},
    {{"RVALUE"}, 2, [](const Operands& o, bool, Result& r) {
       if (numeric(o.T(1)) && numeric(o.T(2))) r.set("DP", pair_domain(o.D(1), o.D(2), false));
     }},
    {{"SCALE", "SHAPE"}, 2, [](const Operands& o, bool, Result& r) {
       // Both operands must have the same type, both real or both complex, yet the result is real
       // in either case.
       if (numeric(o.T(1)) && o.T(1) == o.T(2)) r.set("DP", pair_domain(o.D(1), o.D(2), false));
     }},
    {{"REMAP"}, 1, [](const Operands& o, bool, Result& r) {
       // Selections can be remapped as well as numbers. The result is SF even when the operand's
       // domain is blank.
       if ((numeric(o.T(1)) || o.T(1) == "LO") && sf_or_blank(o.D(1))) r.set(o.T(1), "SF");
     }},
    {{"MOD"}, 2, [](const Operands& o, bool, Result& r) {
       if (o.T(1) == "DP" && o.T(2) == "DP") r.set("DP", pair_domain(o.D(1), o.D(2)));
     }},
    {{"COMPLEX", "COMBINE"}, 2, [](const Operands& o, bool, Result& r) {
       if (o.T(1) == "DP" && o.T(2) == "DP") r.set("DC", pair_domain(o.D(1), o.D(2)));
     }},
    {{"_VAR_"}, 0, [](const Operands&, bool, Result& r) { r.set("DP", "  "); }},
    {{"INTEGRATE", "ADD", "MULTIPLY"}, 1, same_numeric},
    {{"MAXIMIZE", "IMAXIMIZE"}, 1, real_to_real},
    // MIN and MAX: every operand real; the domain of the last two (of the
    // only one when there is one).
    {{"MIN", "MAX"}, -1, [](const Operands& o, bool, Result& r) {
       if (o.n >= 1 && o.all_dp(1, o.n)) r.set("DP", pair_domain(o.D(o.n > 1 ? o.n - 1 : 1), o.D(o.n)));
     }},
    {{"H", "K", "L", "CENTRIC_P", "S", "EPSI", "TYPE", "D"}, 0,
     [](const Operands&, bool, Result& r) { r.set("DP", "SF"); }},
    // RANDOM reads no element; MULT is the multiplicity of a reflection or of
    // a map point, whichever the expression runs over (reads_element).
    {{"RANDOM", "MULT"}, 0, [](const Operands&, bool, Result& r) { r.set("DP", "  "); }},
    {{"I"}, 0, [](const Operands&, bool, Result& r) { r.set("DC", "  "); }},
    {{"CENTRIC", "ACENTRIC"}, 0, [](const Operands&, bool, Result& r) { r.set("LO", "SF"); }},
    {{"X", "Y", "Z", "A", "B", "C"}, 0, [](const Operands&, bool, Result& r) { r.set("DP", "MP"); }},
    // The map functions take map operands (or constants): a reflection
    // operand could not be evaluated over the points.
    {{"SDEV"}, 1, [](const Operands& o, bool, Result& r) {
       if (numeric(o.T(1)) && mp_or_blank(o.D(1))) r.set("DP", "MP");
     }},
    {{"GAVE"}, 2, [](const Operands& o, bool, Result& r) {
       // The type of the first operand decides the result's type; the second may differ.
       if (numeric(o.T(1)) && numeric(o.T(2)) && mp_or_blank(o.D(1)) && mp_or_blank(o.D(2))) r.set(o.T(1), "MP");
     }},
    {{"+", "-", "*", "/", "^"}, 2, arithmetic},
    {{"AND", "OR"}, 2, [](const Operands& o, bool, Result& r) {
       if (o.T(1) == "LO" && o.T(2) == "LO") r.set("LO", pair_domain(o.D(1), o.D(2)));
     }},
    {{"=", "#"}, 2, [](const Operands& o, bool, Result& r) {
       // Equality is allowed for complex operands, whereas the ordering comparisons below need two
       // real ones.
       if (numeric(o.T(1)) && numeric(o.T(2))) r.set("LO", pair_domain(o.D(1), o.D(2)));
     }},
    {{">", "<", "<=", ">="}, 2, [](const Operands& o, bool, Result& r) {
       if (o.T(1) == "DP" && o.T(2) == "DP") r.set("LO", pair_domain(o.D(1), o.D(2)));
     }},
};

const TypeRule* type_rule(std::string_view name) {
  for (const TypeRule& t : kTypeRules)
    for (std::string_view n : t.names)
      if (n == name) return &t;
  return nullptr;
}

// Counts from 1 so that 0 can mean absent; callers subtract 1 before indexing. With duplicate
// names the first is taken.
std::int64_t position(std::span<const std::string> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<std::int64_t>(i) + 1;
  return 0;
}

}  // namespace

std::span<const FunctionRow> function_rows() { return kRows; }

// Matches the typed name exactly, so the command spelling EPSI finds no row while EPSILON does.
const FunctionRow* function_row(std::string_view word) {
  for (const FunctionRow& r : kRows)
    if (r.name == word) return &r;
  return nullptr;
}

// Builds views over the declared objects, limited by the present counts, without owning them.
// Names and types share one count, so a position in sfname is valid in sftype too. Take a new one
// after objects change rather than keeping an old one.
ExprObjects declared_objects() {
  const XObjects& o = xobjects();
  return {o.SFOBJNAME.span(o.NSFOBJ), o.SFOBJTYPE.span(o.NSFOBJ), o.RHOOBJNAME.span(o.NRHOOBJ)};
}

// Tells whether the current word is a function or a "_" variable. On false the item has still been
// overwritten with the word, so a caller must not rely on its earlier content. The error flag is
// raised by faulty options but not cleared.
bool xdofunc(RpnItem& item, bool read_options, bool& error) {
  const std::string w = word();
  item = RpnItem{};
  item.word[0] = w.substr(0, static_cast<std::size_t>(WDMAX));
  item.len[0] = std::min<std::int64_t>(static_cast<std::int64_t>(w.size()), WDMAX);
  const FunctionRow* row = function_row(w);
  if (row == nullptr) {
    if (w.size() < 2 || w[0] != '_') return false;
    // A reference to the variable of an enclosing functional.
    if (read_options) {
      // The name moves to word[1], where read_definition also puts the variable's name, and
      // word[0] becomes the fixed command _VAR_, so type rules need only one entry for every
      // variable. When options are not read, the name stays in word[0].
      item.word[1] = item.word[0];
      item.len[1] = item.len[0];
      item.word[0] = "_VAR_";
      item.len[0] = 5;
    }
    return true;
  }
  // From here the item carries the command, so later steps need not know the alternative
  // spellings.
  item.word[0] = std::string(row->command);
  item.len[0] = static_cast<std::int64_t>(row->command.size());
  item.nargs = row->nargs;
  item.extra_depth = row->extra_depth;
  if (read_options) read_options_of(*row, w, item, error);
  return true;
}

// Accepts a word only if it names a declared reciprocal-space or map object, but fills the item
// either way.
bool xdooper(RpnItem& item, bool /*from_primary*/, const ExprObjects& objects) {
  const std::string w = word();
  item = RpnItem{};
  item.word[0] = w;
  item.len[0] = static_cast<std::int64_t>(w.size());
  return position(objects.sfname, w) > 0 || position(objects.rhoname, w) > 0;
}

// Returns whether the name is declared, which is separate from whether its type is usable: an
// object of another type returns true and leaves type and domain as the caller set them. A name
// found among both kinds counts as reciprocal space.
bool object_type(std::string_view name, bool hermitian, const ExprObjects& objects, std::string& type,
                 std::string& domain) {
  Result r{type, domain};
  if (const std::int64_t i = position(objects.sfname, name); i > 0) {
    const std::string& t = objects.sftype[static_cast<std::size_t>(i - 1)];
    if (t == "COMP") r.set("DC", "SF");
    else if (t == "REAL" || t == "INTE") r.set("DP", "SF");
    return true;
  }
  if (position(objects.rhoname, name) > 0) {
    r.set(hermitian ? "DP" : "DC", "MP");
    return true;
  }
  return false;
}

// Gives the type and domain of one operation or operand. Type rules come before declared objects,
// so a built-in name hides an object of the same name.
void xdotype(bool& error, std::string_view name, std::int64_t level, std::int64_t nargs, const TypeStack& types,
             std::string& rtype, const TypeStack& domains, std::string& rdomain, bool hermitian,
             const ExprObjects& objects) {
  rtype = rdomain = "??";
  Result r{rtype, rdomain};
  if (const TypeRule* rule = type_rule(name)) {
    const Operands o{types, domains, level, rule->arity < 0 ? nargs : rule->arity};
    rule->rule(o, hermitian, r);
    if (rule->arity < 0 && rtype == "??") error = true;  // MIN, MAX
  } else if (!object_type(name, hermitian, objects, rtype, rdomain)) {
    error = true;
    wrndie(-5, "XDOTYPE", "Internal error: function,operation,or operand type undefined.");
  }
  if (rtype == "??" || rdomain == "??") {
    dsperr("XDOTYPE", "Variable/type mismatch");
    error = true;
  }
}

// Looks through the first count commands, numbered from 1, for one whose row is marked as needing
// the whole set. One such command, for example SUM, decides for the entire program.
bool xdospcl(const RpnBuffer& program, std::int64_t count) {
  for (std::int64_t c = 1; c <= std::min(count, program.size()); ++c)
    for (const FunctionRow& row : kRows)
      if (row.whole_set && row.command == program(c).RPNWORD[0]) return true;
  return false;
}

// MULT has a blank domain in the type rules, so the domain cannot show that its value depends on
// the element; hence the search by name.
bool reads_element(const RpnBuffer& program, std::int64_t count) {
  for (std::int64_t c = 1; c <= std::min(count, program.size()); ++c)
    if (program(c).RPNWORD[0] == "MULT") return true;
  return false;
}

// Binds this vocabulary to the parser's call-backs. The operand and type call-backs ask for the
// declared objects at each call, so objects declared after this returns are seen.
ExprCallbacks xray_callbacks() {
  ExprCallbacks cb;
  cb.function = xdofunc;
  cb.operand = [](RpnItem& item, bool from_primary) { return xdooper(item, from_primary, declared_objects()); };
  cb.type = [](bool& error, std::string_view name, std::int64_t level, std::int64_t nargs, const TypeStack& types,
               std::string& rtype, const TypeStack& domains, std::string& rdomain, bool flag) {
    xdotype(error, name, level, nargs, types, rtype, domains, rdomain, flag, declared_objects());
  };
  return cb;
}

// Tells whether a word already has a meaning in expressions: a fixed word, a "_" variable, a
// function or an operator. It does not look at declared objects.
bool expression_word(std::string_view name) {
  static constexpr std::string_view kWords[] = {"I",   "INFINITY", "TRUE", "ALL",   "FALSE", "NONE",   "NOT",
                                                "AND", "OR",       "ATTR", "DEBUG", "CONS",  "RECALL", "STORE"};
  if (std::find(std::begin(kWords), std::end(kWords), name) != std::end(kWords)) return true;
  if (name.size() >= 2 && name[0] == '_') return true;
  // The type rules add what kRows lacks, such as the operators, NOT and CHS.
  if (function_row(name) != nullptr || type_rule(name) != nullptr) return true;
  // Covers a command spelling that is neither a typed name nor listed in a type rule.
  return std::any_of(std::begin(kRows), std::end(kRows), [&](const FunctionRow& r) { return r.command == name; });
}

}  // namespace zeb
