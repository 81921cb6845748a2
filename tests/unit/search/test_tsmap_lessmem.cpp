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

#include "geometry/xsymm.hpp"
#include "maps/flagmap.hpp"
#include "search/tsmapdlm.hpp"
#include "search/tsmaplm.hpp"
#include "search/tsmaps.hpp"
#include "services/dmemory.hpp"
#include "services/report.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/fft/fft.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"

namespace {

using namespace zeb;
using cd = std::complex<double>;

// A term's coefficients by cell (u, v, w) of the half grid, in the order they are added.
struct Cell {
  // The ranges are u below ts_half1(N1), v below N2 and w below N3. Two cells of a list may share
  // the same (u, v, w), in which case their values add up, both in direct_sum and in the row
  // store.
  std::int64_t u, v, w;
  cd z;
};

// Derives the full grid from the map size and the step on each axis, so N is a multiple of f by
// construction: map {4, 3, 6} with f {2, 3, 2} gives N = {8, 9, 12}.
TslmGrid grid_of(std::array<std::int64_t, 3> map, std::array<std::int64_t, 3> f) {
  TslmGrid g;
  g.f = f;
  g.na = map[0];
  g.nb = map[1];
  g.nc = map[2];
  g.N = {map[0] * f[0], map[1] * f[1], map[2] * f[2]};
  std::int64_t s[3];
  // N must be filled before this call, which works from it; of the three dimensions returned in s
  // only the first is kept.
  mfftcr(g.N, g.avoid, s);
  g.M1 = s[0];
  return g;
}

// map(a, b, c) = sum over the cells of e_u Re(z e(u a f1 / N1 + v b f2 / N2 + w c f3 / N3)).
std::vector<double> direct_sum(const TslmGrid& g, const std::vector<Cell>& cells) {
  // The first axis runs fastest, the layout that the index below and the map under test share.
  std::vector<double> m(static_cast<std::size_t>(g.na * g.nb * g.nc), 0.0);
  for (std::int64_t c = 0; c < g.nc; ++c)
    for (std::int64_t b = 0; b < g.nb; ++b)
      for (std::int64_t a = 0; a < g.na; ++a) {
        double s = 0;
        for (const Cell& x : cells) {
          // Each product is formed in integers and divided once, so the phase carries little
          // rounding. With N1 = 8, f1 = 2, u = 1 and a = 1 the first term is 2 / 8, a quarter
          // turn.
          const double ph = 2 * M_PI *
                            (static_cast<double>(x.u * a * g.f[0]) / static_cast<double>(g.N[0]) +
                             static_cast<double>(x.v * b * g.f[1]) / static_cast<double>(g.N[1]) +
                             static_cast<double>(x.w * c * g.f[2]) / static_cast<double>(g.N[2]));
          // Only half of the first axis is stored. A cell with u > 0 also stands for its conjugate
          // mate at -u, which has the same real part, hence the weight 2; the u = 0 plane is
          // counted once.
          s += (x.u == 0 ? 1.0 : 2.0) * (x.z * cd(std::cos(ph), std::sin(ph))).real();
        }
        // On a 4 x 3 x 6 map the point (1, 2, 3) lands at 1 + 4 * (2 + 3 * 3) = 45.
        m[static_cast<std::size_t>(a + g.na * (b + g.nb * c))] = s;
      }
  return m;
}

// Random cells: about a third of the rows empty, and every row of u = 1 empty
// when the half grid has more than one u (the skipped second-axis pass).
std::vector<Cell> random_cells(const TslmGrid& g, unsigned seed) {
  // The generator is seeded by the caller, so a failing case can be run again with the same cells.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> val(-1, 1);
  std::vector<Cell> cells;
  for (std::int64_t u = 0; u < ts_half1(g.N[0]); ++u)
    for (std::int64_t v = 0; v < g.N[1]; ++v) {
      // With N1 = 4 the half grid has just u = 0 and 1, so u = 1 is kept there; with N1 = 8 it has
      // four values and u = 1 stays empty.
      if ((u == 1 && ts_half1(g.N[0]) > 2) || rng() % 3 == 0) continue;
      const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 4);
      // The w of a row are drawn independently, so one may come up twice; such a row ends with
      // fewer keys than draws, which exercises the summing in add2row.
      for (std::int64_t i = 0; i < n; ++i)
        cells.push_back({u, v, static_cast<std::int64_t>(rng() % static_cast<unsigned>(g.N[2])), cd(val(rng), val(rng))});
    }
  return cells;
}

