// Reader state, the word lexer, the word reader with file inclusion, echo and line copies.
#include "interpreter/parser.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include <emmintrin.h>  // SSE2, which every x86-64 has

#include "interpreter/control.hpp"
#include "interpreter/define.hpp"
#include "interpreter/modules.hpp"
#include "interpreter/util.hpp"
#include "services/constants.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"

namespace zeb {

[[gnu::hot]] std::string word_key(std::size_t n) {
  std::string k = rdr().CURRENT_WORD.substr(0, n);
  k.resize(n, ' ');
  return k;
}

[[gnu::hot]] bool word_key_is(std::string_view key) { return padded_key_is(rdr().CURRENT_WORD, key); }

bool word_is(std::string_view w) { return rdr().CURRENT_WORD == w; }

namespace {

// Lines are kept with one blank appended; one more position than the
// 264-character record lets a full-width record keep that blank.
constexpr std::int64_t LINE_CAP = COMLYN_MAX + 1;

// True while COMLYN is the ring line RING_SLOT (not a pending line).
bool g_line_in_ring = false;

[[gnu::always_inline]] inline std::int64_t ring_slot(std::int64_t n) { return ((n - 1) % BUFMAX) + 1; }
[[gnu::always_inline]] inline std::string& ring(std::int64_t slot) {
  return rdr().RING_LINE[static_cast<std::size_t>(slot - 1)];
}

// The files included on ring lines, by the line's ring count: a loop's
// replay of the line knows the file it replays and whether it was data.
struct RingInclude {
  std::string file;
  bool data = false;
};
std::map<std::int64_t, RingInclude>& ring_includes() {
  static std::map<std::int64_t, RingInclude> m;
  return m;
}

// The prompt of the nextw2 call whose position the substitution now
// processes ("" outside one): a scope mark met there opens a data file's
// scope under it.
std::string_view g_lexing_prompt;

// The scope just opened holds a data file: its lines are data until the
// scope closes.  Replayed in a skipped block, no statement reads it.  `prompt`
// is that of the word read that included it.
void open_data_scope(std::string_view file, std::string_view prompt) {
  Reader& r = rdr();
  r.DATA_SCOPE = DEFINE_STORE().SCOPE_LEVEL;
  r.DATA_FILE.assign(file);
  r.DATA_LINE = 0;
  r.DATA_OWNER = r.go() ? r.DATA_READER : 0;
  r.DATA_PROMPT.assign(prompt);
  r.DATA_LEVEL = r.END_LEVEL;
  r.CUT_PENDING = false;
}

// The scope just opened holds a file whose words are skipped: they cannot
// end the levels open around it (the outermost such file holds the floor).
void hold_if_skipped() {
  Reader& r = rdr();
  if (r.go() || r.HELD_SCOPE != 0) return;
  r.HELD_SCOPE = DEFINE_STORE().SCOPE_LEVEL;
  r.HELD_FLOOR = r.END_LEVEL;
}

// A data file that no running statement reads: its lines are passed over.
bool unread_data() {
  const Reader& r = rdr();
  return r.DATA_SCOPE != 0 && r.DATA_OWNER == 0;
}

// The ring lines the line limit cut, by ring count: their replays are cut too.
std::set<std::int64_t>& cut_ring_lines() {
  static std::set<std::int64_t> s;
  return s;
}

// The ring's reading order where it leaves the order of the line numbers.
// A file that a loop's first passes skipped (a skipped branch opens no file)
// is read fresh on the first pass that runs it, its lines recorded at the
// ring's top: the line that includes it goes on there, the file's last line
// (the rest of the including line) back to the line after the including
// one, and the ring's old top to whatever is read after the new one
// (RING_FRESH).  By ring count: the line read next.
constexpr std::int64_t RING_FRESH = -1;
std::map<std::int64_t, std::int64_t>& ring_jumps() {
  static std::map<std::int64_t, std::int64_t> m;
  return m;
}
// The lines whose @@ inclusion has its rest (the including line after the
// file name) recorded as the line read after them.
std::set<std::int64_t>& ring_rests() {
  static std::set<std::int64_t> s;
  return s;
}
// Per stream level, the file's place in the ring's reading order.
struct StreamRing {
  // Recorded at the ring's top: where the reading goes on after the line
  // that the end of the file restores (0: the line after it; RING_FRESH:
  // what is read fresh), and the including line.
  std::int64_t back = 0, including = 0;
  // The ring count of the line whose @@ inclusion opened it (0: none, or
  // the line is not recorded).
  std::int64_t rest_of = 0;
  // The ring could not hold the file with the lines the pass still reads
  // after it: it is read on unrecorded, and the pass returns to `back`.
  bool unrecorded = false;
};
std::array<StreamRing, MXSTRM + 1> g_streams{};
// The lowest line that a file recorded at the ring's top returns to, which
// no line recorded after it may overwrite (0: none).
std::int64_t g_ring_floor = 0;

void set_ring_floor() {
  g_ring_floor = 0;
  for (std::int64_t l = 1; l <= rdr().STREAM_LEVEL; ++l) {
    const StreamRing& s = g_streams[static_cast<std::size_t>(l)];
    if (s.back > 0 && !s.unrecorded && (g_ring_floor == 0 || s.back < g_ring_floor)) g_ring_floor = s.back;
  }
}

// True when recording ring line n would overwrite a line that the reading
// must still return to.
[[gnu::always_inline]] inline bool overwrites_return(std::int64_t n) {
  return g_ring_floor > 0 && n - BUFMAX >= g_ring_floor;
}

// The line read after ring line n, as recorded (RING_FRESH kept).
std::int64_t ring_after(std::int64_t n) {
  const std::map<std::int64_t, std::int64_t>& j = ring_jumps();
  if (j.empty()) return n + 1;
  const auto it = j.find(n);
  return it == j.end() ? n + 1 : it->second;
}
// The ring count of the line the reader goes on to after ring line n
// (beyond RING_TOP: read fresh).  A line whose next is read fresh keeps the
// line it gets, for the passes that replay it.
[[gnu::noinline]] std::int64_t ring_next_jumped(std::int64_t n) {
  const std::int64_t next = ring_after(n);
  if (next != RING_FRESH) return next;
  return ring_jumps()[n] = rdr().RING_TOP + 1;
}
[[gnu::always_inline]] inline std::int64_t ring_next(std::int64_t n) {
  return ring_jumps().empty() ? n + 1 : ring_next_jumped(n);
}

// What the ring no longer holds is forgotten.
template <class C>
void forget_old_lines(C& lines) {
  lines.erase(lines.begin(), lines.lower_bound(rdr().RING_TOP - BUFMAX));
}

// The file now pushed on stream level `lev` is included on a line that a
// loop replays (`line`, the including line's ring count): its lines (or the
// rest of the including line, for @@) are recorded at the ring's top, and
// the reading returns from there to the line that followed the including
// one.
void record_at_top(std::int64_t lev, std::int64_t line) {
  Reader& r = rdr();
  std::map<std::int64_t, std::int64_t>& j = ring_jumps();
  forget_old_lines(j);
  StreamRing& s = g_streams[static_cast<std::size_t>(lev)];
  s.back = ring_after(line);
  s.including = line;
  j.try_emplace(r.RING_TOP, RING_FRESH);
  j[line] = r.RING_TOP + 1;
  set_ring_floor();
}

// The ring cannot hold a file that a pass records at its top together with
// the lines the pass reads after it: the loop is too long (as a restart
// finds it).  Where the run goes on, those files are read on unrecorded and
// the pass returns where it would have; the loop is not restarted.
[[gnu::noinline, gnu::cold]] void ring_too_small_for_file() {
  Reader& r = rdr();
  report_loop_too_long();
  std::int64_t from = 0;
  for (std::int64_t l = 1; l <= r.STREAM_LEVEL && from == 0; ++l)
    if (g_streams[static_cast<std::size_t>(l)].back > 0) from = l;
  for (std::int64_t l = from; from > 0 && l <= r.STREAM_LEVEL; ++l) {
    r.STREAM_RECORDED[static_cast<std::size_t>(l)] = false;
    if (g_streams[static_cast<std::size_t>(l)].back > 0) g_streams[static_cast<std::size_t>(l)].unrecorded = true;
  }
  set_ring_floor();
}

// True while a loop replays the ring's lines on the current stream.
bool replaying() {
  const Reader& r = rdr();
  return r.RING_COUNT < r.RING_TOP && r.STREAM_RECORDED[static_cast<std::size_t>(r.STREAM_LEVEL)];
}

[[gnu::hot]] void read_unit_line(std::int64_t unit, std::string& line) {
  Reader& r = rdr();
  std::int64_t len = 0;
  bool eof = false, err = false, cut = false;
  getlin(unit, line, LINE_CAP, len, eof, err, &cut);
  if (eof || err) r.INPUT_EOF = true;
  if (err) r.ERROR_FLAG = true;
  if (cut) r.LINE_CUT_AT = r.LINES_READ;
  scrub_scope_marks(line);
}

// The reader leaves or takes the end of a line that the line limit cut:
// what stood there is lost, so the record of a data file, or the statement
// of the script, is damaged.  Refused by the abort rules (dsperr shows the
// line), the current word with it.
[[gnu::noinline, gnu::cold]] void refuse_cut() {
  Reader& r = rdr();
  r.CUT_PENDING = false;
  r.WORD_REFUSED = true;
  if (!r.go()) return;
  if (r.DATA_SCOPE == 0) {
    // GETLIN has named the line.
    dsperr("NEXTWD", "the line is longer than " + std::to_string(COMLYN_MAX) +
                         " characters; the statement's text cut there is refused");
    wrndie(-5, "NEXTWD", "line cut by the line limit.");
    return;
  }
  dsperr("NEXTWD", "line " + std::to_string(r.DATA_LINE) + " of data file " + r.DATA_FILE + " is longer than " +
                       std::to_string(COMLYN_MAX) + " characters; the record cut there is refused");
  wrndie(-5, "NEXTWD", "record cut by the line limit.");
}

// The end of the file read on stream level `lev` (its unit, and whether its
// lines were recorded): its scope closes, and the reading goes on with the
// rest of the line that included it.
[[gnu::noinline]] void end_included_file(std::int64_t lev, std::int64_t unit, bool recorded) {
  Reader& r = rdr();
  r.INPUT_EOF = false;
  if (recorded) (ring(r.RING_SLOT) += ' ') += CLOSE_SCOPE_MARK;
  defkilscope();
  defclose(lev);
  bool err = false;
  vclose(unit, "KEEP", err);
  --r.STREAM_LEVEL;
  r.COMLYN = r.SAVED_LINE[static_cast<std::size_t>(lev)];
  StreamRing& s = g_streams[static_cast<std::size_t>(lev)];
  const bool parent_recorded = r.STREAM_RECORDED[static_cast<std::size_t>(r.STREAM_LEVEL)];
  if (parent_recorded && !s.unrecorded && ring_next(r.RING_COUNT) > r.RING_TOP && overwrites_return(r.RING_TOP + 1))
    ring_too_small_for_file();
  if (s.unrecorded) {
    // The rest of the including line, unrecorded, and then the line the
    // pass returns to.
    ring_jumps()[s.including] = s.back;
    r.RING_COUNT = s.including;
    g_line_in_ring = false;
  } else if (parent_recorded) {
    // A replay (of an @@ file, read anew on every pass) finds this line
    // in the ring already, as the pass that first read the file recorded it.
    r.RING_COUNT = ring_next(r.RING_COUNT);
    r.RING_SLOT = ring_slot(r.RING_COUNT);
    if (r.RING_COUNT > r.RING_TOP) {
      ++r.RING_TOP;
      ring(r.RING_SLOT) = r.COMLYN;
    } else {
      r.COMLYN = ring(r.RING_SLOT);
    }
    g_line_in_ring = true;
    if (s.back != 0) ring_jumps()[r.RING_COUNT] = s.back;
    if (s.rest_of != 0) {
      forget_old_lines(ring_rests());
      ring_rests().insert(s.rest_of);
    }
  } else {
    g_line_in_ring = false;
  }
  s = StreamRing{};
  set_ring_floor();
  vchktt(r.STREAM_UNIT[static_cast<std::size_t>(r.STREAM_LEVEL)], r.INTERACTIVE);
}

// Step C of the lexer: the next line into COMLYN.  Returns false at the end
// of the top-level input (or a read error), after reporting it.
[[gnu::hot]] bool fetch_line(std::string_view prompt) {
  Reader& r = rdr();
  if (r.CUT_PENDING) refuse_cut();  // the end of a cut line is passed
  r.NEW_LINE_READ = true;
  ++r.LINES_READ;
  if (defgetlin(r.COMLYN, LINE_CAP, false)) {
    g_line_in_ring = false;
    return true;
  }
  r.INPUT_EOF = false;
  r.ERROR_FLAG = false;
  for (;;) {
    std::int64_t lev = r.STREAM_LEVEL;
    std::int64_t unit = r.STREAM_UNIT[static_cast<std::size_t>(lev)];
    bool recorded = r.STREAM_RECORDED[static_cast<std::size_t>(lev)];
    if (recorded && overwrites_return(r.RING_TOP + 1) && ring_next(r.RING_COUNT) > r.RING_TOP) {
      ring_too_small_for_file();
      recorded = false;
    }
    if (r.INTERACTIVE && (r.RING_COUNT == r.RING_TOP || !recorded)) vpromp(unit, prompt);
    if (recorded) {
      std::int64_t next = ring_next(r.RING_COUNT);
      if (next <= r.RING_TOP && r.RING_COUNT == r.RING_TOP &&
          DEFINE_STORE().PENDING_LINES[static_cast<std::size_t>(lev)] != 0) {
        // The lines a statement of the ring's top line put in front of the
        // input (a module's lists) are recorded before the reading returns.
        std::map<std::int64_t, std::int64_t>& j = ring_jumps();
        j[r.RING_TOP + 1] = j[r.RING_COUNT];
        j.erase(r.RING_COUNT);
        next = r.RING_TOP + 1;
      }
      r.RING_COUNT = next;
      r.RING_SLOT = ring_slot(r.RING_COUNT);
      if (r.RING_COUNT > r.RING_TOP) {
        ++r.RING_TOP;
        // Read straight into the slot, whose string keeps its room.
        std::string& line = ring(r.RING_SLOT);
        if (defgetlin(line, LINE_CAP, true)) {
          if (r.INTERACTIVE) doecho(prompt, line, true, true);
        } else {
          read_unit_line(unit, line);
          if (r.LINE_CUT_AT == r.LINES_READ) {
            std::set<std::int64_t>& cut = cut_ring_lines();
            cut.erase(cut.begin(), cut.lower_bound(r.RING_TOP - BUFMAX));  // lines the ring no longer holds
            cut.insert(r.RING_COUNT);
          }
        }
      } else if (cut_ring_lines().contains(r.RING_COUNT)) {
        r.LINE_CUT_AT = r.LINES_READ;
      }
      r.COMLYN = ring(r.RING_SLOT);
      g_line_in_ring = true;
    } else {
      g_line_in_ring = false;
      if (defgetlin(r.COMLYN, LINE_CAP, true)) {
        if (r.INTERACTIVE) doecho(prompt, r.COMLYN, true, true);
      } else {
        read_unit_line(unit, r.COMLYN);
      }
    }
    if (r.INPUT_EOF && r.STREAM_LEVEL > 1) {
      const bool read_error = r.ERROR_FLAG;
      end_included_file(lev, unit, recorded);
      if (r.COMLYN.size() <= 1 && !read_error) continue;
      break;
    }
    break;
  }
  if (r.INPUT_EOF || r.ERROR_FLAG) return false;
  if (r.DATA_SCOPE != 0) ++r.DATA_LINE;
  // A cut line of the script, or of a data file that its statement reads.
  r.CUT_PENDING = r.LINE_CUT_AT == r.LINES_READ && (r.DATA_SCOPE == 0 || r.DATA_OWNER != 0);
  doecho(prompt, r.COMLYN, true, false);
  return true;
}

// What the data file being read still holds, from the current position:
// its lines are read (into the ring where the stream is recorded, so that a
// loop's replay finds them) and dropped, up to the file's end, which a
// replay finds at its close mark.  `seen` gets each text dropped (a word
// handed back, the rest of the line, each line before a close mark).
// Returns the number of them that hold text; `back` is set when the stream
// ended there (COMLYN is then the including stream's line, not yet shown).
std::int64_t skip_data_lines(std::string_view prompt, const std::function<void(std::string_view)>& seen, bool& back) {
  Reader& r = rdr();
  auto dropped = [&](std::string_view t) -> std::int64_t {
    if (t.find_first_not_of(' ') == std::string_view::npos) return 0;
    if (seen) seen(t);
    return 1;
  };
  const auto rest = static_cast<std::size_t>(std::clamp<std::int64_t>(r.LINE_POSITION - 1, 0, r.LINE_LENGTH()));
  // A word handed back and the rest of its line are one line.
  std::int64_t lines = r.WORD_SAVED ? 1 : 0;
  if (r.WORD_SAVED && seen) seen(r.CURRENT_WORD);
  lines = std::max(lines, dropped(std::string_view(r.COMLYN).substr(rest)));
  r.WORD_SAVED = false;
  r.INLINE_PENDING = false;
  r.CUT_PENDING = false;  // a cut line passed over damages nothing read
  const bool echo = r.ECHO_FLAG;
  r.ECHO_FLAG = false;  // the lines passed over are not shown
  back = false;
  while (r.DATA_SCOPE != 0) {
    r.LINE_POSITION = r.LINE_LENGTH();
    if (!fetch_line(prompt)) break;
    r.CUT_PENDING = false;
    if (r.DATA_SCOPE == 0) {
      back = true;
      r.LINE_POSITION = 0;
      break;
    }
    const std::size_t at = r.COMLYN.find(CLOSE_SCOPE_MARK);
    lines += dropped(std::string_view(r.COMLYN).substr(0, at));
    if (at != std::string::npos) {
      std::int64_t pos = static_cast<std::int64_t>(at) + 1;
      defsubpar(r.COMLYN, LINE_CAP, pos, false);  // closes the file's scope
      r.LINE_POSITION = pos;
    }
  }
  r.ECHO_FLAG = echo;
  return lines;
}

// What a data file still holds once no running statement reads it (its
// statement has ended, or a loop replays it in a skipped block) is not read.
// Under GO one message says what was not read.
[[gnu::noinline, gnu::cold]] void pass_over_data(std::string_view prompt) {
  Reader& r = rdr();
  const std::string file = r.DATA_FILE;
  const std::int64_t last = r.DATA_LINE;
  bool back = false;
  const std::int64_t lines = skip_data_lines(prompt, nullptr, back);
  if (r.go() && lines > 0) {
    const std::string n = std::to_string(lines) + (lines == 1 ? " line" : " lines");
    if (last == 0)
      wrout(" %DATA-ERR: no statement reads data file " + file + "; its " + n + (lines == 1 ? " is" : " are") +
            " not read");
    else
      wrout(" %DATA-ERR: the statement reading data file " + file + " ended at its line " + std::to_string(last) +
            "; the rest of the file (" + n + ") is not read");
  }
  if (back) doecho(prompt, r.COMLYN, true, false);  // shown as fetch_line shows it
}

bool is_quote_run(const std::string& line, std::size_t p0) {
  std::size_t a = p0 == 0 ? 0 : p0 - 1;
  std::size_t b = std::min(line.size() - 1, p0 + 1);
  for (std::size_t k = a; k <= b; ++k)
    if (line[k] != '"') return false;
  return true;
}

[[gnu::hot]] void substitute_word() {
  Reader& r = rdr();
  if (!r.SYMBOL_SUBSTITUTION || r.QUOTED || r.CURRENT_WORD.empty() || r.CURRENT_WORD[0] != '$' || !r.go()) return;
  if (r.RAW_MODE)
    for (char& c : r.CURRENT_WORD) c = static_cast<char>(r.UPPER_CASE_MAP[static_cast<unsigned char>(c)]);
  std::string w = r.CURRENT_WORD;
  SubstResult s = wdsub(w, VARMAX);
  if (!s.ok) {
    dsperr("WDSUB", "symbol not found");
    r.CURRENT_WORD = w.substr(0, static_cast<std::size_t>(WORD_MAX));  // "?" after a failed format
    return;
  }
  r.CURRENT_WORD = w.substr(0, static_cast<std::size_t>(WORD_MAX));
  if (s.type == "ST") r.QUOTED = true;
}

}  // namespace

void iniprs() {
  Reader& r = rdr();
  r.INLINE_PENDING = false;
  defcinit();
  r.PARAM_SUBSTITUTE = true;
  for (int c = 0; c < 256; ++c) {
    std::int64_t m = (c >= 32 && c <= 126) ? c : ' ';
    if (c >= 'a' && c <= 'z') m = c - 'a' + 'A';
    r.UPPER_CASE_MAP[static_cast<std::size_t>(c)] = m;
    r.BREAK_CLASS[static_cast<std::size_t>(c)] = 10;
  }
  for (char c : std::string("(=")) r.BREAK_CLASS[static_cast<unsigned char>(c)] = 0;
  for (char c : std::string("):;@")) r.BREAK_CLASS[static_cast<unsigned char>(c)] = 1;
  for (char c : std::string("#*+,-/<>[\\]^~")) r.BREAK_CLASS[static_cast<unsigned char>(c)] = 2;
  r.STREAM_LEVEL = 1;
  r.STREAM_RECORDED.fill(false);
  r.STREAM_RECORDED[1] = true;
  r.STREAM_UNIT.fill(0);
  r.STREAM_UNIT[1] = 5;
  r.INPUT_EOF = r.ERROR_FLAG = r.WORD_SAVED = r.RAW_MODE = r.OPERATOR_MODE = false;
  r.SYMBOL_SUBSTITUTION = true;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  vchktt(5, r.INTERACTIVE);
  r.ECHO_FLAG = true;
  r.UPPER_CASE = true;
  r.END_LEVEL = 0;
  for (std::size_t l = 0; l < r.END_ACTION.size(); ++l) {
    r.FOR_INDEX[l] = 0;
    r.LOOP_LABEL[l] = "MAIN";
    r.END_ACTION[l] = "GO  ";
    r.END_PROMPT[l].clear();
  }
  r.RING_COUNT = r.RING_TOP = 0;
  r.DATA_READER = r.DATA_SCOPE = r.DATA_OWNER = r.DATA_LINE = r.HELD_SCOPE = r.HELD_FLOOR = r.DATA_LEVEL = 0;
  r.DATA_FILE.clear();
  r.DATA_PROMPT.clear();
  r.CUT_PENDING = r.WORD_REFUSED = r.TAIL_GIVEN = r.TAIL_REFUSED = false;
  r.TAIL_OWNER = r.TAIL_LEVEL = 0;
  ring_includes().clear();
  cut_ring_lines().clear();
  ring_jumps().clear();
  ring_rests().clear();
  g_streams.fill(StreamRing{});
  g_ring_floor = 0;
  r.LINE_CUT_AT = -1;
  numfmt().NUMBER_FORMAT = "(1PG13.6)";
  numfmt().NUMBER_WIDTH = 13;
  r.PARSE_ERROR_COUNT = 0;
  declar_real("KBOLTZ", 0.001987191);
  declar_real("PI", PI);
  declar_real("TIMFAC", 0.04888821);
  r.SCRATCH_TEXT = getnam();
  declar_string("NAME", r.SCRATCH_TEXT);
  r.SCRATCH_TEXT = getsys();
  declar_string("SYSTEM", r.SCRATCH_TEXT);
  declar_string("LOG_LEVEL", "QUIET");
  title_store().TITLE_COUNT = 0;
  title_store().TITLE_ACCUMULATE = 0;
  r.PRINT_FILE_NAME = "OUTPUT";
  r.DISPLAY_FILE_NAME = "OUTPUT";
  r.LINE_POSITION = 0;
  r.CURRENT_WORD.clear();
  r.BINDING_MODE = false;
}

void instrm(std::int64_t unit) {
  Reader& r = rdr();
  if (r.STREAM_LEVEL != 0 && r.STREAM_UNIT[static_cast<std::size_t>(r.STREAM_LEVEL)] == unit) return;
  std::int64_t lev = r.STREAM_LEVEL + 1;
  if (lev > MXSTRM) {
    wrndie(-5, "INSTRM", "exceeded MXSTRM (COMAND) parameter --> recompile program");
    return;
  }
  if (lev > 1) {
    std::string& saved = r.SAVED_LINE[static_cast<std::size_t>(lev)];
    if (r.LINE_LENGTH() >= 1 && r.LINE_LENGTH() >= r.LINE_POSITION && r.LINE_POSITION >= 1)
      saved = r.COMLYN.substr(static_cast<std::size_t>(r.LINE_POSITION - 1));
    else
      saved = " ";
    r.STREAM_RECORDED[static_cast<std::size_t>(lev)] = r.STREAM_RECORDED[static_cast<std::size_t>(lev - 1)];
  } else {
    r.STREAM_RECORDED[1] = true;
  }
  r.STREAM_UNIT[static_cast<std::size_t>(lev)] = unit;
  g_streams[static_cast<std::size_t>(lev)] = StreamRing{};
  r.STREAM_LEVEL = lev;
  r.INPUT_EOF = r.ERROR_FLAG = r.WORD_SAVED = r.RAW_MODE = r.OPERATOR_MODE = false;
  r.SYMBOL_SUBSTITUTION = true;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  vchktt(unit, r.INTERACTIVE);
}

namespace {

// Characters the lexer treats one by one wherever they stand: braces,
// comments, quotes, escapes and the substitution marks.
constexpr std::array<bool, 256> kLexerMark = [] {
  std::array<bool, 256> m{};
  for (const char c : {'{', '}', '!', '"', '\\', '&', '$'}) m[static_cast<unsigned char>(c)] = true;
  return m;
}();

// The word END as the end of the input gives it, for a data file's end
// inside a sub-statement; the input is not read.
[[gnu::noinline, gnu::cold]] void give_tail_word() {
  Reader& r = rdr();
  r.CURRENT_WORD = "END";
  r.QUOTED = false;
  r.WORD_SAVED = false;
  r.INPUT_EOF = true;
  r.WORD_REFUSED = true;
  r.TAIL_GIVEN = true;
}

void refuse_tail() {
  Reader& r = rdr();
  if (r.TAIL_REFUSED) return;
  r.TAIL_REFUSED = true;
  ++r.PARSE_ERROR_COUNT;  // a damaged record, as a parse error marks one
  wrout(" %DATA-ERR: data file " + r.TAIL_FILE +
        " ends inside a sub-statement of the statement reading it; the sub-statement ends there and is refused");
  wrndie(-5, "NEXTWD", "data file ended inside a sub-statement.");
}

// A data file that its statement reads ended inside a quoted text: the
// text ends there, refused, and what follows the file is read as written.
// A sub-statement that the file left open with it is not refused again.
[[gnu::noinline, gnu::cold]] void refuse_open_quote() {
  Reader& r = rdr();
  r.WORD_REFUSED = true;
  r.TAIL_REFUSED = true;
  ++r.PARSE_ERROR_COUNT;
  wrout(" %DATA-ERR: data file " + r.DATA_FILE + " ends inside a quoted text; the text ends there and is refused");
  wrndie(-5, "NEXTWD", "data file ended inside a quoted text.");
}

// True when a word read under `prompt` is one the statement that included
// a data file (under DATA_PROMPT, at DATA_LEVEL) reads where it included
// it: a statement that reads its first words before it opens its level
// reads on under the same prompt at that level.
bool at_inclusion(std::string_view prompt, std::string_view included, std::int64_t level) {
  return prompt == included && rdr().END_LEVEL >= level;
}

// A data file read by a running statement has just ended.  True (the tail
// begins) when the word now read is not one its statement reads where it
// included the file: a sub-statement is open.
bool begin_tail(std::string_view prompt, std::int64_t owner) {
  Reader& r = rdr();
  if (owner == 0 || r.DATA_READER < owner || prompt.empty()) return false;
  if (at_inclusion(prompt, r.DATA_PROMPT, r.DATA_LEVEL)) return false;
  r.TAIL_OWNER = owner;
  r.TAIL_LEVEL = r.DATA_LEVEL;
  r.TAIL_PROMPT = r.DATA_PROMPT;
  r.TAIL_FILE = r.DATA_FILE;
  r.TAIL_GIVEN = r.TAIL_REFUSED = false;
  return true;
}

// A word read while the tail lasts: true when END is given for it.  The
// word given last was taken (not handed back) when the sub-statement asks
// for another: the file's end is refused.  Once the statement reads again
// where it included the file (or has ended), the tail ends: a word handed
// back is dropped, the levels of the sub-statement's blocks (which the end
// of the input ends without closing) are closed, and the input is read on.
[[gnu::noinline, gnu::cold]] bool tail_word(std::string_view prompt) {
  Reader& r = rdr();
  if (r.WORD_SAVED && !r.TAIL_GIVEN) return false;  // the file's own last word handed back
  const bool handed_back = r.TAIL_GIVEN && r.WORD_SAVED;
  if (r.TAIL_GIVEN && !handed_back) refuse_tail();
  const bool ended = r.DATA_READER < r.TAIL_OWNER || r.END_LEVEL < r.TAIL_LEVEL;
  if (!ended && !at_inclusion(prompt, r.TAIL_PROMPT, r.TAIL_LEVEL)) {
    give_tail_word();
    return true;
  }
  if (!ended) {
    // The statement's own level is the innermost one opened under its prompt.
    const std::string key = r.TAIL_PROMPT.substr(0, static_cast<std::size_t>(PROMPT_MAX));
    for (std::int64_t L = r.END_LEVEL; L >= r.TAIL_LEVEL && L >= 1; --L) {
      if (r.END_PROMPT[static_cast<std::size_t>(L)] == key) {
        r.END_LEVEL = L;
        break;
      }
    }
  }
  if (handed_back) r.WORD_SAVED = false;
  r.INPUT_EOF = false;
  r.WORD_REFUSED = false;
  r.TAIL_OWNER = 0;
  r.TAIL_GIVEN = false;
  return false;
}

// Keeps the prompt of the nextw2 call while the substitution processes its position.
struct LexingPrompt {
  explicit LexingPrompt(std::string_view p) : outer_(g_lexing_prompt) { g_lexing_prompt = p; }
  ~LexingPrompt() { g_lexing_prompt = outer_; }
  LexingPrompt(const LexingPrompt&) = delete;
  LexingPrompt& operator=(const LexingPrompt&) = delete;

