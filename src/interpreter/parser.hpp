// The command reader: its state, the word lexer and reader, the typed value readers and the END stack.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

constexpr std::int64_t MXSTRM = 10;
constexpr std::int64_t ENDMAX = 50;
constexpr std::int64_t BUFMAX = 65536;
constexpr std::int64_t WORD_MAX = 265;   // characters of CURRENT_WORD
constexpr std::int64_t COMLYN_MAX = 264;   // characters of COMLYN and of every saved or ring line
constexpr std::int64_t PROMPT_MAX = 16;  // characters kept of an END-level prompt

// Records `comand`, `ccomnd` and `lcomnd`.  Texts hold their used characters
// only; the Fortran blank padding is what word_key() gives back.  Positions
// in COMLYN are 1-based as in the rules of the reader.
struct Reader {
  // comand
  std::int64_t LINE_POSITION = 0;  // character last examined (0 before the first)
  std::int64_t STREAM_LEVEL = 1;
  std::array<std::int64_t, MXSTRM + 1> STREAM_UNIT{};  // [level]
  std::int64_t END_LEVEL = 0;
  // [level]; beyond ENDMAX only the skipped levels a run that goes on past
  // the ENDMAX report opens (so their words still close where they should)
  std::vector<std::int64_t> END_POSITION = levels<std::int64_t>(), END_RING_COUNT = levels<std::int64_t>(),
                            FOR_INDEX = levels<std::int64_t>();
  std::vector<std::int64_t> FOR_ID_LIST = levels<std::int64_t>(), FOR_ID_NATOM = levels<std::int64_t>(),
                            FOR_ID_COUNT = levels<std::int64_t>();
  std::int64_t RING_COUNT = 0, RING_TOP = 0, RING_SLOT = 0;
  std::int64_t WORD_START = 0;
  std::int64_t PARSE_ERROR_COUNT = 0;
  std::int64_t LINES_READ = 0;  // lines that became COMLYN (replays included)
  std::int64_t LINE_CUT_AT = -1;  // LINES_READ of the last line the COMLYN_MAX limit cut (replays included)
  std::int64_t STATEMENTS_READ = 0;  // statement words read by the top-level and XRAY loops
  std::int64_t ERROR_LINE = -1;  // LINES_READ when the last parse error was reported
  // The unquoted "(" less the ")" among the words the lexer has read (a
  // word read again after savewd counts once): see OpenGroups.
  std::int64_t PAREN_BALANCE = 0;
  std::array<std::int64_t, 256> UPPER_CASE_MAP{};
  std::array<std::int64_t, 256> BREAK_CLASS{};

  // ccomnd
  char CURRENT_CHAR = ' ';
  std::string CURRENT_WORD;   // WORD_LENGTH = size()
  std::string SCRATCH_TEXT;
  std::string OPERAND_TEXT;
  std::string COMLYN;         // LINE_LENGTH = size(), the appended blank included
  std::string DISPLAY_TEXT;
  std::string START_TIME, START_DATE;
  std::string INCLUDE_FILE_NAME, PRINT_FILE_NAME = "OUTPUT", DISPLAY_FILE_NAME = "OUTPUT";
  std::array<std::string, MXSTRM + 1> SAVED_LINE;         // [level]
  std::vector<std::string> END_PROMPT = levels<std::string>();  // [level], at most 16 characters
  std::vector<std::string> END_ACTION = levels<std::string>("GO  ");  // "GO  ", "SKIP" or "SCAN"
  std::vector<std::string> LOOP_LABEL = levels<std::string>("MAIN");  // 4 characters
  std::vector<std::string> RING_LINE = std::vector<std::string>(BUFMAX);  // [slot - 1]

  // lcomnd
  std::array<bool, MXSTRM + 1> STREAM_RECORDED{};
  bool INTERACTIVE = false, ECHO_FLAG = true, SYMBOL_SUBSTITUTION = true, INPUT_EOF = false;
  bool ERROR_FLAG = false, WORD_SAVED = false, PARSER_DONE = false, WORD_USED = false;
  bool OPERATOR_MODE = false, QUOTED = false, RAW_MODE = false, UPPER_CASE = true;
  bool PARAM_SUBSTITUTE = true, BINDING_MODE = false, NEW_LINE_READ = false, INLINE_PENDING = false;
  // The top-level statement just run was HELP: the end of the input may follow it (the topic
  // was what the run was for), and is then no error.
  bool HELP_LAST = false;

