// Standard output to /dev/null while alive: for blocks whose reports are noise
// to the test or benchmark around them; capture_stdout for the reports a test reads.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "unit/common/temp_name.hpp"

#include "services/output.hpp"

namespace zeb::test {

// Standard output goes to `path` while alive; the old one comes back however
// the scope is left (a stopped run throws through it).
class StdoutRedirect {
 public:
  explicit StdoutRedirect(const std::string& path) {
    flush_stdout();
    std::fflush(stdout);
    fd_ = dup(fileno(stdout));
    std::FILE* f = std::freopen(path.c_str(), "w", stdout);
    (void)f;
  }
  ~StdoutRedirect() {
    flush_stdout();
    std::fflush(stdout);
    dup2(fd_, fileno(stdout));
    ::close(fd_);
    std::clearerr(stdout);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int fd_ = -1;
};

struct Silence {
  StdoutRedirect to_null{"/dev/null"};
};

// The whole text of a file ("" when there is none).
inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The standard output of f().
template <class F>
std::string capture_stdout(F&& f) {
  const std::string path = fixture_temp_name(".log");
  {
    const StdoutRedirect to_file(path);
    f();
  }
  std::string out = file_text(path);
  std::remove(path.c_str());
  return out;
}

}  // namespace zeb::test
