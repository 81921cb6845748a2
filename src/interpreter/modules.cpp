// DEFINE blocks and argument lists, procedures, modules, buffers and the listings of the DEFINE store.
#include "interpreter/modules.hpp"

#include <algorithm>

#include "interpreter/control.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

// Longest text that ValueWriter and defprocset aim to put in one record; what does not fit goes to
// a new record linked through DEF_CONT. Procedure body lines are stored whole and are not measured
// against it.
constexpr std::size_t PIECE_MAX = 263;

DefineStore& S() { return DEFINE_STORE(); }

// Structural tokens are tested through this, so a quoted ")" or ";" counts as data and neither
// closes a list nor ends a value.
bool unquoted(std::string_view w) {
  const Reader& r = rdr();
  return !r.QUOTED && r.CURRENT_WORD == w;
}

// The kinds run from 1 to 5 and index the table directly, so a number outside it must not be
// passed. In defmacset, 2 and 5 declare parameters with their defaults, 1 and 4 supply values for
// names already declared, and 3 is a plain DEFINE.
std::string kind_prompt(int kind) {
  static const char* p[] = {"", "MODULE-INVOCATION>", "MODULE-DECLARATION>", "DEFINE>", "PROC-INVOCATION>",
                            "PROC-DECLARATION>"};
  return p[kind];
}

// ---- listings ----

void print_record(std::int64_t rec, const std::string& shown, bool listing, std::int64_t kind) {
  DefineStore& s = S();
  const DefRecord& d = s(rec);
  const std::string sep = listing ? "= " : " set to ";
  if (kind == KIND_SYMBOL) {
    if (d.DEF_TYPE == "ST") wrout(" " + shown + "=\"" + d.DEF_TEXT + "\" (string) ");
    else if (d.DEF_TYPE == "DP") wrout(" " + shown + "=" + ff::G(d.DEF_REAL, 14, 6) + " (real)");
    else if (d.DEF_TYPE == "LO") wrout(" " + shown + "=\"" + d.DEF_TEXT + "\" (logical) ");
    else if (d.DEF_TYPE == "DC")
      wrout(" " + shown + "= (" + ff::G(d.DEF_COMPLEX.real(), 14, 6) + "," + ff::G(d.DEF_COMPLEX.imag(), 14, 6) +
            ")  (complex)");
    else dsperr("WDSUB", "Corrupt variable tables");
    return;
  }
  if (kind == KIND_BUFFER) return;
  // A declared parameter without a default is listed with this placeholder instead of a blank
  // value, which shows which names an invocation still has to supply.
  auto text = [](const DefRecord& r) { return r.DEF_TEXT_LENGTH() <= 0 ? std::string("<value required>") : r.DEF_TEXT; };
  if (kind == KIND_PARAM) wrout(" " + shown + sep + text(d));
  else wrout(" PROCEDURE " + shown + sep + text(d));
  // Long values and procedure texts span several records; the later pieces follow on lines of
  // their own, without the name.
  for (std::int64_t p = d.DEF_CONT; p != 0; p = s(p).DEF_CONT) wrout(" " + text(s(p)));
}

}  // namespace

// Walks the tree without recursion: DEF_CHILD leads down, DEF_NEXT leads to the sibling, and the
// stack of ancestors gives the way back up. Compound entries print no line of their own; their
// names become the dotted prefix of the leaves below them. A non-empty top replaces the first
// component of each name.
void defcdump(std::int64_t first, bool listing, std::int64_t scope, std::int64_t kind, std::string_view top) {
  DefineStore& s = S();
  if (first == 0) return;
  std::vector<std::int64_t> anc;  // compound ancestors
  std::int64_t p = first;
  const std::string sign = kind == KIND_SYMBOL ? "$" : kind == KIND_PARAM ? "&" : "";
  // One digit is shown whatever the depth, so scope 12 appears as _2_.
  const std::string prefix = "_" + std::to_string(scope % 10) + "_";
  for (;;) {
    // A loop and not a single step, because the end of a child list may also be the end of its
    // parent's list; it climbs until some ancestor has a sibling, and an empty stack means the
    // walk is over.
    while (p == 0) {
      if (anc.empty()) return;
      p = s(anc.back()).DEF_NEXT;
      anc.pop_back();
    }
    if (s(p).DEF_CHILD != 0) {
      anc.push_back(p);
      p = s(p).DEF_CHILD;
      continue;
    }
    std::string name;
    // With ancestors A and B, leaf C and top X, this loop builds "X.B" and the lines after it
    // complete "X.B.C". Without ancestors, top replaces the leaf's own name.
    for (std::size_t k = 0; k < anc.size(); ++k) {
      if (k > 0) name += ".";
      name += (k == 0 && !top.empty()) ? std::string(top) : s(anc[k]).DEF_NAME;
    }
    if (!anc.empty()) name += ".";
    name += (anc.empty() && !top.empty()) ? std::string(top) : s(p).DEF_NAME;
    std::string shown = kind == KIND_PROC ? prefix + name : sign + prefix + name;
    print_record(p, shown, listing, kind);
    p = s(p).DEF_NEXT;
  }
}

