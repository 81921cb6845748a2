/*
 * Checks the limits a harness can put on a run: work and output caps, confinement of file names,
 * and the shell switch. They all live in the one object behind run_limits(), which the count
 * functions, wrout, file_name_allowed and run_shell obey. Going over a cap prints a %RUN-LIMIT
 * line, throws RunAborted and leaves that cap negative, which means off. Since the object is
 * shared, the fixture puts the defaults back around each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"

namespace zeb {
namespace {

struct Limits : ::testing::Test {
  void SetUp() override { run_limits() = RunLimits{}; }
  void TearDown() override { run_limits() = RunLimits{}; }
};

TEST_F(Limits, OffUnlessAHarnessSetsThem) {
  const RunLimits l;
  EXPECT_LT(l.loop_passes, 0);
  EXPECT_LT(l.output_bytes, 0);
  EXPECT_LT(l.energy_atoms, 0);
  EXPECT_LT(l.hkl_indices, 0);
  EXPECT_LT(l.geometry_steps, 0);
  EXPECT_TRUE(l.shell);
  EXPECT_FALSE(l.confined);
  for (int k = 0; k < 1000; ++k) count_loop_pass();
  // These calls count against the shared object, which SetUp has just given the same defaults as
  // l.
  count_output(1u << 30);
  count_energy(1 << 30);
  count_hkl_indices(1 << 30);
  count_geometry_steps(std::int64_t{1} << 40);
  EXPECT_TRUE(file_name_allowed("/etc/passwd"));
}

TEST_F(Limits, ConfinedNamesStayBelowTheWorkingFolder) {
  run_limits().confined = true;
  // Only a whole ".." component is refused, so "..a" and "a.." pass, while "a/../b" fails although
  // it would resolve inside the folder.
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {{"a.pdb", true},   {"sub/a.pdb", true}, {"..a", true},     {"a/..b", true}, {"a..", true},
               {"/tmp/a", false}, {"../a", false},     {"a/../b", false}, {"a/..", false}, {"..", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(file_name_allowed(c.name), c.allowed) << c.name;
}

TEST_F(Limits, TheRunStopsAtACapAndTheCapsGoOff) {
  testing::internal::CaptureStdout();
  // Reaching a cap is allowed and only passing it stops the run: two passes fit, the third throws.
  run_limits().loop_passes = 2;
  count_loop_pass();
  count_loop_pass();
  EXPECT_THROW(count_loop_pass(), RunAborted);
  EXPECT_LT(run_limits().loop_passes, 0);
  run_limits().output_bytes = 10;
  wrout("12345");  // six bytes with the line end
  // Four characters and the line end make 5 bytes, and 6 + 5 = 11 is over 10.
  EXPECT_THROW(wrout("1234"), RunAborted);
  EXPECT_LT(run_limits().output_bytes, 0);
  run_limits().energy_atoms = 100;
  count_energy(60);
  count_energy(40);
  EXPECT_THROW(count_energy(1), RunAborted);
  EXPECT_LT(run_limits().energy_atoms, 0);
  run_limits().hkl_indices = 50;
  count_hkl_indices(50);
  EXPECT_THROW(count_hkl_indices(1), RunAborted);
  EXPECT_LT(run_limits().hkl_indices, 0);
  run_limits().geometry_steps = 1000;
  // Amounts add up over calls: 999 fits, and 999 + 2 = 1001 does not.
  count_geometry_steps(999);
  EXPECT_THROW(count_geometry_steps(2), RunAborted);
  EXPECT_LT(run_limits().geometry_steps, 0);
  flush_stdout();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" %RUN-LIMIT: loop pass cap of this run reached"), std::string::npos);
  EXPECT_NE(out.find(" %RUN-LIMIT: output cap of this run reached"), std::string::npos);
  EXPECT_NE(out.find(" %RUN-LIMIT: energy cap of this run reached"), std::string::npos);
  EXPECT_NE(out.find(" %RUN-LIMIT: reflection index cap of this run reached"), std::string::npos);
  EXPECT_NE(out.find(" %RUN-LIMIT: distance geometry cap of this run reached"), std::string::npos);
}

TEST_F(Limits, NoShellWhenSwitchedOff) {
  // The process number keeps test binaries running at the same time from sharing the marker file.
  const auto mark = std::filesystem::temp_directory_path() / ("zeblimit_" + std::to_string(::getpid()));
  std::filesystem::remove(mark);
  run_limits().shell = false;
  EXPECT_EQ(run_shell("touch " + mark.string()), -1);
  // The missing file shows that the command never ran, which the return value alone would not
  // prove.
  EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
}  // namespace zeb