  // Data files read through the command input.  DATA_READER is the
  // innermost statement now reading data (a DataReading, 0: none).  A file
  // included with @ or @@ while one runs is data until it ends: DATA_SCOPE
  // is the DEFINE scope its inclusion opened (0: no data file open),
  // DATA_OWNER the reader it was given to (0 once that statement has ended,
  // or when a loop replays it in a skipped block: its lines are then passed
  // over unread), DATA_FILE its name, DATA_LINE its line now read.
  // HELD_SCOPE and HELD_FLOOR: a file that a loop replays while the action
  // is not GO (its words skipped; a skipped block opens no file itself) and
  // the END level then; its words close no level at or below it, so it
  // cannot end the skip around it.
  // DATA_PROMPT and DATA_LEVEL: the prompt of the word read that included
  // the file and the END level then, where its statement reads on once the
  // file has ended.
  std::int64_t DATA_READER = 0, DATA_READINGS = 0, DATA_SCOPE = 0, DATA_OWNER = 0, DATA_LINE = 0;
  std::int64_t HELD_SCOPE = 0, HELD_FLOOR = 0, DATA_LEVEL = 0;
  std::string DATA_FILE, DATA_PROMPT;
  // CUT_PENDING: COMLYN is a line of a data file that the COMLYN_MAX limit
  // cut, and its end has not been passed yet.  WORD_REFUSED: the reader
  // refused the current word (it stands at or after such a cut, or for the
  // end of a data file inside a sub-statement); it was reported and stands
  // for no value.
  bool CUT_PENDING = false, WORD_REFUSED = false;
  // A data file that ended inside a sub-statement of its statement (the word
  // read then had another prompt or END level than the one that included
  // it): until that statement reads again where it included the file, every
  // word is END with INPUT_EOF, as at the end of the input, so that the
  // sub-statement ends without taking the script's words.  TAIL_OWNER is its
  // DataReading (0: none), TAIL_GIVEN such a word is given and not yet read
  // again, TAIL_REFUSED the end has been refused.
  std::int64_t TAIL_OWNER = 0, TAIL_LEVEL = 0;
  std::string TAIL_PROMPT, TAIL_FILE;
  bool TAIL_GIVEN = false, TAIL_REFUSED = false;

  template <class T>
  static std::vector<T> levels(T v = T{}) {
    return std::vector<T>(ENDMAX + 1, v);
  }
  // Room for level L of the END stack.
  void hold_level(std::int64_t L);

  std::int64_t WORD_LENGTH() const { return static_cast<std::int64_t>(CURRENT_WORD.size()); }
  std::int64_t LINE_LENGTH() const { return static_cast<std::int64_t>(COMLYN.size()); }
  const std::string& action() const { return END_ACTION[static_cast<std::size_t>(END_LEVEL < 1 ? 1 : END_LEVEL)]; }
  [[nodiscard]] bool go() const {
    const std::string& a = action();
    return a.size() == 4 && std::memcmp(a.data(), "GO  ", 4) == 0;
  }
};
// Inline: every word read reaches the reader many times.
[[gnu::always_inline]] inline Reader& rdr() {
  static Reader r;
  return r;
}

// The first n characters of the current word, blank-padded, for the
// keyword tests ("first four characters").
std::string word_key(std::size_t n = 4);
// The first key.size() characters of s, blank-padded, are key (without making them).
[[nodiscard]] inline bool padded_key_is(std::string_view s, std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i)
    if ((i < s.size() ? s[i] : ' ') != key[i]) return false;
  return true;
}
// word_key(key.size()) == key, without making the key.
[[nodiscard]] bool word_key_is(std::string_view key);
// Whole-word test: the word equals `w` over the word's own length.
[[nodiscard]] bool word_is(std::string_view w);

// Start-up of the reader and the stream push.
void iniprs();
void instrm(std::int64_t unit);

// Lexer and word reader.
void nextw2(std::string_view prompt);
void nextwd(std::string_view prompt);
void savewd();