 private:
  std::string_view outer_;
};

}  // namespace

[[gnu::hot]] void nextw2(std::string_view prompt) {
  Reader& r = rdr();
  if (r.TAIL_OWNER != 0 && !prompt.empty() && tail_word(prompt)) return;
  if (unread_data()) pass_over_data(prompt);  // the statement reading it has ended
  if (r.WORD_SAVED) {
    r.WORD_SAVED = false;
    substitute_word();
    return;
  }
  r.WORD_REFUSED = false;
  const int level = r.RAW_MODE ? 0 : (r.OPERATOR_MODE ? 2 : 1);
  // The position last examined, 1-based, kept here and stored in
  // LINE_POSITION before every call that reads it.
  std::int64_t pos = std::max<std::int64_t>(r.LINE_POSITION - 1, 0);
  r.QUOTED = false;
  int depth = 1;
  bool started = false, inquote = false, tail = false;
  // The word is built here and becomes CURRENT_WORD when it ends (nothing
  // called while it is built reads CURRENT_WORD).
  char w[WORD_MAX];
  std::size_t n = 0;
  const auto& upper = r.UPPER_CASE_MAP;
  const auto& breaks = r.BREAK_CLASS;
  auto add = [&](char c) {
    if (n < static_cast<std::size_t>(WORD_MAX)) w[n++] = c;
  };
  // The line and the case mode, read again after every call that may change them.
  const char* line = nullptr;
  std::int64_t len = 0;
  bool fold = true;
  auto reload = [&] {
    line = r.COMLYN.data();
    len = r.LINE_LENGTH();
    fold = !r.RAW_MODE && r.UPPER_CASE;
  };
  reload();
  // A data file's end also ends a quote or a brace comment that it left
  // open: the text after it is read as written.  True when the word ends.
  auto data_ended = [&](bool was_data) {
    if (!was_data || r.DATA_SCOPE != 0) return false;
    depth = 1;
    return inquote || started;
  };
  // The data file that a statement read has ended.  True when the word
  // ends: the word that the file began ends with it (a quote left open is
  // refused), or END is given for a sub-statement the file left open.
  auto read_file_ended = [&](std::int64_t owner) {
    const bool word = data_ended(true);
    if (!word) r.WORD_REFUSED = false;  // a cut at the file's end refuses no word of the script
    if (begin_tail(prompt, owner) && !word) tail = true;
    if (inquote && owner != 0) refuse_open_quote();
    return word || tail;
  };
  for (;;) {
    // Runs of plain characters outside quotes and braces: blanks before the
    // word, then characters that neither break it nor are marks.
    if (!inquote && depth == 1 && pos < len) {
      if (!started) {
        const std::int64_t from = pos;
        while (pos < len && upper[static_cast<unsigned char>(line[pos])] == ' ') ++pos;
        if (pos > from) r.CURRENT_CHAR = ' ';
        // A plain first character starts the word's run here.
        if (pos < len) {
          const auto u = static_cast<unsigned char>(line[pos]);
          const char c = fold ? static_cast<char>(upper[u]) : line[pos];
          if (!kLexerMark[u] && breaks[static_cast<unsigned char>(c)] > level) {
            started = true;
            r.WORD_START = pos + 1;
          }
        }
      }
      if (started) {
        const std::int64_t from = pos;
        for (; pos < len; ++pos) {
          const auto u = static_cast<unsigned char>(line[pos]);
          const std::int64_t m = upper[u];
          if (m == ' ' || kLexerMark[u]) break;
          const char c = fold ? static_cast<char>(m) : line[pos];
          if (breaks[static_cast<unsigned char>(c)] <= level) break;
          add(c);
        }
        if (pos > from) r.CURRENT_CHAR = fold ? static_cast<char>(upper[static_cast<unsigned char>(line[pos - 1])])
                                              : line[pos - 1];
      }
    }
    ++pos;
    if (pos > len) {
      r.LINE_POSITION = pos;
      const bool data = r.DATA_SCOPE != 0;
      const std::int64_t owner = r.DATA_OWNER;
      if (!fetch_line(prompt)) {
        r.CURRENT_WORD = "END";
        r.LINE_POSITION = std::max<std::int64_t>(r.LINE_LENGTH(), 1);
        if (!r.HELP_LAST) dsperr("NEXTF", "EOF or ERROR encountered on input");
        return;
      }
      pos = 1;
      reload();
      if (data && r.DATA_SCOPE == 0 && read_file_ended(owner)) break;
      r.WORD_START = 1;
    }
    {
      // Only "&" (and "$" while binding) can start a substitution; a scope
      // mark acts also inside quotes (no quoted text holds one).
      const char at = line[pos - 1];
      const bool mark = at == '&' && pos < len && line[pos] == SCOPE_MARK_CHAR;
      if (mark || (!inquote && (at == '&' || (at == '$' && r.BINDING_MODE)))) {
        const bool data = r.DATA_SCOPE != 0;
        const std::int64_t owner = r.DATA_OWNER;
        r.LINE_POSITION = pos;
        {
          const LexingPrompt lexing(prompt);
          defsubpar(r.COMLYN, LINE_CAP, pos, false);
        }
        if (unread_data()) {
          // A replayed inclusion of a file that no running statement reads.
          pass_over_data(prompt);
          reload();
          pos = r.LINE_POSITION;
          if (data_ended(true)) break;
          --pos;
          continue;
        }
        reload();
        if (data && r.DATA_SCOPE == 0 && read_file_ended(owner)) break;
      }
      if (!inquote && pos > len) {
        --pos;  // the loop fetches the next line
        continue;
      }
    }
    const auto p0 = static_cast<std::size_t>(pos - 1);
    const char raw = line[p0];
    if (inquote) {
      if (raw == '"') {
        if (is_quote_run(r.COMLYN, p0)) {
          add('"');
          continue;
        }
        ++pos;  // the character after the closing quote comes next
        break;
      }
      add(raw);
      continue;
    }
    char c;
    const auto u = static_cast<unsigned char>(raw);
    if (!fold) {
      c = upper[u] == ' ' ? ' ' : raw;
    } else {
      c = static_cast<char>(upper[u]);
      if (c == '\\' && pos < len && upper[static_cast<unsigned char>(line[pos])] == ' ') c = ' ';
    }
    r.CURRENT_CHAR = c;
    if (c == '{') {
      ++depth;
      continue;
    }
    if (c == '}') {
      --depth;
      continue;
    }
    if (depth != 1) continue;
    if (c == '!') {
      pos = len;
      c = ' ';
      r.CUT_PENDING = false;  // what the line limit cut off was comment
    }
    if (!started) {
      if (c == ' ') continue;
      started = true;
      r.WORD_START = pos;
    }
    if (c == '"') {
      if (is_quote_run(r.COMLYN, p0)) {
        add('"');
        continue;
      }
      inquote = true;
      r.QUOTED = true;
      continue;
    }
    if (level == 1 && c == '\\' && pos < len) {
      add(raw);
      add(line[pos]);
      ++pos;
      continue;
    }
    if (c == ' ') break;
    if (breaks[static_cast<unsigned char>(c)] > level) {
      add(c);
      continue;
    }
    if (level == 2 && (c == '+' || c == '-') && n >= 2 && p0 >= 1 && (line[p0 - 1] == 'E' || line[p0 - 1] == 'e') &&
        chknum(std::string_view(w, n - 1))) {
      add(c);
      continue;
    }
    if (n == 0) {
      add(c);
      ++pos;
      r.PAREN_BALANCE += c == '(' ? 1 : c == ')' ? -1 : 0;  // for OpenGroups
    }
    break;
  }
  r.CURRENT_WORD.clear();  // keeps the room (an assign would ask whether w lies inside it)
  r.CURRENT_WORD.append(w, n);
  r.LINE_POSITION = pos;
  if (tail) {
    give_tail_word();
    return;
  }
  if (r.CUT_PENDING && pos >= len) refuse_cut();  // the word ends where the line was cut
  substitute_word();
}

void savewd() { rdr().WORD_SAVED = true; }

namespace {

// Letters, digits, blanks and . + - = are the plain characters: their words
// nextwd reads as they stand (upper-cased), "=" a word of its own.
struct PlainMasks {
  std::uint64_t word = 0, equals = 0, other = 0;  // bit i: character i of the block
};

// Sixteen characters: their upper-cased copy into out, their masks at bit `at` on.
[[gnu::always_inline]] inline void plain_lanes(const char* in, char* out, unsigned at, PlainMasks& m) {
  auto lanes = [](__m128i v) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))); };
  auto within = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i lower = within(c, 'a', 'z');
  const __m128i letter = _mm_or_si128(lower, within(c, 'A', 'Z'));
  const __m128i mark = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('.')), _mm_cmpeq_epi8(c, _mm_set1_epi8('+'))),
      _mm_cmpeq_epi8(c, _mm_set1_epi8('-')));
  const __m128i word = _mm_or_si128(_mm_or_si128(letter, within(c, '0', '9')), mark);
  const __m128i equals = _mm_cmpeq_epi8(c, _mm_set1_epi8('='));
  const __m128i blank = _mm_cmpeq_epi8(c, _mm_set1_epi8(' '));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_sub_epi8(c, _mm_and_si128(lower, _mm_set1_epi8(0x20))));
  m.word |= lanes(word) << at;
  m.equals |= lanes(equals) << at;
  m.other |= (lanes(_mm_or_si128(_mm_or_si128(word, equals), blank)) ^ 0xffffu) << at;
}