// Rows are ordered with v fastest, so the caller must pass the N2 the store was prepared with: for
// n2 = 9 the cell u = 2, v = 3 goes to row 3 + 9 * 2 = 21.
void add_cells(std::span<TsRow> rows, std::int64_t n2, const std::vector<Cell>& cells) {
  for (const Cell& x : cells) add2row(rows[static_cast<std::size_t>(x.v + n2 * x.u)], x.w, x.z);
}

// Bounds the size of any map value, since no point can exceed the sum of 2 |z|. Tolerances are
// multiples of it, and starting from 1 keeps them above zero for an empty list.
double scale_of(const std::vector<Cell>& cells) {
  double s = 1;
  for (const Cell& x : cells) s += 2 * std::abs(x.z);
  return s;
}

void expect_map(const std::vector<float>& got, const std::vector<double>& want, double tol, const std::string& what) {
  // The sizes must agree before the loop indexes want by the positions of got. A failed ASSERT
  // leaves only this helper, so the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

// Brackets each test with a reset of the two stores and a count of live heap blocks, so a test
// that leaks a block fails itself and does not disturb the next one.
class TsLessMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::zeb_fresh_start();
    tslmrst();
    // Counted after the reset, so that row arrays held over from earlier work are not part of the
    // baseline.
    live_ = dmemory_live_blocks();
  }
  void TearDown() override {
    // The hook is cleared here as well, because a test that ends early could otherwise leave its
    // failing transforms switched on for the tests that follow.
    set_fft_kernel_hook(nullptr);
    // A store keeps its row array between passes by design, so it has to be released before the
    // block count can return to the baseline.
    tslmrst();
    EXPECT_EQ(dmemory_live_blocks(), live_);
  }
  std::int64_t live_ = 0;
};

// Drives the steps one by one, without tslm_pass: prepare the rows, add the cells, transform,
// release the row blocks. An error in the transform then shows apart from the handling of the
// pass.
TEST_F(TsLessMemoryTest, TransformEqualsTheDirectSum) {
  struct Case {
    std::array<std::int64_t, 3> map, f;
  };
  const std::vector<Case> cases = {
      {{6, 5, 4}, {1, 1, 1}},   // the full synthesis on the logical grid
      {{4, 3, 6}, {2, 3, 2}},   // every f-th point of each axis
      {{3, 4, 2}, {3, 1, 5}},   // odd N1 = 9 (u = 4 kept), N3 = 10
      {{5, 3, 1}, {1, 3, 7}},   // odd N1 = 5, N2 = 9, N3 = 7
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
    // The filler 99 exposes a map point that the transform never writes.
    std::vector<float> map(static_cast<std::size_t>(g.na * g.nb * g.nc), 99.0f);
    {
      TslmBuffers buf(g);
      // A complex-to-real transform of length N1 takes N1 / 2 + 1 coefficients: 6 for N1 = 10,
      // although the half grid has only the five values u = 0 to 4.
      EXPECT_GE(buf.BM[0], g.N[0] / 2 + 1) << what;
      tslmtr(g, ts_rows(s), buf, map);
    }
    expect_map(map, direct_sum(g, cells), 2e-6 * scale_of(cells), what);
    // Releases the coefficients of the rows but not the row array, which the next tslm_prepare
    // replaces because every case has another grid.
    freizcf(g.N[0], g.N[1], ts_rows(s));
  }
}

