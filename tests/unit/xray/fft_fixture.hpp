// What the FFT layer's tests share: runs with standard output captured, padded test grids and a plain DFT to compare with.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "services/output.hpp"
#include "services/report.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {

using Cd = std::complex<double>;

// The output of f, and whether it stopped the run.
inline std::string captured(const std::function<void()>& f, bool& stopped) {
  flush_stdout();
  ::testing::internal::CaptureStdout();
  stopped = false;
  try {
    f();
  } catch (const RunAborted&) {
    stopped = true;
  }
  flush_stdout();
  return ::testing::internal::GetCapturedStdout();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A grid of extents m1 x m2 x m3 whose padding holds values no transform makes.
struct Grid {
  std::int64_t m1, m2, m3;
  std::vector<Cd> v;
  Grid(std::int64_t a, std::int64_t b, std::int64_t c)
      : m1(a), m2(b), m3(c), v(static_cast<std::size_t>(a * b * c), Cd(-777.25, 555.5)) {}
  Cd& operator()(std::int64_t x, std::int64_t y, std::int64_t z) {
    return v[static_cast<std::size_t>(x + m1 * (y + m2 * z))];
  }
  // Every element outside the n1 x n2 block of each plane is still the pad value.
  bool padding_kept(std::int64_t n1, std::int64_t n2) {
    for (std::int64_t z = 0; z < m3; ++z)
      for (std::int64_t y = 0; y < m2; ++y)
        for (std::int64_t x = 0; x < m1; ++x)
          if ((x >= n1 || y >= n2) && (*this)(x, y, z) != Cd(-777.25, 555.5)) return false;
    return true;
  }
};

// The unscaled transform with the positive exponent, summed term by term.
inline Grid plain_dft(Grid& g, std::int64_t n1, std::int64_t n2, std::int64_t n3) {
  Grid out = g;
  const double tau = 2.0 * std::acos(-1.0);
  for (std::int64_t l = 0; l < n3; ++l)
    for (std::int64_t k = 0; k < n2; ++k)
      for (std::int64_t h = 0; h < n1; ++h) {
        Cd s = 0;
        for (std::int64_t z = 0; z < n3; ++z)
          for (std::int64_t y = 0; y < n2; ++y)
            for (std::int64_t x = 0; x < n1; ++x) {
              const double p = tau * (static_cast<double>(h * x) / static_cast<double>(n1) +
                                      static_cast<double>(k * y) / static_cast<double>(n2) +
                                      static_cast<double>(l * z) / static_cast<double>(n3));
              s += g(x, y, z) * Cd(std::cos(p), std::sin(p));
            }
        out(h, k, l) = s;
      }
  return out;
}

}  // namespace zeb::test
