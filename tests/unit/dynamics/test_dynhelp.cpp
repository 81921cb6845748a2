// Centre of mass and overall motion.
#include <gtest/gtest.h>

#include <algorithm>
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

// The runaway test at its threshold: a rise of more than nine times the
// larger of |E(start)| and the kinetic scale.  Each scale in turn decides
// (a positive start, a negative one, a start near 0 where the kinetic scale
// is the larger), just below and just above nine times it, and far above.
TEST(RanAway, ARiseOfMoreThanNineTimesTheLargerScale) {
  struct Case {
    const char* what;
    double start, kinetic, factor;  // the end is start + factor x the deciding scale
    bool runaway;
  };
  const Case cases[] = {
      {"positive start, 8.9x", 100, 10, 8.9, false},   {"positive start, 9.1x", 100, 10, 9.1, true},
      {"positive start, 98x", 100, 10, 98, true},      {"negative start, 8.9x", -100, 10, 8.9, false},
      {"negative start, 9.1x", -100, 10, 9.1, true},   {"kinetic scale, 8.9x", 5, 50, 8.9, false},
      {"kinetic scale, 9.1x", 5, 50, 9.1, true},       {"kinetic scale, negative start, 9.1x", -5, 50, 9.1, true},
      {"kinetic scale, negative start, 8.9x", -5, 50, 8.9, false},
      {"a fall is no runaway", 100, 10, -50, false},   {"no change", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    const double scale = std::max(std::abs(c.start), c.kinetic);
    EXPECT_EQ(ran_away(c.start, c.start + c.factor * scale, c.kinetic), c.runaway) << c.what;
  }
}

}  // namespace
}  // namespace zeb