// The masks of up to 64 characters, and their upper-cased copy in out.  A
// last part shorter than sixteen is read padded with blanks, which add no bit.
PlainMasks plain_masks(const char* in, char* out, std::size_t n) {
  PlainMasks m;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) plain_lanes(in + i, out + i, static_cast<unsigned>(i), m);
  if (i < n) {
    char pad[16], upper[16];
    std::memset(pad, ' ', sizeof pad);
    std::memcpy(pad, in + i, n - i);
    plain_lanes(pad, upper, static_cast<unsigned>(i), m);
    std::memcpy(out + i, upper, n - i);
  }
  return m;
}

std::string g_plain_text;
std::vector<PlainWord> g_plain_words;

}  // namespace

std::span<const PlainWord> plain_line_words() {
  Reader& r = rdr();
  if (r.WORD_SAVED || r.RAW_MODE || r.OPERATOR_MODE || !r.UPPER_CASE || r.INLINE_PENDING || r.INPUT_EOF || !r.go() ||
      r.TAIL_OWNER != 0)
    return {};
  const std::string& line = r.COMLYN;
  const auto from = static_cast<std::size_t>(std::max<std::int64_t>(r.LINE_POSITION - 1, 0));
  if (from >= line.size()) return {};
  const std::size_t len = line.size() - from;
  g_plain_text.resize(len);
  const char* in = line.data() + from;
  char* out = g_plain_text.data();
  const std::string_view t(out, len);
  // Room for a word at every character ("=" stands alone), written in place.
  if (g_plain_words.size() < len) g_plain_words.resize(len);
  PlainWord* words = g_plain_words.data();
  std::size_t count = 0;
  // Sixty-four characters at a time: their upper-cased copy and the masks of
  // word characters and "=".  Each word is found from its first character,
  // its end by the first character that is no word character, which may lie
  // in a later block.
  constexpr std::size_t none = ~std::size_t{0};
  std::size_t running = none;  // the start of a word that runs on past the block
  std::uint64_t carry = 0;     // the last character of the block before was a word character
  auto add = [&](std::size_t start, std::size_t end) {
    if (static_cast<std::int64_t>(end - start) > WORD_MAX) return false;
    words[count++] = {t.substr(start, end - start), static_cast<std::int64_t>(from + end) + 1};
    return true;
  };
  for (std::size_t base = 0; base < len; base += 64) {
    const std::size_t n = std::min<std::size_t>(64, len - base);
    const PlainMasks m = plain_masks(in + base, out + base, n);
    if (m.other != 0) {
      return {};
    }
    const std::uint64_t w = m.word;
    // Past the last character of a short block every bit of ~w is set, so
    // a word there always finds its end.
    if (running != none) {
      if (~w == 0) continue;
      if (!add(running, base + static_cast<std::size_t>(std::countr_zero(~w)))) {
        return {};
      }
      running = none;
    }
    std::uint64_t starts = (w & ~((w << 1) | carry)) | m.equals;
    while (starts != 0) {
      const auto b = static_cast<unsigned>(std::countr_zero(starts));
      starts &= starts - 1;
      const std::size_t i = base + b;
      if (((m.equals >> b) & 1) != 0) {
        add(i, i + 1);
        continue;
      }
      const std::uint64_t stop = ~w >> b;
      if (stop == 0) {
        running = i;
        break;
      }
      if (!add(i, i + static_cast<std::size_t>(std::countr_zero(stop)))) {
        return {};
      }
    }
    carry = n == 64 ? w >> 63 : 0;
  }
  if (running != none && !add(running, len)) return {};
  return {words, count};
}

