// Ring puckering coordinates of ideal rings and the mass-weighted centre of PICK.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/pick.hpp"
#include "services/output.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/interpreter/script_fixture.hpp"

namespace zeb {
namespace {

constexpr double kPi = 3.141592653589793;

struct Ring {
  std::vector<double> x, y, z;
};

// A regular n-gon of radius 1.5 in the xy-plane, atom j at height h_j.
Ring polygon(int n, const std::vector<double>& h) {
  Ring r;
  for (int j = 0; j < n; ++j) {
    const double a = 2.0 * kPi * j / n;
    r.x.push_back(1.5 * std::cos(a) + 0.3);
    r.y.push_back(1.5 * std::sin(a) - 2.0);
    r.z.push_back(7.0 + (h.empty() ? 0.0 : h[static_cast<std::size_t>(j)]));
  }
  return r;
}

RingPucker of(const Ring& r) { return pucker(r.x, r.y, r.z); }

TEST(RingPucker, PlanarRingsHaveNoPucker) {
  for (const int n : {4, 5, 6, 7, 8, 11}) {
    const RingPucker p = of(polygon(n, {}));
    ASSERT_EQ(p.nphase, (n - 1) / 2 - 1) << n;
    ASSERT_EQ(p.namplitude, n % 2 == 0 ? (n - 1) / 2 : (n - 1) / 2 - 1) << n;
    for (int k = 0; k < p.namplitude; ++k) EXPECT_NEAR(p.amplitude[k], 0.0, 1e-12) << n;
    for (int k = 0; k < p.nphase; ++k) EXPECT_EQ(p.phase[k], 0.0) << n;
  }
}

TEST(RingPucker, IdealChair) {
  // Heights +h, -h alternating: all the puckering is in the alternating
  // term, sqrt(1/6) sum (-1)^j z_j with z_j measured along the mean-plane
  // normal R1 x R2, which points down (-z) for this atom order: -sqrt(6) h.
  const double h = 0.25;
  const RingPucker p = of(polygon(6, {h, -h, h, -h, h, -h}));
  ASSERT_EQ(p.namplitude, 2);
  ASSERT_EQ(p.nphase, 1);
  EXPECT_NEAR(p.amplitude[0], 0.0, 1e-12);
  EXPECT_EQ(p.phase[0], 0.0);
  EXPECT_NEAR(p.amplitude[1], -std::sqrt(6.0) * h, 1e-12);
  // Starting one atom later flips the sign of the alternating term.
  const RingPucker q = of(polygon(6, {-h, h, -h, h, -h, h}));
  EXPECT_NEAR(q.amplitude[1], std::sqrt(6.0) * h, 1e-12);
}

TEST(RingPucker, SizesGiveTheirCounts) {
  const int amps[] = {1, 1, 2, 2, 3, 3, 4, 4};  // n = 4 .. 11
  const int phases[] = {0, 1, 1, 2, 2, 3, 3, 4};
  for (int n = 4; n <= 11; ++n) {
    std::vector<double> h;
    for (int j = 0; j < n; ++j) h.push_back(0.1 * std::sin(1.7 * j + 0.4));
    const RingPucker p = of(polygon(n, h));
    EXPECT_EQ(p.namplitude, amps[n - 4]) << n;
    EXPECT_EQ(p.nphase, phases[n - 4]) << n;
    for (int k = 0; k < p.nphase; ++k) {
      EXPECT_GE(p.phase[k], 0.0);
      EXPECT_LT(p.phase[k], 360.0);
    }
  }
}

TEST(RingPucker, CollinearAtomsHaveNoMeanPlane) {
  Ring r{{0, 1, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  EXPECT_EQ(of(r).namplitude, -1);
}

TEST(PickCentre, MassWeightedAndMasslessAtoms) {
  test::run_script_text("");
  Mtf& m = mtf();
  m.NATOM = 3;
  m.reserve_atoms(3);
  Coord& c = coord();
  c.X(1) = 0, c.Y(1) = 0, c.Z(1) = 0, m.MASS(1) = 1.0;
  c.X(2) = 4, c.Y(2) = 2, c.Z(2) = -8, m.MASS(2) = 3.0;
  c.X(3) = 9, c.Y(3) = 9, c.Z(3) = 9, m.MASS(3) = 0.0;
  double x = 0, y = 0, z = 0;
  const std::vector<std::int64_t> all{1, 2, 3};
  cmsind(all, x, y, z);
  EXPECT_DOUBLE_EQ(x, 3.0);
  EXPECT_DOUBLE_EQ(y, 1.5);
  EXPECT_DOUBLE_EQ(z, -6.0);
  flush_stdout();
  testing::internal::CaptureStdout();
  cmsind(std::vector<std::int64_t>{3}, x, y, z);
  flush_stdout();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " %CMSIND-ERR: total mass of selected atoms zero\n");
  EXPECT_EQ(x, 0.0);
  m.NATOM = 0;
}

}  // namespace
}  // namespace zeb
