// The tensor fit's dump for tests/oracle/test_tessofit_numpy.py: fits of given data, the tensor analysis, the constant fit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "nmr/paramagnetic/tessofit.hpp"
#include "nmr/paramagnetic/tessopairs.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"

namespace zeb::test {
namespace {

// Lines of the case file:
//   FIT mdipo n  then n times x y z xm ym zm obs   -> FIT c1..c5 a1 a2
//   DIAG c1..c5                                    -> DIAG a1 a2
//   CCR n  then n times dji djk angfact obs        -> CCR k
TEST(TessofitOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_TESSO_IN");
  const char* out = std::getenv("ZEB_TESSO_OUT");
  if (!in || !out) GTEST_SKIP() << "run by tests/oracle/test_tessofit_numpy.py";
  std::ifstream f(in);
  std::FILE* o = std::fopen(out, "w");
  ASSERT_NE(o, nullptr);
  // The fits write their files into the folder of the dump.
  const std::string dir = std::string(out).substr(0, std::string(out).find_last_of('/') + 1);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::string kind;
  while (f >> kind) {
    if (kind == "FIT") {
      std::int64_t mdipo = 0, n = 0;
      f >> mdipo >> n;
      TensorFitData d;
      for (std::int64_t i = 0; i < n; ++i) {
        double v[7];
        for (double& x : v) f >> x;
        d.x.push_back(v[0]), d.y.push_back(v[1]), d.z.push_back(v[2]);
        d.xm.push_back(v[3]), d.ym.push_back(v[4]), d.zm.push_back(v[5]);
        d.obs.push_back(v[6]), d.err.push_back(0.0);
      }
      FitOutcome r;
      {
        Silence quiet;
        r = tessofitexe(d, mdipo, "fit.out", {}, 0, false);
      }
      ASSERT_EQ(r, FitOutcome::Accepted);
      const std::array<double, 5> c = tensor_kept_components();
      std::fprintf(o, "FIT %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", c[0], c[1], c[2], c[3], c[4], frun()[1],
                   frun()[0]);
    } else if (kind == "DIAG") {
      std::array<double, 5> c{};
      for (double& x : c) f >> x;
      std::array<double, 2> a{};
      {
        Silence quiet;
        a = tensor_diag(c);
      }
      std::fprintf(o, "DIAG %.17g %.17g\n", a[0], a[1]);
    } else if (kind == "CCR") {
      std::int64_t n = 0;
      f >> n;
      CcrFitData d;
      for (std::int64_t i = 0; i < n; ++i) {
        double v[4];
        for (double& x : v) f >> x;
        d.dji.push_back(v[0]), d.djk.push_back(v[1]), d.angfact.push_back(v[2]), d.obs.push_back(v[3]);
      }
      double k = 0.0;
      {
        Silence quiet;
        k = tessofitccr(d, "ccr.out");
      }
      std::fprintf(o, "CCR %.17g\n", k);
    }
  }
  std::fclose(o);
}

}  // namespace
}  // namespace zeb::test