void take_plain_words(const PlainWord& last) {
  Reader& r = rdr();
  r.CURRENT_WORD.assign(last.text);
  r.LINE_POSITION = last.after;
  r.QUOTED = false;
  r.WORD_REFUSED = false;
  // The character that ended the word, as nextw2 leaves it.
  const auto stop = static_cast<std::size_t>(last.after - 1);
  r.CURRENT_CHAR = last.text == "=" || stop >= r.COMLYN.size()
                       ? (last.text == "=" ? '=' : ' ')
                       : static_cast<char>(r.UPPER_CASE_MAP[static_cast<unsigned char>(r.COMLYN[stop])]);
  if (r.CUT_PENDING && last.after >= r.LINE_LENGTH()) {
    // The last word of a line the line limit cut.
    r.WORD_START = last.after - static_cast<std::int64_t>(last.text.size());
    refuse_cut();
  }
}

namespace {

// A file named after @ or @@ opens as a new input stream in a new scope.
// `prompt` is that of the word read that met the @.
[[gnu::noinline]] void include_file(bool doubled, std::string_view prompt) {
  Reader& r = rdr();
  // A data file includes nothing: its file name is not even read.
  if (refused_in_data("NEXTWD", doubled ? "@@" : "@")) return;
  std::int64_t at_pos = r.WORD_START;
  const std::int64_t including = r.RING_COUNT;
  const bool replay = replaying();
  if (doubled) ++r.LINE_POSITION;
  nextfi(doubled ? "@@-FILE=" : "@-FILE=", r.INCLUDE_FILE_NAME, 132);
  if (!r.go()) {
    // A skipped block opens no file: no statement that runs says whether it
    // is data, so nothing of it is read.  A loop's pass that runs the block
    // reads it then, fresh.  What a pass that read an @@ file recorded of
    // this line's rest is read from there.
    r.INLINE_PENDING = false;
    if (doubled && replay && ring_rests().contains(including)) r.LINE_POSITION = r.LINE_LENGTH();
    return;
  }
  std::int64_t unit = 0;
  bool err = false;
  assfil(r.INCLUDE_FILE_NAME, unit, "READ", "FORMATTED", err);
  if (err) {
    r.INLINE_PENDING = false;
    return;
  }
  for (std::int64_t l = 1; l <= r.STREAM_LEVEL; ++l) {
    if (r.STREAM_UNIT[static_cast<std::size_t>(l)] == unit) {
      // Reading a file again while it is being read would restart it for ever.
      r.INLINE_PENDING = false;
      wrndie(-5, "NEXTWD", "file " + r.INCLUDE_FILE_NAME + " is already being read as an input stream");
      return;
    }
  }
  if (r.STREAM_LEVEL >= MXSTRM) {
    wrndie(-5, "INSTRM", "exceeded MXSTRM (COMAND) parameter --> recompile program");
    bool e2 = false;
    vclose(unit, "KEEP", e2);
    r.INLINE_PENDING = false;
    return;
  }
  (void)unit_rewind(unit);  // a failed rewind shows as the first read failing
  instrm(unit);
  std::int64_t lev = r.STREAM_LEVEL;
  const bool marked = !doubled && r.STREAM_RECORDED[static_cast<std::size_t>(lev)] && g_line_in_ring;
  const bool parent_recorded = r.STREAM_RECORDED[static_cast<std::size_t>(lev - 1)];
  if (doubled) {
    r.STREAM_RECORDED[static_cast<std::size_t>(lev)] = false;
    if (parent_recorded) {
      // The rest of this line is recorded when the file ends, at the ring's
      // top when a loop replays the line and no pass recorded it before.
      if (replay && !ring_rests().contains(including)) record_at_top(lev, including);
      g_streams[static_cast<std::size_t>(lev)].rest_of = including;
    }
  } else if (replay) {
    // No pass before read this file: its lines go to the ring's top.
    record_at_top(lev, including);
  }
  if (marked) {
    // A replay of this line opens the scope and replays the file from the ring.
    std::string& line = ring(r.RING_SLOT);
    line = line.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(at_pos - 1, 0)));
    ((line += ' ') += OPEN_SCOPE_MARK) += ' ';
  }
  defnewscope();
  auto remember = [&](bool data) {
    if (!marked) return;
    std::map<std::int64_t, RingInclude>& files = ring_includes();
    files.erase(files.begin(), files.lower_bound(r.RING_TOP - BUFMAX));  // lines the ring no longer holds
    files[including] = {r.INCLUDE_FILE_NAME, data};
  };
  // Given to a statement that reads data, the file is data, read from its
  // start as it stands (a module file too): no look at its first word.
  if (r.DATA_READER != 0 && r.DATA_SCOPE == 0) {
    open_data_scope(r.INCLUDE_FILE_NAME, prompt);
    remember(true);
    return;
  }
  // A look at the first word decides whether this is a module file.
  bool echo = r.ECHO_FLAG, rec = r.STREAM_RECORDED[static_cast<std::size_t>(lev)];
  bool sym = r.SYMBOL_SUBSTITUTION, par = r.PARAM_SUBSTITUTE;
  r.ECHO_FLAG = false;
  r.STREAM_RECORDED[static_cast<std::size_t>(lev)] = false;
  r.SYMBOL_SUBSTITUTION = false;
  r.PARAM_SUBSTITUTE = false;
  nextw2("");
  r.ECHO_FLAG = echo;
  r.SYMBOL_SUBSTITUTION = sym;
  r.PARAM_SUBSTITUTE = par;
  if (r.STREAM_LEVEL == lev) {
    r.STREAM_RECORDED[static_cast<std::size_t>(lev)] = rec;
    std::string first = word_key(4);
    (void)unit_rewind(unit);  // a failed rewind shows as the next read failing
    r.COMLYN.clear();
    r.LINE_POSITION = 0;
    r.CUT_PENDING = false;  // the line is read again
    remember(false);
    if (first == "MACR" || first == "MODU") module_file(unit);
  } else {
    // An empty file: its scope opens and closes on the including line, so
    // that a replay closes the scope it opens.
    if (marked) (ring(ring_slot(including)) += CLOSE_SCOPE_MARK) += ' ';
    r.WORD_SAVED = true;
  }
}

}  // namespace