TEST_F(TsLessMemoryTest, EmptyStoreGivesAZeroMap) {
  const TslmGrid g = grid_of({4, 3, 2}, {2, 2, 3});
  // The map has 4 * 3 * 2 = 24 points; the start value -5 shows that zeros are really written, not
  // just left in place.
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
  // The second list has the same cells in the same order with other values, so each row needs
  // exactly as many keys as in the first pass.
  std::vector<Cell> second = first;
  for (Cell& x : second) x.z = x.z * cd(0.5, -2.0) + cd(0.1, 0);
  std::vector<std::int64_t> counts;
  std::vector<float> map(48);
  TslmPass p;
  p.grid = g;
  p.map = map;
  TsStore& s = tsstores().U;
  // The rows are looked at inside the fill callback because the pass releases their blocks before
  // it returns. No hints exist yet, so every capacity is 0 and the rows grow as they are filled.
  tslm_pass(p, s, [&](std::span<TsRow> rows) {
    for (const TsRow& r : rows) EXPECT_EQ(r.capacity, 0);
    add_cells(rows, g.N[1], first);
    for (const TsRow& r : rows) counts.push_back(r.count);
  });
  expect_map(map, direct_sum(g, first), 2e-6 * scale_of(first), "first pass");
  // The handle of the row array identifies it: an unchanged value after the next pass means that
  // the array was reused.
  const std::int64_t array = s.rows;
  tslm_pass(p, s, [&](std::span<TsRow> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The old count has become the capacity and the count itself starts again at 0; a count left
      // standing would mix the first coefficients into the second map.
      EXPECT_EQ(rows[i].capacity, counts[i]) << "row " << i;
      EXPECT_EQ(rows[i].count, 0) << "row " << i;
    }
    add_cells(rows, g.N[1], second);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].capacity, counts[i]) << "no row grew";
  });
  EXPECT_EQ(s.rows, array);
  // Compared with the second list alone, so anything carried over from the first pass shows up
  // here.
  expect_map(map, direct_sum(g, second), 2e-6 * scale_of(second), "second pass");

  // Another grid: the row array is rebuilt and starts empty.
  const TslmGrid h = grid_of({4, 3, 4}, {2, 3, 2});
  // Only the second factor differs from the first grid, which changes N2 from 6 to 9 and the
  // number of rows from 24 to 36.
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
  // Five slots for three times: the pass gets the middle three, and the outer two are guards that
  // must still hold -1 at the end.
  std::array<double, 5> times{-1, -1, -1, -1, -1};
  TslmPass p;
  p.grid = g;
  p.map = map;
  p.times = std::span<double>(times).subspan(1, 3);
  // Row 1 (u = 0, v = 1) gets two keys in descending order and row 2 (u = 1, v = 0) gets one.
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
  // Two of 4 rows are filled, 50 %, and 3 of 2 * 2 * 4 = 16 cells, 18.75 %; the mean is 3 / 2 =
  // 1.5 per filled row.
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
  // The stamps are points in time, not durations, so they may be equal but must not decrease.
  EXPECT_LE(times[1], times[2]);
  EXPECT_LE(times[2], times[3]);
}

// Makes one line transform fail at a time and checks that the run stops with a message naming both
// the failed routine and tslmTr.
TEST_F(TsLessMemoryTest, AFailedLineTransformStopsTheRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"SFFT1C", "Fatal: sfft1c failed."},
                                                                    {"SFFT1CR", "Fatal: sfft1cr failed."}};
  for (const auto& [routine, want] : cases) {
    // The hook picks its calls by routine name and holds its own copy of that name.
    set_fft_kernel_hook([r = routine](const FftKernelCall& call) { return call.routine == r; });
    const TslmGrid g = grid_of({2, 2, 2}, {2, 2, 2});
    std::vector<float> map(8);
    TslmPass p;
    p.grid = g;
    p.map = map;
    bool stopped = false;
    const std::string out = test::capture_stdout([&] {
      try {
        // One coefficient gives the transform a non-empty row to work on.
        tslm_pass(p, tsstores().U, [](std::span<TsRow> rows) { add2row(rows[0], 1, cd(1, 0)); });
      } catch (const RunAborted&) {
        stopped = true;
      }
    });
    // Cleared before the checks, so that no later transform fails on purpose.
    set_fft_kernel_hook(nullptr);
    EXPECT_TRUE(stopped) << routine;
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find("tslmTr"), std::string::npos) << out;
  }
}

