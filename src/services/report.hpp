// Error reporters every layer calls; the interpreter installs the real ones at start-up.
#pragma once

#include <cstdint>
#include <string_view>

namespace zeb {

// Thrown only by `die` (directly or through a stopping `wrndie`/`dsperr`)
// after the final report has been written; only the main routine catches it.
struct RunAborted {
  int status = 1;
};

// wrndie(level, routine, message): report, and stop the run when the abort
// rules say so.  Returns only when the run goes on.
void wrndie(std::int64_t level, std::string_view routine, std::string_view message);
// dsperr(routine, message): report a parse error; the statement goes on.
void dsperr(std::string_view routine, std::string_view message);
// die(): stop at once (final report, then RunAborted).
[[noreturn]] void die();

struct ReportHandlers {
  void (*wrndie)(std::int64_t, std::string_view, std::string_view) = nullptr;
  void (*dsperr)(std::string_view, std::string_view) = nullptr;
  void (*die)() = nullptr;  // must not return
};
// Install the interpreter's reporters (tests may install their own).
void set_report_handlers(const ReportHandlers& h);
// The reporters installed now (a test that installs its own puts these back).
ReportHandlers report_handlers();

}  // namespace zeb
