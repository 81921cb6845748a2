// Atom-property and $symbol expressions: property table, compiler, evaluator, per-atom stores, DO, SHOW, IDENtify, EVALuate.
#include "selection/vector.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "selection/selrpn.hpp"
#include "selection/vector_func.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"

namespace zeb {

// ---- Property table ----

namespace {

// Compiles a parenthesised expression into one shared table of entries and evaluates it, once per
// selected atom or once for a symbol. Each entry holds an operator code, a level and the operand
// to its right, and entry 1 holds the target. Per atom the path is sctbvl, which loads property
// values, then evaltb, which folds the table down, then scassn, which stores entry 1. Folding uses
// the table up, so the compiled form is saved before the first atom and restored before each later
// one. The table is global state: compiling another expression overwrites the current one.
constexpr PropertyRow kProperties[PROP_COUNT] = {
    {"B", "DP", 1, 1},
    {"Q", "DP", 1, 2},
    {"BCOMP", "DP", 4, 3},
    {"QCOMP", "DP", 4, 4},
    {"CONSTRAINT", "DP", 4, 5},
    {"HARMONIC", "DP", 4, 5},
    {"MASS", "DP", 4, 6},
    {"CHARGE", "DP", 4, 7},
    {"FBETA", "DP", 4, 8},
    {"X", "DP", 1, 9},
    {"Y", "DP", 1, 10},
    {"Z", "DP", 1, 11},
    {"XCOMP", "DP", 4, 12},
    {"YCOMP", "DP", 4, 13},
    {"ZCOMP", "DP", 4, 14},
    {"DX", "DP", 2, 15},
    {"DY", "DP", 2, 16},
    {"DZ", "DP", 2, 17},
    {"REFX", "DP", 4, 18},
    {"REFY", "DP", 4, 19},
    {"REFZ", "DP", 4, 20},
    {"VX", "DP", 2, 21},
    {"VY", "DP", 2, 22},
    {"VZ", "DP", 2, 23},
    {"SEGID", "ST", 4, 24},
    {"RESID", "ST", 4, 25},
    {"RESNAME", "ST", 4, 26},
    {"IUPAC", "ST", 4, 27},
    {"NAME", "ST", 4, 27},
    {"CHEMICAL", "ST", 4, 28},
    {"SHOW", "VT", 4, 29},
    {"STORE1", "DP", 6, 30},
    {"STORE2", "DP", 6, 31},
    {"STORE3", "DP", 6, 32},
    {"STORE4", "DP", 6, 33},
    {"STORE5", "DP", 6, 34},
    {"STORE6", "DP", 6, 35},
    {"STORE7", "DP", 6, 36},
    {"STORE8", "DP", 6, 37},
    {"STORE9", "DP", 6, 38},
    {"RECALL1", "DP", 6, 30},
    {"RECALL2", "DP", 6, 31},
    {"RECALL3", "DP", 6, 32},
    {"RECALL4", "DP", 6, 33},
    {"RECALL5", "DP", 6, 34},
    {"RECALL6", "DP", 6, 35},
    {"RECALL7", "DP", 6, 36},
    {"RECALL8", "DP", 6, 37},
    {"RECALL9", "DP", 6, 38},
    {"RMSD", "DP", 4, 50},
    {"SCATTER_A1", "DP", 10, 51},
    {"SCATTER_A2", "DP", 10, 52},
    {"SCATTER_A3", "DP", 10, 53},
    {"SCATTER_A4", "DP", 10, 54},
    {"SCATTER_B1", "DP", 10, 55},
    {"SCATTER_B2", "DP", 10, 56},
    {"SCATTER_B3", "DP", 10, 57},
    {"SCATTER_B4", "DP", 10, 58},
    {"SCATTER_FP", "DP", 10, 59},
    {"SCATTER_FDP", "DP", 11, 60},
    {"SCATTER_C", "DP", 9, 61},
    {"NOE_DISTANCE", "DP", 5, 62},
    {"NOE_LOWER-ERROR", "DP", 5, 63},
    {"NOE_HIGHER-ERROR", "DP", 5, 64},
    {"NOE_VOLUME", "DP", 5, 65},
    {"NOE_WEIGHT", "DP", 5, 66},
    {"NOE_TEST", "DP", 5, 67},
    {"ALTID", "ST", 4, 68},
    {"ZHARMONIC", "DP", 4, 69},
};

// Columns are name, shortest accepted abbreviation, operation code and whether EVAL mode passes
// over the row. The first match wins, and the minimum lengths keep similar names apart: MAXW is
// MAXWELL while MAX is MAXIMUM. HEAVY and STEP share the code H, so the evaluator sees one
// operation. A new code must not clash with the operator characters that hier stores in the same
// field.
constexpr FunctionRow kFunctions[] = {
    {"MAXWELL", 4, 'W', true},  {"S", 1, 'K', true},       {"H", 1, 'U', true},       {"K", 1, 'O', true},
    {"L", 1, 'P', true},        {"ABS", 3, 'A', false},    {"HEAVY", 4, 'H', false},  {"MINIMUM", 3, 'M', false},
    {"MAXIMUM", 3, 'Z', false}, {"LOG", 3, 'L', false},    {"EXP", 3, 'E', false},    {"GAUSSIAN", 4, 'G', false},
    {"SINE", 3, 'S', false},    {"COSINE", 3, 'C', false}, {"ACOSINE", 4, 'J', false}, {"TANGENT", 3, 'T', false},
    {"ASINE", 4, 'F', false},   {"SQRT", 4, 'Q', false},   {"SIGN", 4, 'D', false},   {"INTEGER", 3, 'I', false},
    {"MOD", 3, 'R', false},     {"LOG10", 5, 'B', false},  {"ENCODE", 6, 'V', false}, {"DECODE", 6, 'X', false},
    {"RANDOM", 3, 'Y', false},  {"STEP", 4, 'H', false},   {"IMOD", 4, 'a', false},   {"NINT", 4, 'b', false},
    {"CAPITALIZE", 10, 'c', false}, {"LEN", 3, 'l', false}, {"SUBSTR", 6, 's', false}, {"INDEX", 5, 'i', false},
    {"RINDEX", 6, 'r', false},  {"FORMAT", 6, 'f', false}, {"ADJUSTL", 7, 'g', false}, {"TRIM", 4, 't', false},
    {"MATCH", 5, 'm', false},
};

// A word names a table entry when it has at least minlen characters and is
// the start of the name; only its first 20 characters count.
bool abbreviates(std::string_view word, std::string_view name, std::int64_t minlen) {
  // The length without trailing blanks decides both limits. For BCOMP with a minimum of 4, BCO is
  // too short, BCOM and BCOMP match, and BCOMPX is longer than the name and fails.
  const std::size_t n = static_cast<std::size_t>(trimm(word.substr(0, 20)));
  if (static_cast<std::int64_t>(n) < minlen || n > name.size()) return false;
  return word.compare(0, n, name, 0, n) == 0;
}

// Returns the first row that fits, or null. In EVAL mode the rows marked not_in_eval are skipped,
// so words such as S, H, K and L stay ordinary operands there.
const FunctionRow* find_function(std::string_view mode, std::string_view word) {
  const bool eval = mode == "EVAL";
  for (const FunctionRow& f : kFunctions) {
    if (f.not_in_eval && eval) continue;
    if (abbreviates(word, f.name, f.minlen)) return &f;
  }
  return nullptr;
}

OpType type_of(std::string_view t) {
  if (t == "DP") return OpType::DP;
  if (t == "DC") return OpType::DC;
  if (t == "ST") return OpType::ST;
  if (t == "LO") return OpType::LO;
  if (t == "VT") return OpType::VT;
  if (t == "FX") return OpType::FX;
  return OpType::None;
}

// Holds the compiled copy that restore_table brings back for each further atom. It is a single
// copy, so a second save replaces the first.
OpTable& saved_table() {
  static OpTable t;
  return t;
}

}  // namespace

std::span<const PropertyRow> property_table() { return kProperties; }
std::span<const FunctionRow> function_table() { return kFunctions; }

std::string_view op_type_text(OpType t) {
  switch (t) {
    case OpType::DP: return "DP";
    case OpType::DC: return "DC";
    case OpType::ST: return "ST";
    case OpType::LO: return "LO";
    case OpType::VT: return "VT";
    case OpType::FX: return "FX";
    default: return "  ";
  }
}

// Strings keep room for their full width, so that restoring the table for
// every atom copies characters and never allocates.
OpTable::OpTable() {
  for (OpEntry& x : e) {
    x.name.reserve(static_cast<std::size_t>(OP_TEXT_MAX));
    x.str.reserve(static_cast<std::size_t>(OP_TEXT_MAX));
  }
}

// The one working table, shared by the compiler, the evaluator and the statements. Entries are
// numbered from 1, and element 0 of the array is not used for a term.
OpTable& op_table() {
  static OpTable t;
  return t;
}

// ---- Compiler services ----

void vinit() {
  // Clears each entry and its property number, so that an operand type of None reliably means "no
  // operand yet" in the checks at the end of hier. string_limit is left alone here, and hier sets
  // it right afterwards.
  OpTable& t = op_table();
  for (std::size_t k = 0; k < t.e.size(); ++k) {
    OpEntry& x = t.e[k];
    x.code = ' ';
    x.level = 0;
    x.name.clear();
    x.type = OpType::None;
    x.real = 0.0;
    x.cplx = {};
    x.str.clear();
    t.property[k] = 0;
  }
  t.count = 0;
}

// Looks up the name of entry k as a property. On success the abbreviation is replaced by the full
// name, and the type and property number are filled in; on failure the entry is unchanged. Aliases
// end at the same number: HARMONIC and CONSTRAINT both give 5, and RECALL1 gives the number of
// STORE1.
bool schvar(std::int64_t k) {
  OpTable& t = op_table();
  for (const PropertyRow& p : kProperties) {
    if (!abbreviates(t(k).name, p.name, p.minlen)) continue;
    t(k).name.assign(p.name);
    t(k).type = type_of(p.type);
    t.prop(k) = p.id;
    return true;
  }
  return false;
}

bool xchvar(std::int64_t k) {
  OpTable& t = op_table();
  // Row 30, counted from 0, is SHOW, the one property that this lookup accepts. Inserting or
  // moving rows before it in the table would silently change which word is recognised here.
  const PropertyRow& p = kProperties[30];
  if (!abbreviates(t(k).name, p.name, p.minlen)) return false;
  t(k).name.assign(p.name);
  t(k).type = type_of(p.type);
  t.prop(k) = p.id;
  return true;
}

bool xrchfx(std::string_view mode, std::int64_t k) {
  OpTable& t = op_table();
  // The code of a function goes into the entry after its name, so k must leave room for entry k +
  // 1.
  if (k < 1 || k >= OP_MAX) return false;
  const FunctionRow* f = find_function(mode, t(k).name);
  if (!f) return false;
  t(k).name.assign(f->name);
  t(k + 1).code = f->code;
  return true;
}

// Removes entry k by moving the later ones down. Property numbers are not moved with them, so
// after the first removal prop(k) no longer describes entry k for k above 1. Values must therefore
// be loaded before evaluation starts, and restore_table brings the numbers back. Entry 1 is not
// overwritten: for k = 1 just the count drops.
void tbpack(std::int64_t k) {
  OpTable& t = op_table();
  if (k < 1 || k > t.count) return;
  --t.count;
  if (k == 1) return;
  for (std::int64_t m = k; m <= t.count; ++m) t(m) = t(m + 1);
}

// Takes the snapshot for the per-atom loops. It must run after hier and before the first sctbvl
// and evaltb, because those fill in values of one atom and then shorten the table.
void save_table() {
  OpTable& t = op_table();
  OpTable& s = saved_table();
  for (std::int64_t k = 1; k <= t.count + 1 && k <= OP_MAX; ++k) s(k) = t(k);
  s.property = t.property;
  s.count = t.count;
  s.string_limit = t.string_limit;
}

// Undoes what evaluating the previous atom did to entries, property numbers and count. Copying
// just the entries in use, plus one, keeps the cost per atom in line with the length of the
// expression.
void restore_table() {
  OpTable& t = op_table();
  const OpTable& s = saved_table();
  for (std::int64_t k = 1; k <= s.count + 1 && k <= OP_MAX; ++k) t.e[static_cast<std::size_t>(k)] = s.e[static_cast<std::size_t>(k)];
  t.property = s.property;
  t.count = s.count;
  t.string_limit = s.string_limit;
}

// Allocates the array behind a STORE target, and does nothing for other targets. It has to run
// before values are read or written, since store_cell refuses a store that has no array.
void prepare_store_target() {
  const std::int64_t id = op_table().prop(1);
  if (id >= PROP_STORE1 && id <= PROP_STORE9) prepare_store(id - PROP_STORE1 + 1);
}

// Mode 1 prepares the target and saves the table, and any other mode restores it. The flag
// argument is neither read nor set.
void tabmgt(std::int64_t mode, bool&) {
  if (mode == 1) {
    prepare_store_target();
    save_table();
  } else {
    restore_table();
  }
}

void tbout() {
  OpTable& t = op_table();
  put_line(19, " " + std::string("    VOP TEO VAREQ    TYPE        REAL          COMP"));
  for (std::int64_t k = 1; k <= t.count; ++k) {
    const OpEntry& x = t(k);
    std::string name = x.name.substr(0, 8);
    name.resize(8, ' ');
    put_line(19, " " + ff::I(k, 2) + "  " + ff::I(x.level, 3) + "  " + std::string(1, x.code) + "  " + name + "  " +
                   std::string(op_type_text(x.type)) + "  " + ff::F(x.real, 14, 5) + ff::F(x.cplx.real(), 14, 4) +
                   ff::F(x.cplx.imag(), 14, 4));
  }
}

// True when entry 2 was opened by "=", meaning that the expression has a target and a value. DO
// and EVALuate require this before they evaluate.
bool table_assigns() {
  const OpTable& t = op_table();
  return t.count >= 2 && t.e[2].code == '=';
}

// Reads words up to the matching ")" and builds the table. A level is 10 per inner parenthesis
// plus a rank: 0 for comma and the end markers, 1 for "=", 2 for + and -, 3 for * and /, 5 for ^,
// 6 for ~, 7 for functions. (X = 2 + 3 * Y) becomes > X at 0, = 2 at 1, + 3 at 2, * Y at 3 and <
// at 0. On error the table is incomplete and must not be evaluated.
void hier(std::string_view mode, bool& error) {
  OpTable& t = op_table();
  Reader& r = rdr();
  vinit();
  error = false;
  const bool eval = mode == "EVAL", show = mode == "SHOW", real = mode == "REAL";
  // Has to follow vinit, which does not set it. Symbols may hold long strings, while the per-atom
  // modes work with a limit of 4 characters.
  t.string_limit = eval ? OP_TEXT_MAX : 4;
  std::int64_t depth = 0;   // parentheses

  // Reports and marks the failure but does not leave hier; each caller must return after it.
  auto stop = [&](std::string_view tag, std::string_view message) {
    dsperr(tag, message);
    error = true;
  };

  nextsl("Expression=");
  if (r.INPUT_EOF) {
    error = true;
    return;
  }
  // The opening parenthesis stays the current word, and the first pass of the loop below handles
  // it without reading another. A quoted "(" is a string and does not open an expression.
  if (r.QUOTED || r.CURRENT_WORD != "(") {
    stop("Expression>", "Must begin with (");
    return;
  }

  std::int64_t n = 0;       // entries opened
  std::int64_t base = 0;    // F
  // True while the last thing read was a value. It catches two values in a row, such as 2 3, and a
  // value directly followed by a function or a group.
  bool last_operand = false;
  // Becomes true at "=". In EVAL mode it separates a $ name that is the target, kept as a name,
  // from one that is replaced by its value.
  bool right = false;
  // A new entry, unless the table is full (then the expression is refused).
  auto open = [&](char code, std::int64_t level) {
    if (n >= OP_MAX) {
      stop("Expression>", "Expression too long: more than 40 terms and operators");
      return false;
    }
    ++n;
    t(n).code = code;
    t(n).level = level;
    return true;
  };

  for (bool first = true;; first = false) {
    if (!first) {
      nextsl("Expression=");
      if (r.INPUT_EOF) {
        error = true;
        return;
      }
    }
    const bool quoted = r.QUOTED;
    const bool too_long = static_cast<std::int64_t>(r.CURRENT_WORD.size()) > OP_TEXT_MAX;
    std::string w = r.CURRENT_WORD.substr(0, static_cast<std::size_t>(OP_TEXT_MAX));

    // The outermost pair is renamed to the markers > and <, which open the first and last entries.
    // Inner pairs keep their characters and shift the base level instead.
    if (!quoted && w == "(") {
      if (++depth == 1) w = ">";
    } else if (!quoted && w == ")") {
      if (--depth == 0) w = "<";
    }

    // Handled before the switch, so a quoted "+" or "SQRT" stays text and is not taken for an
    // operator or a function.
    if (quoted) {
      // A quoted word is a string operand; like any operand it cannot follow another.
      if (last_operand) {
        stop("EXPRESSION-EVALUATOR", "Illegal consecutive symbols");
        return;
      }
      OpEntry& x = t(n);
      x.name = w;
      x.type = OpType::ST;
      x.str = w;
      last_operand = true;
      continue;
    }

    const char c = w.empty() ? ' ' : w[0];
    bool ended = false;
    bool is_operator = true;
    switch (c) {
      case '>':
        if (n > 0) {
          stop("Expression>", "Illegal character");
          return;
        }
        open('>', base);
        // SHOW has no target in the input, so one is supplied: entry 1 becomes SHOW and entry 2
        // opens with "=". The expression then reads as SHOW = value and takes the same evaluation
        // path as an assignment.
        if (show) {
          t(1).name = "SHOW";
          t(1).type = OpType::VT;
          t.prop(1) = PROP_SHOW;
          open('=', 1);
        }
        break;
      case '<':
        if (!open('<', base)) return;
        ended = true;
        break;
      case '(':
        // A group cannot follow a value (there is no implied product).
        if (last_operand) {
          stop("EXPRESSION-EVALUATOR", "Illegal consecutive symbols");
          return;
        }
        // Ten is more than the highest rank, 7, so anything inside a group outranks anything
        // outside it. In (2 + 3) * 4 the plus gets level 12 and the product level 3, so the sum is
        // done first.
        base += 10;
        break;
      case ')':
        // A closed group is a value: what follows it must be an operator.
        base -= 10;
        continue;
      case '+':
      case '-':
        if (!open(c, base + 2)) return;
        break;
      case '*': {
        // A power may arrive as two separate "*" words. One word is read ahead; if it is not
        // another "*", savewd hands it back for the next pass.
        nextsl("Expression=");
        if (r.INPUT_EOF) {
          error = true;
          return;
        }
        const bool power = !r.QUOTED && !r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '*';
        if (!power) savewd();
        if (!open(power ? '^' : '*', base + (power ? 5 : 3))) return;
        break;
      }
      case '/':
        if (!open('/', base + 3)) return;
        break;
      case '^':
        if (!open('^', base + 5)) return;
        break;
      case ',':
        // At the outer level a comma ends the value and what follows it is
        // never evaluated (1,5 for 1.5): the expression does not parse whole.
        if (base == 0) {
          stop("EXPRESSION-EVALUATOR", "comma outside parentheses (a decimal point is written \".\")");
          wrndie(-5, "EXPRESSION-EVALUATOR", "parsing error");
          return;
        }
        // The comma takes the base level of its group, which is above the function it serves. In
        // MOD(7,2) the function entry has level 7 and the comma level 10, so the argument list is
        // dealt with before the function.
        if (!open(',', base)) return;
        break;
      case '=':
        // "=" is accepted while entry 1 is the sole entry, so the target is one operand. In SHOW
        // mode entry 2 is already open, so a typed "=" is refused there.
        if (n > 1) {
          stop("EXPRESSION PARSER", "TOO MANY TERMS TO LEFT OF EQUAL SIGN");
          return;
        }
        if (!open('=', base + 1)) return;
        right = true;
        break;
      case '~':
        if (!open('~', base + 6)) return;
        if (last_operand) {
          stop("EXPRESSION-EVALUATOR", "Illegal use of unary minus");
          return;
        }
        break;
      default:
        is_operator = false;
        break;
    }
    if (ended) break;
    if (is_operator) {
      last_operand = false;
      continue;
    }

    // An operand of the current entry.
    OpEntry& x = t(n);
    x.name = w;
    bool done = false;
    // The target of EVALuate keeps its name for ldeclar. Substituting it here would fail for a new
    // symbol and lose the name of an existing one.
    if (c == '$' && eval && !right) {
      x.type = OpType::VT;
      if (too_long) dsperr("HIER", "name of symbol too long.");
      done = true;
    } else if (c == '$') {
      // Uses the full word rather than the shortened w, so that a long symbol name is looked up
      // whole. The value is then cut to the width of a table entry.
      std::string value = r.CURRENT_WORD;
      SubstResult s = wdsub(value, DEFTEXT_MAX);
      if (s.ok) {
        x.name = value.substr(0, static_cast<std::size_t>(OP_TEXT_MAX));
        if (s.type == "DP") {
          x.type = OpType::DP;
          x.real = s.real;
        } else if (s.type == "DC") {
          x.type = OpType::DC;
          x.cplx = s.cplx;
        } else {
          x.type = s.type == "LO" ? OpType::LO : OpType::ST;
          x.str = x.name;
        }
        done = true;
      } else {
        dsperr("WDSUB", "symbol not found");
      }
    }
    // A property name holding a minus (NOE_LOWER-ERROR) reaches here as its
    // part before the minus; the "-" and the rest may follow.
    bool minus_name = false;
    // Properties are known in the REAL and SHOW modes and are tried before functions. In EVAL mode
    // no lookup is made, as there is no atom to take a value from, so such a word goes on to the
    // later tests.
    if (!done && (real || show)) {
      done = schvar(n);
      const std::size_t m = done ? x.name.find('-') : std::string::npos;
      // Set when the word is exactly the part before the minus. NOE_LOWER qualifies for
      // NOE_LOWER-ERROR, but the shorter NOE_LOW does not, so a minus after it is a subtraction.
      minus_name = m != std::string::npos && w == std::string_view(x.name).substr(0, m);
    } else if (!done && !eval) {
      done = xchvar(n);
    }
    if (!done) {
      // A function uses two entries: the current one takes its name with type FX, and a new one
      // takes its code at rank 7. The argument becomes the operand of the new entry, so SQRT(4 +
      // 5) gives Q 4 at level 7 and + 5 at level 12, and the sum is formed first.
      if (const FunctionRow* f = find_function(mode, w)) {
        if (last_operand) {
          stop("EXPRESSION-EVALUATOR", "Function follows symbol");
          return;
        }
        x.name.assign(f->name);
        x.type = OpType::FX;
        if (!open(f->code, base + 7)) return;
        last_operand = false;
        continue;
      }
    }
    if (!done && chknum(w)) {
      bool ok = false;
      x.type = OpType::DP;
      x.real = decodf(w, ok);
      if (!ok) {
        // The expression is read to its end but never evaluated with 0 here.
        not_a_number("EXPRESSION-EVALUATOR", "Error converting number");
        error = true;
      }
      done = true;
    }
    // Tested after the lookups above and for unquoted words; "TRUE" in quotes was stored earlier
    // as a string.
    if (!done && (w == "TRUE" || w == "FALSE")) {
      x.type = OpType::LO;
      x.str = w;
      done = true;
    }
    // Last resort: a word that matched nothing is taken as text. A mistyped property name
    // therefore does not stop the compiler, and the message at level 2 and above is the sign of
    // it.
    if (!done) {
      x.type = OpType::ST;
      x.str = w;
      if (timer().MESSAGE_LEVEL >= 2) wrout(" Assuming literal string \"" + w + "\"");
    }
    if (last_operand) {
      stop("EXPRESSION-EVALUATOR", "Illegal consecutive symbols");
      return;
    }
    last_operand = true;
    if (minus_name) {
      // "-" and the rest of the name make one operand; "-" and anything else
      // are the operator and its next operand.
      nextsl("Expression=");
      if (r.INPUT_EOF) {
        error = true;
        return;
      }
      if (r.QUOTED || r.CURRENT_WORD != "-") {
        savewd();
        continue;
      }
      nextsl("Expression=");
      if (r.INPUT_EOF) {
        error = true;
        return;
      }
      // Skips the matched part and the minus. With NOE_LOWER that is 9 + 1 characters, which
      // leaves ERROR; a following word ERR or ERROR completes the name, while another word is
      // handed back and the minus opens a subtraction.
      const std::string_view rest = std::string_view(x.name).substr(w.size() + 1);
      const std::string_view tail = r.CURRENT_WORD;
      if (!r.QUOTED && !tail.empty() && tail.size() <= rest.size() && rest.substr(0, tail.size()) == tail) continue;
      savewd();
      if (!open('-', base + 2)) return;
      last_operand = false;
    }
  }

  // The count is set once the closing parenthesis has been reached; after an early return it is
  // still 0 from vinit.
  t.count = n;
  // Turns a minus with no value before it into the unary "~" at the rank of "^". In A * -B the
  // levels 3 and 2 become 3 and 5, so the sign is applied before the product. SQRT(-A) passes with
  // 7 < 12 + 5. SQRT -A fails with 7 < 2 + 5, stays a plain minus and is refused by the next loop.
  for (std::int64_t k = 2; k <= n; ++k) {
    if (t(k).code == '-' && t(k - 1).type == OpType::None && t(k - 1).level < t(k).level + 5) {
      t(k).code = '~';
      t(k).level += 3;
    }
  }
  // An entry without an operand is legal before a unary minus and for the functions S, H, K, L and
  // RANDOM, whose codes are K, U, O, P and Y. This must follow the loop above, which creates the
  // "~" codes. The last entry is left out because the closing marker has no operand.
  for (std::int64_t k = 1; k < n; ++k) {
    if (t(k).type != OpType::None) continue;
    const char own = t(k).code;
    if (t(k + 1).code == '~' || own == 'K' || own == 'O' || own == 'P' || own == 'U' || own == 'Y') continue;
    stop("HIER>", "Illegal consecutive operators");
    return;
  }
}

// ---- Evaluation ----

void evaltb(std::string_view mode, std::int64_t item, std::int64_t, bool& error) {
  OpTable& t = op_table();
  error = false;
  // next and prev step over entries coded "_", which stay in the table but take no further part.
  auto next = [&](std::int64_t k) {
    ++k;
    while (k <= t.count && t(k).code == '_') ++k;
    return k;
  };
  auto prev = [&](std::int64_t k) {
    --k;
    while (k >= 1 && t(k).code == '_') --k;
    return k;
  };
  std::int64_t i = 1, j = next(1);
  for (;;) {
    while (j <= t.count && t(j).level > t(i).level) {
      i = j;
      j = next(i);
    }
    apply_operation(t(i).code, i, j, mode, item, error);
    if (error) return;
    // The code is looked at after the operation has run, since the operation may have changed it
    // to "_"; such an entry is kept instead of removed.
    if (t(i).code != '_') tbpack(i);
    i = prev(i);
    // Entry 1 is the target and not an operation, so reaching it ends the evaluation.
    if (i < 2) return;
    j = next(i);
  }
}

// ---- Stores ----

void prepare_store(std::int64_t n) {
  if (n < 1 || n > 9) return;
  StoreArrays& st = STORE_ARRAYS();
  const std::size_t s = static_cast<std::size_t>(n - 1);
  const std::int64_t natom = mtf().NATOM;
  if (st.index[s] != 0 && st.length[s] == natom) return;
  // The block is released with the length it was allocated for, so this must come before length is
  // overwritten.
  if (st.index[s] != 0) frehp(st.index[s], ireal8(st.length[s]));
  st.index[s] = allhp(ireal8(natom));
  st.length[s] = natom;
  double* a = heap_r8(st.index[s]);
  std::fill(a, a + natom, 0.0);
}

namespace {
// Common check for reading and writing: returns the address for atom i, counted from 1, or
// reports, sets error and returns null. It does not clear error, so callers start with it false.
double* store_cell(std::int64_t i, std::int64_t n, bool& error) {
  if (n < 1 || n > 9) {
    dsperr("PUTSTO", "STORE non-existent");
    error = true;
    return nullptr;
  }
  const StoreArrays& st = STORE_ARRAYS();
  const std::size_t s = static_cast<std::size_t>(n - 1);
  if (st.index[s] == 0 || i < 1 || i > st.length[s]) {
    dsperr("PUTSTO", "STORE pointer Corruption");
    error = true;
    return nullptr;
  }
  return heap_r8(st.index[s]) + (i - 1);
}
}  // namespace

void putsto(double value, std::int64_t i, std::int64_t n, bool& error) {
  if (double* p = store_cell(i, n, error)) *p = value;
}

// On failure value keeps what it had, so the caller must look at error before using it.
void getsto(double& value, std::int64_t i, std::int64_t n, bool& error) {
  if (const double* p = store_cell(i, n, error)) value = *p;
}

// Returns a reference so that another module can install the source of the scattering data. While
// it is empty, putsca works with an empty view and reports the database as undefined.
std::function<ScatterView()>& scatter_provider() {
  static std::function<ScatterView()> f;
  return f;
}

namespace {

// The class of an atom in the scattering definitions: the class at the last
// position of the atom list that holds it (or from the per-atom table).
// found is false when no position holds the atom; the class may still be 0.
std::int64_t scatter_class(const ScatterView& v, std::int64_t atom, bool& found) {
  found = false;
  std::int64_t cls = 0;
  // When the per-atom table is present it takes the place of the list search, and class 0 in it
  // means that the atom is not covered.
  if (!v.class_of.empty()) {
    if (atom >= 1 && static_cast<std::size_t>(atom) <= v.class_of.size()) cls = v.class_of[static_cast<std::size_t>(atom - 1)];
    found = cls > 0;
    return cls;
  }
  for (std::size_t k = v.atoms.size(); k-- > 0;) {
    if (v.atoms[k] == atom) {
      found = true;
      if (k < v.classes.size()) cls = v.classes[k];
      break;
    }
  }
  return cls;
}

}  // namespace

// Reads or writes one coefficient of the class to which the atom belongs. Reading for an atom
// outside the definitions gives 0 and no error, while writing for it is an error. A write changes
// the value for the whole class, which is why scpars visits each class once.
void putsca(std::string_view coefficient, std::string_view mode, double& value, std::int64_t atom, bool& error) {
  static constexpr std::string_view kNames[11] = {"A1", "A2", "A3", "A4", "B1", "B2", "B3", "B4", "C", "FP", "FDP"};
  const ScatterView v = scatter_provider() ? scatter_provider()() : ScatterView{};
  if (v.atoms.empty()) {
    dsperr("PUTSCA", "SCATTer database undefined.");
    error = true;
    return;
  }
  // 11 is one past the last column and stands for an unknown coefficient name.
  std::size_t column = 11;
  for (std::size_t c = 0; c < 11; ++c)
    if (coefficient == kNames[c]) column = c;
  bool found = false;
  const std::int64_t cls = scatter_class(v, atom, found);
  const bool put = mode == "PUT";
  if (!found) {
    if (!put) {
      value = 0.0;
      return;
    }
    dsperr("PUTSCA", "Selection is incompatible with SCATter definition.");
    error = true;
    return;
  }
  // The column test must stay first, since it keeps the last test from indexing columns with 11.
  if (column >= 11 || cls < 1 || static_cast<std::size_t>(cls) > v.columns[column].size()) {
    dsperr("PUTSCA", "SCATTer database undefined.");
    error = true;
    return;
  }
  double& cell = v.columns[column][static_cast<std::size_t>(cls - 1)];
  if (put) cell = value;
  else value = cell;
}

namespace {

// Ordered by property number from 51 on, which differs from the column order in putsca. Going
// through the name bridges the two: property 61 picks element 10, "C", which putsca finds in
// column 8.
constexpr std::string_view kScatterNames[11] = {"A1", "A2", "A3", "A4", "B1", "B2", "B3", "B4", "FP", "FDP", "C"};

// Vec1 element of atom i, or a harmless dummy for atoms beyond the array.
double& cell(Vec1<double>& v, std::int64_t i) {
  // One shared scratch value, set back to 0 on each use, so an out-of-range read gives 0 and an
  // out-of-range write is lost.
  static double dummy = 0.0;
  if (i < 1 || i > v.size()) {
    dummy = 0.0;
    return dummy;
  }
  return v(i);
}

// Maps a property number to the storage of atom i. Null means that the number is not a plain real
// property, and callers use that to go on to text, store or scattering properties.
double* real_property(std::int64_t id, std::int64_t i) {
  Coord& c = coord();
  CoordC& cc = coordc();
  Cnstd& cn = cnstd();
  Deriv& d = deriv();
  Mtf& m = mtf();
  switch (id) {
    case 1: return &cell(c.B, i);
    case 2: return &cell(c.Q, i);
    case 3: return &cell(cc.BCOMP, i);
    case 4: return &cell(cc.QCOMP, i);
    case 5: return &cell(cn.HARMONIC, i);
    case 6: return &cell(m.MASS, i);
    case 7: return &cell(m.CHARGE, i);
    case 8: return &cell(cn.FBETA, i);
    case 9: return &cell(c.X, i);
    case 10: return &cell(c.Y, i);
    case 11: return &cell(c.Z, i);
    case 12: return &cell(cc.XCOMP, i);
    case 13: return &cell(cc.YCOMP, i);
    case 14: return &cell(cc.ZCOMP, i);
    case 15: return &cell(d.DX, i);
    case 16: return &cell(d.DY, i);
    case 17: return &cell(d.DZ, i);
    case 18: return &cell(cn.REFX, i);
    case 19: return &cell(cn.REFY, i);
    case 20: return &cell(cn.REFZ, i);
    case 21: return &cell(d.VX, i);
    case 22: return &cell(d.VY, i);
    case 23: return &cell(d.VZ, i);
    case 50: return &cell(cn.RMSD, i);
    case 69: return &cell(cn.ZHARMONIC, i);
    default: return nullptr;
  }
}

// The text field of property id in m (const or not), null for another property.
template <class M>
auto text_column(M& m, std::int64_t id) -> decltype(&m.SEGID) {
  switch (id) {
    case 24: return &m.SEGID;
    case 25: return &m.RESID;
    case 26: return &m.RESNAME;
    case 27: return &m.NAME;
    case 28: return &m.CHEMICAL;
    case 68: return &m.ALTID;
    default: return nullptr;
  }
}

// For writing; an atom outside the field gets a scratch string.
std::string* string_property(std::int64_t id, std::int64_t i) {
  static std::string dummy;
  TextColumn* v = text_column(mtf(), id);
  if (!v) return nullptr;
  if (i < 1 || i > v->size()) {
    dummy.clear();
    return &dummy;
  }
  return &(*v)(i);
}

// For reading (the names count no change).
const std::string* string_value(std::int64_t id, std::int64_t i) {
  static const std::string empty;
  const Mtf& m = mtf();
  const TextColumn* v = text_column(m, id);
  if (!v) return nullptr;
  return i < 1 || i > v->size() ? &empty : &(*v)(i);
}

}  // namespace

// Loads the values of one atom into the operands that name properties. It starts at entry 2
// because entry 1 is the target, whose old value is not needed. It must run on a fresh or restored
// table, while property numbers still match their entries.
void sctbvl(std::string_view, std::int64_t atom, std::int64_t, bool& error) {
  OpTable& t = op_table();
  for (std::int64_t k = 2; k <= t.count; ++k) {
    const std::int64_t id = t.prop(k);
    if (id == 0) continue;
    OpEntry& x = t(k);
    // Velocities are divided by TIMFAC here and multiplied by it in scassn, so VX = VX leaves the
    // stored value unchanged apart from rounding.
    if (id >= 21 && id <= 23) {
      x.real = *real_property(id, atom) / TIMFAC;
    } else if (double* p = real_property(id, atom)) {
      x.real = *p;
    } else if (const std::string* s = string_value(id, atom)) {
      // Character fields hold their used characters (4 at most, 1 for ALTID).
      x.str.assign(*s, 0, id == 68 ? 1 : 4);
      x.str.resize(static_cast<std::size_t>(trimm(x.str)));
    } else if (id == PROP_SHOW) {
      dsperr("SCTBVL>", "Illegal use of SHOW");
      // SHOW is a target and has no value to read, so its use as an operand stops the statement.
      error = true;
      return;
    } else if (id >= PROP_STORE1 && id <= PROP_STORE9) {
      getsto(x.real, atom, id - PROP_STORE1 + 1, error);
      if (error) return;
    } else if (id >= 51 && id <= 61) {
      putsca(kScatterNames[id - 51], "GET", x.real, atom, error);
      if (error) return;
    }
  }
}

namespace {

std::string free_complex(std::complex<double> c) {
  return "(" + ff::free_real(c.real()) + "," + ff::free_real(c.imag()) + ")";
}

// The string as a fixed field of 4 characters, kept whole for longer atom names.
std::string field4(std::string_view s) {
  std::string f(s.substr(0, 4));
  f.resize(4, ' ');
  return f;
}

}  // namespace

// Stores the result held in entry 1 into the property it names, for one atom. It tests the
// property kinds in much the same order as sctbvl and reverses its conversions.
void scassn(std::int64_t atom, std::string_view, std::int64_t, bool& error) {
  OpTable& t = op_table();
  const std::int64_t id = t.prop(1);
  const OpEntry& x = t(1);
  if (id >= 21 && id <= 23) {
    *real_property(id, atom) = x.real * TIMFAC;
  } else if (double* p = real_property(id, atom)) {
    *p = x.real;
  } else if (std::string* s = string_property(id, atom)) {
    // Text is cut to the field width, 1 character for ALTID and 4 otherwise, and trailing blanks
    // are dropped, so stored names have the same form as those sctbvl loads.
    std::string v = x.str.substr(0, id == 68 ? 1 : 4);
    v.resize(static_cast<std::size_t>(trimm(v)));
    *s = v;
    // A new CHEMICAL name raises all five lookup flags, because what was found under the old name
    // may no longer fit.
    if (id == 28) {
      LookupFlags& f = upcod();
      f.bonds = f.angles = f.dihedrals = f.impropers = f.nonbonded = true;
    }
  } else if (id == PROP_SHOW) {
    switch (x.type) {
      case OpType::DP: wrout(" SHOW = " + ff::G(x.real, 14, 4)); break;
      case OpType::ST: wrout(" SHOW = " + (x.str.empty() ? std::string(" ") : x.str)); break;
      case OpType::DC: wrout(" SHOW = " + free_complex(x.cplx)); break;
      case OpType::LO: wrout(" SHOW = " + x.str); break;
      default: break;
    }
  } else if (id >= PROP_STORE1 && id <= PROP_STORE9) {
    putsto(x.real, atom, id - PROP_STORE1 + 1, error);
  } else if (id >= 51 && id <= 61) {
    // putsca takes its value by reference for both directions, so it gets a copy and the table
    // entry stays untouched.
    double v = x.real;
    putsca(kScatterNames[id - 51], "PUT", v, atom, error);
  }
}

// ---- Statements ----

namespace {

// The selection of DO, SHOW and IDENtify: main coordinates, coordinate tests
// allowed.  False when it was refused: the statement then acts on no atom.
bool read_selection(std::span<std::int64_t> flags, std::int64_t& count, std::string_view statement) {
  // Selections can refer to the previous flags, so clearing them gives each statement an empty
  // previous selection. A refused selection also leaves them at 0.
  count = 0;
  std::fill(flags.begin(), flags.end(), 0);
  const std::int64_t n = static_cast<std::int64_t>(flags.size());
  Coord& c = coord();
  // The coordinate arrays are brought to the length of the flags first, because the spans passed
  // below cover n atoms.
  c.X.ensure(n);
  c.Y.ensure(n);
  c.Z.ensure(n);
  if (selcta(flags, count, c.X.span(n), c.Y.span(n), c.Z.span(n), true)) return true;
  selection_refused(statement, "nothing done");
  return false;
}

// Names the atom at which the loop stopped. Assignments to earlier atoms are not undone.
void report_abort(std::string_view tag, std::string_view message, std::int64_t atom) {
  dsperr(tag, message);
  wrout(" Starting with array index: " + ff::free_int(atom));
}

void declare_result(const OpEntry& x) {
  switch (x.type) {
    case OpType::DP: declar("RESULT", "DP", "", {}, x.real); break;
    case OpType::DC: declar("RESULT", "DC", "", x.cplx, 0.0); break;
    case OpType::ST: declar("RESULT", "ST", x.str, {}, 0.0); break;
    case OpType::LO: declar("RESULT", "LO", x.str, {}, 0.0); break;
    default: break;
  }
}

std::string element_text(const OpEntry& x) {
  switch (x.type) {
    case OpType::DP: return ff::G(x.real, 12, 5);
    case OpType::ST: return field4(x.str);
    case OpType::DC: {
      std::string re = ff::G(x.cplx.real(), 12, 5), im = ff::G(x.cplx.imag(), 12, 5);
      triml(re);
      triml(im);
      re.resize(static_cast<std::size_t>(trimm(re)));
      im.resize(static_cast<std::size_t>(trimm(im)));
      return "(" + re + "," + im + ")";
    }
    case OpType::LO: return x.str;
    default: return "";
  }
}

}  // namespace

// Carries out DO: compile, read the selection, then load, evaluate and assign for each selected
// atom. Atoms are handled one after another, so a value assigned to one atom is already in place
// when the next is evaluated.
void scpars(std::span<std::int64_t> flags) {
  // Refused for its expression, the statement passes over the rest of it
  // and its selection: none of their words is read as a statement.
  const OpenGroups groups("DO>");
  // The OpenGroups object above has to exist before hier reads the first parenthesis, as it is
  // what later passes over the rest of a refused statement.
  bool error = false;
  hier("REAL", error);
  if (error) {
    dsperr("DO>", "Expression error, Calculation not performed.");
    groups.pass_over(1);
    return;
  }
  std::int64_t count = 0;
  if (!read_selection(flags, count, "DO")) return;
  // Checked after the selection has been read, so the input is past the whole statement even when
  // it is refused.
  if (!table_assigns()) {
    // Without "=" there is no value: nothing would be assigned but the target's blank.
    dsperr("DO>", "Expression error, Calculation not performed.");
    return;
  }
  const std::int64_t natom = std::min<std::int64_t>(mtf().NATOM, static_cast<std::int64_t>(flags.size()));
  // A scattering coefficient belongs to a class that many atoms share: it
  // changes once, through the first selected atom of its class.
  const std::int64_t target = op_table().prop(1);
  const bool class_target = target >= 51 && target <= 61;
  const ScatterView classes = class_target && scatter_provider() ? scatter_provider()() : ScatterView{};
  std::vector<bool> class_done;
  std::int64_t k = 0;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (flags[static_cast<std::size_t>(i - 1)] != 1) continue;
    // Without this, DO (SCATTER_A1 = SCATTER_A1 * 2) over three atoms of one class would multiply
    // the coefficient by 8 instead of 2. Atoms without a class are let through, and putsca then
    // reports them.
    if (class_target) {
      bool found = false;
      const std::int64_t cls = scatter_class(classes, i, found);
      if (found && cls > 0) {
        const auto c = static_cast<std::size_t>(cls);
        if (c >= class_done.size()) class_done.resize(c + 1, false);
        if (class_done[c]) continue;
        class_done[c] = true;
      }
    }
    // k counts evaluated atoms, and skipped ones do not reach this line, so the table is saved
    // exactly at the first evaluation. With no atom selected, no store is allocated either.
    if (++k == 1) {
      prepare_store_target();
      save_table();
    } else {
      restore_table();
    }
    sctbvl("REAL", i, k, error);
    // Each step runs only if the one before it succeeded, so a failed evaluation assigns nothing
    // to this atom.
    if (!error) evaltb("REAL", i, k, error);
    if (!error) scassn(i, "REAL", k, error);
    if (error) {
      report_abort("SCPARS>", "Assignment aborted.", i);
      return;
    }
  }
}

