// Standard output to /dev/null while alive: for blocks whose reports are noise
// to the test or benchmark around them.
#pragma once

#include <unistd.h>

#include <cstdio>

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

}  // namespace zeb::test