// The words nextwd would read one by one from the rest of the current line,
// read at once where that rest holds nothing but letters, digits, blanks and
// . + - = (no marks, no substitution, no include, no saved word, the normal
// mode): each word upper-cased with the line position after it.  Nothing
// (and nothing read) otherwise; the words last until the next call or line.
struct PlainWord {
  std::string_view text;
  std::int64_t after = 0;  // LINE_POSITION once the word is read
};
std::span<const PlainWord> plain_line_words();
// Take the plain words up to and including `last`, as nextwd would have.
void take_plain_words(const PlainWord& last);
void doecho(std::string_view prompt, std::string_view line, bool journal, bool pending);
// The rest of the command line copied into `out` (modes 1 to 3 of the
// reader).  False when the text is not whole: the line was cut by the line
// limit (refused by the abort rules), or a data file ended inside a quoted
// text in it; the caller does not act on it and leaves the line as it is.
[[nodiscard]] bool linsub(std::string& out, std::int64_t cap, std::string_view prefix, int mode);
void nextsl(std::string_view prompt);
void nextql(std::string_view prompt);
void nextass(std::string_view prompt);

// Typed value readers: prompt name, caller's variable.  A word that is not
// a value of the type (parse error) and "?" (the value shown) leave the
// variable as it was; nextf and nexti return true only when they stored a
// value, so that a caller that checks or derives from it does so only then
// (a parse error is reported here, so the others may leave the result).
bool nextf(std::string_view prompt, double& v);
// The failure of every number reader: the parse error `message` under the
// prompt, then the abort rules (wrndie level -5: at ABORT=NORMal the run
// stops, so no statement goes on with another value in the number's place;
// where the run goes on, the caller keeps its value or refuses what it read).
void not_a_number(std::string_view prompt, std::string_view message);
bool nexti(std::string_view prompt, std::int64_t& v);
void nextit(std::string_view prompt, std::int64_t& v);
void nexta4(std::string_view prompt, std::string& v);   // v holds 4 characters, blank-padded
void nextlo(std::string_view prompt, bool& v);
void nextst(std::string_view prompt, std::string& v, std::int64_t cap = 160);
void nextfi(std::string_view prompt, std::string& v, std::int64_t cap = 132);
void subtilde(std::string& t, std::int64_t cap);
void nextex(std::string_view prompt, std::string& expr, std::int64_t cap);
void nextvf(std::string_view prompt, double v[3]);

// END stack.
void pusend(std::string_view prompt);
void pusact(std::string_view action);
void chkend(std::string_view routine, bool& done);
// The end-of-run report of the levels left open; false when there are any
// (the statements in them were skipped or not ended: the run failed).
[[nodiscard]] bool priend();
// The atom lists of FOR ... IN ID loops still open when the run ends.
void release_loop_lists();

// Common statements: `miscom` sets WORD_USED when it took the word.
void miscom(std::string_view prompt, bool& used);

// The scope marks the reader writes into lines for itself: "&", a character
// that no line read from a file or typed holds (read_unit_line makes it a
// blank, as the lexer reads it), and N (a scope opens: a file's inclusion,
// replayed by a loop) or K (the scope closes: the end of a file or of a
// procedure body).  So no text can stand for a mark.
constexpr char SCOPE_MARK_CHAR = '\x1f';
inline constexpr std::string_view OPEN_SCOPE_MARK = "&\x1fN";
inline constexpr std::string_view CLOSE_SCOPE_MARK = "&\x1fK";
// The mark characters of text that did not come from the reader, made blanks.
void scrub_scope_marks(std::string& text);

// Input has two kinds: a script, and data that a reader was given with @ or
// @@.  A statement that reads data (coordinates, reflections, restraint
// tables, maps, masks, trajectories) holds a DataReading while it runs; a
// file it includes is data until it ends, and from it the reader takes its
// own records and sub-statements only: of the common statements just
// REMArks, CRYST1 and SET ECHO and MESSage; every other one, @ and @@ and
// any file name are refused (the file and line named, the rest of the line
// skipped, nothing done).  Once the statement has ended, what its file still
// holds is not read (one message).  A script's own statements are never
// refused.
struct DataReading {
  DataReading() : outer_(rdr().DATA_READER) { rdr().DATA_READER = ++rdr().DATA_READINGS; }
  ~DataReading() {
    Reader& r = rdr();
    if (r.DATA_OWNER == r.DATA_READER) r.DATA_OWNER = 0;  // its file is read no further
    r.DATA_READER = outer_;
  }
  DataReading(const DataReading&) = delete;
  DataReading& operator=(const DataReading&) = delete;