void scrub_scope_marks(std::string& text) {
  // Nearly every line holds none: one vector scan finds that.
  char* p = static_cast<char*>(std::memchr(text.data(), SCOPE_MARK_CHAR, text.size()));
  if (p) std::replace(p, text.data() + text.size(), SCOPE_MARK_CHAR, ' ');
}

bool refused_in_data(std::string_view routine, std::string_view what) {
  Reader& r = rdr();
  if (r.DATA_SCOPE == 0) return false;
  if (r.go())  // in a skipped block refused without a word
    dsperr(routine, std::string(what) + " refused in data: line " + std::to_string(r.DATA_LINE) + " of file " +
                        r.DATA_FILE + "; the rest of the line is skipped");
  r.INLINE_PENDING = false;
  r.LINE_POSITION = r.LINE_LENGTH();
  return true;
}

void scope_replayed() {
  Reader& r = rdr();
  std::map<std::int64_t, RingInclude>& files = ring_includes();
  const auto it = files.find(r.RING_COUNT);
  const bool known = it != files.end();
  // Data when a statement reading data runs now, or when it was data before
  // (a pass that skips that statement passes over its lines).
  if (r.DATA_SCOPE == 0 && (r.DATA_READER != 0 || (known && it->second.data))) {
    open_data_scope(known ? it->second.file : std::string("(replayed)"), g_lexing_prompt);
    if (known) it->second.data = true;
  } else {
    hold_if_skipped();
  }
}

