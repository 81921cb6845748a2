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

struct Silence {
  int fd;
  Silence() {
    flush_stdout();
    std::fflush(stdout);
    fd = dup(fileno(stdout));
    std::FILE* f = std::freopen("/dev/null", "w", stdout);
    (void)f;
  }
  ~Silence() {
    flush_stdout();
    std::fflush(stdout);
    dup2(fd, fileno(stdout));
    ::close(fd);
    std::clearerr(stdout);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;
};

// The standard output of f().
template <class F>
std::string capture_stdout(F&& f) {
  const std::string path = fixture_temp_name(".log");
  flush_stdout();
  std::fflush(stdout);
  const int fd = dup(fileno(stdout));
  std::FILE* cap = std::freopen(path.c_str(), "w", stdout);
  (void)cap;
  f();
  flush_stdout();
  std::fflush(stdout);
  dup2(fd, fileno(stdout));
  ::close(fd);
  std::clearerr(stdout);
  std::ifstream in(path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return out;
}

}  // namespace zeb::test
