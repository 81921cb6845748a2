// Accessible and contact areas by plane slicing: analytic single spheres, burial, the pair grid against all pairs, long arc lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/surfac.hpp"
#include "services/report.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/interpreter/script_fixture.hpp"

namespace zeb {
namespace {

constexpr double kPi = 3.141592653589793;

struct Spheres {
  std::vector<double> x, y, z, r;
  void add(double a, double b, double c, double rad) { x.push_back(a), y.push_back(b), z.push_back(c), r.push_back(rad); }
};

std::vector<double> areas(const Spheres& s, const SurfaceOptions& o, SurfaceStats* stats = nullptr) {
  std::vector<double> a(s.x.size(), -1.0);
  const SurfaceStats st = surfa2(s.x, s.y, s.z, s.r, o, a);
  if (stats) *stats = st;
  return a;
}

// A lone grown sphere of radius R in planes spaced 2H from its bottom: the
// zone from H above the bottom to H above the highest plane (or the top).
double lone_sphere(double R, double h) {
  const double d = 2.0 * h, top = 2.0 * R;
  const auto nz = static_cast<std::int64_t>(top / d);
  return 2.0 * kPi * R * (std::min(static_cast<double>(nz) * d + h, top) - h);
}

class Surface : public test::SettingsTest {
 protected:
  void SetUp() override {
    test::run_script_text("");
    ReportHandlers h;
    h.wrndie = [](std::int64_t, std::string_view, std::string_view) { throw RunAborted{}; };
    h.dsperr = [](std::string_view, std::string_view) {};
    h.die = [] { throw RunAborted{}; };
    set_report_handlers(h);
  }
};

TEST_F(Surface, SortagSortsAndTagsOrigins) {
  std::mt19937 gen(7);
  for (const int n : {0, 1, 2, 3, 12, 13, 500, 20000}) {
    std::vector<double> keys(static_cast<std::size_t>(n));
    for (double& k : keys) k = static_cast<double>(gen() % 97);  // many equal keys
    const std::vector<double> before = keys;
    std::vector<std::int64_t> tags(keys.size(), 0);
    sortag(keys, tags);
    std::vector<int> seen(keys.size(), 0);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k > 0) { EXPECT_LE(keys[k - 1], keys[k]); }
      ASSERT_GE(tags[k], 1);
      ASSERT_LE(tags[k], n);
      EXPECT_EQ(before[static_cast<std::size_t>(tags[k] - 1)], keys[k]);
      ++seen[static_cast<std::size_t>(tags[k] - 1)];
    }
    for (const int s : seen) EXPECT_EQ(s, 1);
  }
}

TEST_F(Surface, LoneSphereIsTheSlicedZone) {
  // r 1.4, probe 1.6: R = 3; ACCUracy 0.07: H = 0.21, 14 planes, the top
  // 0.12 above the last plane.
  Spheres s;
  s.add(1.0, -2.0, 5.0, 1.4);
  SurfaceOptions o;
  o.accuracy = 0.07;
  SurfaceStats st;
  const double want = 2.0 * kPi * 3.0 * (6.0 - 0.21);
  EXPECT_NEAR(areas(s, o, &st)[0], want, 1e-9);
  EXPECT_NEAR(st.spacing, 0.42, 1e-15);
  EXPECT_EQ(st.planes, 14);
  o.contact = true;
  EXPECT_NEAR(areas(s, o)[0], want * (1.4 / 3.0) * (1.4 / 3.0), 1e-9);
  // Finer planes approach the whole sphere, short of the zone H below the first plane.
  o.contact = false;
  o.accuracy = 0.0005;
  EXPECT_NEAR(areas(s, o)[0], 4.0 * kPi * 9.0, 2.0 * kPi * 3.0 * 2.0 * 0.0015);
}