 private:
  std::int64_t outer_;
};
// The statement routine run under a DataReading (for the registration tables).
template <class F>
auto reading_data(F routine) {
  return [routine] {
    const DataReading reading;
    routine();
  };
}
// The statement reading the data file now open reads on under `prompt`
// where it included it (a list whose first word has a prompt of its own):
// the file's end there ends no sub-statement.
void data_read_on_under(std::string_view prompt);
// True while the word now read comes from a data file.
[[nodiscard]] inline bool in_data() { return rdr().DATA_SCOPE != 0; }
// True when the input now comes from a data file: `what` is then refused
// (under GO the parse error names it with the file and line) and the rest of
// the line skipped; the caller changes nothing.
[[nodiscard]] bool refused_in_data(std::string_view routine, std::string_view what);
// The mark N met in a line (a loop's replay of a file's inclusion): the
// scope has been opened; the file is data again when a reader runs now or
// it was data when first read.
void scope_replayed();
// The scope that closes: a data file or skipped file that it held has ended.
void close_data_scope(std::int64_t scope);
// True when a word of a file replayed in a skipped block would end a level
// that was open before the file: it is read and dropped.
[[nodiscard]] inline bool held_level() {
  const Reader& r = rdr();
  return r.HELD_SCOPE != 0 && r.END_LEVEL <= r.HELD_FLOOR;
}
// True when the current word was refused by the reader (cut by the line
// limit, or given for the end of a data file inside a sub-statement, which
// is refused now): it has been reported, and the caller takes no value
// from it.
[[nodiscard]] bool refused_word_reported();
[[nodiscard]] inline bool refused_word() { return rdr().WORD_REFUSED && refused_word_reported(); }
// Called before every error report: a report while the word given for a
// data file's end is unread again is about that end, refused first.
void before_error_report();
// After a damaged record: what the data file being read still holds is
// not read, on a loop's replay as on the first pass.  `seen` gets the text
// not read (a word handed back, the rest of the line, each line) and the
// words then come from the including input (its line shown under
// `prompt`).  False (nothing done) when the words do not come from a data
// file.
bool drop_rest_of_data(std::string_view prompt, const std::function<void(std::string_view)>& seen);

// The skip helper: words of a sub-statement that is not carried out are read
// and dropped, never acted on.  $symbols are not substituted (a dropped word
// raises no error); files named after @ are read as usual.  Quoted words and
// words inside parentheses are dropped whatever they spell, so an END inside
// a parenthesised group closes nothing.
// skip_to_end: up to the END that closes the current sub-statement; that END
// is the current word on return (or the input has ended).  A word whose
// first four characters are one of `nested` opens a level that one more END
// closes (blocks inside the sub-statement).
void skip_to_end(std::span<const std::string_view> nested = {});
// skip_group: one parenthesised group.  A separate "=" before it is dropped;
// a word that opens no group is pushed back (savewd).  With `opened` the
// "(" has been read already.
void skip_group(bool opened = false);

// The parenthesised groups begun since it was made and not yet closed, for a
// reader refused part way through them (a selection, an expression, a
// statement made of such groups): pass_over reads and drops the words of
// those groups up to the ")" that closes the outermost, and then the whole
// of `to_come` groups that follow (those the statement had still to read),
// so that nothing in them is read as a statement.  A word handed back
// (savewd) is read there again.  It stops at the end of the input (as a
// data file's end inside a sub-statement gives it), and hands back the word
// END (no group holds one: a group left open ends at the END of its
// statement or block) and a script's word that follows a data file it
// began in.
class OpenGroups {
 public:
  // `prompt` (which outlives it): the refused reader's, under which the
  // words are passed over (a data file's end among them ends its
  // sub-statement).
  explicit OpenGroups(std::string_view prompt);
  [[nodiscard]] std::int64_t open() const;
  void pass_over(std::int64_t to_come = 0) const;

 private:
  std::int64_t start_;
  std::string_view prompt_;
};

// The usual statement loop: pusend(prompt); until done, read a word, offer
// it to miscom, then to `own` (which returns true when it knew the word),
// else chkend (under end_name when given, else the prompt).  PARSER_DONE is
// false again on return.
template <class F>
void parse_block(std::string_view prompt, F&& own, std::string_view end_name = {}) {
  pusend(prompt);
  Reader& r = rdr();
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    bool used = false;
    miscom(prompt, used);
    if (used) continue;
    if (!own()) chkend(end_name.empty() ? prompt : end_name, r.PARSER_DONE);
  }
  r.PARSER_DONE = false;
}

}  // namespace zeb