// A small search: flag-map operators, a closed reflection set |h| <= 3 with
// random model and fixed-part values, and the kernel inputs fastts would form.
struct Search {
  // The tables are sized for FMMAXSYM operators, 12 words each in ops and 9 each in it; the same
  // FMMAXSYM must go to each call that reads or extends them.
  std::vector<std::int64_t> ops = std::vector<std::int64_t>(FMMAXSYM * 12, 0), it = std::vector<std::int64_t>(FMMAXSYM * 9, 0);
  std::int64_t nsym = 0;
  std::vector<std::int64_t> h, k, l, flags, m, g1, g2, g3;
  std::vector<double> fo, di;
  std::vector<cd> p1, p, grid, f;
  TsModelBox box;
  TsKernelIn in;
  Search(const std::vector<std::string>& texts, bool fixed, unsigned seed) {
    // initsym has to come first, as xrsypa adds each parsed operator to the tables and to nsym.
    initsym(ops, it, FMMAXSYM, nsym, SYMDENOM);
    for (const std::string& t : texts) xrsypa("(" + t + ")", FMMAXSYM, nsym, ops, it, SYMDENOM);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> val(-1, 1);
    for (std::int64_t c = -3; c <= 3; ++c)
      for (std::int64_t b = -3; b <= 3; ++b)
        for (std::int64_t a = -3; a <= 3; ++a) {
          // Skips one of each pair (h, k, l) and (-h, -k, -l), in line with the Hermitian flag
          // passed to the calls below.
          if (rechem(a, b, c) == -1) continue;
          h.push_back(a);
          k.push_back(b);
          l.push_back(c);
          // The size is read after the push, so the 7th, 14th and so on get -1 and are left out of
          // the selection; the code must respect the flags to agree.
          flags.push_back(h.size() % 7 == 0 ? -1 : 1);
          p1.push_back(cd(val(rng), val(rng)));
          // The factor lies between 0.7 and 1.3, so a model amplitude of 1 gives 0.8 to 1.4, and
          // the added 0.1 keeps the value positive.
          fo.push_back(std::abs(p1.back()) * (1 + 0.3 * val(rng)) + 0.1);  // some correlation with the model
          p.push_back(cd(val(rng), val(rng)) * 0.5);
        }
    const std::size_t n = h.size();
    m.assign(n, 0);
    di.assign(n, 0);
    Silence quiet;
    // The order matters: ftssmh takes the m filled here, and fcgset needs the box from dimh3d and
    // a grid already sized to its cells.
    ftsmult(h, k, l, m, flags, true, ops, FMMAXSYM, nsym, false, 0);
    ftssmh(m, fo, p, di, fixed);
    box = dimh3d(h, k, l, flags, true);
    grid.assign(static_cast<std::size_t>(box.cells()), cd{});
    fcgset(h, k, l, p1, flags, true, box, grid);
    // One entry per operator, so these can only be sized once nsym is final.
    g1.assign(static_cast<std::size_t>(nsym), 0);
    g2 = g1;
    g3 = g1;
    f.assign(static_cast<std::size_t>(nsym), cd{});
    in.grid = grid;
    in.nfcg = box.nfcg;
    in.h = h;
    in.k = k;
    in.l = l;
    in.m = m;
    in.di = di;
    in.p = p;
    in.fixed = fixed;
    in.ops = ops;
    in.nsym = nsym;
    in.g1 = g1;
    in.g2 = g2;
    in.g3 = g3;
    in.f = f;
  }
  using Silence = test::Silence;
};

struct SearchCase {
  const char* name;
  std::vector<std::string> ops;
  bool fixed;
};
// P21 comes with and without a fixed part, so that switch is tested on its own with the same
// operators.
const std::vector<SearchCase> kSearches = {
    {"P1", {}, false},
    {"P21", {"-X,Y+1/2,-Z"}, false},
    {"P21 with a fixed part", {"-X,Y+1/2,-Z"}, true},
    {"P212121 with a fixed part", {"-X+1/2,-Y,Z+1/2", "-X,Y+1/2,-Z+1/2", "X+1/2,-Y+1/2,-Z"}, true},
};

