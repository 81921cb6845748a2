// The mask kernels on a hand-made P1 grid of 1 A steps: the strict inner test, shell numbers and their reach, shrink limits, no atoms, a unit that misses grid points, and the class volumes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/xmask.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "unit/maps/map_fixture.hpp"

namespace {

using namespace zeb;

// The cube with a map of 5 everywhere.
struct Cube : test::P1Cube {
  std::vector<float> re = std::vector<float>(1000, 5.0f), im = std::vector<float>(1, 0.0f);
  Cube() { g.rstar = {0.1, 0.1, 0.1}; }
  float at(int a, int b, int c) const { return re[static_cast<std::size_t>(a + 10 * (b + 10 * c))]; }
  // One atom at grid point (5, 5, 5).
  void mask(double radius, const MaskSettings& s, double& fin, double& fout) {
    std::vector<double> x{5.0}, y{5.0}, z{5.0}, r{radius};
    EXPECT_TRUE(xmaskx(g, re, im, x, y, z, r, s, {}, fin, fout));
  }
};

TEST(MaskKernel, SpheresAndShells) {
  struct Case {
    const char* what;
    double radius;
    MaskSettings s;
    std::vector<std::array<int, 4>> points;  // a, b, c, value
  };
  MaskSettings one, three, thin, shrink_none, shrink_one, shrink_more;
  three.shells = 3;
  three.thickness = 1.5;
  thin.shells = 3;
  thin.thickness = 1e-10;
  shrink_none.shrink = 1e-10;
  shrink_one.shrink = 1.0;
  shrink_more.shrink = 1.01;
  MaskSettings shrink_beyond;
  shrink_beyond.shrink = 1e6;  // the erosion is cut to the work box
  const std::vector<Case> cases = {
      {"a point at exactly the radius is outside", 2.0, one, {{5, 5, 5, 0}, {6, 5, 5, 0}, {7, 5, 5, 1}, {6, 6, 5, 0}}},
      {"three shells of 1.5 A around radius 2: 4 A gives 2, 6 A 3, 3 A 1", 2.0, three,
       {{9, 5, 5, 2}, {5, 1, 5, 2}, {5, 5, 8, 1}, {0, 5, 5, 3}}},
      {"thickness 1e-10: the offset box reaches the radius, its corners take shell 1, the rest keeps 3", 2.0, thin,
       {{5, 5, 5, 0}, {7, 5, 5, 1}, {7, 7, 7, 1}, {3, 3, 3, 1}, {9, 5, 5, 3}, {8, 8, 8, 3}}},
      {"shrink of 1e-10 erodes nothing", 2.0, shrink_none, {{6, 6, 5, 0}, {6, 5, 5, 0}}},
      {"points exactly at the shrink radius from an outside point stay", 2.0, shrink_one,
       {{5, 5, 5, 0}, {6, 5, 5, 0}, {6, 6, 5, 0}}},
      {"a little more erodes the points next to the outside", 2.0, shrink_more,
       {{5, 5, 5, 0}, {6, 5, 5, 1}, {6, 6, 5, 1}, {7, 5, 5, 1}}},
      {"a shrink radius far beyond the cell erodes the whole inside", 2.0, shrink_beyond,
       {{5, 5, 5, 1}, {6, 5, 5, 1}, {4, 4, 5, 1}, {0, 0, 0, 1}}},
  };
  for (Case c : cases) {
    Cube cube;
    double fin = 0.0, fout = 0.0;
    cube.mask(c.radius, c.s, fin, fout);
    for (const auto& p : c.points) EXPECT_EQ(cube.at(p[0], p[1], p[2]), p[3]) << c.what << " at " << p[0] << p[1] << p[2];
    EXPECT_DOUBLE_EQ(fin + fout, 1.0) << c.what;
  }
}

TEST(MaskKernel, NoAtoms) {
  Cube cube;
  MaskSettings s;
  s.shells = 4;
  double fin = 1.0, fout = 0.0;
  std::vector<double> none;
  EXPECT_TRUE(xmaskx(cube.g, cube.re, cube.im, none, none, none, none, s, {}, fin, fout));
  for (float v : cube.re) ASSERT_EQ(v, 4.0f);
  EXPECT_EQ(fin, 0.0);
  EXPECT_EQ(fout, 1.0);
}

TEST(MaskKernel, UnitMissingGridPointsIsRefusedOnce) {
  // The unit covers a < 5 only: the first grid point without an image (the
  // atom's own, or the fold's first outside the unit) refuses the mask once,
  // and the map keeps its values.
  struct Case {
    const char* what;
    double x;
    const char* point;
  };
  const Case cases[] = {{"an atom whose grid point has no image", 7.0, "grid point (7, 5, 5)"},
                        {"a point of the fold without an image", 2.0, "grid point (5, 0, 0)"}};
  for (const Case& c : cases) {
    Cube cube;
    for (std::size_t i = 0; i < cube.rho.size(); ++i)
      if (i % 10 >= 5) cube.rho[i] = 0;
    std::vector<double> x{c.x}, y{5.0}, z{5.0}, r{2.0};
    double fin = -1.0, fout = -1.0;
    bool done = true;
    timer().ABORT_LEVEL = -6;  // the report returns
    const std::string out =
        test::capture_stdout([&] { done = xmaskx(cube.g, cube.re, cube.im, x, y, z, r, MaskSettings{}, {}, fin, fout); });
    timer().ABORT_LEVEL = 0;
    EXPECT_FALSE(done) << c.what;
    EXPECT_NE(out.find(std::string(" %XMASK error encountered: ") + c.point +
                       " has no image in the map asymmetric unit: ASYMmetric does not fit the symmetry operators."),
              std::string::npos)
        << c.what << out;
    EXPECT_EQ(out.find("error encountered", out.find("error encountered") + 1), std::string::npos) << c.what << out;
    for (float v : cube.re) ASSERT_EQ(v, 5.0f) << c.what;
  }
}

TEST(MaskKernel, BoxLimitsRound) {
  // NA = 10, XMIN 0.04 and XMAX 0.25: a from 0 to 3 (2.5 goes up); a box
  // ending below its start marks nothing; the whole cell marks everything.
  struct Case {
    std::array<double, 3> lo, hi;
    double fin;
  };
  const Case cases[] = {{{0.04, 0, 0}, {0.25, 1, 1}, 0.4}, {{0.5, 0, 0}, {0.4, 1, 1}, 0.0}, {{0, 0, 0}, {1, 1, 1}, 1.0}};
  for (const Case& c : cases) {
    Cube cube;
    double fin = 0.0, fout = 0.0;
    xfbox(cube.g, c.lo, c.hi, cube.re, cube.im, false, fin, fout);
    EXPECT_DOUBLE_EQ(fin, c.fin);
    EXPECT_DOUBLE_EQ(fin + fout, 1.0);
  }
}

TEST(MaskKernel, ClassVolumes) {
  // Values 0.4 (class 0), 0.5 (class 1), -444002 (a key, class 0), 7 with
  // three shells (class 3); one point on a twofold (RHOMASK 2) counts half.
  Cube cube;
  std::vector<std::int64_t> rho(4, 1);
  rho[3] = 2;
  cube.g.rhomask = rho;
  cube.g.n = {2, 2, 1};  // 4 points: the fractions are of 4 cell points
  cube.g.brick = {0, 0, 0, 3, 0, 0};
  const std::vector<float> mask{0.4f, 0.5f, -444002.0f, 7.0f};
  std::vector<double> v(4);
  double fin = 0.0, fout = 0.0;
  const std::string out = test::capture_stdout(
      [&] { xmaskvol(cube.g, mask, 3.0, 0.0, 1.0, 3, v, "M", fin, fout); });
  EXPECT_DOUBLE_EQ(fin, 0.5);
  EXPECT_DOUBLE_EQ(fout, 0.375);
  EXPECT_DOUBLE_EQ(v[0], 50.0);
  EXPECT_DOUBLE_EQ(v[1], 25.0);
  EXPECT_DOUBLE_EQ(v[2], 0.0);
  EXPECT_DOUBLE_EQ(v[3], 12.5);
  EXPECT_NE(out.find(" XMASK:  shell=  3   from=   5.00  to infin. A,  volume=  12.500% (M=  3)"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" XMASK:  shell=  0   from=   0     to   3.00 A,  volume=  50.000% (M=0)"), std::string::npos)
      << out;
}

}  // namespace
