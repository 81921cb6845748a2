// What the coupling kernels compute, dumped for tests/oracle/test_nmr_couplings.py: the dihedral angle
// each kernel sees on given quadruples of points, the Karplus curve and the MULTiple potential.
//
// Input (ZEB_COUP_IN), one case per line:
//   Q x1 y1 z1 x2 y2 z2 x3 y3 z3 x4 y4 z4   a quadruple
//   K a b c x                               the Karplus curve at x
//   M k1 k2 j j2 jo1 jo2                    the MULTiple potential
// Output (ZEB_COUP_OUT), one line per case:
//   Q theta 2t1 t2      COUP's theta, ONEB's first angle doubled, its second angle (radians)
//   K j slope
//   M e de_dj de_dj2
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nmr/couplings/coup.hpp"
#include "nmr/couplings/onebond.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

constexpr double kHalfPi = 1.57079632679489661923;

TEST(CouplingsOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_COUP_IN");
  const char* out = std::getenv("ZEB_COUP_OUT");
  if (!in || !out) GTEST_SKIP() << "run by tests/oracle/test_nmr_couplings.py";
  zeb_fresh_start();
  const std::string data = ZEB_TEST_DATA;
  ASSERT_FALSE(zeb_run("set message=off end\nstructure @" + data + "/coor/pept.mtf end\n"
                       "coupling assign (id 1) (id 2) (id 3) (id 4) 0 0 end\n"
                       "onebond assign (id 1) (id 2) (id 3) (id 4) (id 1) (id 2) (id 3) (id 4) 0 0 end\n")
                   .aborted);
  CoupStore& cs = coup_store();
  OneStore& os = one_store();
  // COUP: J = cos(theta + delta).  ONEB: J = B sin(t2 + p1) + D cos(2 (t1 + p3)).
  cs.COUP_KARPLUS_A[1] = 0.0, cs.COUP_KARPLUS_B[1] = 1.0, cs.COUP_KARPLUS_C[1] = 0.0;
  os.ONE_COEF_A[1] = os.ONE_COEF_C[1] = 0.0;
  const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
  std::vector<double> x(n, 0.0), y(n, 0.0), z(n, 0.0), dx(n), dy(n), dz(n), calc(400), jc(200);
  const Positions r{x, y, z};
  const Gradient g{dx, dy, dz};
  LeftOut lo;
  auto coup_j = [&](double delta) {
    cs.COUP_PHASE[1] = delta;
    ecoup2(cs, r, g, true, calc, lo);
    return calc[0];
  };
  auto oneb_j = [&](double b, double p1, double d, double p3) {
    os.ONE_COEF_B[1] = b, os.ONE_PHASE_1[1] = p1, os.ONE_COEF_D[1] = d, os.ONE_PHASE_3[1] = p3;
    eonebond2(os, r, g, true, jc, lo);
    return jc[0];
  };
  std::ifstream f(in);
  std::FILE* o = std::fopen(out, "w");
  ASSERT_NE(o, nullptr);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    if (kind == "Q") {
      for (std::size_t k = 0; k < 4; ++k) w >> x[k] >> y[k] >> z[k];
      const double theta = std::atan2(coup_j(-kHalfPi), coup_j(0.0));
      const double t2 = std::atan2(oneb_j(1.0, 0.0, 0.0, 0.0), oneb_j(1.0, kHalfPi, 0.0, 0.0));
      const double two_t1 = std::atan2(oneb_j(0.0, 0.0, 1.0, -kHalfPi / 2), oneb_j(0.0, 0.0, 1.0, 0.0));
      std::fprintf(o, "Q %.17g %.17g %.17g\n", theta, two_t1, t2);
    } else if (kind == "K") {
      double a, b, c, xx;
      w >> a >> b >> c >> xx;
      const Karplus k = karplus(a, b, c, std::cos(xx), std::sin(xx));
      std::fprintf(o, "K %.17g %.17g\n", k.j, k.slope);
    } else if (kind == "M") {
      double k1, k2, j, j2, jo1, jo2;
      w >> k1 >> k2 >> j >> j2 >> jo1 >> jo2;
      const CoupMultiple m = coup_multiple(k1, k2, j, j2, jo1, jo2);
      std::fprintf(o, "M %.17g %.17g %.17g\n", m.e, m.de_dj, m.de_dj2);
    }
  }
  std::fclose(o);
  EXPECT_EQ(lo.count, 0);
}

}  // namespace
}  // namespace zeb::test
