// The less-memory transform against a direct sum of its coefficients, and the pass around it: reuse of counts, new grids, statistics, timing and failed transforms.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "search/tsmapdlm.hpp"
#include "search/tsmaplm.hpp"
#include "services/dmemory.hpp"
#include "services/report.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/fft.hpp"
#include "xray/xfft.hpp"

namespace {

using namespace zeb;
using cd = std::complex<double>;

// A term's coefficients by cell (u, v, w) of the half grid, in the order they are added.
struct Cell {
  std::int64_t u, v, w;
  cd z;
};

TslmGrid grid_of(std::array<std::int64_t, 3> map, std::array<std::int64_t, 3> f) {
  TslmGrid g;
  g.f = f;
  g.na = map[0];
  g.nb = map[1];
  g.nc = map[2];
  g.N = {map[0] * f[0], map[1] * f[1], map[2] * f[2]};
  std::int64_t s[3];
  mfftcr(g.N, g.avoid, s);
  g.M1 = s[0];
  return g;
}

// map(a, b, c) = sum over the cells of e_u Re(z e(u a f1 / N1 + v b f2 / N2 + w c f3 / N3)).
std::vector<double> direct_sum(const TslmGrid& g, const std::vector<Cell>& cells) {
  std::vector<double> m(static_cast<std::size_t>(g.na * g.nb * g.nc), 0.0);
  for (std::int64_t c = 0; c < g.nc; ++c)
    for (std::int64_t b = 0; b < g.nb; ++b)
      for (std::int64_t a = 0; a < g.na; ++a) {
        double s = 0;
        for (const Cell& x : cells) {
          const double ph = 2 * M_PI *
                            (static_cast<double>(x.u * a * g.f[0]) / static_cast<double>(g.N[0]) +
                             static_cast<double>(x.v * b * g.f[1]) / static_cast<double>(g.N[1]) +
                             static_cast<double>(x.w * c * g.f[2]) / static_cast<double>(g.N[2]));
          s += (x.u == 0 ? 1.0 : 2.0) * (x.z * cd(std::cos(ph), std::sin(ph))).real();
        }
        m[static_cast<std::size_t>(a + g.na * (b + g.nb * c))] = s;
      }
  return m;
}

// Random cells: about a third of the rows empty, and every row of u = 1 empty
// when the half grid has more than one u (the skipped second-axis pass).
std::vector<Cell> random_cells(const TslmGrid& g, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> val(-1, 1);
  std::vector<Cell> cells;
  for (std::int64_t u = 0; u < g.N[0] / 2; ++u)
    for (std::int64_t v = 0; v < g.N[1]; ++v) {
      if ((u == 1 && g.N[0] / 2 > 2) || rng() % 3 == 0) continue;
      const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 4);
      for (std::int64_t i = 0; i < n; ++i)
        cells.push_back({u, v, static_cast<std::int64_t>(rng() % static_cast<unsigned>(g.N[2])), cd(val(rng), val(rng))});
    }
  return cells;
}

void add_cells(std::span<TsRow> rows, std::int64_t n2, const std::vector<Cell>& cells) {
  for (const Cell& x : cells) add2row(rows[static_cast<std::size_t>(x.v + n2 * x.u)], x.w, x.z);
}

double scale_of(const std::vector<Cell>& cells) {
  double s = 1;
  for (const Cell& x : cells) s += 2 * std::abs(x.z);
  return s;
}

void expect_map(const std::vector<float>& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

class TsLessMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::zeb_fresh_start();
    tslmrst();
    live_ = dmemory_live_blocks();
  }
  void TearDown() override {
    set_fft_kernel_hook(nullptr);
    tslmrst();
    EXPECT_EQ(dmemory_live_blocks(), live_);
  }
  std::int64_t live_ = 0;
};

TEST_F(TsLessMemoryTest, TransformEqualsTheDirectSum) {
  struct Case {
    std::array<std::int64_t, 3> map, f;
  };
  const std::vector<Case> cases = {
      {{6, 5, 4}, {1, 1, 1}},   // the full synthesis on the logical grid
      {{4, 3, 6}, {2, 3, 2}},   // every f-th point of each axis
      {{3, 4, 2}, {3, 1, 5}},   // odd N1 = 9, N3 = 10
      {{5, 2, 3}, {2, 5, 4}},   // N2 = 10, N3 = 12, N1 = 10
      {{1, 1, 1}, {4, 2, 3}},   // one map point: the sum of e_u Re z
  };
  unsigned seed = 11;
  for (const Case& c : cases) {
    const TslmGrid g = grid_of(c.map, c.f);
    const std::string what = "map " + std::to_string(g.na) + "x" + std::to_string(g.nb) + "x" + std::to_string(g.nc) +
                             " N " + std::to_string(g.N[0]) + "x" + std::to_string(g.N[1]) + "x" + std::to_string(g.N[2]);
    const std::vector<Cell> cells = random_cells(g, seed++);
    TsStore& s = tsstores().U;
    tslm_prepare(s, g.N);
    add_cells(ts_rows(s), g.N[1], cells);
    std::vector<float> map(static_cast<std::size_t>(g.na * g.nb * g.nc), 99.0f);
    {
      TslmBuffers buf(g);
      EXPECT_GE(buf.BM[0], g.N[0] / 2 + 1) << what;
      tslmtr(g, ts_rows(s), buf, map);
    }
    expect_map(map, direct_sum(g, cells), 2e-6 * scale_of(cells), what);
    freizcf(g.N[0], g.N[1], ts_rows(s));
  }
}