void scdo() {
  nextwd("DO>");
  if (word_key(4) == "HELP") {
    zebhelp("zeb-do");
    zebhelp("atom-expression");
    zebhelp("atom-object");
    zebhelp("atom-selection");
    return;
  }
  // The word was read to test for HELP; handing it back lets hier find its opening parenthesis.
  savewd();
  HeapArray<std::int64_t> flags(mtf().NATOM);
  scpars(flags.span());
}

// Carries out SHOW: evaluates the expression for each selected atom and either lists the values or
// reduces them to one number, leaving the outcome in $RESULT.
void scsho2(std::span<std::int64_t> flags) {
  Reader& r = rdr();
  // $RESULT starts blank, except for a statement refused for its expression
  // or selection, which changes nothing.
  auto blank_result = [] { declar("RESULT", "ST", " ", {}, 0.0); };
  const OpenGroups groups("SHOW>");
  nextwd("Show Qualifier=");
  const std::string k3 = word_key(3), k4 = word_key(4);
  std::string qual;
  // Without a qualifier the values are listed one by one; the parenthesis is handed back because
  // it already belongs to the expression.
  if (word_is("(") && !r.QUOTED) {
    qual = "ELEM";
    savewd();
  } else if (k3 == "SUM" || k3 == "MAX" || k3 == "MIN" || k3 == "AVE" || k3 == "RMS" || k4 == "ELEM" ||
             k4 == "NORM") {
    qual = k4;
  } else if (k4 == "HELP") {
    blank_result();
    zebhelp("zeb-show");
    zebhelp("atom-object");
    zebhelp("atom-expression");
    zebhelp("atom-selection");
    return;
  } else {
    blank_result();
    dsperr("SHOW>", "Illegal Qualifier.");
    return;
  }
  bool error = false;
  hier("SHOW", error);
  if (error) {
    dsperr("SHOW>", "Expression error, Show not performed.");
    groups.pass_over(1);
    return;
  }
  std::int64_t count = 0;
  if (!read_selection(flags, count, "SHOW")) return;
  // hier has already replaced symbols by their values, so an expression that uses $RESULT still
  // works with the old one.
  blank_result();

  const bool loud = timer().MESSAGE_LEVEL >= 5;
  const Mtf& m = mtf();
  std::string q3 = qual.substr(0, 3);
  if (qual == "ELEM") q3 = "ELE";
  if (qual == "NORM") q3 = "NOR";
  double acc = 0.0, acc2 = 0.0;
  std::int64_t n = 0;
  const std::int64_t natom = std::min<std::int64_t>(m.NATOM, static_cast<std::int64_t>(flags.size()));
  std::int64_t k = 0;
  OpTable& t = op_table();
  std::string line;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (flags[static_cast<std::size_t>(i - 1)] != 1) continue;
    if (++k == 1) save_table();
    else restore_table();
    sctbvl("SHOW", i, k, error);
    if (!error) evaltb("SHOW", i, k, error);
    if (error) {
      report_abort("SHOW>", "Assignment aborted", i);
      return;
    }
    const OpEntry& x = t(1);
    // The type is known only after an evaluation, so the mode is settled at the first selected
    // atom, before anything has been accumulated.
    if (k == 1 && q3 != "ELE" && x.type != OpType::DP) {
      // Reductions need reals; other values are listed instead.
      const std::string what = x.type == OpType::ST ? "strings" : x.type == OpType::DC ? "complex values" : "logicals";
      wrout(" SHOW: " + qual + " not valid for " + what + ". Mode set to ELEM.");
      q3 = "ELE";
    }
    if (q3 == "ELE") {
      if (loud) {
        line.assign(" ( ");
        auto field = [&](const TextColumn& v) {
          line += field4(i <= v.size() ? std::string_view(v(i)) : std::string_view());
          line += ' ';
        };
        field(m.SEGID);
        field(m.RESNAME);
        field(m.RESID);
        field(m.NAME);
        line += ")  ";
        line += element_text(x);
        wrout(line);
      }
      // Declared for each atom in turn, so after a listing $RESULT holds the value of the last
      // selected atom.
      declare_result(x);
    } else if (q3 == "SUM" || q3 == "AVE") {
      acc += x.real;
    } else if (q3 == "NOR") {
      acc += x.real * x.real;
    } else if (q3 == "RMS") {
      acc += x.real;
      acc2 += x.real * x.real;
    } else if (q3 == "MAX") {
      // The first value starts the comparison, not the initial 0; otherwise the maximum of -5 and
      // -3 would come out as 0 instead of -3.
      acc = n == 0 ? x.real : std::max(acc, x.real);
    } else if (q3 == "MIN") {
      acc = n == 0 ? x.real : std::min(acc, x.real);
    }
    ++n;
  }
  // Also protects the divisions below from a zero count. $RESULT becomes the real number 0 in
  // place of the blank string.
  if (n == 0) {
    if (loud) wrout(" SHOW: zero atoms selected");
    declar("RESULT", "DP", "", {}, 0.0);
    return;
  }
  if (q3 == "ELE") return;
  const double dn = static_cast<double>(n);
  double result = acc;
  std::string text;
  if (q3 == "SUM") {
    text = " SHOW: sum over selected elements = ";
  } else if (q3 == "AVE") {
    result = acc / dn;
    text = " SHOW: average of selected elements = ";
  } else if (q3 == "NOR") {
    // Root of the mean square: 3 and 4 give the root of 25 / 2, about 3.5355.
    result = std::sqrt(acc / dn);
    text = " SHOW: norm of selected elements = ";
  } else if (q3 == "RMS") {
    const double mean = acc / dn;
    // Mean of the squares minus the square of the mean: 1 and 3 give 5 - 4, so the result is 1.
    // For nearly equal values rounding can make the difference slightly negative, and the lower
    // bound of 0 keeps the root defined.
    result = std::sqrt(std::max(0.0, acc2 / dn - mean * mean));
    text = " SHOW: rms deviation from aver of selected elements = ";
  } else if (q3 == "MAX") {
    text = " SHOW: maximum of selected elements = ";
  } else {
    text = " SHOW: minimum of selected elements = ";
  }
  if (loud) wrout(text + ff::F(result, 14, 6));
  declar("RESULT", "DP", "", {}, result);
}

