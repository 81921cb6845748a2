// Error reports by the abort rules, the final report and the status of open files.
#include "interpreter/print.hpp"

#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/zeb.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

const std::string kIndent(10, ' ');
const std::string kRule(60, '=');

// The final report comes before the flushes so that its lines are written out too. The stop is an
// exception, so the stack unwinds to whoever catches RunAborted.
[[noreturn]] void die_impl() {
  close_units_at_stop();
  wrout(" Program will stop immediately.");
  prfinal();
  flush_units();
  flush_stdout();
  throw RunAborted{1};
}

// The message is written at every level; the level only decides whether the run goes on.
void wrndie_impl(std::int64_t level, std::string_view routine, std::string_view message) {
  before_error_report();
  const Timer& t = timer();
  wrout(" %" + std::string(routine) + " error encountered: " + std::string(message));
  if (t.ABORT_LEVEL <= -5) wrout("   (ZEB is in mode: SET ABORT=OFF END)");
  else if (t.ABORT_LEVEL == 5) wrout("   (ZEB is in mode: SET ABORT=ALL END)");
  else wrout("   (ZEB is in mode: SET ABORT=NORMal END)");
  // The run stops when the abort level is at or above the report's. A level 4 report passes under
  // NORMAL (0) and stops under ALL (5); a level -5 report stops under both.
  if (t.ABORT_LEVEL < level) return;
  // Even a fatal report returns in interactive mode, so callers must leave their data usable after
  // wrndie.
  if (rdr().INTERACTIVE) {
    wrout(" WARNING: program encountered a fatal error.");
    wrout("    However, in interactive mode, program execution");
    wrout("    will continue.  Proceed at your own risk.");
    return;
  }
  std::string stars = " " + std::string(53, '*');
  wrout(stars);
  wrout(" ABORT mode will terminate program execution. ");
  wrout(stars);
  die_impl();
}

void dsperr_impl(std::string_view routine, std::string_view message) {
  before_error_report();
  Reader& r = rdr();
  std::string name(routine);
  if (!name.empty() && name.back() == '>') name.pop_back();
  wrout(" %" + name + "-ERR: " + std::string(message) + ":");
  std::int64_t pos = r.LINE_POSITION;
  std::int64_t shown = std::min<std::int64_t>(pos, r.LINE_LENGTH());
  // Carets run from WORD_START to the column before LINE_POSITION. With 5 and 9 the marker is
  // eight characters long, with carets in columns 5 to 8.
  std::string marker(static_cast<std::size_t>(std::max<std::int64_t>(pos - 1, 0)), ' ');
  for (std::int64_t c = std::max<std::int64_t>(r.WORD_START, 1); c <= pos - 1; ++c)
    marker[static_cast<std::size_t>(c - 1)] = '^';
  // Keeps one caret when WORD_START lies at or beyond the position and the loop marks nothing.
  if (pos - 1 >= 1) marker[static_cast<std::size_t>(pos - 2)] = '^';
  // This line and the marker both begin with one blank, which keeps the carets under their word.
  wrout(" " + r.COMLYN.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(shown, 0))));
  wrout(" " + marker);
  ++r.PARSE_ERROR_COUNT;
  r.ERROR_LINE = r.LINES_READ;
  // Testing for equality reports this once as the count climbs past 100. At level -1 it stops a
  // run under NORMAL.
  if (r.PARSE_ERROR_COUNT == 100) wrndie_impl(-1, "PARSER", "Encountered too many parsing errors.");
}

}  // namespace

// The handlers are given by position: abort rule, parse error, immediate stop.
void install_reporters() { set_report_handlers({wrndie_impl, dsperr_impl, die_impl}); }

void prfinal() {
  std::string maxb, maxo;
  qryalloc(3, maxb, 11);
  qryalloc(-3, maxo, 11);
  wrout(kIndent + kRule);
  wrout(kIndent + " Maximum dynamic memory allocation: " + maxb + " bytes");
  wrout(kIndent + " Maximum dynamic memory overhead:   " + maxo + " bytes");
  wrout(kIndent + " Program started at: " + start_time() + " on " + start_date());
  wrout(kIndent + " Program stopped at: " + vtime() + " on " + vdate());
  wrout(kIndent + " CPU time used: " + ff::F(vcpu(), 12, 4) + " seconds");
  wrout(kIndent + kRule);
}

void dspcpu(std::string_view text) { wrout(std::string(text) + " CPU=" + ff::F(vcpu(), 12, 6) + " sec."); }

void showal() {
  show_structure_status();
  wrout(" Files currently open:");
  for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
    std::string name;
    // vinqre can write to its unit argument, as its FILE form does, so it gets a copy and not the
    // loop counter.
    std::int64_t len = 0, uu = u;
    bool opened = false, fmt = true, wr = false;
    vinqre("UNIT", name, 132, len, opened, fmt, wr, uu);
    if (!opened) continue;
    wrout(" -> " + name + (wr ? " write" : " read ") + (fmt ? std::string(12, ' ') : std::string(" unformatted")));
  }
}

}  // namespace zeb
