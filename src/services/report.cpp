// Error reporters every layer calls; the interpreter installs the real ones at start-up.
#include "services/report.hpp"

#include <cstdio>
#include <string>

#include "services/output.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

// Until the interpreter is up, reports follow the abort rules on their own,
// without the reader's line markers.
void plain_wrndie(std::int64_t level, std::string_view routine, std::string_view message) {
  wrout(std::string(" %") + std::string(routine) + " error encountered: " + std::string(message));
  if (timer().ABORT_LEVEL >= level) die();
}
void plain_dsperr(std::string_view routine, std::string_view message) {
  wrout(std::string(" %") + std::string(routine) + "-ERR: " + std::string(message) + ":");
}
[[noreturn]] void plain_die() {
  wrout(" Program will stop immediately.");
  flush_stdout();
  throw RunAborted{1};
}

ReportHandlers& handlers() {
  static ReportHandlers h{plain_wrndie, plain_dsperr, plain_die};
  return h;
}

}  // namespace

void wrndie(std::int64_t level, std::string_view routine, std::string_view message) {
  handlers().wrndie(level, routine, message);
}
void dsperr(std::string_view routine, std::string_view message) { handlers().dsperr(routine, message); }
void die() {
  handlers().die();
  throw RunAborted{1};  // a handler that returns is a coding error; stop anyway
}

void set_report_handlers(const ReportHandlers& h) {
  ReportHandlers& cur = handlers();
  if (h.wrndie) cur.wrndie = h.wrndie;
  if (h.dsperr) cur.dsperr = h.dsperr;
  if (h.die) cur.die = h.die;
}

ReportHandlers report_handlers() { return handlers(); }

}  // namespace zeb