void scshow() {
  HeapArray<std::int64_t> flags(mtf().NATOM);
  scsho2(flags.span());
}

// Carries out IDENtify: the expression is just a property, and each selected atom gets its own
// number in it. evaltb is not called; the value is put straight into entry 1 for scassn.
void scide2(std::span<std::int64_t> flags) {
  nextwd("IDENt>");
  if (word_key(4) == "HELP") {
    zebhelp("zeb-identity");
    zebhelp("atom-object");
    zebhelp("atom-selection");
    return;
  }
  savewd();
  const OpenGroups groups("IDENt>");
  bool error = false;
  hier("REAL", error);
  if (error) {
    dsperr("IDENTIFY>", "Expression error, IDEN not performed.");
    groups.pass_over(1);
    return;
  }
  std::int64_t count = 0;
  if (!read_selection(flags, count, "IDENtify")) return;
  OpTable& t = op_table();
  // A plain number such as (5) is also of type DP, so the property number is tested as well.
  if (t(1).type != OpType::DP || t.prop(1) == 0) {
    // Atom numbers go into real atom properties only.
    dsperr("IDENTIFY>", "Expression error, IDEN not performed.");
    return;
  }
  const std::int64_t natom = std::min<std::int64_t>(mtf().NATOM, static_cast<std::int64_t>(flags.size()));
  // Unlike DO, this visits unselected atoms too and gives them 0. With atoms 2 and 4 of 4
  // selected, the property becomes 0, 2, 0, 4.
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (i == 1) {
      prepare_store_target();
      save_table();
    } else {
      restore_table();
    }
    t(1).real = flags[static_cast<std::size_t>(i - 1)] == 1 ? static_cast<double>(i) : 0.0;
    scassn(i, "REAL", i, error);
    if (error) {
      report_abort("IDENTIFY>", "Assignment aborted.", i);
      return;
    }
  }
}