// Skips the lead characters of the query, two for symbols and parameters and one for procedures
// and buffers, so the procedure query "?abc" looks for "abc". A query with nothing after them
// lists all scopes, from the current one outward to scope 1.
void defvardump(std::string_view word, std::int64_t kind) {
  DefineStore& s = S();
  std::size_t start = (kind == KIND_SYMBOL || kind == KIND_PARAM) ? 2 : 1;  // 0-based
  if (word.size() <= start) {
    if (kind == KIND_SYMBOL) {
      wrout(" Current Symbol Table");
      wrout(" NOTE: The scope number (#) of $<name> is shown as $_#_<name> ");
    } else if (kind == KIND_PARAM) {
      wrout(" Current Define Parameters");
      wrout(" NOTE: The scope number (#) of &<name> is shown as &_#_<name> ");
    } else if (kind == KIND_PROC) {
      wrout(" Current Procedures");
      wrout(" NOTE: The scope number (#) of the procedure is shown as _#_<name> ");
    }
    for (std::int64_t sc = s.SCOPE_LEVEL; sc >= 1; --sc)
      defcdump(s.SCOPE_LIST[static_cast<std::size_t>(sc)][static_cast<std::size_t>(kind)], true, sc, kind, "");
    return;
  }
  std::string name(word.substr(start, 160));
  symidx(name, VARMAX, true);
  bool listed = false;
  // A name may exist in several scopes. Each round resumes one below the scope that matched, so a
  // hidden outer definition is listed after the inner one.
  for (std::int64_t sc = s.SCOPE_LEVEL; sc >= 1;) {
    FindResult f = deffindrec(name, sc, kind, false, false);
    if (!(f.found || f.conflict) || f.record == 0) break;
    // On a conflict without a full match, just the first name_length characters serve as the top
    // name.
    std::string top = f.conflict && !f.found ? name.substr(0, static_cast<std::size_t>(f.name_length)) : name;
    std::int64_t save = s(f.record).DEF_NEXT;
    // The record sits in a live sibling list and defcdump follows DEF_NEXT. Cutting the link
    // limits the listing to this entry and its components; it must be put back before anything
    // else walks the list, or the entries behind it are lost.
    s(f.record).DEF_NEXT = 0;
    defcdump(f.record, true, f.scope, kind, top);
    s(f.record).DEF_NEXT = save;
    listed = true;
    sc = f.scope - 1;
  }
  if (!listed) dsperr("DEFVARDUMP", "variable not found");
}

namespace {

// Appends a word to a value chain (new piece on a new line or when full).
struct ValueWriter {
  // A head of 0 means that nothing is stored yet. defmacset relies on this to tell an empty value
  // from a filled one.
  std::int64_t head = 0, tail = 0;
  // Starts a new record when the word came from a new input line and the current piece has text,
  // or when the word would overfill the piece: 260 characters plus a word of 5 make 265, above
  // 263, so the word moves on whole. The name is put on the head record alone.
  void append(const std::string& word, bool new_line, bool first_word_names, const std::string& name) {
    DefineStore& s = S();
    if (head == 0) {
      head = tail = defnewrec();
      if (head == 0) return;
      if (first_word_names) {
        s(head).DEF_NAME = name;
        s(head).DEF_NAME_LENGTH = static_cast<std::int64_t>(name.size());
      }
    } else if ((new_line && !s(tail).DEF_TEXT.empty()) || s(tail).DEF_TEXT.size() + word.size() > PIECE_MAX) {
      std::int64_t n = defnewrec();
      if (n == 0) return;
      s(tail).DEF_CONT = n;
      tail = n;
    }
    s(tail).DEF_TEXT += word;
  }
};

// Puts back the quotes that the reader stripped, so the text still reads as a quoted word when it
// is expanded later. The quotes count toward the length limit.
std::string stored_word() {
  const Reader& r = rdr();
  std::string w = r.QUOTED ? "\"" + r.CURRENT_WORD + "\"" : r.CURRENT_WORD;
  if (w.size() > PIECE_MAX) {
    dsperr("DEFMACSET", "parameter too long");
    w.resize(PIECE_MAX);
  }
  return w;
}

}  // namespace

