// The grid choice of the structure-factor FFT (dimension search, cuts, AVOId, AUTOmemory), its refusals and the grid check over symmetry mates; the grid-near-atom visitor against a plain loop.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "xray/fft/xfft.hpp"

namespace {

using namespace zeb;

// The settings back to their defaults, reports returning instead of stopping.
struct Quiet {
  Quiet() {
    xfftin();
    timer().ABORT_LEVEL = -6;
  }
  ~Quiet() {
    timer().ABORT_LEVEL = 0;
    xfftin();
  }
};

std::array<double, 9> cell(double a, double b, double c) { return {a, b, c, 90, 90, 90, 1 / a, 1 / b, 1 / c}; }

TEST(XfftGrid, ChoiceTable) {
  struct Case {
    const char* what;
    std::array<double, 3> edges;  // with MAPResolution 3 and GRIDsize 1/3: raw counts = edges
    std::int64_t memory, avoid;
    std::array<std::int64_t, 3> n, m, f;
    std::array<std::int64_t, 2> s;
  };
  const std::vector<Case> cases = {
      {"7 and 11 skip to 8 and 12, c 7 to 8", {7, 11, 7}, 500000, 2, {8, 12, 8}, {8, 12, 8}, {1, 1, 1}, {9, 13}},
      {"c 9 to the even 10", {8, 8, 9}, 500000, 2, {8, 8, 10}, {8, 8, 10}, {1, 1, 1}, {9, 9}},
      {"a raw count of 0: m_a 1 but m_c 2", {0.5, 0.5, 0.5}, 500000, 2, {1, 1, 2}, {1, 1, 2}, {1, 1, 1}, {1, 1}},
      {"AVOId 2: 24 stored as 25, 25 as 25", {24, 25, 16}, 500000, 2, {24, 25, 16}, {24, 25, 16}, {1, 1, 1}, {25, 25}},
      {"AVOId 0 never enlarges", {24, 25, 16}, 500000, 0, {24, 25, 16}, {24, 25, 16}, {1, 1, 1}, {24, 25}},
      {"c cut in 2: 64 to 32", {8, 8, 64}, 2048, 2, {8, 8, 64}, {8, 8, 32}, {1, 1, 2}, {9, 9}},
      {"c cut in 3: ceil(64/3) 22 to 24, n_c 72", {8, 8, 64}, 1536, 2, {8, 8, 72}, {8, 8, 24}, {1, 1, 3}, {9, 9}},
      // c 40 -> 4 (10 parts, below 5 points: cut no further), then b.
      {"c to under 5 points, then b", {6, 40, 40}, 300, 2, {6, 40, 40}, {6, 10, 4}, {1, 4, 10}, {7, 11}},
      {"no cut reaches MEMOry: used unchanged", {4, 4, 4}, 10, 2, {4, 4, 4}, {4, 4, 4}, {1, 1, 1}, {5, 5}},
  };
  for (const Case& c : cases) {
    Quiet q;
    ioxfft().MEMORY = c.memory;
    ioxfft().AVOID = c.avoid;
    FftGrid g;
    ASSERT_TRUE(xfgrid(cell(c.edges[0], c.edges[1], c.edges[2]), 3.0, g)) << c.what;
    EXPECT_EQ(g.n, c.n) << c.what;
    EXPECT_EQ(g.m, c.m) << c.what;
    EXPECT_EQ(g.f, c.f) << c.what;
    EXPECT_EQ(g.s, c.s) << c.what;
  }
}

TEST(XfftGrid, Refusals) {
  struct Case {
    const char* what;
    double mapres, gridsize;
    std::int64_t prime;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"MAPResolution 0", 0.0, 1.0 / 3.0, 5, "MAPResolution is not set."},
      {"GRIDsize 0", 2.0, 0.0, 5, "FFT GRIDsize must be above 0."},
      {"PRIMe 1", 2.0, 1.0 / 3.0, 1, "FFT PRIMe must be 2 or more."},
  };
  for (const Case& c : cases) {
    Quiet q;
    coxfft().GRIDSIZE = c.gridsize;
    ioxfft().PRIME = c.prime;
    FftGrid g;
    g.n = {7, 7, 7};
    bool ok = true;
    const std::string out = test::capture_stdout([&] { ok = xfgrid(cell(20, 20, 20), c.mapres, g); });
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(out.find(std::string("%XFGRID error encountered: ") + c.message), std::string::npos) << c.what << "\n" << out;
    EXPECT_EQ(g.n, (std::array<std::int64_t, 3>{7, 7, 7})) << c.what << ": the grid is left alone";
  }
}

