/*
 * Checks when wrndie stops a run and what it prints, then writes title blocks with wrtitl and
 * compares them with what rdtitb or a plain line reader gets back. The tests share the global
 * timer, reader and title store. run_script_text resets the timer and turns interactive input off,
 * so a test must call it before it sets an abort level or the interactive flag.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "interpreter/util.hpp"
#include "script_fixture.hpp"
#include "services/machine_f.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

// Whether wrndie stops the run, by abort level, error level and interactive input.
struct AbortCase {
  std::int64_t abort_level;
  std::int64_t level;
  bool interactive;
  // True exactly when input is not interactive and abort_level >= level: abort level -3 stops at
  // levels -3 and -5 but goes on at -2.
  bool stops;
};

struct AbortRules : test::SettingsTestWithParam<AbortCase> {};

TEST_P(AbortRules, StopOrGoOn) {
  const AbortCase& c = GetParam();
  test::run_script_text("");
  timer().ABORT_LEVEL = c.abort_level;
  rdr().INTERACTIVE = c.interactive;
  bool stopped = false;
  // The capture starts before the try block and is collected after the catch, so it ends on both
  // paths and the text printed before a stop is kept.
  testing::internal::CaptureStdout();
  try {
    wrndie(c.level, "TEST", "a message");
  } catch (const RunAborted&) {
    stopped = true;
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stopped, c.stops) << out;
  EXPECT_NE(out.find(" %TEST error encountered: a message"), std::string::npos);
  // Interactive input turns a stop into this warning, and wrndie returns to its caller.
  if (c.interactive && c.abort_level >= c.level) {
    EXPECT_NE(out.find(" WARNING: program encountered a fatal error."), std::string::npos);
  }
  rdr().INTERACTIVE = false;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AbortRules,
    ::testing::Values(AbortCase{0, 0, false, true}, AbortCase{0, 1, false, false}, AbortCase{0, -5, false, true},
                      AbortCase{5, 5, false, true}, AbortCase{5, 10, false, false}, AbortCase{-6, -5, false, false},
                      AbortCase{-3, -3, false, true}, AbortCase{-3, -2, false, false},
                      AbortCase{-3, -5, false, true}, AbortCase{0, -5, true, false}, AbortCase{5, 4, true, false}));

TEST(AbortRules, ModeLineNamesTheMode) {
  // TEST does not use the AbortRules struct in spite of the shared suite name, so the settings
  // guard is declared by hand.
  const test::KeepSettings keep;
  struct Mode {
    std::int64_t level;
    const char* line;
  } modes[] = {{-6, "(ZEB is in mode: SET ABORT=OFF END)"}, {-5, "(ZEB is in mode: SET ABORT=OFF END)"},
               {5, "(ZEB is in mode: SET ABORT=ALL END)"}, {0, "(ZEB is in mode: SET ABORT=NORMal END)"},
               {-3, "(ZEB is in mode: SET ABORT=NORMal END)"}};
  for (const Mode& m : modes) {
    test::run_script_text("");
    timer().ABORT_LEVEL = m.level;
    testing::internal::CaptureStdout();
    // Level 10 lies above every abort level in the table, the highest being 5, so wrndie returns
    // and no RunAborted has to be caught here.
    wrndie(10, "T", "warning");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(m.line), std::string::npos) << m.level;
  }
}

// Title blocks of every layout are read back unchanged.
TEST(TitleBlocks, WrittenAndReadBack) {
  for (std::int64_t layout : {-1, 2}) {
    test::run_script_text("remarks first remark\nremarks second remark\n");
    TitleStore& t = title_store();
    t.TITLE_ACCUMULATE = 1;
    // This line has 126 characters: longer than the 80 compared for layout -1, but within the 264
    // of layout 2. The two layouts therefore expect different text from the same title.
    t.add(" REMARKS a very long line " + std::string(100, 'x'));
    std::string path = test::temp_name(".tit");
    bool err = false;
    vopen(80, path, layout == -1 ? "UNFORMATTED" : "FORMATTED", "WRITE", err);
    ASSERT_FALSE(err);
    wrtitl(80, layout);
    // Copied after wrtitl, so that changes the writing makes to the store are part of what is
    // expected. Only the first TITLE_COUNT entries are in use.
    std::vector<std::string> written(t.lines.begin(), t.lines.begin() + t.TITLE_COUNT);
    vclose(80, "KEEP", err);
    // With the count at zero, the comparison below can match only if rdtitb has counted the lines
    // in again.
    t.TITLE_COUNT = 0;
    vopen(80, path, layout == -1 ? "UNFORMATTED" : "FORMATTED", "READ", err);
    testing::internal::CaptureStdout();
    rdtitb(80, layout == -1 ? "BINARY" : "FORMATTED");
    testing::internal::GetCapturedStdout();
    vclose(80, "DELETE", err);
    ASSERT_EQ(t.TITLE_COUNT, static_cast<std::int64_t>(written.size())) << layout;
    for (std::size_t k = 0; k < written.size(); ++k) {
      std::string want = written[k];
      if (layout == -1) want = want.substr(0, 80);
      want.resize(layout == -1 ? 80 : 264, ' ');
      std::string got = t.lines[k];
      // Both sides are brought to the same width, so trailing blanks make no difference.
      got.resize(want.size(), ' ');
      EXPECT_EQ(got, want) << layout << " line " << k;
    }
  }
}

TEST(TitleBlocks, LayoutsZeroOneAndThree) {
  test::run_script_text("remarks model of a DATE palm\n");
  std::string path = test::temp_name(".tit");
  // Writes the current titles in one layout and returns the lines of the file. The file is removed
  // each time, so the next layout can write under the same name, which the FILENAME line must
  // show.
  auto write_layout = [&](std::int64_t layout) {
    bool err = false;
    vopen(81, path, "FORMATTED", "WRITE", err);
    wrtitl(81, layout);
    vclose(81, "KEEP", err);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::remove(path.c_str());
    for (int v = 1; v <= 3; ++v) std::remove((path + "_" + std::to_string(v)).c_str());
    return lines;
  };
  // The FILENAME line holds the name without its folder. If there is no slash, npos + 1 wraps to 0
  // and the whole path is kept.
  std::string base = path.substr(path.rfind('/') + 1);
  auto l0 = write_layout(0);
  // One user remark plus the FILENAME, DATE and VERSION lines.
  ASSERT_EQ(l0.size(), 4u);
  EXPECT_EQ(l0[0], " REMARKS FILENAME=\"" + base + "\"");
  EXPECT_EQ(l0[1], " REMARKS model of a DATE palm");  // a user's line is never replaced
  // Only the start of the line is compared, because the rest changes from run to run.
  EXPECT_EQ(l0[2].rfind(" REMARKS DATE:", 0), 0u);
  EXPECT_EQ(l0[3], " REMARKS VERSION:1.3U");
  auto l1 = write_layout(1);
  ASSERT_EQ(l1.size(), 4u);  // a second file refreshes the lines, it adds none
  EXPECT_EQ(l1[0], "REMARK FILENAME=\"" + base + "\"");
  EXPECT_EQ(l1[3], "REMARK VERSION:1.3U");
  auto l3 = write_layout(3);
  // The same four title lines, then a closing ";" and an empty line. The first title line follows
  // "; " and the remark is indented by two blanks.
  ASSERT_EQ(l3.size(), 6u);
  EXPECT_EQ(l3[0], "; FILENAME=\"" + base + "\"");
  EXPECT_EQ(l3[1], "  model of a DATE palm");
  EXPECT_EQ(l3[4], ";");
  EXPECT_EQ(l3[5], "");
}

}  // namespace
}  // namespace zeb