// Reads one argument list; the current word is its "(".
void defmacset(bool& done, bool& error, int kind) {
  Reader& r = rdr();
  DefineStore& s = S();
  done = false;
  // Stays set for the whole list and is cleared at the bottom. For that reason the error exits
  // inside the loop use break and not return: the substitution flags saved below are restored
  // there too.
  r.BINDING_MODE = true;
  bool sym = r.SYMBOL_SUBSTITUTION, par = r.PARAM_SUBSTITUTE;
  // Remembers where the list began. Level and unit are both compared, since the same level can
  // later belong to a different unit. The test is applied for kind 2, where a module declaration
  // must not run on past the end of its own file.
  const std::int64_t lev = r.STREAM_LEVEL, unit = r.STREAM_UNIT[static_cast<std::size_t>(lev)];
  auto stream_changed = [&] { return r.STREAM_LEVEL != lev || r.STREAM_UNIT[static_cast<std::size_t>(lev)] != unit; };
  // The caller has already consumed the opening parenthesis, so the count starts at one and the
  // list ends when it reaches zero.
  int depth = 1;
  bool abandon = false;
  const std::string prompt = kind_prompt(kind);
  while (depth >= 1 && !abandon) {
    // Names are read with both substitutions off; otherwise &name would be replaced by its current
    // value before it could be taken as the name to bind. Reading a value turns parameter
    // substitution on, hence the reset on each round.
    r.PARAM_SUBSTITUTE = false;
    r.SYMBOL_SUBSTITUTION = false;
    nextw2(prompt);
    if (kind == 2 && stream_changed()) {
      error = true;
      break;
    }
    if (r.INPUT_EOF) {
      error = true;
      break;
    }
    if (word_key(4) == "HELP") {
      zebhelp("zeb-define");
      continue;
    }
    if (unquoted(")")) {
      --depth;
      continue;
    }
    // While statements are being passed over, nothing is stored, but parentheses are still counted
    // so that reading stops at the matching one.
    if (!r.go()) {
      if (unquoted("(")) ++depth;
      continue;
    }
    // Asks the caller to call off the expansion. The loop goes on to the closing parenthesis, so
    // the rest of the list is consumed and not read as statements.
    if (unquoted("*")) {
      done = true;
      continue;
    }
    if (unquoted("?")) {
      wrout(" Current Define Parameters");
      wrout(" NOTE: The scope number (#) of &<name> is shown as &_#_<name>");
      for (std::int64_t sc = s.SCOPE_LEVEL; sc >= 1; --sc)
        defcdump(s.SCOPE_LIST[static_cast<std::size_t>(sc)][KIND_PARAM], true, sc, KIND_PARAM, "");
      continue;
    }
    // An entry.
    std::string name = r.CURRENT_WORD;
    // The ampersand is optional, so "&x=1;" and "x=1;" bind the same parameter. A lone ampersand
    // leaves no name and is reported.
    if (!name.empty() && name[0] == '&') name.erase(0, 1);
    if (name.empty()) {
      dsperr("DEFMACSET", "parameter name must immediately follow &");
      continue;
    }
    if (static_cast<std::int64_t>(name.size()) > VARMAX) {
      dsperr("DEFMACSET", "parameter name too long; truncated");
      name.resize(static_cast<std::size_t>(VARMAX));
    }
    symidx(name, VARMAX, true);
    // An invocation may set just what the declaration list put into ARGUMENT_SCOPE before it. This
    // is why the declaration has to be bound first.
    if (kind == 1 || kind == 4) {
      FindResult f = deffindrec(name, s.ARGUMENT_SCOPE, KIND_PARAM, false, false);
      if (!f.found) {
        error = true;
        wrndie(-5, kind == 1 ? "MODULE" : "PROCEDURE",
               (kind == 1 ? "undeclared module parameter: " : "undeclared procedure parameter: ") + name);
        continue;
      }
    }
    r.NEW_LINE_READ = false;
    // Value text keeps the case in which it was typed. Parameters inside it are substituted while
    // it is read, whereas symbol substitution is still off, so symbols are stored by name.
    r.UPPER_CASE = false;
    r.PARAM_SUBSTITUTE = true;
    const std::string vprompt = name + "=";
    nextw2(vprompt);
    // The equals sign may be left out: any other word is handed back and becomes the first word of
    // the value.
    if (!unquoted("=")) savewd();
    ValueWriter v;
    for (;;) {
      // Cleared before each read, so that afterwards it tells whether this very word came from a
      // new line.
      r.NEW_LINE_READ = false;
      nextw2(vprompt);
      if ((kind == 2 && stream_changed()) || r.INPUT_EOF) {
        abandon = true;
        if (r.INPUT_EOF) error = true;
        break;
      }
      // Parentheses inside a value nest. In "(x=(a b))" the count goes 1, 2, 1, and the inner pair
      // is stored with the value; the last one brings it to 0 and ends both the value and the
      // list, so the final entry needs no semicolon.
      if (unquoted("(")) ++depth;
      else if (unquoted(")")) --depth;
      if (unquoted(";") || depth < 1) break;
      if (!error) v.append(stored_word() + " ", r.NEW_LINE_READ, true, name);
    }
    r.UPPER_CASE = true;
    // An empty value has two meanings. In an invocation it is a deliberate blank, stored as one
    // space so that the required check below accepts it; in a declaration or DEFINE it marks the
    // parameter as required.
    if (v.head == 0 && !error) {
      v.head = defnewrec();
      if (v.head != 0) {
        s(v.head).DEF_NAME = name;
        s(v.head).DEF_NAME_LENGTH = static_cast<std::int64_t>(name.size());
        if (kind == 1 || kind == 4) s(v.head).DEF_TEXT = " ";
        else s(v.head).DEF_REQUIRED = true;
      }
    }
    if (v.head == 0) {
      error = true;
      continue;
    }
    // The error flag is not cleared within this function, so after one bad entry the later ones
    // are still parsed, to reach the end of the list, but their records are released and not
    // bound.
    if (error) {
      std::int64_t h = v.head;
      deffreerec(h, true);
      continue;
    }
    // Invocation values are echoed from message level 5, declarations and DEFINE entries from
    // level 10.
    std::int64_t lvl = (kind == 1 || kind == 4) ? 5 : 10;
    if (timer().MESSAGE_LEVEL >= lvl) {
      // defcdump follows DEF_NEXT, so it must be 0 for the echo to show this entry alone.
      s(v.head).DEF_NEXT = 0;
      defcdump(v.head, false, defgetssc(s.ARGUMENT_SCOPE), KIND_PARAM, "");
    }
    deffindrec(name, s.ARGUMENT_SCOPE, KIND_PARAM, true, true);
    definsrec(v.head, s.ARGUMENT_SCOPE, KIND_PARAM);
  }
  // Runs once the supplied values have replaced the defaults. A negative text length marks a
  // parameter that was declared without a default and not supplied. The loop does not stop at the
  // first one, so a single pass names all that are missing.
  if (r.go() && (kind == 1 || kind == 4) && !error && !done) {
    for (std::int64_t p = s.SCOPE_LIST[static_cast<std::size_t>(s.ARGUMENT_SCOPE)][KIND_PARAM]; p != 0;
         p = s(p).DEF_NEXT) {
      if (s(p).DEF_NAME_LENGTH > 0 && s(p).DEF_TEXT_LENGTH() < 0) {
        wrout(std::string(kind == 1 ? " %MODULE-ERR: " : " %PROCEDURE-ERR: ") + "required parameter not defined: " +
              s(p).DEF_NAME);
        error = true;
      }
    }
  }
  r.PARSER_DONE = false;
  r.BINDING_MODE = false;
  r.SYMBOL_SUBSTITUTION = sym;
  r.PARAM_SUBSTITUTE = par;
}

// ---- DEFINE ----

void miscom_define() {
  Reader& r = rdr();
  DefineStore& s = S();
  defnextw2(3);
  if (!unquoted("(")) {
    wrout(" %DEFINE-ERR: ( expected but not found.");
    r.ERROR_FLAG = true;
    return;
  }
  // The two scopes can differ: definitions are stored in the scope that defgetssc picks for the
  // current level, while binding starts from the level itself.
  s.ARGUMENT_SCOPE = defgetssc(s.SCOPE_LEVEL);
  s.BINDING_SCOPE = s.SCOPE_LEVEL;
  // The "*" request is not looked at afterwards, because a DEFINE has no expansion to call off.
  bool done = false;
  defmacset(done, r.ERROR_FLAG, 3);
}

// ---- MODULE statement and module files ----

namespace {

void module_bind_fail() { wrndie(-5, "MODULE", "module expansion failed."); }

// Marks the current scope as having its arguments bound. Type 0 is left alone by this helper and
// by type1_to_2, which turns the 1 into 2 once both lists have been read without error.
void set_type1_for_binding() {
  DefineStore& s = S();
  std::size_t lv = static_cast<std::size_t>(s.SCOPE_LEVEL);
  if (s.SCOPE_TYPE[lv] != 0) s.SCOPE_TYPE[lv] = 1;
}
void type1_to_2() {
  DefineStore& s = S();
  std::size_t lv = static_cast<std::size_t>(s.SCOPE_LEVEL);
  if (s.SCOPE_TYPE[lv] == 1) s.SCOPE_TYPE[lv] = 2;
}

}  // namespace