void close_data_scope(std::int64_t scope) {
  Reader& r = rdr();
  if (r.DATA_SCOPE != 0 && r.DATA_SCOPE >= scope) r.DATA_SCOPE = r.DATA_OWNER = 0;
  if (r.HELD_SCOPE != 0 && r.HELD_SCOPE >= scope) r.HELD_SCOPE = 0;
}

bool refused_word_reported() {
  Reader& r = rdr();
  if (!r.WORD_REFUSED) return false;
  if (r.TAIL_OWNER != 0 && r.TAIL_GIVEN) refuse_tail();
  return true;
}

void before_error_report() {
  const Reader& r = rdr();
  if (r.TAIL_OWNER != 0 && r.TAIL_GIVEN && !r.TAIL_REFUSED) refuse_tail();
}

bool drop_rest_of_data(std::string_view prompt, const std::function<void(std::string_view)>& seen) {
  Reader& r = rdr();
  if (r.DATA_SCOPE == 0) return false;
  bool back = false;
  (void)skip_data_lines(prompt, seen, back);
  if (back) doecho(prompt, r.COMLYN, true, false);
  return true;
}

[[gnu::hot]] void nextwd(std::string_view prompt) {
  Reader& r = rdr();
  for (;;) {
    nextw2(prompt);
    if (!r.QUOTED && !r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '@' && !r.INPUT_EOF) {
      std::size_t p = static_cast<std::size_t>(r.LINE_POSITION);  // 1-based position after the "@"
      bool doubled = p >= 1 && p <= r.COMLYN.size() && r.COMLYN[p - 1] == '@';
      include_file(doubled, prompt);
      continue;
    }
    break;
  }
  if (r.INLINE_PENDING && !(r.CURRENT_WORD.size() == 4 && r.CURRENT_WORD.compare(0, 3, "CAL") == 0)) {
    wrndie(-5, "NEXTWD", "INLINE directive not appropriate in this context");
    r.INLINE_PENDING = false;
  }
}

