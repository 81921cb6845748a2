// The statements every parser accepts (miscom) and the SET statement.
#include "interpreter/control.hpp"
#include "interpreter/define.hpp"
#include "interpreter/modules.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "services/vfynum.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zeb {
using namespace std::string_view_literals;
namespace {

void to_line_end() {
  Reader& r = rdr();
  r.LINE_POSITION = r.LINE_LENGTH();
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string strip_prompt(std::string_view p) { return rtrim(std::string(p)); }

// A block with no words of its own: everything up to END goes to chkend.
void read_empty_block(const char* prompt) {
  pusend(prompt);
  bool done = false;
  while (!done) {
    nextwd(prompt);
    chkend(prompt, done);
  }
  rdr().PARSER_DONE = false;
}

// The unit a named file is open on, or 0.
std::int64_t open_unit_of(const std::string& name) {
  std::string n = name;
  std::int64_t len = 0, unit = 0;
  bool opened = false, fmt = false, wr = false;
  vinqre("FILE", n, 132, len, opened, fmt, wr, unit);
  return opened ? unit : 0;
}

// The rest of the line passed over in a skipped block.
void skip_line_text() {
  std::string sink;
  (void)linsub(sink, COMLYN_MAX, "", 3);
  to_line_end();
}

void display_statement(bool literal) {
  Reader& r = rdr();
  if (!r.go()) return skip_line_text();
  if (!linsub(r.DISPLAY_TEXT, COMLYN_MAX, "", literal ? 2 : 1)) return;  // refused: nothing shown
  to_line_end();
  // A display file is flushed at once: a lost line is reported by its own statement.
  const std::int64_t u = units().DISPLAY_UNIT;
  if (!wrline(u, r.DISPLAY_TEXT) || (u != 6 && !unit_flush(u))) wrndie(-1, "MISCOM", "error writing on display unit.");
}

void system_statement() {
  Reader& r = rdr();
  if (!r.go()) return skip_line_text();
  std::string cmd;
  if (!linsub(cmd, 4 * COMLYN_MAX, "", 2)) return;  // refused: nothing run
  to_line_end();
  if (cmd.size() > 160) {
    // A command cut to its field would run something other than what was written.
    wrout(" %SYSTEM-ERR: shell command longer than 160 characters; not run");
    return;
  }
  int st = run_shell(cmd);
  if (st == 127) wrout(" Can't execute shell; error=127");
  else if (st == -1) wrout(" Can't execute shell; error=-1");
}

void remarks_statement(std::string_view prompt) {
  Reader& r = rdr();
  TitleStore& t = title_store();
  if (!r.go()) return skip_line_text();
  if (t.TITLE_ACCUMULATE == 0) t.TITLE_COUNT = 0;
  for (;;) {
    if (t.TITLE_COUNT < 1995) {
      std::string line;
      if (!linsub(line, COMLYN_MAX, " REMARKS ", 1)) return;  // refused: not stored
      t.add(line);
      if (r.INTERACTIVE) wrout(line);
    } else {
      std::string sink;
      if (!linsub(sink, COMLYN_MAX, "", 3)) return;
      if (timer().MESSAGE_LEVEL >= 15) wrout(" MISCOM: exceeded maximum number of REMARKs - ignoring REMARK");
    }
    to_line_end();
    nextwd(prompt);
    std::string k = word_key(4);
    if (k == "TITL" || k == "REMA") continue;
    savewd();
    break;
  }
}

void checkversion() {
  Reader& r = rdr();
  std::string given;
  nextst("VERSION=", given, 160);
  std::string pv = "$ZEB_VERSION";
  wdsub(pv, 160);
  if (timer().MESSAGE_LEVEL >= 5) wrout(" Program version= " + pv + " File version= " + rtrim(given));
  if (rtrim(pv) != rtrim(given)) wrndie(-5, "MISCOM", "Version numbers do not match - aborting program.");
  (void)r;
}

// Reads "NAME=" value words of the file statements: the whole word, cut to n.
std::string value_word(std::string_view prompt, std::size_t n) {
  nextass(prompt);
  return rdr().CURRENT_WORD.substr(0, n);
}

void open_statement() {
  Reader& r = rdr();
  std::string form = "FORMATTED", access = "READ";
  nextfi("FILENAME=", r.INCLUDE_FILE_NAME, 132);
  std::string name = r.INCLUDE_FILE_NAME;
  pusend("OPEN>");
  bool done = false;
  while (!done) {
    nextwd("OPEN>");
    std::string k = word_key(4);
    if (k == "FORM") form = value_word("FORMat=", 12);
    else if (k == "ACCE") access = value_word("ACCEss=", 12);
    else chkend("OPEN>", done);
  }
  r.PARSER_DONE = false;
  std::int64_t unit = 0;
  bool err = false;
  assfil(name, unit, access, form, err);
}

void close_statement(std::string_view prompt) {
  Reader& r = rdr();
  std::string disp = "KEEP";
  nextfi("FILENAME=", r.INCLUDE_FILE_NAME, 132);
  std::string name = r.INCLUDE_FILE_NAME;
  pusend("CLOSE>");
  bool done = false;
  while (!done) {
    nextwd("CLOSE>");
    if (word_key(4) == "DISP") disp = value_word("DISPosition=", 6);
    else chkend("CLOSE>", done);
  }
  r.PARSER_DONE = false;
  std::int64_t unit = open_unit_of(name);
  if (unit != 0) {
    bool err = false;
    vclose(unit, disp, err);
  } else {
    wrndie(4, strip_prompt(prompt), "File " + rtrim(name) + " " + " was not open.");
  }
}

void rewind_statement(std::string_view prompt) {
  Reader& r = rdr();
  nextfi("REWIND-FILE=", r.INCLUDE_FILE_NAME, 132);
  std::string name = r.INCLUDE_FILE_NAME;
  read_empty_block("REWIND>");
  std::int64_t unit = open_unit_of(name);
  if (unit == 0) {
    wrndie(4, strip_prompt(prompt), "File was not open.");
    return;
  }
  (void)unit_rewind(unit);  // a failed rewind shows as the read failing
  std::string un;
  std::int64_t len = 0;
  bool opened = false, fmt = false, wr = false;
  vinqre("UNIT", un, 160, len, opened, fmt, wr, unit);
  r.SCRATCH_TEXT = un;
  wrout(" MISCOM: rewinding file " + un);
}

void fileexist_statement() {
  Reader& r = rdr();
  nextfi("FILE-EXIST-FILE=", r.INCLUDE_FILE_NAME, 132);
  std::string name = rtrim(r.INCLUDE_FILE_NAME);
  read_empty_block("FILE-EXIST>");
  struct stat st;
  // A file being written exists from its open on, though it takes its name at its close.
  const std::int64_t open = open_unit_of(name);
  if (::stat(name.c_str(), &st) == 0 || (open != 0 && open != 5 && open != 6)) {
    wrout(" MISCOM: file exists");
    declar_logical("RESULT", true);
  } else {
    wrout(" MISCOM: file does not exist");
    declar_logical("RESULT", false);
  }
}

void set_statement() {
  Reader& r = rdr();
  Timer& t = timer();
  pusend("SET>");
  bool done = false;
  while (!done) {
    nextwd("SET>");
    std::string k = word_key(4);
    if (in_data() && k != "ECHO" && k != "MESS" && k != "END ") {
      // A data file's settings are its echo and messages: a setting that
      // reaches further ends the statement, not carried out.
      (void)refused_in_data("SET", "SET " + r.CURRENT_WORD);
      --r.END_LEVEL;
      break;
    }
    if (k == "HELP") {
      zebhelp("zeb-set");
    } else if (k == "ECHO") {
      nextlo("ECHO=", r.ECHO_FLAG);
    } else if (k == "TIMI") {
      bool on = t.TIMING_LEVEL >= 1;
      nextlo("TIMIng=", on);
      t.TIMING_LEVEL = on ? 2 : 0;
    } else if (k == "REMA") {
      std::string v = "    ";
      nexta4("REMArks_mode=", v);
      if (v == "RESE") title_store().TITLE_COUNT = 0;
      else if (v == "ACCU") title_store().TITLE_ACCUMULATE = 1;
      else if (v == "AUTO") title_store().TITLE_ACCUMULATE = 0;
    } else if (k == "MESS") {
      std::string v = t.MESSAGE_LEVEL == 0 ? "OFF " : t.MESSAGE_LEVEL == 10 ? "ALL " : t.MESSAGE_LEVEL == 15 ? "DEBU" : "NORM";
      nexta4("MESSage=", v);
      t.MESSAGE_LEVEL = v == "OFF " ? 0 : v == "ALL " ? 10 : v == "DEBU" ? 15 : 5;
    } else if (k == "ABOR") {
      std::string v = t.ABORT_LEVEL <= -5 ? "OFF " : t.ABORT_LEVEL == 5 ? "ALL " : "NORM";
      nexta4("ABORt=", v);
      t.ABORT_LEVEL = v == "OFF " ? -6 : v == "ALL " ? 5 : 0;
    } else if (k == "INTE") {
      nextlo("INTEractive-mode=", r.INTERACTIVE);
    } else if (k == "DISP" || k == "PRIN" || k == "JOUR") {
      std::string& field = k == "DISP" ? r.DISPLAY_FILE_NAME : r.PRINT_FILE_NAME;
      nextfi(k == "DISP" ? "DISPlay-file=" : k == "PRIN" ? "PRINt-file=" : "JOUrnal-file=", field, 132);
      std::int64_t unit = 0;
      bool err = false;
      assfil(field, unit, "WRITE", "FORMATTED", err);
      if (!err) {
        if (k == "DISP") units().DISPLAY_UNIT = unit;
        else if (k == "PRIN") units().PRINT_UNIT = unit;
        else units().JOURNAL_UNIT = unit;
      }
    } else if (k == "PREC") {
      std::int64_t p = numfmt().NUMBER_WIDTH - 7;
      r.ERROR_FLAG = false;
      nexti("PRECision=", p);
      if (!r.ERROR_FLAG) {
        if (p < 0 || p > 33) {
          // The written number must fit the 40-character number field.
          dsperr("PRECision=", "precision must lie between 0 and 33");
        } else {
          numfmt().NUMBER_WIDTH = p + 7;
          numfmt().NUMBER_FORMAT = "(1PG" + ff::I(p + 7, 2) + "." + ff::I(p, 2) + ")";
        }
      }
    } else if (k == "SEED") {
      nextwd("SEED=");
      if (r.CURRENT_WORD == "=") nextwd("SEED=");
      if (refused_word()) {
        // reported; the seed is unchanged
      } else if (r.CURRENT_WORD == "?") {
        if (t.MESSAGE_LEVEL >= 5) wrout(" SEED=" + ff::G(seed().RANDOM_SEED, 12, 5));
        declar_real("RESULT", seed().RANDOM_SEED);
      } else {
        bool ok = false;
        double v = decodf(r.CURRENT_WORD, ok);
        if (!ok) not_a_number("SEED=", "real number expected");
        else if (!seed_usable(v)) dsperr("SEED=", "the seed must not exceed 1E+304; the seed is unchanged");
        else seed().RANDOM_SEED = v;
      }
    } else if (k == "TIME") {
      nexti("TIMEr=", t.TIMING_LEVEL);
    } else if (k == "WRNL") {
      nexti("WRNLevel=", t.MESSAGE_LEVEL);
    } else if (k == "BOMB") {
      nexti("BOMBlevel=", t.ABORT_LEVEL);
    } else {
      chkend("SET>", done);
    }
  }
  r.PARSER_DONE = false;
}

}  // namespace

namespace {

// A common statement: the routine that runs it (none: the word is the
// caller's own), whether it runs under GO only, and whether a data file
// may hold it.  Only what stored tables hold, nothing that reaches past the
// run's own settings, is read from a data file: a statement added here is
// refused there unless it says otherwise.
struct Common {
  void (*run)(std::string_view prompt) = nullptr;
  bool go_only = false;
  bool in_data = false;
};
using Prompt = std::string_view;

[[gnu::hot]] Common common_statement() {
  const Reader& r = rdr();
  const std::string& w = r.CURRENT_WORD;
  // The first eight characters, blank-padded: each keyword test reads a
  // prefix as long as its keyword (the keyed compares of word_key(n)).
  std::array<char, 8> key;
  key.fill(' ');
  std::memcpy(key.data(), w.data(), std::min(w.size(), key.size()));
  // The keyword's length known here makes each test a load and a compare.
  auto is = [&key]<std::size_t N>(const char (&k)[N]) {
    static_assert(N - 1 <= 8);
    return std::memcmp(key.data(), k, N - 1) == 0;
  };
  constexpr bool go = true, data = true;
  if (is("HELP-GLO")) return {[](Prompt) { zebhelp("global"); }};
  if (is("HELP-DAT")) return {[](Prompt) { zebhelp("data-types"); }};
  if (is("SYST")) return {[](Prompt) { system_statement(); }};
  if (is("REMA")) return {[](Prompt p) { remarks_statement(p); }, !go, data};
  if (is("DISPLAY")) return {[](Prompt) { display_statement(false); }};
  if (is("LITERAL")) return {[](Prompt) { display_statement(true); }};
  if (is("$?")) return {[](Prompt) { defvardump(rdr().CURRENT_WORD, KIND_SYMBOL); }, go};
  if (is("CRYST1")) return {[](Prompt) { to_line_end(); }, !go, data};
  if (is("&?")) return {[](Prompt) { defvardump(rdr().CURRENT_WORD, KIND_PARAM); }, go};
  if (is("ABORT")) return {[](Prompt) { wrndie(-5, " ", "ABORT statement specified."); }, go};
  if (is("CHECKV")) return {[](Prompt) { checkversion(); }, go};
  // SET refuses in a data file what reaches past its echo and messages.
  if (is("SET ")) return {[](Prompt) { set_statement(); }, go, data};
  if (w == "INLINE"sv) return {[](Prompt) { rdr().INLINE_PENDING = true; }};
  if (w == "MACRO"sv || w == "MODULE"sv) return {[](Prompt) { miscom_module(); }, go};
  if (w == "DEFINE"sv) return {[](Prompt) { miscom_define(); }, go};
  if (is("PROC")) return {[](Prompt) { miscom_procedure(); }};
  if (is("CALL")) return {[](Prompt) { miscom_call(); }};
  if (is("BUFFER")) return {[](Prompt) { miscom_buffer(); }, go};
  if (is("OPEN")) return {[](Prompt) { open_statement(); }, go};
  if (is("CLOS")) return {[](Prompt p) { close_statement(p); }, go};
  if (is("REWI")) return {[](Prompt p) { rewind_statement(p); }, go};
  if (is("FILEEXIS")) return {[](Prompt) { fileexist_statement(); }, go};
  if (is("EVAL")) {
    return {[](Prompt p) {
              if (expression_hooks().eval) expression_hooks().eval();
              else dsperr(strip_prompt(p), "EVALuate is not available");
            },
            go};
  }
  if (is("IF  ")) return {[](Prompt p) { control_if(p); }};
  if (is("ELSE  ")) return {[](Prompt p) { control_else(p); }};
  if (is("ELSEIF")) return {[](Prompt p) { control_elseif(p); }};
  if (is("EXIT")) return {[](Prompt p) { control_exit(p); }};
  // Loops only where the lines are recorded, so that they can be replayed.
  if (r.STREAM_RECORDED[static_cast<std::size_t>(r.STREAM_LEVEL)]) {
    if (is("LOOP")) return {[](Prompt p) { control_loop(p); }};
    if (is("WHIL")) return {[](Prompt p) { control_while(p); }};
    if (is("FOR ")) return {[](Prompt p) { control_for(p); }};
  }
  return {};
}

}  // namespace

[[gnu::hot]] void miscom(std::string_view prompt, bool& used) {
  Reader& r = rdr();
  used = true;
  r.WORD_USED = true;
  const Common c = common_statement();
  if (c.run == nullptr) {
    if (!r.go() && !r.INPUT_EOF) {
      bool done = true;
      chkend(prompt, done);
    } else {
      used = false;
      r.WORD_USED = false;
    }
    return;
  }
  // From a data file its reader takes its own records: the rest does nothing.
  if (!c.in_data && refused_in_data("MISCOM", r.CURRENT_WORD)) return;
  if (c.go_only && !r.go()) return;
  c.run(prompt);
}

}  // namespace zeb
