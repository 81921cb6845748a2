// The main of every unit binary: a private working directory, and a test that leaves the shared settings changed fails.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "interpreter/print.hpp"
#include "services/output.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb::test {
namespace {

// Files a test writes by a relative name land here, not in the build tree,
// and no other process writes here: a file left behind is this binary's.
struct PrivateWorkDir {
  std::string path = (std::filesystem::temp_directory_path() / "zebwork_XXXXXX").string();
  std::filesystem::path home = std::filesystem::current_path();
  PrivateWorkDir() {
    if (!mkdtemp(path.data())) throw std::runtime_error("cannot make a working folder");
    std::filesystem::current_path(path);
  }
  ~PrivateWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(home, ec);
    std::filesystem::remove_all(path, ec);
  }
};

// Compares the settings before and after each test (and each suite, for
// SetUpTestSuite), reports every difference as a failure of that test and
// puts the settings back, so that one leak fails one test and no other.
class SharedStateWatcher : public testing::EmptyTestEventListener {
 public:
  SharedStateWatcher() : stdout_fd_(::dup(1)), stderr_fd_(::dup(2)) {}
  ~SharedStateWatcher() override {
    ::close(stdout_fd_);
    ::close(stderr_fd_);
  }

  void OnTestSuiteStart(const testing::TestSuite&) override { suite_ = shared_state_now(); }
  void OnTestSuiteEnd(const testing::TestSuite&) override { check(suite_, "test suite (SetUpTestSuite or TearDownTestSuite)"); }
  void OnTestStart(const testing::TestInfo&) override { test_ = shared_state_now(); }
  void OnTestEnd(const testing::TestInfo&) override { check(test_, "test"); }

 private:
  void check(const SharedState& before, const char* what) {
    const SharedState after = shared_state_now();
    const std::vector<std::string> changes = shared_state_changes(before, after);
    if (changes.empty()) return;
    put_back(before, after);
    std::string text;
    for (const std::string& c : changes) text += "\n  " + c;
    ADD_FAILURE() << "the " << what << " left shared state changed (put back now):" << text;
  }

  void put_back(const SharedState& before, const SharedState& after) {
    flush_stdout();
    std::fflush(stdout);
    std::fflush(stderr);
    if (!(after.streams[0] == before.streams[0])) ::dup2(stdout_fd_, 1);
    if (!(after.streams[1] == before.streams[1])) ::dup2(stderr_fd_, 2);
    std::clearerr(stdout);
    restore_settings(before);
  }

  int stdout_fd_, stderr_fd_;
  SharedState suite_, test_;
};

}  // namespace
}  // namespace zeb::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const zeb::test::PrivateWorkDir work;
  zeb::install_reporters();  // as every run has them, and as each fresh start installs them again
  testing::UnitTest::GetInstance()->listeners().Append(new zeb::test::SharedStateWatcher);
  return RUN_ALL_TESTS();
}
