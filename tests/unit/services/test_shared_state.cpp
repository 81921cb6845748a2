// The watch over the shared settings of the unit binaries: each change is named and put back, and the guards restore.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "services/machine_f.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/temp_name.hpp"

namespace zeb::test {
namespace {

// Does nothing when called; the tests need only a handler whose address differs from the one in
// place.
void quiet_wrndie(std::int64_t, std::string_view, std::string_view) {}

// Turns a list of changes into one string, so that "no changes" compares equal to "" and a failed
// check prints the lines themselves.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

TEST(SharedState, EachChangeIsNamedAndPutBack) {
  // The folder of the temporary files serves as another working directory for the "folder" case.
  const std::string folder = std::filesystem::path(fixture_temp_name("")).parent_path().string();
  struct Case {
    const char* what;
    std::function<void()> change;
    // A null line means that the text depends on the machine's folders, and only its beginning is
    // compared.
    const char* line;  // the one line of the report
  } cases[] = {
      {"timing", [] { timer().TIMING_LEVEL = 2; }, "TIMING_LEVEL was 0, is 2"},
      {"message", [] { timer().MESSAGE_LEVEL = 0; }, "MESSAGE_LEVEL was 5, is 0"},
      {"abort", [] { timer().ABORT_LEVEL = -6; }, "ABORT_LEVEL was 0, is -6"},
      {"display", [] { units().DISPLAY_UNIT = 30; }, "DISPLAY_UNIT was 6, is 30"},
      {"print", [] { units().PRINT_UNIT = 31; }, "PRINT_UNIT was 6, is 31"},
      {"journal", [] { units().JOURNAL_UNIT = 32; }, "JOURNAL_UNIT was -1, is 32"},
      {"format", [] { numfmt().NUMBER_FORMAT = "(F8.3)"; }, "NUMBER_FORMAT was \"(1PG13.6)\", is \"(F8.3)\""},
      {"reporters", [] { set_report_handlers({quiet_wrndie, nullptr, nullptr}); },
       "the error reporters (wrndie, dsperr, die) were replaced"},
      {"unit",
       [] {
         bool err = false;
         // The file gets a temporary name outside the working directory; inside it, the leftover
         // file would add a second line to the report.
         vopen(41, fixture_temp_name(".txt"), "FORMATTED", "WRITE", err);
       },
       "open units were none, are 41"},
      {"file", [] { std::ofstream("left_behind.dat") << "x"; }, "files left in the working directory: left_behind.dat"},
      {"folder", [folder] { std::filesystem::current_path(folder); },
       nullptr},  // the line names both folders: checked by its start below
  };
  for (const Case& c : cases) {
    // The expected lines name fixed old values, such as 0 for TIMING_LEVEL, so each case relies on
    // the one before it having been put back.
    const SharedState before = shared_state_now();
    c.change();
    const std::vector<std::string> changes = shared_state_changes(before, shared_state_now());
    // Exactly one line proves that a change is not also reported under another name, and it makes
    // reading changes[0] below valid.
    ASSERT_EQ(changes.size(), 1u) << c.what << "\n" << joined(changes);
    if (c.line) EXPECT_EQ(changes[0], c.line) << c.what;
    else EXPECT_EQ(changes[0].rfind("the working directory was " + before.cwd + ", is ", 0), 0u) << changes[0];
    // Restoring has to undo more than values: unit 41 is closed, left_behind.dat removed and the
    // old working directory entered again, or the next check would still report them.
    restore_settings(before);
    EXPECT_EQ(joined(shared_state_changes(before, shared_state_now())), "") << c.what;
  }
}

TEST(SharedState, ARedirectedStandardOutputIsSeen) {
  const SharedState before = shared_state_now();
  // Declared outside the block because the comparison must run while the redirect is active,
  // whereas the checks run after it has ended and can print to the real output.
  std::vector<std::string> changes;
  {
    const StdoutRedirect to_file(fixture_temp_name(".log"));
    changes = shared_state_changes(before, shared_state_now());
  }
  EXPECT_EQ(joined(changes), "standard output is redirected\n");
  EXPECT_EQ(joined(shared_state_changes(before, shared_state_now())), "");
}

TEST(SharedState, GuardsPutBackWhatTheyFound) {
  const SharedState before = shared_state_now();
  {
    // The guard is never used by name; its destructor at the end of the block puts back all three
    // changes made below.
    const KeepSettings keep;
    timer().ABORT_LEVEL = 5;
    units().PRINT_UNIT = 33;
    set_report_handlers({quiet_wrndie, nullptr, nullptr});
  }
  EXPECT_EQ(joined(shared_state_changes(before, shared_state_now())), "");
  {
    // This guard covers one variable and the next one only the reporters. Both are destroyed at
    // the closing brace, after the checks that the new values are in force.
    const ScopedValue abort_off(timer().ABORT_LEVEL, -6);
    EXPECT_EQ(timer().ABORT_LEVEL, -6);
    const ScopedReporters quiet({quiet_wrndie, nullptr, nullptr});
    EXPECT_EQ(report_handlers().wrndie, &quiet_wrndie);
  }
  EXPECT_EQ(joined(shared_state_changes(before, shared_state_now())), "");
}

// Run by the ctest unit.shared_state_watch, which expects the first to fail
// by the watch and the second to find the level put back.
TEST(SharedStateWatch, DISABLED_LeavesTheAbortLevelChanged) { timer().ABORT_LEVEL = -6; }
// Proves something only after the test above in the same process, and being disabled, both run
// only when disabled tests are asked for. The 0 is the level that the first test changed to -6.
TEST(SharedStateWatch, DISABLED_FindsItPutBack) { EXPECT_EQ(timer().ABORT_LEVEL, 0); }

}  // namespace
}  // namespace zeb::test