void doecho(std::string_view prompt, std::string_view line, bool journal, bool pending) {
  Reader& r = rdr();
  const bool echo = r.ECHO_FLAG && (!r.INTERACTIVE || pending);
  if (!echo && !(journal && r.INTERACTIVE && r.RING_COUNT == r.RING_TOP && units().JOURNAL_UNIT >= 0)) return;
  // The scope marks are not shown.
  std::string copy;
  if (!echo || !pending) copy.reserve(line.size() + prompt.size() + 1);
  if (echo && !pending) {
    copy.push_back(' ');
    copy.append(prompt);
  }
  for (std::size_t k = 0; k < line.size();) {
    if (line[k] == ' ' && k + 4 <= line.size() && line[k + 1] == '&' && line[k + 2] == SCOPE_MARK_CHAR) {
      k += 4;
      continue;
    }
    copy.push_back(line[k]);
    ++k;
  }
  if (echo) wrout(copy);
  else put_line(units().JOURNAL_UNIT, copy);
}

bool linsub(std::string& out, std::int64_t cap, std::string_view prefix, int mode) {
  Reader& r = rdr();
  bool up = r.UPPER_CASE, par = r.PARAM_SUBSTITUTE, sym = r.SYMBOL_SUBSTITUTION;
  r.UPPER_CASE = false;
  if (mode != 1) {
    r.PARAM_SUBSTITUTE = false;
    r.SYMBOL_SUBSTITUTION = false;
  }
  if (mode != 3) out = std::string(prefix);
  auto app = [&](std::string_view s) {
    if (mode != 3) addst(out, cap, s);
  };
  // The statement's keyword, or a word read here, refused by the reader
  // (the line was cut there, or a data file ended inside a quoted text,
  // after which the words are the script's): the text is not whole.
  bool whole = !r.WORD_REFUSED;
  std::int64_t pos = r.LINE_POSITION + 1;
  while (whole && pos < r.LINE_LENGTH()) {
    std::size_t p0 = static_cast<std::size_t>(pos - 1);
    char c = r.COMLYN[p0];
    if (c == '&') {
      if (mode != 3 || (p0 + 1 < r.COMLYN.size() && r.COMLYN[p0 + 1] == SCOPE_MARK_CHAR))
        defsubpar(r.COMLYN, LINE_CAP, pos, true);
      if (pos >= r.LINE_LENGTH()) break;
      c = r.COMLYN[p0];
    }
    if (c == '$') {
      r.BREAK_CLASS['['] = r.BREAK_CLASS[']'] = 10;
      r.OPERATOR_MODE = true;
      r.LINE_POSITION = pos;
      nextw2("");
      r.BREAK_CLASS['['] = r.BREAK_CLASS[']'] = 2;
      r.OPERATOR_MODE = false;
      whole = !r.WORD_REFUSED;
      app(r.CURRENT_WORD);
      pos = r.LINE_POSITION;
      continue;
    }
    if (c == '"' && mode != 3) {
      app("\"");
      r.LINE_POSITION = pos;
      nextw2("");
      whole = !r.WORD_REFUSED;
      app(r.CURRENT_WORD);
      app("\"");
      pos = r.LINE_POSITION;
      continue;
    }
    // A data file's text goes on no further than its own line.
    if (c == '\\' && pos == r.LINE_LENGTH() - 1 && !in_data()) {
      app(" ");
      if (!fetch_line("")) break;
      whole = !r.WORD_REFUSED;
      pos = 1;
      continue;
    }
    app(std::string_view(&c, 1));
    ++pos;
  }
  if (whole) {
    r.LINE_POSITION = std::max<std::int64_t>(pos, r.LINE_POSITION);
    if (r.CUT_PENDING) {
      refuse_cut();  // the text runs to where the line limit cut the line
      whole = false;
    }
  }
  r.UPPER_CASE = up;
  r.PARAM_SUBSTITUTE = par;
  r.SYMBOL_SUBSTITUTION = sym;
  return whole;
}

