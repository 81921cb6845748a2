// Bounds matrices, small structures and captured output for the distance-geometry tests.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nmr/distgeom/mmdisg.hpp"
#include "services/output.hpp"
#include "unit/common/temp_name.hpp"

namespace zeb::test {

// Standard output written while f() runs.
template <class F>
std::string captured(F&& f) {
  // Output still pending from before f() must leave now, or it would land in the temporary file.
  flush_stdout();
  std::fflush(stdout);
  const std::string path = fixture_temp_name(".out");
  const int fd = dup(fileno(stdout));
  std::FILE* redirected = std::freopen(path.c_str(), "w", stdout);
  (void)redirected;
  struct Restore {
    int fd;
    // Flushing comes before dup2 so that the last output of f() still reaches the file. As a
    // destructor this also runs when f() throws.
    ~Restore() {
      flush_stdout();
      std::fflush(stdout);
      dup2(fd, fileno(stdout));
      ::close(fd);
      std::clearerr(stdout);
    }
  };
  {
    // The inner block ends before the file is opened for reading, so the text is complete by then.
    Restore r{fd};
    f();
  }
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

// An n-atom bounds matrix, initialised as MMDG does.
struct Matrix {
  std::vector<float> m;
  std::int64_t n;
  explicit Matrix(std::int64_t n_) : m(static_cast<std::size_t>(n_ * n_)), n(n_) { dgsetul(b()); }
  Bounds b() { return Bounds(m, n); }
  double up(std::int64_t i, std::int64_t j) { return b().upper(i, j); }
  double low(std::int64_t i, std::int64_t j) { return b().lower(i, j); }
  void set(std::int64_t i, std::int64_t j, double lo, double hi) {
    // One square array holds both bounds, upper above the diagonal and lower below: set(3, 1, 2,
    // 5) stores 5 at (1,3) and 2 at (3,1). Values are narrowed to float.
    const std::int64_t p = std::min(i, j), q = std::max(i, j);
    b().at(p, q) = static_cast<float>(hi);
    b().at(q, p) = static_cast<float>(lo);
  }
};

}  // namespace zeb::test