void miscom_module() {
  Reader& r = rdr();
  DefineStore& s = S();
  defnextw2(2);
  if (!unquoted("(")) {
    wrout(" %MODULE-ERR: ( expected but not found.");
    r.ERROR_FLAG = true;
    module_bind_fail();
    return;
  }
  set_type1_for_binding();
  s.ARGUMENT_SCOPE = s.BINDING_SCOPE = s.SCOPE_LEVEL;
  bool done = false;
  // defmacset does not reset its error argument and discards entries while it is true, so a flag
  // left over from an earlier statement would make it drop the whole list.
  r.ERROR_FLAG = false;
  defmacset(done, r.ERROR_FLAG, 2);
  if (r.ERROR_FLAG) return module_bind_fail();
  if (done) return;
  defnextw2(1);
  if (!unquoted("(")) {
    wrout(" %MODULE-ERR: ( expected but not found.");
    r.ERROR_FLAG = true;
    return module_bind_fail();
  }
  // Arguments are stored in the module's scope, but the binding scope is that of the caller, one
  // level out: 2 for a module at level 3. Level 1 has nothing outside it and stays 1.
  s.BINDING_SCOPE = std::max<std::int64_t>(s.SCOPE_LEVEL - 1, 1);
  defmacset(done, r.ERROR_FLAG, 1);
  if (r.ERROR_FLAG) return module_bind_fail();
  type1_to_2();
}

// Binds a module whose declaration and arguments lie in different streams. The declaration list is
// read from the module file at level L, then the reader is switched to the including line at L-1
// for the argument list, then back to L to go on behind the declaration. The file's level and
// scope must already be open, as failure closes both, and L must be at least 1 because level L-1
// is used.
void module_file(std::int64_t /*unit*/) {
  Reader& r = rdr();
  DefineStore& s = S();
  const std::int64_t L = r.STREAM_LEVEL;
  const std::int64_t unitL = r.STREAM_UNIT[static_cast<std::size_t>(L)];
  const std::int64_t unitB = r.STREAM_UNIT[static_cast<std::size_t>(L - 1)];
  const bool recL = r.STREAM_RECORDED[static_cast<std::size_t>(L)];
  const bool recB = r.STREAM_RECORDED[static_cast<std::size_t>(L - 1)];
  const bool inter = r.INTERACTIVE;
  r.INTERACTIVE = false;
  bool sym = r.SYMBOL_SUBSTITUTION, par = r.PARAM_SUBSTITUTE;
  r.SYMBOL_SUBSTITUTION = false;
  r.PARAM_SUBSTITUTE = false;
  bool done = false;
  set_type1_for_binding();
  bool closing = false, restoring = false, error = false;
  // Reading past the end of a file changes the current stream without a failure at the call, so
  // each phase checks afterwards that level and unit are still the expected ones.
  auto at = [&](std::int64_t lev, std::int64_t unit) {
    return r.STREAM_LEVEL == lev && r.STREAM_UNIT[static_cast<std::size_t>(lev)] == unit;
  };
  // The first word (MODULE or MACRO) is read again from the rewound file.
  nextw2("MODULE-DECLARATION>");
  defnextw2(2);
  do {
    // The file's level is no longer current here, so neither closing nor restoring is requested,
    // unlike the failures below that happen while the file is still being read.
    if (!at(L, unitL)) {
      wrout(" %MODULE-ERR: ( expected but not found.");
      error = true;
      break;
    }
    // Three separate marks: error reports the failure, closing shuts the file and drops its scope,
    // and restoring makes the including line current again. Once the reader has been switched to
    // that line, failures leave out restoring.
    if (!unquoted("(")) {
      wrout(" %MODULE-ERR: ( expected but not found.");
      error = closing = restoring = true;
      break;
    }
    s.ARGUMENT_SCOPE = s.BINDING_SCOPE = s.SCOPE_LEVEL;
    bool lerr = false;
    defmacset(done, lerr, 2);
    // The position is checked as well as lerr, because defmacset can stop at a stream change
    // inside a value without setting its error flag.
    if (!at(L, unitL)) {
      wrout(" %MODULE-ERR: bad module definiton.");
      error = true;
      break;
    }
    if (lerr) {
      error = closing = restoring = true;
      break;
    }
    cut_ring_line();
    // Saves what follows the declaration list on its line before COMLYN is overwritten by the
    // including line; it becomes the current line again at the end. LINE_POSITION counts from 1,
    // so position 5 copies from index 4.
    std::string rest = r.LINE_POSITION <= r.LINE_LENGTH()
                           ? r.COMLYN.substr(static_cast<std::size_t>(std::max<std::int64_t>(r.LINE_POSITION - 1, 0)))
                           : std::string(" ");
    r.INTERACTIVE = inter;
    // From here the including line, kept in SAVED_LINE[L], is the input.
    r.STREAM_LEVEL = L - 1;
    r.COMLYN = r.SAVED_LINE[static_cast<std::size_t>(L)];
    if (r.COMLYN.empty()) r.COMLYN = " ";
    if (recL) {
      append_ring_line(r.COMLYN);
      mark_line_in_ring();
    }
    r.LINE_POSITION = 1;
    r.WORD_START = 1;
    // A word handed back while reading the module file must not turn up as the first word of the
    // including line.
    r.WORD_SAVED = false;
    defnextw2(1);
    if (!at(L - 1, unitB) || !unquoted("(")) {
      wrout(" %MODULE-ERR: ( expected but not found.");
      error = closing = true;
      break;
    }
    s.BINDING_SCOPE = std::max<std::int64_t>(s.SCOPE_LEVEL - 1, 1);
    bool aerr = false;
    defmacset(done, aerr, 1);
    if (!at(L - 1, unitB)) {
      wrout(" %MODULE-ERR: bad module invocation.");
      aerr = true;
    }
    if (aerr) {
      error = closing = true;
      break;
    }
    cut_ring_line();
    if (done) {
      wrout(" MODULE: module expansion aborted.");
      r.INTERACTIVE = inter;
      closing = true;
      break;
    }
    r.STREAM_RECORDED[static_cast<std::size_t>(L - 1)] = recB;
    r.STREAM_LEVEL = L;
    // Text behind the argument list belongs to the including stream. It goes back into the saved
    // line without the list, so the arguments are not read a second time when that line is
    // resumed.
    std::string after = r.LINE_POSITION <= r.LINE_LENGTH()
                            ? r.COMLYN.substr(static_cast<std::size_t>(std::max<std::int64_t>(r.LINE_POSITION - 1, 0)))
                            : std::string();
    r.SAVED_LINE[static_cast<std::size_t>(L)] = after.empty() ? std::string(" ") : after;
    r.STREAM_RECORDED[static_cast<std::size_t>(L)] = recL;
    r.INPUT_EOF = r.ERROR_FLAG = r.WORD_SAVED = r.RAW_MODE = r.OPERATOR_MODE = false;
    r.INTERACTIVE = false;
    r.COMLYN = rest;
    if (recL) append_ring_line(r.COMLYN);
    r.LINE_POSITION = 1;
    r.WORD_START = 1;
    type1_to_2();
  } while (false);
  // Reached by every path, since failures above leave the one-pass loop with break. The caller's
  // substitution settings therefore come back after failure as well as success.
  r.SYMBOL_SUBSTITUTION = sym;
  r.PARAM_SUBSTITUTE = par;
  if (r.STREAM_UNIT[static_cast<std::size_t>(r.STREAM_LEVEL)] == unitB) r.STREAM_RECORDED[static_cast<std::size_t>(L - 1)] = recB;
  if (error) module_bind_fail();
  if (closing) {
    bool e = false;
    vclose(unitL, "KEEP", e);
    defclose(L);
    defkilscope();
  }
  // Puts the including line back from its beginning, for failures that came before the switch to
  // it.
  if (restoring) {
    r.INTERACTIVE = inter;
    r.STREAM_LEVEL = L - 1;
    r.COMLYN = r.SAVED_LINE[static_cast<std::size_t>(L)];
    if (r.COMLYN.empty()) r.COMLYN = " ";
    if (recB) append_ring_line(r.COMLYN);
    r.LINE_POSITION = 1;
    r.WORD_START = 1;
  }
  if (closing && !restoring && r.STREAM_LEVEL == L) {
    // The module file's own level was still current: drop back to the including line.
    r.STREAM_LEVEL = L - 1;
  }
  r.PARSER_DONE = false;
  r.ERROR_FLAG = false;
}