TEST_F(Surface, DistantSpheresTakeNothingFromEachOther) {
  Spheres s;
  s.add(0, 0, 0, 1.4);
  s.add(20, 0, 0, 1.4);
  s.add(0, 20, 0, 1.4);
  SurfaceOptions o;
  o.accuracy = 0.07;
  for (const double a : areas(s, o)) EXPECT_NEAR(a, 2.0 * kPi * 3.0 * (6.0 - 0.21), 1e-9);
}

TEST_F(Surface, SphereInsideAnotherIsBuried) {
  Spheres s;
  s.add(0, 0, 0, 3.0);
  s.add(0.3, 0.2, 0.1, 0.5);  // grown 2.1 inside grown 4.6
  SurfaceOptions o;
  o.accuracy = 0.05;
  const std::vector<double> a = areas(s, o);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_NEAR(a[0], lone_sphere(4.6, (0.5 + 1.6) * 0.05), 1e-9);
}

TEST_F(Surface, GridVisitsThePairsOfTheAllPairsLoop) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> pos(0.0, 14.0), rad(1.0, 2.0);
  for (int round = 0; round < 4; ++round) {
    Spheres s;
    for (int k = 0; k < 250; ++k) s.add(pos(gen), pos(gen), pos(gen) * 0.6, rad(gen));
    SurfaceOptions o;
    o.probe = round % 2 == 0 ? 1.4 : 0.0;
    o.accuracy = round < 2 ? 0.05 : 0.2;
    SurfaceStats grid, all;
    const std::vector<double> a = areas(s, o, &grid);
    o.all_pairs = true;
    const std::vector<double> b = areas(s, o, &all);
    EXPECT_EQ(a, b) << "round " << round;  // bit for bit
    EXPECT_EQ(grid.covered, all.covered);
    EXPECT_EQ(grid.merges, all.merges);
    EXPECT_GT(grid.merges, 0);
  }
}

// Exposed area of sphere 0 by sampling its surface densely.
double sampled_area(const Spheres& s, double probe) {
  const int n = 400000;
  const double R = s.r[0] + probe, golden = kPi * (3.0 - std::sqrt(5.0));
  int exposed = 0;
  for (int k = 0; k < n; ++k) {
    const double zz = 1.0 - (k + 0.5) * 2.0 / n, rho = std::sqrt(1.0 - zz * zz), phi = golden * k;
    const double px = s.x[0] + R * rho * std::cos(phi), py = s.y[0] + R * rho * std::sin(phi), pz = s.z[0] + R * zz;
    bool free = true;
    for (std::size_t j = 1; j < s.x.size() && free; ++j) {
      const double dx = px - s.x[j], dy = py - s.y[j], dz = pz - s.z[j], rj = s.r[j] + probe;
      free = dx * dx + dy * dy + dz * dz >= rj * rj;
    }
    exposed += free ? 1 : 0;
  }
  return 4.0 * kPi * R * R * exposed / n;
}

TEST_F(Surface, CircleCutIntoManyArcsKeepsThemAll) {
  // Twenty small atoms around the equator of a large one leave twenty
  // separate exposed arcs on its circles: more than fifteen slots hold.
  Spheres s;
  s.add(0, 0, 0, 3.0);
  for (int k = 0; k < 20; ++k) {
    const double a = 2.0 * kPi * k / 20.0;
    s.add(3.2 * std::cos(a), 3.2 * std::sin(a), 0.0, 0.5);
  }
  SurfaceOptions o;
  o.probe = 0.0;
  o.accuracy = 0.01;
  SurfaceStats st;
  const std::vector<double> a = areas(s, o, &st);
  EXPECT_GT(st.merges, 0);
  EXPECT_NEAR(a[0], sampled_area(s, 0.0), 0.002 * a[0]);
  o.all_pairs = true;
  EXPECT_EQ(areas(s, o), a);
}

TEST_F(Surface, NothingSelectedComputesNoPlane) {
  Spheres s;
  SurfaceStats st;
  EXPECT_TRUE(areas(s, SurfaceOptions{}, &st).empty());
  EXPECT_EQ(st.planes, 0);
}

}  // namespace
}  // namespace zeb
