// What the orientation kernels compute, dumped for tests/oracle/test_anisotropy_numpy.py: the DANI ratio and
// the SANI value of given frames and bonds, and the VEAN energy of given vectors and ranges.
//
// Input (ZEB_ANIS_IN), one case per line (vectors as three numbers each):
//   D c0 c1 c2 c3 c4 z x y b      DANI: coefficients, the axis vectors and the bond
//   S c0 c1 c2 z x y b            SANI
//   V obs1 err1 obs2 err2 kb kc p q    VEAN: ranges (degrees), constants, the two vectors
// Output (ZEB_ANIS_OUT), one line per case: the kind and the value (DANI,
// SANI: calc; VEAN: the angle in radians and the energy).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nmr/orientation/diff_anis.hpp"
#include "nmr/orientation/susc_anis.hpp"
#include "nmr/orientation/vectangl.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

frame::V3 read_v3(std::istringstream& w) {
  frame::V3 v{};
  w >> v.x >> v.y >> v.z;
  return v;
}

TEST(AnisotropyOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_ANIS_IN");
  const char* out = std::getenv("ZEB_ANIS_OUT");
  if (!in || !out) GTEST_SKIP() << "run by tests/oracle/test_anisotropy_numpy.py";
  zeb_fresh_start();
  const std::string data = ZEB_TEST_DATA;
  ASSERT_FALSE(zeb_run("set message=off end\nstructure @" + data + "/coor/pept.mtf end\n"
                       "vean assign (id 1) (id 2) (id 3) (id 4) 0 0 0 0 end\n")
                   .aborted);
  VeanStore& vs = vean_store();
  const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
  std::vector<double> x(n, 0.0), y(n, 0.0), z(n, 0.0), dx(n), dy(n), dz(n), calc(2000);
  const Positions r{x, y, z};
  const Gradient g{dx, dy, dz};
  LeftOut lo;
  std::ifstream f(in);
  std::FILE* o = std::fopen(out, "w");
  ASSERT_NE(o, nullptr);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    if (kind == "D") {
      std::vector<double> c(5);
      for (double& v : c) w >> v;
      frame::Vectors v;
      v.z = read_v3(w), v.x = read_v3(w), v.y = read_v3(w), v.b = read_v3(w);
      std::fprintf(o, "D %.17g\n", dani_value(dani_tensor(c), v).calc);
    } else if (kind == "S") {
      double c0, c1, c2;
      w >> c0 >> c1 >> c2;
      frame::Vectors v;
      v.z = read_v3(w), v.x = read_v3(w), v.y = read_v3(w), v.b = read_v3(w);
      std::fprintf(o, "S %.17g\n", sani_value(c0, c1, c2, v).calc);
    } else if (kind == "V") {
      w >> vs.VEAN_OBSERVED[0] >> vs.VEAN_ERROR[0] >> vs.VEAN_OBSERVED[1] >> vs.VEAN_ERROR[1];
      w >> vs.VEAN_BORDER_CONSTANT[1] >> vs.VEAN_CENTER_CONSTANT[1];
      // Vector j->i from atom 2 to atom 1, l->k from atom 4 to atom 3.
      const frame::V3 p = read_v3(w), q = read_v3(w);
      x[0] = p.x, y[0] = p.y, z[0] = p.z, x[2] = q.x, y[2] = q.y, z[2] = q.z;
      VeanBeyond beyond;
      const double e = evean2(vs, r, g, true, calc, lo, beyond);
      std::fprintf(o, "V %.17g %.17g\n", calc[0], e);
    }
  }
  std::fclose(o);
  EXPECT_EQ(lo.count, 0);
}

}  // namespace
}  // namespace zeb::test