TEST_F(TsLessMemoryTest, EmptyStoreGivesAZeroMap) {
  const TslmGrid g = grid_of({4, 3, 2}, {2, 2, 3});
  std::vector<float> map(24, -5.0f);
  TslmPass p;
  p.grid = g;
  p.map = map;
  tslm_pass(p, tsstores().V, [](std::span<TsRow>) {});
  for (float x : map) EXPECT_EQ(x, 0.0f);
}

TEST_F(TsLessMemoryTest, SecondPassStartsFromTheFirstPassCountsAndKeepsOnlyItsOwnSum) {
  const TslmGrid g = grid_of({4, 3, 4}, {2, 2, 2});
  const std::vector<Cell> first = random_cells(g, 5);
  std::vector<Cell> second = first;
  for (Cell& x : second) x.z = x.z * cd(0.5, -2.0) + cd(0.1, 0);
  std::vector<std::int64_t> counts;
  std::vector<float> map(48);
  TslmPass p;
  p.grid = g;
  p.map = map;
  TsStore& s = tsstores().U;
  tslm_pass(p, s, [&](std::span<TsRow> rows) {
    for (const TsRow& r : rows) EXPECT_EQ(r.capacity, 0);
    add_cells(rows, g.N[1], first);
    for (const TsRow& r : rows) counts.push_back(r.count);
  });
  expect_map(map, direct_sum(g, first), 2e-6 * scale_of(first), "first pass");
  const std::int64_t array = s.rows;
  tslm_pass(p, s, [&](std::span<TsRow> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].capacity, counts[i]) << "row " << i;
      EXPECT_EQ(rows[i].count, 0) << "row " << i;
    }
    add_cells(rows, g.N[1], second);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].capacity, counts[i]) << "no row grew";
  });
  EXPECT_EQ(s.rows, array);
  expect_map(map, direct_sum(g, second), 2e-6 * scale_of(second), "second pass");

  // Another grid: the row array is rebuilt and starts empty.
  const TslmGrid h = grid_of({4, 3, 4}, {2, 3, 2});
  std::vector<Cell> third = random_cells(h, 8);
  p.grid = h;
  tslm_pass(p, s, [&](std::span<TsRow> rows) {
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(4 * 9));
    for (const TsRow& r : rows) {
      EXPECT_EQ(r.count, 0);
      EXPECT_EQ(r.capacity, 0);
    }
    add_cells(rows, h.N[1], third);
  });
  EXPECT_EQ(s.N2, 9);
  expect_map(map, direct_sum(h, third), 2e-6 * scale_of(third), "new grid");
  for (const TsRow& r : ts_rows(s)) EXPECT_EQ(r.capacity, 0) << "blocks released after the pass";
}

TEST_F(TsLessMemoryTest, VerbosePrintsTheStatisticsAndTimesFillTheirSlots) {
  const TslmGrid g = grid_of({2, 2, 2}, {2, 1, 2});  // 2 x 2 rows, N3 = 4
  std::vector<float> map(8);
  std::array<double, 5> times{-1, -1, -1, -1, -1};
  TslmPass p;
  p.grid = g;
  p.map = map;
  p.times = std::span<double>(times).subspan(1, 3);
  const auto fill = [](std::span<TsRow> rows) {
    add2row(rows[1], 3, cd(1, 0));
    add2row(rows[1], 0, cd(1, 0));
    add2row(rows[2], 2, cd(1, 0));
  };
  const std::string quiet = test::capture_stdout([&] { tslm_pass(p, tsstores().V, fill); });
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(times, (std::array<double, 5>{-1, -1, -1, -1, -1})) << "no times below TIMING_LEVEL 0";
  p.verbose = true;
  p.timing_level = 0;
  const std::string loud = test::capture_stdout([&] { tslm_pass(p, tsstores().V, fill); });
  EXPECT_EQ(loud,
            " TSMAP: Number of non-empty rows =           2 =    50.00 % of 2D array\n"
            " TSMAP: Total number of coefficients =           3 =    18.75 % of 3D array\n"
            " TSMAP: Minimum number of coefficients per non-empty row =           1\n"
            " TSMAP: Maximum number of coefficients per non-empty row =           2\n"
            " TSMAP:    Mean number of coefficients per non-empty row =    1.50000    \n"
            " \n");
  EXPECT_EQ(times[0], -1);
  EXPECT_EQ(times[4], -1);
  EXPECT_GE(times[1], 0);
  EXPECT_LE(times[1], times[2]);
  EXPECT_LE(times[2], times[3]);
}

TEST_F(TsLessMemoryTest, AFailedLineTransformStopsTheRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"SFFT1C", "Fatal: sfft1c failed."},
                                                                    {"SFFT1CR", "Fatal: sfft1cr failed."}};
  for (const auto& [routine, want] : cases) {
    set_fft_kernel_hook([r = routine](const FftKernelCall& call) { return call.routine == r; });
    const TslmGrid g = grid_of({2, 2, 2}, {2, 2, 2});
    std::vector<float> map(8);
    TslmPass p;
    p.grid = g;
    p.map = map;
    bool stopped = false;
    const std::string out = test::capture_stdout([&] {
      try {
        tslm_pass(p, tsstores().U, [](std::span<TsRow> rows) { add2row(rows[0], 1, cd(1, 0)); });
      } catch (const RunAborted&) {
        stopped = true;
      }
    });
    set_fft_kernel_hook(nullptr);
    EXPECT_TRUE(stopped) << routine;
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find("tslmTr"), std::string::npos) << out;
  }
}

}  // namespace