// Runs each dense kernel and its row-sparse partner on the same input, then spreads the rows over
// a dense array to compare them cell by cell.
TEST_F(TsLessMemoryTest, StoreKernelsPlaceWhatTheDenseKernelsPlace) {
  using Dense = void (*)(const std::int64_t*, const std::int64_t*, std::span<cd>, const TsKernelIn&);
  using Store = void (*)(const std::int64_t*, std::span<TsRow>, const TsKernelIn&);
  const std::vector<std::pair<Dense, Store>> terms = {{dftssw1, tslmsw1}, {dftssw2, tslmsw2}, {dftssw3, tslmsw3}};
  for (const SearchCase& c : kSearches) {
    Search s(c.ops, c.fixed, 3);
    const std::int64_t n[3] = {25, 26, 27};  // above 8 H + 1 on every axis; odd N1 keeps u = 12
    std::int64_t m[3];
    mfftcr(std::span<const std::int64_t>(n, 3), 2, m);
    for (std::size_t t = 0; t < terms.size(); ++t) {
      SCOPED_TRACE(std::string(c.name) + ", term " + std::to_string(t == 2 ? 3 : t + 1));
      // The first padded dimension counts real numbers, so it is halved to get complex cells.
      std::vector<cd> dense(static_cast<std::size_t>(m[0] / 2 * m[1] * m[2]));
      terms[t].first(m, n, dense, s.in);
      TsStore& st = tsstores().V;
      tslm_prepare(st, {n[0], n[1], n[2]});
      terms[t].second(n, ts_rows(st), s.in);
      // Starts at zero, so a cell without a key in the store must be zero in the dense array too.
      std::vector<cd> sparse(dense.size());
      std::int64_t kept = 0;
      for (std::int64_t u = 0; u < ts_half1(n[0]); ++u)
        for (std::int64_t v = 0; v < n[1]; ++v) {
          const TsRow& r = ts_rows(st)[static_cast<std::size_t>(v + n[1] * u)];
          for (std::size_t i = 0; i < row_keys(r).size(); ++i)
            sparse[static_cast<std::size_t>(u + m[0] / 2 * (v + m[1] * row_keys(r)[i]))] = row_coefs(r)[i];
          kept += r.count;
        }
      // Guards against a comparison of two empty results, which would pass.
      EXPECT_GT(kept, 0);
      // Compared without a tolerance: both kernels must arrive at identical sums.
      for (std::size_t i = 0; i < dense.size(); ++i) ASSERT_EQ(sparse[i], dense[i]) << "cell " << i;
      // The counts survive, so the next term on this grid starts with rows sized for this one and
      // grows them where it needs more.
      freizcf(n[0], n[1], ts_rows(st));
    }
  }
}

TEST_F(TsLessMemoryTest, LessMemoryMapEqualsTheDenseMaps) {
  for (const SearchCase& c : kSearches) {
    SCOPED_TRACE(c.name);
    Search s(c.ops, c.fixed, 7);
    FastTsInput in;
    in.h = s.h;
    in.k = s.k;
    in.l = s.l;
    in.flags = s.flags;
    in.fo = s.fo;
    in.p1 = s.p1;
    in.p = s.p;
    in.fixed = c.fixed;
    in.ops = s.ops;
    in.nsym = s.nsym;
    in.verbose = false;
    in.message_level = 0;
    in.timing_level = -1;
    // even FFT grids, and odd first axes (U 15, V 25 points)
    for (const std::array<std::int64_t, 3>& a : {std::array<std::int64_t, 3>{4, 6, 8}, std::array<std::int64_t, 3>{5, 6, 7}}) {
      SCOPED_TRACE("map grid " + std::to_string(a[0]) + "x" + std::to_string(a[1]) + "x" + std::to_string(a[2]));
      in.a = a;
      const std::size_t points = static_cast<std::size_t>(a[0] * a[1] * a[2]);
      // Every run gets a map of its own, prefilled with 123, and points in.map at it before the
      // call, so no run can pass on the values of another.
      auto run = [&](bool less, const char* precision) {
        std::vector<float> map(points, 123.0f);
        in.map = map;
        in.lessmemory = less;
        in.precision = precision;
        EXPECT_TRUE(fastts(in));
        return map;
      };
      const std::vector<float> dense = run(false, "DOUB"), single = run(false, "SING"), less = run(true, "DOUB");
      const std::vector<float> again = run(true, "SING");  // the stores reused; the precision word is not read
      double top = 0;
      for (std::size_t i = 0; i < points; ++i) {
        EXPECT_NEAR(less[i], dense[i], 2e-5) << "point " << i;
        EXPECT_NEAR(single[i], dense[i], 1e-4) << "point " << i;
        // Exact equality holds because both runs take the same route; the second merely starts
        // with pre-sized rows.
        EXPECT_EQ(again[i], less[i]) << "point " << i;
        // The values behave as correlations, bounded by 1 in size apart from float rounding.
        EXPECT_LE(std::abs(less[i]), 1.0f + 1e-5f);
        top = std::max(top, std::abs(static_cast<double>(less[i])));
      }
      // Maps that are almost zero everywhere would meet the tolerances above without proving
      // anything.
      EXPECT_GT(top, 0.05) << "the data follow the model in part";
    }
  }
}