void nextsl(std::string_view prompt) {
  Reader& r = rdr();
  r.OPERATOR_MODE = true;
  r.SYMBOL_SUBSTITUTION = false;
  nextwd(prompt);
  const std::string& w = r.CURRENT_WORD;
  bool strip = false;
  if (w.size() > 1 && w[0] == '$' && w.compare(0, 2, "$$") != 0) {
    std::string probe = w.substr(1);
    ModFlags f;
    defgetflg(probe, false, f);
    strip = f.strip;
  }
  if (w.compare(0, 2, "$$") == 0 || strip) {
    r.OPERAND_TEXT = w;
    SubstResult s = wdsub(r.OPERAND_TEXT, VARMAX);
    if (s.ok && s.type == "ST") {
      r.QUOTED = false;
      std::string v = r.OPERAND_TEXT;
      for (char& c : v) c = static_cast<char>(r.UPPER_CASE_MAP[static_cast<unsigned char>(c)]);
      r.CURRENT_WORD = v.substr(0, static_cast<std::size_t>(WORD_MAX));
    }
  }
  r.SYMBOL_SUBSTITUTION = true;
  r.OPERATOR_MODE = false;
}

void nextql(std::string_view prompt) {
  Reader& r = rdr();
  r.OPERATOR_MODE = true;
  nextwd(prompt);
  r.OPERATOR_MODE = false;
}

void nextass(std::string_view prompt) {
  nextwd(prompt);
  if (word_is("=")) nextwd(prompt);
}

namespace {

// Reads one word to be dropped (lines echo with the prompt of the current
// END level); false when the input has ended.
bool next_dropped_word() {
  Reader& r = rdr();
  const bool sym = r.SYMBOL_SUBSTITUTION;
  r.SYMBOL_SUBSTITUTION = false;
  nextwd(r.END_LEVEL >= 1 ? std::string(r.END_PROMPT[static_cast<std::size_t>(r.END_LEVEL)]) : std::string());
  r.SYMBOL_SUBSTITUTION = sym;
  return !r.INPUT_EOF;
}

// The parenthesis depth after the current word (quoted words count as text).
std::int64_t paren_step(std::int64_t depth) {
  const Reader& r = rdr();
  if (r.QUOTED) return depth;
  if (r.CURRENT_WORD == "(") return depth + 1;
  if (r.CURRENT_WORD == ")" && depth > 0) return depth - 1;
  return depth;
}

}  // namespace

void skip_to_end(std::span<const std::string_view> nested) {
  Reader& r = rdr();
  std::int64_t parens = 0, levels = 0;
  while (next_dropped_word()) {
    const std::int64_t before = parens;
    parens = paren_step(parens);
    if (before > 0 || parens > 0 || r.QUOTED) continue;
    const std::string k = word_key(4);
    if (k == "END ") {
      if (levels == 0) return;
      --levels;
      continue;
    }
    for (std::string_view n : nested)
      if (k == n) ++levels;
  }
}

void skip_group(bool opened) {
  Reader& r = rdr();
  std::int64_t parens = 1;
  if (!opened) {
    if (!next_dropped_word()) return;
    if (!r.QUOTED && r.CURRENT_WORD == "=" && !next_dropped_word()) return;
    if (r.QUOTED || r.CURRENT_WORD != "(") {
      savewd();
      return;
    }
  }
  while (parens > 0 && next_dropped_word()) parens = paren_step(parens);
}

}  // namespace zeb

namespace zeb {
void mark_line_in_ring() {
  Reader& r = rdr();
  g_line_in_ring = true;
  ++r.LINES_READ;  // a loop restart makes a ring line COMLYN again
  r.CUT_PENDING = cut_ring_lines().contains(r.RING_COUNT);
  if (r.CUT_PENDING) r.LINE_CUT_AT = r.LINES_READ;
}

void Reader::hold_level(std::int64_t L) {
  std::size_t n = static_cast<std::size_t>(L) + 1;
  if (END_ACTION.size() >= n) return;
  for (auto* v : {&END_POSITION, &END_RING_COUNT, &FOR_INDEX, &FOR_ID_LIST, &FOR_ID_NATOM, &FOR_ID_COUNT}) v->resize(n, 0);
  END_PROMPT.resize(n);
  END_ACTION.resize(n, "GO  ");
  LOOP_LABEL.resize(n, "MAIN");
}

bool ring_replay_follows() {
  const Reader& r = rdr();
  const std::int64_t next = ring_after(r.RING_COUNT);
  return next != RING_FRESH && next <= r.RING_TOP;
}

void append_ring_line(const std::string& line) {
  Reader& r = rdr();
  if (overwrites_return(r.RING_TOP + 1)) {
    ring_too_small_for_file();
    return;
  }
  // The reading goes on from the new line where it went on from the old top.
  std::map<std::int64_t, std::int64_t>& j = ring_jumps();
  if (const auto it = j.find(r.RING_TOP); it != j.end()) {
    const std::int64_t next = it->second;
    j.erase(it);
    j[r.RING_TOP + 1] = next;
  }
  ++r.RING_TOP;
  r.RING_COUNT = r.RING_TOP;
  r.RING_SLOT = ring_slot(r.RING_COUNT);
  ring(r.RING_SLOT) = line;
}

void cut_ring_line() {
  Reader& r = rdr();
  if (!g_line_in_ring || r.RING_SLOT < 1 || r.RING_COUNT != r.RING_TOP) return;
  // What is not yet read of COMLYN is the unchanged end of the recorded line
  // (substitution only rewrites from the positions the lexer has reached).
  std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(r.LINE_POSITION - 1, 0));
  if (from >= r.COMLYN.size()) return;
  std::string_view unread = std::string_view(r.COMLYN).substr(from);
  std::string& line = ring(r.RING_SLOT);
  if (line.size() < unread.size() || std::string_view(line).substr(line.size() - unread.size()) != unread) return;
  line = line.substr(0, line.size() - unread.size()) + " ";
}
}  // namespace zeb
