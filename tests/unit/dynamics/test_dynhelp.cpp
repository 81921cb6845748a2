// Centre of mass and overall motion.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dynamics/dynhelp.hpp"

namespace zeb {
namespace {

TEST(Cenmas, TwoAtomsRotatingAboutTheirCentre) {
  const std::vector<double> x{0, 2}, y{0, 0}, z{0, 0}, vx{0, 0}, vy{1, -1}, vz{0, 0}, mass{1, 1};
  const std::vector<std::int64_t> fixed{0, 0};
  const CenterOfMass c = cenmas(2, x, y, z, vx, vy, vz, mass, fixed, false);
  EXPECT_DOUBLE_EQ(c.x, 1.0);
  EXPECT_DOUBLE_EQ(c.y, 0.0);
  EXPECT_DOUBLE_EQ(c.vy, 0.0);
  EXPECT_DOUBLE_EQ(c.ax, 0.0);
  EXPECT_DOUBLE_EQ(c.ay, 0.0);
  EXPECT_DOUBLE_EQ(c.az, -2.0);
  EXPECT_DOUBLE_EQ(c.kinetic(), 0.0);
}

TEST(Cenmas, FixedAtomsCarryNoMassAndAllFixedGivesZeros) {
  const std::vector<double> x{0, 10}, y{0, 0}, z{0, 0}, vx{1, 5}, vy{0, 0}, vz{0, 0}, mass{2, 3};
  const CenterOfMass one = cenmas(2, x, y, z, vx, vy, vz, mass, std::vector<std::int64_t>{0, 1}, false);
  EXPECT_DOUBLE_EQ(one.x, 0.0);
  EXPECT_DOUBLE_EQ(one.vx, 1.0);
  EXPECT_DOUBLE_EQ(one.kinetic(), 1.0);
  const CenterOfMass none = cenmas(2, x, y, z, vx, vy, vz, mass, std::vector<std::int64_t>{1, 1}, false);
  EXPECT_EQ(none.mass, 0.0);
  EXPECT_EQ(none.x, 0.0);
  EXPECT_EQ(none.vx, 0.0);
  EXPECT_FALSE(std::isnan(none.az));
}

}  // namespace
}  // namespace zeb