// The kernel selectors are 1 to 3; 4 must end the run with a coding error.
TEST_F(TsLessMemoryTest, AnUnknownKernelSelectorStops) {
  Search s({}, false, 1);
  TslmPass p;
  p.grid = grid_of({2, 2, 2}, {8, 8, 8});
  std::vector<float> map(8);
  p.map = map;
  bool stopped = false;
  const std::string out = test::capture_stdout([&] {
    try {
      tslm(p, tsstores().U, 4, s.in);
    } catch (const RunAborted&) {
      stopped = true;
    }
  });
  EXPECT_TRUE(stopped);
  EXPECT_NE(out.find(" %WhichW error encountered: Fatal Coding Error"), std::string::npos) << out;
}

TEST_F(TsLessMemoryTest, TheRouteFillsTheTimingTableInTermOrder) {
  Search s({"-X,Y+1/2,-Z"}, false, 2);
  FastTsInput in;
  in.h = s.h;
  in.k = s.k;
  in.l = s.l;
  in.flags = s.flags;
  in.fo = s.fo;
  in.p1 = s.p1;
  in.p = s.p;
  in.ops = s.ops;
  in.nsym = s.nsym;
  in.a = {4, 6, 8};
  in.verbose = false;
  in.message_level = 0;
  in.timing_level = 0;
  in.lessmemory = true;
  std::vector<float> map(4 * 6 * 8);
  in.map = map;
  tstiming() = TsTiming{};
  // A stamp that is never written would stay at 0 and could pass; -1 in the first slot makes that
  // visible.
  tstiming().t[0][0] = -1;
  ASSERT_TRUE(fastts(in));
  const TsTiming& t = tstiming();
  // Carried across the terms as well as the stamps, so all 12 values must follow one another in
  // time.
  double last = 0;
  for (int term = 0; term < 3; ++term)
    for (int k = 0; k < 4; ++k) {
      EXPECT_GE(t.t[term][k], last) << "term " << term << " stamp " << k;
      last = t.t[term][k];
    }
  EXPECT_GT(last, 0);
}

TEST_F(TsLessMemoryTest, TheCrystallographicResetEmptiesOrReleasesTheStores) {
  const std::int64_t live = dmemory_live_blocks();
  tslm_prepare(tsstores().U, {4, 2, 2});
  tslm_prepare(tsstores().V, {8, 2, 4});
  // The callback must be set before it is called below.
  ASSERT_TRUE(xray_stores().translation);
  xray_stores().translation(true);  // the release of the crystallographic data
  EXPECT_EQ(dmemory_live_blocks(), live);
  EXPECT_FALSE(tsstores().U.allocated());
  EXPECT_FALSE(tsstores().V.allocated());
  tslm_prepare(tsstores().V, {8, 2, 4});
  // Saved now, because the store forgets its handle in the reset and the block could not be
  // released afterwards.
  const std::int64_t held = tsstores().V.rows;
  xray_stores().translation(false);  // the reset: forgotten, not released
  EXPECT_FALSE(tsstores().V.allocated());
  // The one extra block is the row array; no coefficients were added, so the rows own none.
  EXPECT_EQ(dmemory_live_blocks(), live + 1);
  std::int64_t h = held;
  // Released by hand with the length it was allocated with, 4 words for each of 4 * 2 rows;
  // otherwise TearDown would count it as a leak.
  frehp(h, heap_words_for<std::int64_t>(ts_row_words(8, 2)));
}

}  // namespace
