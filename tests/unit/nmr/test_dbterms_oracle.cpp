// What the conformational database terms compute, dumped for tests/oracle/test_nmr_dbterms.py: the
// grid a COMPressed run stores, the RAMA energy and its slopes at given torsion angles through the
// whole term (atoms placed at those angles), and the ANGLe bond angle through its analysis.
//
// Input (ZEB_DBTERMS_IN), one case per line:
//   R D n1 .. nD v1 .. vN    a class of dimensionality D, its grid values in reading order
//   T t1 .. tD               torsion angles (radians) of the restraint of the last class
//   A x1 y1 z1 x2 y2 z2 x3 y3 z3   a bond angle (vertex the second point)
// Output (ZEB_DBTERMS_OUT), one line per case:
//   C v1 .. vN               the grid in storage order
//   T s e c1 .. cD g1 .. gD  scale x force, the energy, the corrected angles, dE/dangle
//   A theta
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nmr/conformation/angledb.hpp"
#include "nmr/conformation/rama.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

TEST(DbTermsOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_DBTERMS_IN");
  const char* out = std::getenv("ZEB_DBTERMS_OUT");
  if (!in || !out) GTEST_SKIP() << "run by tests/oracle/test_nmr_dbterms.py";
  zeb_fresh_start();
  const std::string data = ZEB_TEST_DATA;
  {
    Silence quiet;
    ASSERT_FALSE(zeb_run("set message=off echo=off end\nstructure @" + data + "/coor/pept.mtf end\n"
                         "angle class a size angle 1 1 expected 1 1 0.0\n"
                         " assign (id 21) (id 22) (id 23) (id 24) (id 25) (id 26) (id 27) (id 28) (id 29) (id 30)"
                         " (id 31) end\n")
                     .aborted);
  }
  const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
  std::vector<double> x(n, 0.0), y(n, 0.0), z(n, 0.0), dx(n), dy(n), dz(n);
  for (std::size_t k = 0; k < n; ++k) x[k] = 0.3 * static_cast<double>(k), y[k] = std::sin(k), z[k] = std::cos(k);
  const Positions r{x, y, z};
  const Gradient g{dx, dy, dz};
  constexpr double kRho = 1.4;
  // The dihedral of atoms 4d+1 .. 4d+4 set to theta: the fourth turns about z at radius kRho.
  auto place = [&](int d, double theta) {
    const auto a = static_cast<std::size_t>(4 * d);
    const double ox = 10.0 * d;
    x[a + 1] = ox, y[a + 1] = 0.0, z[a + 1] = 0.0;
    x[a + 2] = ox, y[a + 2] = 0.0, z[a + 2] = 1.5;
    x[a] = ox + 1.4, y[a] = 0.0, z[a] = -0.5;
    x[a + 3] = ox + kRho * std::cos(theta), y[a + 3] = kRho * std::sin(theta), z[a + 3] = 2.0;
  };
  static constexpr const char* kSizes[5] = {"", "oned", "twod", "three", "four"};
  int D = 0;
  std::ifstream f(in);
  std::FILE* o = std::fopen(out, "w");
  ASSERT_NE(o, nullptr);
  std::string line;
  LeftOut lo;
  std::int64_t outside = 0;
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    if (kind == "R") {
      w >> D;
      std::string s = "rama reset nrestraints 1 scale 0.6 class g force 1.7 size " + std::string(kSizes[D]);
      std::int64_t points = 1;
      for (int d = 0; d < D; ++d) {
        std::int64_t k = 0;
        w >> k;
        points *= k;
        s += " " + std::to_string(k);
      }
      s += "\n compressed";
      for (std::int64_t k = 0; k < points; ++k) {
        std::string v;
        w >> v;
        s += (k % 6 == 0 ? "\n  " : " ") + v;  // input lines are short
      }
      s += "\n assign";
      for (int a = 1; a <= 4 * D; ++a) s += " (id " + std::to_string(a) + ")";
      {
        Silence quiet;
        ASSERT_FALSE(zeb_run(s + "\nend\n").aborted);
      }
      const HeapArray<double>& grid = rama_store().RAMA_EXPECTED[1];
      std::fprintf(o, "C");
      for (std::int64_t k = 0; k < grid.size(); ++k) std::fprintf(o, " %.17g", grid[k]);
      std::fprintf(o, "\n");
    } else if (kind == "T") {
      std::vector<double> theta(static_cast<std::size_t>(D));
      for (int d = 0; d < D; ++d) {
        w >> theta[static_cast<std::size_t>(d)];
        place(d, theta[static_cast<std::size_t>(d)]);
      }
      RamaStore& st = rama_store();
      std::vector<double> calc(RAMA_CALC_RECORD);
      erama2(st, r, g, true, calc, lo, outside);
      std::fill(dx.begin(), dx.end(), 0.0), std::fill(dy.begin(), dy.end(), 0.0), std::fill(dz.begin(), dz.end(), 0.0);
      const double e = erama2(st, r, g, false, {}, lo, outside);
      std::fprintf(o, "T %.17g %.17g", st.RAMA_SCALE * st.RAMA_FORCE[1], e);
      for (int d = 0; d < D; ++d) std::fprintf(o, " %.17g", calc[static_cast<std::size_t>(1 + d)]);
      // dE/dr4 = g (-sin, cos, 0) / kRho.
      for (int d = 0; d < D; ++d) {
        const auto a = static_cast<std::size_t>(4 * d + 3);
        const double t = theta[static_cast<std::size_t>(d)];
        std::fprintf(o, " %.17g", kRho * (-std::sin(t) * dx[a] + std::cos(t) * dy[a]));
      }
      std::fprintf(o, "\n");
      EXPECT_EQ(calc[0], e);
    } else if (kind == "A") {
      for (std::size_t k = 28; k < 31; ++k) w >> x[k] >> y[k] >> z[k];
      std::vector<double> values(ANGLEDB_VALUE_RECORD);
      eangledb2(angledb_store(), r, g, true, values, lo, outside);
      std::fprintf(o, "A %.17g\n", values[1]);
    }
  }
  std::fclose(o);
  EXPECT_EQ(lo.count, 0);
  EXPECT_EQ(outside, 0);
}

}  // namespace
}  // namespace zeb::test
