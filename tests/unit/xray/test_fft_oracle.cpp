// Dump for tests/oracle/test_fft_numpy.py: the FFT layer's transforms of the grids and lines the oracle writes.
//
// ZEB_FFT_CASES names a list, one case a line: "KIND m1 m2 n1 n2 n3 IN OUT",
// KIND one of fft3c, fft3rc2, fft3cr2 (IN and OUT raw little-endian
// complex128 arrays of the whole grid, padding included), sfft1c (complex64,
// n1 values) or sfft1cr (float32, n1 + 2 values).  Each case's result,
// padding and all, is written to OUT.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/fft/fft.hpp"

namespace {

using namespace zeb;

template <class T>
std::vector<T> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<T> v(bytes / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

template <class T>
void write_raw(const std::string& path, const std::vector<T>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

TEST(FftOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* list = std::getenv("ZEB_FFT_CASES");
  if (list == nullptr) GTEST_SKIP() << "run by tests/oracle/test_fft_numpy.py";
  test::zeb_fresh_start();
  std::ifstream cases(list);
  ASSERT_TRUE(cases.good()) << list;
  std::string line;
  int done = 0;
  while (std::getline(cases, line)) {
    std::istringstream w(line);
    std::string kind, in, out;
    std::int64_t m1 = 0, m2 = 0, n1 = 0, n2 = 0, n3 = 0;
    w >> kind >> m1 >> m2 >> n1 >> n2 >> n3 >> in >> out;
    ASSERT_FALSE(w.fail()) << line;
    if (kind == "sfft1c") {
      auto d = read_raw<std::complex<float>>(in);
      FftHandle h;
      ASSERT_FALSE(sfft1c<float>(n1, d, h)) << line;
      sfft1c<float>(0, {}, h);
      write_raw(out, d);
    } else if (kind == "sfft1cr") {
      auto d = read_raw<float>(in);
      FftHandle h;
      ASSERT_FALSE(sfft1cr<float>(n1, d, h)) << line;
      sfft1cr<float>(0, {}, h);
      write_raw(out, d);
    } else {
      auto d = read_raw<std::complex<double>>(in);
      std::vector<std::complex<double>> work(static_cast<std::size_t>(m1 + 2));
      bool err = true;
      if (kind == "fft3c") err = fft3c<double>(m1, m2, n1, n2, n3, d);
      else if (kind == "fft3rc2") err = fft3rc2(m1, m2, n1, n2, n3, d, work);
      else if (kind == "fft3cr2") err = fft3cr2(m1, m2, n1, n2, n3, d, work);
      else FAIL() << "unknown case " << line;
      ASSERT_FALSE(err) << line;
      write_raw(out, d);
    }
    ++done;
  }
  EXPECT_GT(done, 0);
}

}  // namespace