// ---- procedures ----

namespace {

// Stores a procedure as one DEF_CONT chain: the head with the name and the start of the argument
// list, further pieces of that list, a record named BODY, then one record for each further body
// line. The current word must be the procedure name. All substitution is off, so parameters are
// resolved at a call and not here.
void defprocset(bool& error) {
  Reader& r = rdr();
  DefineStore& s = S();
  bool sym = r.SYMBOL_SUBSTITUTION, up = r.UPPER_CASE, par = r.PARAM_SUBSTITUTE;
  r.SYMBOL_SUBSTITUTION = r.UPPER_CASE = r.PARAM_SUBSTITUTE = false;
  std::int64_t head = defnewrec();
  auto restore = [&] {
    r.SYMBOL_SUBSTITUTION = sym;
    r.UPPER_CASE = up;
    r.PARAM_SUBSTITUTE = par;
  };
  if (head == 0) {
    error = true;
    return restore();
  }
  std::string pname = r.CURRENT_WORD.substr(0, static_cast<std::size_t>(VARMAX));
  s(head).DEF_NAME = pname;
  s(head).DEF_NAME_LENGTH = static_cast<std::int64_t>(pname.size());
  defnextw2(5);
  if (!unquoted("(")) {
    wrout(" %PROCEDURE-ERR: ( expected but not found.");
    error = true;
    deffreerec(head, true);
    return restore();
  }
  s(head).DEF_TEXT = "(";
  std::int64_t tail = head;
  int depth = 1;
  while (depth > 0) {
    r.NEW_LINE_READ = false;
    defnextw2(5);
    if (r.INPUT_EOF) {
      error = true;
      break;
    }
    if (unquoted("(")) ++depth;
    else if (unquoted(")")) --depth;
    std::string w = stored_word();
    // Drops the blank left by the last word, so "(a " becomes "(a) ".
    if (unquoted(")") && depth == 0) {
      std::string& t = s(tail).DEF_TEXT;
      if (!t.empty() && t.back() == ' ') t.pop_back();
      t += ") ";
      break;
    }
    // The extra 1 is the blank added after each word.
    if ((r.NEW_LINE_READ && !s(tail).DEF_TEXT.empty()) || s(tail).DEF_TEXT.size() + w.size() + 1 > PIECE_MAX) {
      std::int64_t n = defnewrec();
      if (n == 0) {
        // Without a record the text is lost, but reading goes on to the closing parenthesis so
        // that the remaining words are not taken for statements.
        error = true;
        continue;
      }
      s(tail).DEF_CONT = n;
      tail = n;
    }
    s(tail).DEF_TEXT += w + " ";
  }
  std::int64_t body = defnewrec();
  if (body == 0) error = true;
  else {
    // The body record is linked even if the argument list failed, so releasing the head frees the
    // whole chain.
    s(tail).DEF_CONT = body;
    s(body).DEF_NAME = "BODY";
    s(body).DEF_NAME_LENGTH = 4;
    tail = body;
    // Text on the same line behind the argument list is the first line of the body. Moving the
    // position to the end of the line makes the next read fetch a new one.
    if (r.LINE_POSITION < r.LINE_LENGTH()) s(body).DEF_TEXT = r.COMLYN.substr(static_cast<std::size_t>(r.LINE_POSITION));
    r.LINE_POSITION = r.LINE_LENGTH();
  }
  r.UPPER_CASE = true;
  if (!error) {
    // One word is read to look for ENDP, then the whole line is stored and the rest of it skipped.
    // ENDP is therefore recognised just as the first word of a line.
    for (;;) {
      nextw2("PROC-BODY>");
      if (word_key(4) == "ENDP") break;
      if (r.INPUT_EOF) {
        dsperr("PROC-BODY>", "EOF encountered");
        break;
      }
      if (s(tail).DEF_TEXT.empty()) {
        s(tail).DEF_TEXT = r.COMLYN;
      } else {
        std::int64_t n = defnewrec();
        if (n == 0) break;
        s(tail).DEF_CONT = n;
        tail = n;
        s(n).DEF_TEXT = r.COMLYN;
      }
      r.LINE_POSITION = r.LINE_LENGTH();
    }
    if (body != 0 && s(body).DEF_TEXT.empty()) s(body).DEF_TEXT = " ";
  }
  if (error) {
    deffreerec(head, true);
    return restore();
  }
  if (timer().MESSAGE_LEVEL >= 10) {
    s(head).DEF_NEXT = 0;
    defcdump(head, false, defgetssc(s.SCOPE_LEVEL), KIND_PROC, "");
  }
  // The chain joins the procedure list after it is complete, so a lookup cannot meet a half-built
  // procedure.
  std::int64_t T = defgetssc(s.SCOPE_LEVEL);
  deffindrec(pname, T, KIND_PROC, true, true);
  definsrec(head, T, KIND_PROC);
  restore();
}

// PENDING_LINES is a stack for each stream level: the text pushed last is the first in line.
// Callers push in reverse order of reading. Returns 0 if no record is available.
std::int64_t push_held(const std::string& text) {
  Reader& r = rdr();
  DefineStore& s = S();
  std::int64_t n = defnewrec();
  if (n == 0) return 0;
  s(n).DEF_TEXT = text.substr(0, static_cast<std::size_t>(DEFTEXT_MAX));
  s(n).DEF_NAME_LENGTH = 1;
  std::size_t lev = static_cast<std::size_t>(r.STREAM_LEVEL);
  s(n).DEF_NEXT = s.PENDING_LINES[lev];
  s.PENDING_LINES[lev] = n;
  return n;
}

// The inline mark is taken and cleared before the scope is opened, so it applies to this one call
// and not to a later one.
void open_call_scope() {
  Reader& r = rdr();
  DefineStore& s = S();
  bool inl = r.INLINE_PENDING;
  r.INLINE_PENDING = false;
  defnewscope();
  if (inl) s.SCOPE_TYPE[static_cast<std::size_t>(s.SCOPE_LEVEL)] = 1;
}

// Consumes a balanced list after the procedure name. If the next word opens no list it is handed
// back, since it belongs to the following statement; end of input stops the skip.
void skip_argument_list() {
  Reader& r = rdr();
  nextwd("PROC-INVOCATION>");
  if (!unquoted("(")) {
    savewd();
    return;
  }
  int depth = 1;
  while (depth > 0) {
    nextwd("PROC-INVOCATION>");
    if (r.INPUT_EOF) return;
    if (unquoted("(")) ++depth;
    else if (unquoted(")")) --depth;
  }
}

// A CALL that cannot run (no such procedure, or no scope left for it) is
// reported and its argument list passed over; it leaves the calling line
// whole in the ring, so a replay can tell it from one that ran.
bool call_refused(const FindResult& f, const std::string& pname) {
  Reader& r = rdr();
  if (!f.found || f.conflict) {
    if (r.go()) {
      // Without this the argument list would be read as statements.
      wrndie(-5, "PROCEDURE", "undefined procedure: " + pname);
    }
  } else if (S().SCOPE_LEVEL >= MAXSCOPE) {
    // Its parameters would go into the caller's scope and its end would close it.
    defnewscope();
  } else {
    return false;
  }
  skip_argument_list();
  return true;
}

// Runs a call in two expansions. The stored argument list is expanded first and read as a
// declaration, then the list at the call is read against it, and once both are bound the body is
// expanded. The procedure is looked up before the new scope is opened, from the caller's level.
void defprocinv(bool& done, bool& error) {
  Reader& r = rdr();
  DefineStore& s = S();
  std::string pname = r.CURRENT_WORD;
  FindResult f = deffindrec(pname, s.SCOPE_LEVEL, KIND_PROC, false, false);
  if (call_refused(f, pname)) return;
  cut_ring_line();  // a replay finds the lists and the body in the ring lines that follow
  std::string rest = r.LINE_POSITION <= r.LINE_LENGTH()
                         ? r.COMLYN.substr(static_cast<std::size_t>(std::max<std::int64_t>(r.LINE_POSITION - 1, 0)))
                         : std::string(" ");
  // The rest of the calling line is held before the declaration is expanded, so that the
  // declaration is read first and the caller's arguments follow it.
  if (push_held(rest) == 0 || push_held("") == 0) return;
  ModFlags none;
  defsubexpa(1, 0, f.record, false, false, false, false, 1, false, false, none);
  // Leaves nothing to read on the current line, so the next word comes from the expanded text.
  r.LINE_POSITION = r.LINE_LENGTH();
  open_call_scope();
  nextw2("PROC-DECLARATION>");
  done = false;
  if (unquoted("(")) {
    s.ARGUMENT_SCOPE = s.BINDING_SCOPE = s.SCOPE_LEVEL;
    defmacset(done, error, 5);
  } else {
    wrout(" %PROCEDURE-ERR: ( expected but not found.");
    error = true;
  }
  if (!error && !done) {
    nextw2("PROC-INVOCATION>");
    if (!unquoted("(")) {
      wrout(" %PROCEDURE-ERR: ( expected but not found.");
      error = true;
    } else {
      // The values go into the new scope, but the binding scope is the caller's level, as for a
      // module.
      s.BINDING_SCOPE = std::max<std::int64_t>(s.SCOPE_LEVEL - 1, 1);
      defmacset(done, error, 4);
    }
  }
  if (!done && !error) {
    cut_ring_line();  // the rest of this line follows the body
    push_held(r.COMLYN);
    defsubexpa(1, r.LINE_POSITION - 2, f.record, false, false, false, false, 2, false, false, none);
    type1_to_2();
    r.LINE_POSITION = r.LINE_LENGTH();
    return;
  }
  // An error or a "*" ends up here: the scope opened for the call is removed again and the rest of
  // the line is passed over.
  defkilscope();
  r.LINE_POSITION = r.LINE_LENGTH();
}

// On a replay the expanded lines are already in the ring, so no text is expanded again. What has
// to be repeated is opening the scope and binding the two lists, because parameter values may
// differ from one pass to the next.
void call_replay() {
  Reader& r = rdr();
  DefineStore& s = S();
  // The first pass cut the ring line after the name of a call that ran; one
  // that did not run left its arguments there and is refused again, since a
  // replay cannot expand a body the ring does not hold.
  nextw2("PROCEDURE-NAME=");
  if (r.COMLYN.find_first_not_of(' ', static_cast<std::size_t>(std::max<std::int64_t>(r.LINE_POSITION - 1, 0))) !=
      std::string::npos) {
    const std::string pname = r.CURRENT_WORD;
    FindResult f = deffindrec(pname, s.SCOPE_LEVEL, KIND_PROC, false, false);
    if (!call_refused(f, pname)) {
      wrndie(-5, "PROCEDURE", "procedure " + pname + " is declared after its first call in this loop");
      skip_argument_list();
    }
    return;
  }
  open_call_scope();
  if (!r.go()) return;
  nextw2("PROC-DECLARATION>");
  bool done = false, error = false;
  if (unquoted("(")) {
    s.ARGUMENT_SCOPE = s.BINDING_SCOPE = s.SCOPE_LEVEL;
    defmacset(done, error, 5);
  } else {
    wrout(" %PROCEDURE-ERR: ( expected but not found.");
    error = true;
  }
  if (error) return wrndie(-5, "PROCEDURE", "procedure expansion failed.");
  if (done) return;
  nextw2("PROC-INVOCATION>");
  if (unquoted("(")) {
    s.BINDING_SCOPE = std::max<std::int64_t>(s.SCOPE_LEVEL - 1, 1);
    defmacset(done, error, 4);
  } else {
    wrout(" %PROCEDURE-ERR: ( expected but not found.");
    error = true;
  }
  if (error) return wrndie(-5, "PROCEDURE", "procedure expansion failed.");
  type1_to_2();
}

}  // namespace