void sciden() {
  HeapArray<std::int64_t> flags(mtf().NATOM);
  scide2(flags.span());
}

// Carries out EVALuate: compiles, evaluates once and declares the symbol named in entry 1. No
// table is saved and no property loaded, since no atoms are involved.
void eval() {
  nextwd("EVALUATE>");
  if (word_key(4) == "HELP") {
    zebhelp("zeb-evaluate");
    return;
  }
  savewd();
  const OpenGroups groups("EVALUATE>");
  bool error = false;
  hier("EVAL", error);
  if (error || !table_assigns()) {
    dsperr("EVALUATE>", "Expression error, EVALUATE not performed.");
    // Needed after a compile error alone: without one, hier has already read up to the closing
    // parenthesis. No count is passed because no selection follows.
    if (error) groups.pass_over();
    return;
  }
  evaltb("EVAL", 1, 1, error);
  if (error) {
    dsperr("EVALUATE>", "EVALUATE assignment aborted.");
    return;
  }
  OpTable& t = op_table();
  const OpEntry& x = t(1);
  // Drops the leading $ of the target, and the message below puts it back.
  std::string name = x.name.substr(1);
  ldeclar(name, op_type_text(x.type), x.str, x.cplx, x.real);
  if (timer().MESSAGE_LEVEL < 5) return;
  // ldeclar hands back the name it declared (index references resolved, modifiers dropped).
  const std::string shown = x.name.empty() ? std::string(" ") : x.name.substr(0, 1) + name;
  const std::string text = x.str.empty() ? std::string(" ") : x.str;
  std::string line = " EVALUATE: symbol " + shown + " set to ";
  switch (x.type) {
    case OpType::ST: line += "\"" + text + "\" (string)"; break;
    case OpType::DP: line += ff::G(x.real, 14, 6) + " (real)"; break;
    case OpType::DC:
      // Takes off the blank at the end of the line, because the text added next begins with its
      // own.
      line.pop_back();
      line += " (" + ff::G(x.cplx.real(), 14, 6) + "," + ff::G(x.cplx.imag(), 14, 6) + ") (complex)";
      break;
    case OpType::LO: line += text + " (logical)"; break;
    default: break;
  }
  wrout(line);
}

namespace {
const StatementRegistrar do_stmt("DO", scdo);
const StatementRegistrar show_stmt("SHOW", scshow);
const StatementRegistrar iden_stmt("IDEN", sciden);
// The initialiser installs the hook while static objects are set up, as the registrars above do
// for their statements. The value itself serves just to make the code run.
const bool eval_registered = [] {
  expression_hooks().eval = eval;
  return true;
}();
}  // namespace

}  // namespace zeb