TEST(XfftGrid, AutomemoryRaisesUntilFewerThanSevenParts) {
  Quiet q;
  loxfft().AUTOMEMORY = true;
  FftGrid g;
  // 200 x 200 x 200 points: 2000000 gives 4 parts, kept; a derivative call
  // (sf false) only lifts to 2000000.
  std::string out = test::capture_stdout([&] { ASSERT_TRUE(xfgrid_auto(cell(200, 200, 200), 3.0, true, g)); });
  EXPECT_EQ(ioxfft().MEMORY, 2000000);
  EXPECT_NE(out.find(" %XFFT-AUTOmem: increasing memory allocation to    2000000"), std::string::npos) << out;
  EXPECT_LT(g.parts(), 7);
  // 400^3 = 64e6: raised again by parts / 6 until fewer than 7 parts.
  ioxfft().MEMORY = 500000;
  out = test::capture_stdout([&] { ASSERT_TRUE(xfgrid_auto(cell(400, 400, 400), 3.0, true, g)); });
  EXPECT_LT(g.parts(), 7) << out;
  EXPECT_GE(ioxfft().MEMORY * 7, g.n[0] * g.n[1] * g.n[2]) << out;
  ioxfft().MEMORY = 500000;
  test::capture_stdout([&] { ASSERT_TRUE(xfgrid_auto(cell(400, 400, 400), 3.0, false, g)); });
  EXPECT_EQ(ioxfft().MEMORY, 2000000);
}