void miscom_procedure() {
  Reader& r = rdr();
  nextw2("PROCEDURE-NAME=");
  if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
    defvardump(r.CURRENT_WORD, KIND_PROC);
    return;
  }
  // defprocset sets this flag but does not clear it, and a leftover true would make it skip the
  // body and discard the procedure.
  r.ERROR_FLAG = false;
  defprocset(r.ERROR_FLAG);
}

void miscom_call() {
  Reader& r = rdr();
  DefineStore& s = S();
  bool recorded = r.STREAM_RECORDED[static_cast<std::size_t>(r.STREAM_LEVEL)];
  // Decided before the name is read, because call_replay reads the name itself.
  if (recorded && ring_replay_follows()) return call_replay();
  nextw2("PROCEDURE-NAME=");
  if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
    for (std::int64_t sc = s.SCOPE_LEVEL; sc >= 1; --sc)
      defcdump(s.SCOPE_LIST[static_cast<std::size_t>(sc)][KIND_PROC], true, sc, KIND_PROC, "");
    return;
  }
  s.ARGUMENT_SCOPE = s.BINDING_SCOPE = s.SCOPE_LEVEL;
  bool done = false;
  r.ERROR_FLAG = false;
  defprocinv(done, r.ERROR_FLAG);
  if (r.ERROR_FLAG) wrndie(-5, "PROCEDURE", "procedure expansion failed.");
}

