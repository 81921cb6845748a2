// Points in cells: every query finds exactly the points a test of every point finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "geometry/point_cells.hpp"

namespace zeb {
namespace {

// Runs PointCells against a plain loop over the same points and demands identical answers. Each
// case builds the cells from a Cloud with one reach, then sends each query to both searches, which
// return index and squared distance as Hit pairs. The pairs are compared exactly, so the loop must
// yield the same doubles, bit for bit, as the cells hand to their callback.
struct Cloud {
  std::vector<double> x, y, z;
  void add(double a, double b, double c) { x.push_back(a), y.push_back(b), z.push_back(c); }
};

using Hit = std::tuple<std::int64_t, double>;

std::vector<Hit> by_cells(const PointCells& cells, double qx, double qy, double qz) {
  std::vector<Hit> v;
  cells.near(qx, qy, qz, [&](std::int64_t k, double d2) { v.emplace_back(k, d2); });
  // The callback may come in cell order. Sorting by index gives the order that by_every_point
  // produces by itself.
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<Hit> by_every_point(const Cloud& p, double qx, double qy, double qz, double reach) {
  std::vector<Hit> v;
  for (std::size_t k = 0; k < p.x.size(); ++k) {
    const double ex = qx - p.x[k], ey = qy - p.y[k], ez = qz - p.z[k];
    const double d2 = (ex * ex + ey * ey) + ez * ez;
    // The bound is inclusive, so reach 0 still finds points at distance 0. A NaN distance fails
    // the comparison and an infinite one exceeds the bound, so such points are no hits.
    if (d2 <= reach * reach) v.emplace_back(static_cast<std::int64_t>(k), d2);
  }
  return v;
}

TEST(PointCells, FindWhatEveryPointFinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-15.0, 15.0);
  Cloud protein;
  for (int k = 0; k < 600; ++k) protein.add(u(rng), u(rng), u(rng));
  Cloud spread = protein;  // positions of 9999 and far points widen the cells
  for (int k = 0; k < 5; ++k) spread.add(9999.0, 9999.0, 9999.0);
  spread.add(1e9, -1e9, 0.0);
  spread.add(nan, 0.0, 0.0);
  spread.add(0.0, inf, 0.0);
  Cloud repeated;  // several points at one place, found at distance 0
  // Even indices lie at z 3.0 and odd ones at 3.5: with reach 0 the query (1, 2, 3) finds 0, 2, 4
  // and 6.
  for (int k = 0; k < 4; ++k) repeated.add(1.0, 2.0, 3.0), repeated.add(1.0, 2.0, 3.5);
  struct Case {
    const char* what;
    const Cloud* points;
    double reach;
  };
  const Cloud none;
  const Case cases[] = {
      {"a protein-sized cloud", &protein, 4.0},
      {"a reach wider than the cloud", &protein, 100.0},
      {"unknown, far and not finite positions", &spread, 5.0},
      {"reach 0 and repeated points", &repeated, 0.0},
      {"no points", &none, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PointCells cells;
    cells.build(c.points->x, c.points->y, c.points->z, c.reach);
    std::vector<std::array<double, 3>> queries;
    for (int k = 0; k < 200; ++k) queries.push_back({u(rng), u(rng), u(rng)});
    for (double v : {-16.0, 16.0, 20.0, -40.0}) queries.push_back({v, 0.0, -v});  // beside and past the cloud
    queries.push_back({9999.0, 9999.0, 9999.0});
    // One unit from the far point, so d2 is 1 and within the reach of 5.
    queries.push_back({1e9, -1e9, 1.0});
    queries.push_back({1.0, 2.0, 3.0});
    queries.push_back({nan, 0.0, 0.0});
    std::size_t found = 0;
    for (const auto& q : queries) {
      const std::vector<Hit> want = by_every_point(*c.points, q[0], q[1], q[2], c.reach);
      EXPECT_EQ(by_cells(cells, q[0], q[1], q[2]), want) << q[0] << " " << q[1] << " " << q[2];
      found += want.size();
    }
    // Two empty lists also compare equal; this proves that a case with points had hits.
    if (c.points->x.empty()) EXPECT_EQ(found, 0u);
    else EXPECT_GT(found, 0u);
  }
}

}  // namespace
}  // namespace zeb