TEST(XfftGrid, CheckCoversTheMates) {
  Quiet q;
  // 2H + 1 passes, 2H fails, on each axis in turn; the first failing axis is named.
  const std::vector<char> one{1};
  const std::vector<std::int64_t> symm(static_cast<std::size_t>(XRMSYM * 12), 0);
  for (int axis = 0; axis < 3; ++axis) {
    std::array<std::int64_t, 3> lim{};
    lim[static_cast<std::size_t>(axis)] = 5;
    std::array<std::int64_t, 3> n{11, 11, 11};
    EXPECT_TRUE(fft_grid_fine_enough(n, lim));
    n[static_cast<std::size_t>(axis)] = 10;
    bool ok = true;
    const std::string out = test::capture_stdout([&] { ok = fft_grid_fine_enough(n, lim); });
    EXPECT_FALSE(ok);
    const std::string dir = std::string(1, "xyz"[axis]);
    EXPECT_NE(out.find("%XFGRCHK error encountered: Grid in " + dir + "-direction too coarse (FFT GRID or MAPRes)."),
              std::string::npos)
        << out;
  }
  // P3 (x,y,z), (-y,x-y,z), (-x+y,-x,z): the stored (3, 2, 0) has |h|, |k|
  // at most 3 but its mate R^T h = (-5, 3, 0) reaches |h + k| = 5.
  std::vector<std::int64_t> ops(static_cast<std::size_t>(XRMSYM * 12), 0);
  auto set = [&](std::int64_t s, std::array<std::int64_t, 9> r) {
    for (std::int64_t i = 0; i < 3; ++i)
      for (std::int64_t j = 0; j < 3; ++j)
        ops[static_cast<std::size_t>((s - 1) + XRMSYM * (i + 3 * j))] = r[static_cast<std::size_t>(3 * i + j)];
  };
  set(1, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  set(2, {0, -1, 0, 1, -1, 0, 0, 0, 1});
  set(3, {-1, 1, 0, -1, 0, 0, 0, 0, 1});
  const std::vector<std::int64_t> h{3}, k{2}, l{0};
  EXPECT_EQ(fft_index_limits(h, k, l, one, ops, 1), (std::array<std::int64_t, 3>{3, 2, 0}));
  EXPECT_EQ(fft_index_limits(h, k, l, one, ops, 3), (std::array<std::int64_t, 3>{5, 5, 0}));
  const std::array<std::int64_t, 3> n{8, 8, 2};  // holds |h| <= 3
  EXPECT_TRUE(fft_grid_fine_enough(n, fft_index_limits(h, k, l, one, ops, 1)));
  bool ok = true;
  test::capture_stdout([&] { ok = fft_grid_fine_enough(n, fft_index_limits(h, k, l, one, ops, 3)); });
  EXPECT_FALSE(ok) << "a mate beyond the grid folds onto a wrong coefficient";
}

// The visitor reaches exactly the points of a plain loop over the whole
// (periodic) grid within the cut-off, each at its distance, in an oblique cell.
TEST(XfftGrid, VisitorFindsEveryPointWithinTheCutoff) {
  std::array<double, 9> c{13.0, 15.0, 17.0, 80.0, 100.0, 110.0, 0, 0, 0};
  CellMatrix o2f{}, f2o{};
  double vol = 0;
  xrfrac_compute(c, o2f, f2o, vol);
  const std::array<std::int64_t, 3> m{20, 24, 26};
  CellMatrix abc{}, abcinv{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      abc[i + 3 * j] = static_cast<double>(m[i]) * o2f[i + 3 * j];
      abcinv[i + 3 * j] = f2o[i + 3 * j] / static_cast<double>(m[j]);
    }
  const std::array<double, 3> box{m[0] * c[6], m[1] * c[7], m[2] * c[8]};
  const std::array<double, 3> atom{3.1, -2.2, 7.9};
  const double rc = 2.7;
  std::array<double, 3> u{};
  for (std::size_t i = 0; i < 3; ++i) u[i] = abc[i] * atom[0] + abc[i + 3] * atom[1] + abc[i + 6] * atom[2];
  const GridNearAtom b = grid_near_atom(u, rc, box, m);
  std::vector<double> seen(static_cast<std::size_t>(m[0] * m[1] * m[2]), -1.0);
  int visits = 0;
  visit_grid_near_atom(b, abcinv, rc * rc, [&](std::int64_t oa, std::int64_t ob, std::int64_t oc, double r2, double,
                                               double, double) {
    auto w = [](std::int64_t v, std::int64_t n) { return ((v % n) + n) % n; };
    seen[static_cast<std::size_t>(w(b.g[0] + oa, m[0]) + m[0] * (w(b.g[1] + ob, m[1]) + m[1] * w(b.g[2] + oc, m[2])))] =
        r2;
    ++visits;
  });
  int expected = 0;
  for (std::int64_t pc = 0; pc < m[2]; ++pc)
    for (std::int64_t pb = 0; pb < m[1]; ++pb)
      for (std::int64_t pa = 0; pa < m[0]; ++pa) {
        // The nearest periodic image of the point to the atom.
        double best = 1e30;
        for (int ia = -1; ia <= 1; ++ia)
          for (int ib = -1; ib <= 1; ++ib)
            for (int ic = -1; ic <= 1; ++ic) {
              const double f[3] = {static_cast<double>(pa) / m[0] + ia, static_cast<double>(pb) / m[1] + ib,
                                   static_cast<double>(pc) / m[2] + ic};
              double r2 = 0;
              for (std::size_t i = 0; i < 3; ++i) {
                const double x = f2o[i] * f[0] + f2o[i + 3] * f[1] + f2o[i + 6] * f[2] - atom[i];
                r2 += x * x;
              }
              best = std::min(best, r2);
            }
        const double got = seen[static_cast<std::size_t>(pa + m[0] * (pb + m[1] * pc))];
        if (best <= rc * rc) {
          ++expected;
          EXPECT_NEAR(got, best, 1e-9) << pa << " " << pb << " " << pc;
        } else {
          EXPECT_LT(got, 0.0) << pa << " " << pb << " " << pc;
        }
      }
  EXPECT_EQ(visits, expected);
  EXPECT_GT(expected, 100);
}

// The row visitor reaches the point visitor's points (up to rounding on the
// cut-off sphere) with every Gaussian stepped to exp(-alpha r^2), in cells
// whose metrics have all, one or no cross terms, atoms off and on grid
// points, a broad and a sharp Gaussian; a Gaussian whose values would leave
// the range of a double makes it refuse and call nothing.
TEST(XfftGrid, RowVisitorStepsEveryGaussianToItsExponential) {
  struct Case {
    std::array<double, 9> cell;
    std::array<std::int64_t, 3> m;
    std::array<double, 3> atom;
    double rc;
    std::array<double, 5> alpha;
    bool refuses;
  };
  const Case cases[] = {
      {{13.0, 15.0, 17.0, 80.0, 100.0, 110.0, 0, 0, 0}, {20, 24, 26}, {3.1, -2.2, 7.9}, 2.7, {0.4, 1.1, 2.5, 0.05, 6.0}, false},
      {{63.4, 63.4, 83.8, 90.0, 90.0, 120.0, 0, 0, 0}, {96, 96, 128}, {10.3, 4.4, -20.7}, 4.4, {0.43, 0.99, 0.97, 0.78, 1.8}, false},
      {{20.0, 22.0, 24.0, 90.0, 90.0, 90.0, 0, 0, 0}, {40, 44, 48}, {5.0, 5.5, 6.0}, 3.0, {0.3, 0.6, 1.2, 2.4, 4.8}, false},
      {{20.0, 22.0, 24.0, 90.0, 90.0, 90.0, 0, 0, 0}, {40, 44, 48}, {5.0, 5.5, 6.0}, 3.0, {0.3, 0.6, 1.2, 2.4, 800.0}, true},
  };
  for (const Case& k : cases) {
    std::array<double, 9> c = k.cell;
    CellMatrix o2f{}, f2o{};
    double vol = 0;
    xrfrac_compute(c, o2f, f2o, vol);
    CellMatrix abc{}, abcinv{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) {
        abc[i + 3 * j] = static_cast<double>(k.m[i]) * o2f[i + 3 * j];
        abcinv[i + 3 * j] = f2o[i + 3 * j] / static_cast<double>(k.m[j]);
      }
    const std::array<double, 3> boxf{k.m[0] * c[6], k.m[1] * c[7], k.m[2] * c[8]};
    std::array<double, 3> u{};
    for (std::size_t i = 0; i < 3; ++i) u[i] = abc[i] * k.atom[0] + abc[i + 3] * k.atom[1] + abc[i + 6] * k.atom[2];
    const GridNearAtom b = grid_near_atom(u, k.rc, boxf, k.m);
    const double rc2 = k.rc * k.rc;
    std::map<std::array<std::int64_t, 3>, double> points;
    visit_grid_near_atom(b, abcinv, rc2, [&](std::int64_t oa, std::int64_t ob, std::int64_t oc, double r2, double,
                                             double, double) { points[{oa, ob, oc}] = r2; });
    std::size_t rows_seen = 0, matched = 0;
    double worst = 0.0;
    const bool done = visit_atom_rows(k.alpha, rc2, b, grid_metric(abcinv), [&](std::int64_t ob, std::int64_t oc,
                                                                                std::int64_t oa0, std::int64_t oa1,
                                                                                GaussRow& r) {
      ++rows_seen;
      for (std::int64_t oa = oa0; oa <= oa1; ++oa) {
        auto it = points.find({oa, ob, oc});
        if (it == points.end()) {
          ADD_FAILURE() << "row point " << oa << " " << ob << " " << oc << " not within the cut-off";
        } else {
          ++matched;
          for (std::size_t q = 0; q < 5; ++q) {
            const double want = std::exp(-k.alpha[q] * it->second);
            worst = std::max(worst, std::abs(r.e[q] - want) / want);
          }
          it->second = -1.0;  // seen
        }
        for (std::size_t q = 0; q < 5; ++q) {
          r.e[q] *= r.d[q];
          r.d[q] *= r.q[q];
        }
      }
    });
    EXPECT_EQ(done, !k.refuses);
    if (k.refuses) {
      EXPECT_EQ(rows_seen, 0u);
      continue;
    }
    for (const auto& [o, r2] : points)
      if (r2 >= 0.0) {
        EXPECT_NEAR(r2, rc2, 1e-9) << "point " << o[0] << " " << o[1] << " " << o[2] << " missed";
      }
    EXPECT_GT(matched, 100u);
    EXPECT_LT(worst, 1e-12);
  }
}

// The rows' ends: the integer ceil and floor agree with std::ceil and
// std::floor on both sides of 0, on whole numbers and next to them.
TEST(XfftGrid, RowEndsRoundLikeCeilAndFloor) {
  const double xs[] = {0.0, -0.0, 0.25, -0.25, 1.0, -1.0, 2.5, -2.5, 7.0, -7.0, 1e-300, -1e-300,
                       std::nextafter(3.0, 4.0), std::nextafter(3.0, 2.0), std::nextafter(-3.0, -4.0),
                       std::nextafter(-3.0, -2.0), 123456.999, -123456.999};
  for (double x : xs) {
    EXPECT_EQ(ceil_to_int(x), static_cast<std::int64_t>(std::ceil(x))) << x;
    EXPECT_EQ(floor_to_int(x), static_cast<std::int64_t>(std::floor(x))) << x;
  }
}

}  // namespace