// ---- buffers ----

namespace {

// Modes follow the TO option of dobuffer: 1 writes to unit 6, 2 to the display unit, 3 adds title
// lines, and 4 writes to the unit of the opened file. The buffer is left unchanged; emptying it is
// up to the caller.
void bfodump(std::int64_t buf, std::int64_t mode, std::int64_t unit) {
  DefineStore& s = S();
  TitleStore& t = title_store();
  // A dump to the titles replaces the existing ones unless accumulation is switched on.
  if (mode == 3 && t.TITLE_ACCUMULATE == 0) t.TITLE_COUNT = 0;
  std::int64_t dest = mode == 1 ? 6 : mode == 2 ? units().DISPLAY_UNIT : unit;
  auto emit = [&](std::string line) {
    if (mode == 3) {
      // The 1995th title is still accepted; from then on each further line is reported and
      // dropped.
      if (t.TITLE_COUNT + 1 > 1995) {
        wrndie(-1, "BUFFER", "exceeded MXTITL (COMAND) parameter --> recompile program");
        return;
      }
      // The limit applies to the buffer's text alone; the nine characters of " REMARKS " are added
      // after the cut.
      if (line.size() > 255) {
        wrndie(-1, "BUFFER", "line too long -- exceeded TITMAX");
        line.resize(255);
      }
      t.add(" REMARKS " + line);
      return;
    }
    if (!wrline(dest, line)) wrndie(-1, "BUFFER", "error writing on bufferunit.");
  };
  // Lines still buffered when the dump ends are checked here, not at a later write.
  auto flushed = [&] {
    if (mode != 3 && dest != 6 && !unit_flush(dest)) wrndie(-1, "BUFFER", "error writing on bufferunit.");
  };
  std::string work;
  for (std::int64_t p = s(buf).DEF_CONT; p != 0; p = s(p).DEF_CONT) {
    const DefRecord& d = s(p);
    // A record with name length 1 ends the line gathered so far. Text "ab", text "cd", a marker
    // and text "ef" give the lines "abcd" and "ef". A marker with nothing before it gives a line
    // with one blank.
    if (d.DEF_NAME_LENGTH == 1) {
      emit(work.empty() ? std::string(" ") : work);
      work.clear();
    } else if (!d.DEF_TEXT.empty()) {
      // A line holds at most 16384 characters: with 16380 gathered, a piece of 10 adds 4 and the
      // rest is dropped.
      if (work.size() < 16384) work += d.DEF_TEXT.substr(0, 16384 - work.size());
    }
  }
  if (!work.empty()) emit(work);
  flushed();
}

void dobuffer() {
  Reader& r = rdr();
  DefineStore& s = S();
  if (!r.go()) return;
  std::string name = r.CURRENT_WORD.substr(0, static_cast<std::size_t>(VARMAX));
  // Buffers are looked up and created in scope 1 whatever the current level, so one filled inside
  // a module or procedure is found again outside it.
  FindResult f = deffindrec(name, 1, KIND_BUFFER, false, true);
  std::int64_t buf = 0, mode = 1, unit = 6;
  if (f.found && !f.conflict) {
    buf = f.record;
    mode = s(buf).BUFFER_MODE;
    unit = s(buf).BUFFER_UNIT;
  } else {
    buf = defnewrec();
    if (buf == 0) return;
    s(buf).DEF_NAME = name;
    s(buf).DEF_NAME_LENGTH = static_cast<std::int64_t>(name.size());
    definsrec(buf, 1, KIND_BUFFER);
  }
  // The tail must stay on the last record of the chain, as new text is linked behind it. A tail
  // equal to the head means that the buffer is empty.
  std::int64_t tail = buf;
  while (s(tail).DEF_CONT != 0) tail = s(tail).DEF_CONT;
  auto append = [&](bool line_start, const std::string& text) {
    std::int64_t n = defnewrec();
    if (n == 0) return false;
    s(n).DEF_NAME_LENGTH = line_start ? 1 : 0;
    s(n).DEF_TEXT = text;
    s(tail).DEF_CONT = n;
    tail = n;
    return true;
  };
  // Releases the lines but keeps the head record, and with it the name and the list entry. The
  // tail has to move back to the head because the record it pointed to is gone.
  auto reset = [&] {
    std::int64_t c = s(buf).DEF_CONT;
    if (c != 0) deffreerec(c, true);
    s(buf).DEF_CONT = 0;
    tail = buf;
  };
  auto next_value = [&](const char* prompt) {
    nextwd(prompt);
    if (word_is("=")) nextwd(prompt);
  };
  pusend("BUFFER>");
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd("BUFFER>");
    std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-buffer");
    } else if (k == "RESE") {
      reset();
    } else if (word_key(2) == "TO") {
      next_value("TO=");
      std::string d = word_key(4);
      if (d == "FILE") {
        mode = 4;
        std::string fname;
        nextfi("DISPlay-file=", fname, 132);
        bool err = false;
        std::int64_t u = 6;
        assfil(fname, u, "WRITE", "FORMATTED", err);
        r.ERROR_FLAG = err;
        // A file that did not open leaves no unit: the buffer's lines are not
        // written to the log or to an earlier file in its place.
        unit = err ? 0 : u;
      } else if (d == "REMA") {
        mode = 3;
      } else if (d == "DISP") {
        mode = 2;
      } else if (d == "OUTP") {
        mode = 1;
      } else {
        wrndie(-5, "BUFFER", "invalid buffer output direction");
      }
    } else if (k == "FROM") {
      next_value("FROM=");
      if (word_key(4) == "BUFF") {
        next_value("FROM-BUFFER=");
        std::string src = r.CURRENT_WORD.substr(0, static_cast<std::size_t>(VARMAX));
        FindResult g = deffindrec(src, 1, KIND_BUFFER, false, true);
        if (!g.found || g.conflict) {
          wrndie(-5, "BUFFER", "named buffer not found");
        } else if (s(g.record).DEF_CONT != 0) {
          // If the buffer ends in an unfinished line, that line is closed first, so the copied
          // text does not run on from it.
          if (tail != buf && s(tail).DEF_NAME_LENGTH == 0) append(true, "");
          // The records are copied before they are linked, so the source can be reset later
          // without touching this buffer, and a buffer can take its own content without its chain
          // turning into a loop.
          std::int64_t copy = defcpylst(s(g.record).DEF_CONT);
          if (copy != 0) {
            s(tail).DEF_CONT = copy;
            while (s(tail).DEF_CONT != 0) tail = s(tail).DEF_CONT;
          }
        }
      } else {
        wrndie(-5, "BUFFER", "invalid buffer input source");
      }
    } else if (k == "FLUS") {
      // FLUSH writes and then empties the buffer, while DUMP writes and keeps the lines, so a
      // second DUMP repeats them.
      bfodump(buf, mode, unit);
      reset();
    } else if (k == "DUMP") {
      bfodump(buf, mode, unit);
    } else if (k == "DISP" || k == "LITE" || k == "CONC") {
      std::string text;
      if (!linsub(text, COMLYN_MAX, "", k == "LITE" ? 2 : 1)) continue;  // refused: nothing buffered
      r.LINE_POSITION = r.LINE_LENGTH();
      // DISPLAY and LITERAL begin a new line, CONCATENATE continues the current one: after "a",
      // adding "b" gives two lines or "ab". No marker is added to an empty buffer or behind one
      // left by NEXT, which would produce an extra blank line.
      if (k != "CONC" && tail != buf && s(tail).DEF_NAME_LENGTH != 1) {
        if (!append(true, "")) continue;
      }
      append(false, text);
    } else if (k == "NEXT") {
      append(true, "");
    } else {
      chkend("BUFFER>", r.PARSER_DONE);
    }
  }
  r.PARSER_DONE = false;
  // Destination and unit are kept in the head record, so a later BUFFER statement with the same
  // name goes on with them.
  s(buf).BUFFER_MODE = mode;
  s(buf).BUFFER_UNIT = unit;
}

}  // namespace

void miscom_buffer() {
  Reader& r = rdr();
  nextwd("BUFFER-NAME=");
  if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
    defvardump(r.CURRENT_WORD, KIND_BUFFER);
    return;
  }
  dobuffer();
}

}  // namespace zeb
