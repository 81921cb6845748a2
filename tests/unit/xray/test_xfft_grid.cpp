// The grid choice of the structure-factor FFT (dimension search, cuts, AVOId, AUTOmemory), its refusals and the grid check over symmetry mates; the grid-near-atom visitor against a plain loop; every build of the row kernels.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/state.hpp"
#include "store/mtf.hpp"
#include "unit/common/cpu_units.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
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

// ---- Atoms far from the cell ----

// Three atoms in a 14 x 16 x 18 A P1 cell, reflections to 2.5 A: xfftup
// refuses an atom or a strict-NCS copy whose grid point is beyond the
// grid's integers (an atom at -1e305 was dropped, a copy 1e305 A away ran
// the box over the index lists) in both paths, naming it, with the values
// and the derivatives as they were; an atom a million cells away is its
// mate in the cell.
TEST(XfftGrid, AtomsBeyondTheGridAreRefusedAndFarCellMatesAreTheAtom) {
  test::zeb_fresh_start();
  Mtf& mt = mtf();
  mt.NATOM = 0;
  mt.reserve_atoms(3);
  mt.NATOM = 3;
  for (std::int64_t i = 1; i <= 3; ++i)
    mt.SEGID(i) = "A", mt.RESID(i) = std::to_string(i), mt.RESNAME(i) = "ATM", mt.NAME(i) = "C" + std::to_string(i);
  const Quiet quiet;
  ScatCoef sc;
  const double a[4] = {2.31, 1.02, 1.5886, 0.865}, b[4] = {20.8439, 10.2075, 0.5687, 51.6512};
  for (std::size_t j = 0; j < 4; ++j) sc.a[j](1) = a[j], sc.b[j](1) = b[j];
  sc.c(1) = 0.2156;
  FftModel in;
  in.cell = cell(14.0, 16.0, 18.0);
  xrfrac_compute(in.cell, in.o2f, in.f2o, in.volume);
  std::vector<std::int64_t> symmop(static_cast<std::size_t>(XRMSYM * 12), 0);
  for (std::int64_t i = 1; i <= 3; ++i) symmop[static_cast<std::size_t>(XRMSYM * ((i - 1) + 3 * (i - 1)))] = 1;
  const std::vector<std::int64_t> list{1, 2, 3}, classes{1, 1, 1};
  const std::vector<double> w(3, 1.0), bf{12.0, 18.0, 25.0}, q(3, 1.0), y{3.1, 8.2, 12.5}, z{4.4, 9.9, 15.1};
  std::vector<std::int64_t> h, k, l;
  for (std::int64_t H = -5; H <= 5; ++H)
    for (std::int64_t K = -6; K <= 6; ++K)
      for (std::int64_t L = 0; L <= 7; ++L)
        if (L > 0 || K > 0 || (K == 0 && H > 0)) h.push_back(H), k.push_back(K), l.push_back(L);
  const std::vector<std::int64_t> sel(h.size(), 1);
  in.sel = sel, in.h = h, in.k = k, in.l = l, in.list = list, in.classes = classes;
  in.weight = w, in.y = y, in.z = z, in.b = bf, in.q = q, in.scat = &sc;
  in.symmop = symmop, in.nsym = 1, in.mapres = 2.5, in.lookup = false;
  std::vector<std::complex<double>> d(h.size());
  for (std::size_t r = 0; r < d.size(); ++r) d[r] = {std::cos(0.7 * static_cast<double>(r)), std::sin(1.3 * static_cast<double>(r))};
  // Structure factors and coordinate derivatives of the atoms at x.
  auto run = [&](const std::vector<double>& x, std::vector<std::complex<double>>& f, std::vector<double> (&g)[3]) {
    in.x = x;
    f.assign(h.size(), {});
    for (auto& v : g) v.assign(3, 0.0);
    std::vector<std::complex<double>> dd = d;
    const test::Silence silence;
    return xfftup(false, false, 1, 3, in, f, {}) && xfftup(true, false, 1, 3, in, dd, {g[0], g[1], g[2], {}, {}});
  };
  const std::vector<double> x0{1.3, 6.6, 11.7};
  std::vector<std::complex<double>> f0, f1;
  std::vector<double> g0[3], g1[3];
  ASSERT_TRUE(run(x0, f0, g0));
  std::vector<double> far = x0;
  far[1] -= 14e6;
  ASSERT_TRUE(run(far, f1, g1));
  double fmax = 0.0;
  for (const auto& v : f0) fmax = std::max(fmax, std::abs(v));
  for (std::size_t r = 0; r < f0.size(); ++r) EXPECT_LE(std::abs(f1[r] - f0[r]), 1e-7 * fmax) << r;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(g1[c][i], g0[c][i], 1e-7 * std::max(1.0, std::abs(g0[c][i])));
  // Along b and c at 1e11 A: far beyond the grid, while the rounding of
  // cos 90 degrees keeps a within it (at 1e305 A it alone takes a out).
  struct Case {
    const char* name;
    std::size_t axis;          // of the move
    double atom2, ncs_shift;   // atom 2's coordinate on it (NaN: kept); a second copy's translation (0: none)
    const char* report;
  } cases[] = {
      {"atom at -1e305 along a", 0, -1e305, 0.0, "atom \"A 2 ATM C2\": the grid point along a="},
      {"copy 1e305 A away along a", 0, NAN, 1e305, "strict NCS operator 2 on atom \"A 1 ATM C1\": the grid point along a="},
      {"atom at -1e11 along b", 1, -1e11, 0.0, "atom \"A 2 ATM C2\": the grid point along b="},
      {"copy 1e11 A away along b", 1, NAN, 1e11, "strict NCS operator 2 on atom \"A 1 ATM C1\": the grid point along b="},
      {"atom at -1e11 along c", 2, -1e11, 0.0, "atom \"A 2 ATM C2\": the grid point along c="},
      {"copy 1e11 A away along c", 2, NAN, 1e11, "strict NCS operator 2 on atom \"A 1 ATM C1\": the grid point along c="},
  };
  const std::vector<double> y0 = y, z0 = z;
  for (const Case& c : cases) {
    std::vector<double> xyz[3] = {x0, y0, z0};
    if (!std::isnan(c.atom2)) xyz[c.axis][1] = c.atom2;
    in.x = xyz[0], in.y = xyz[1], in.z = xyz[2];
    in.ncs.assign(1, FftModel::Ncs{});
    std::array<double, 3> shift{};
    shift[c.axis] = c.ncs_shift;
    if (c.ncs_shift != 0.0) in.ncs.push_back(FftModel::Ncs{{1, 0, 0, 0, 1, 0, 0, 0, 1}, shift});
    for (const bool derivs : {false, true}) {
      std::vector<std::complex<double>> values = d;
      std::vector<double> g[3];
      for (auto& v : g) v.assign(3, 7.0);
      bool done = true;
      const std::string out =
          test::capture_stdout([&] { done = xfftup(derivs, false, 1, 3, in, values, {g[0], g[1], g[2], {}, {}}); });
      EXPECT_FALSE(done) << c.name;
      EXPECT_NE(out.find(c.report), std::string::npos) << c.name << ": " << out;
      EXPECT_EQ(values, d) << c.name << " derivatives " << derivs;
      for (const auto& v : g) EXPECT_EQ(v, std::vector<double>(3, 7.0)) << c.name;
    }
  }
}

// ---- Every build of the row kernels ----

// Random atoms of two classes in a cell, P1, reflections to the resolution;
// the structure factors and the coordinate derivatives of one build.
struct RowCase {
  const char* name;
  std::array<double, 9> cell;
  double mapres, gridsize, bscale, elimit, bmin, bspan;  // B from bmin to bmin + bspan
  std::int64_t memory;                                 // small: the grid is cut into parts
};

struct FftRun {
  std::vector<std::complex<double>> f;
  std::vector<double> g[3];
};

FftRun run_xfft(const RowCase& k, CpuUnit unit) {
  const test::CpuUnitScope scope(unit);
  const Quiet quiet;
  const test::Silence silence;
  coxfft().GRIDSIZE = k.gridsize;
  coxfft().BSCALEFACTOR = k.bscale;
  coxfft().ELIMIT = k.elimit;
  ioxfft().MEMORY = k.memory;
  ScatCoef sc;
  const double a[2][4] = {{2.31, 1.02, 1.5886, 0.865}, {3.0485, 2.2868, 1.5463, 0.867}};
  const double b[2][4] = {{20.8439, 10.2075, 0.5687, 51.6512}, {13.2771, 5.7011, 0.3239, 32.9089}};
  for (std::int64_t c = 1; c <= 2; ++c) {
    for (std::size_t j = 0; j < 4; ++j) {
      sc.a[j](c) = a[c - 1][j];
      sc.b[j](c) = b[c - 1][j];
    }
    sc.c(c) = c == 1 ? 0.2156 : 0.2508;
  }
  FftModel in;
  in.cell = k.cell;
  xrfrac_compute(in.cell, in.o2f, in.f2o, in.volume);
  std::vector<std::int64_t> symmop(static_cast<std::size_t>(XRMSYM * 12), 0);
  for (std::int64_t i = 1; i <= 3; ++i) symmop[static_cast<std::size_t>(XRMSYM * ((i - 1) + 3 * (i - 1)))] = 1;
  // Atoms anywhere in the cell and just inside its faces (boxes that wrap).
  const std::size_t n = 29;
  std::vector<std::int64_t> list, classes;
  std::vector<double> w(n, 1.0), x, y, z, bf, q;
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    std::array<double, 3> f{u(rng), u(rng), u(rng)};
    if (i % 4 == 0) f[i % 3] = i % 8 == 0 ? 0.01 : 0.995;
    x.push_back(in.f2o[0] * f[0] + in.f2o[3] * f[1] + in.f2o[6] * f[2]);
    y.push_back(in.f2o[1] * f[0] + in.f2o[4] * f[1] + in.f2o[7] * f[2]);
    z.push_back(in.f2o[2] * f[0] + in.f2o[5] * f[1] + in.f2o[8] * f[2]);
    bf.push_back(k.bmin + k.bspan * u(rng));
    q.push_back(0.5 + 0.5 * u(rng));
    list.push_back(static_cast<std::int64_t>(i) + 1);
    classes.push_back(static_cast<std::int64_t>(1 + i % 2));
  }
  std::vector<std::int64_t> h, kk, l;
  const std::int64_t lim[3] = {static_cast<std::int64_t>(k.cell[0] / k.mapres), static_cast<std::int64_t>(k.cell[1] / k.mapres),
                               static_cast<std::int64_t>(k.cell[2] / k.mapres)};
  for (std::int64_t H = -lim[0]; H <= lim[0]; ++H)
    for (std::int64_t K = -lim[1]; K <= lim[1]; ++K)
      for (std::int64_t L = 0; L <= lim[2]; ++L) {
        if (L == 0 && (K < 0 || (K == 0 && H <= 0))) continue;
        double s2 = 0;
        for (std::size_t j = 0; j < 3; ++j) {
          const double v = in.o2f[3 * j] * H + in.o2f[1 + 3 * j] * K + in.o2f[2 + 3 * j] * L;
          s2 += v * v;
        }
        if (s2 * k.mapres * k.mapres > 1.0) continue;
        h.push_back(H), kk.push_back(K), l.push_back(L);
      }
  const std::vector<std::int64_t> sel(h.size(), 1);
  in.sel = sel, in.h = h, in.k = kk, in.l = l, in.list = list, in.classes = classes;
  in.weight = w, in.x = x, in.y = y, in.z = z, in.b = bf, in.q = q, in.scat = &sc;
  in.symmop = symmop, in.nsym = 1, in.mapres = k.mapres, in.lookup = false;
  FftRun r;
  r.f.assign(h.size(), {});
  EXPECT_TRUE(xfftup(false, false, 1, static_cast<std::int64_t>(n), in, r.f, {})) << k.name;
  std::vector<std::complex<double>> d(h.size());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = {std::cos(0.7 * static_cast<double>(i)), std::sin(1.3 * static_cast<double>(i))};
  for (auto& v : r.g) v.assign(n, 0.0);
  EXPECT_TRUE(xfftup(true, false, 1, static_cast<std::int64_t>(n), in, d, {r.g[0], r.g[1], r.g[2], {}, {}})) << k.name;
  return r;
}

class FftRowUnits : public ::testing::TestWithParam<CpuUnit> {};

// The wide builds give the plain build's structure factors and coordinate
// derivatives bit for bit (the same operations in the same order), in cells whose metrics have all, one or no
// cross terms, with atoms whose boxes wrap, on a grid cut into parts, and
// with atoms too sharp for the rows (taken point by point).
TEST_P(FftRowUnits, GiveThePlainDensityAndGradient) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const RowCase cases[] = {
      {"triclinic", {13.0, 15.0, 17.0, 80.0, 100.0, 110.0, 0, 0, 0}, 2.0, 1.0 / 3.0, 40.0, 13.0, 5.0, 40.0, 2000000},
      {"hexagonal", {21.0, 21.0, 26.0, 90.0, 90.0, 120.0, 0, 0, 0}, 1.6, 0.45, 40.0, 16.0, 5.0, 40.0, 2000000},
      {"orthogonal in parts", {14.0, 16.0, 18.0, 90.0, 90.0, 90.0, 0, 0, 0}, 2.5, 1.0 / 3.0, 20.0, 11.5, 5.0, 40.0, 9000},
      {"sharp atoms", {14.0, 16.0, 18.0, 90.0, 90.0, 90.0, 0, 0, 0}, 3.0, 1.0 / 3.0, 0.0, 11.5, 0.0, 6.0, 2000000},
  };
  for (const RowCase& k : cases) {
    const FftRun plain = run_xfft(k, CpuUnit::Base), wide = run_xfft(k, GetParam());
    double fmax = 0.0;
    for (const auto& f : plain.f) fmax = std::max(fmax, std::abs(f));
    ASSERT_GT(fmax, 1.0) << k.name;
    for (std::size_t r = 0; r < plain.f.size(); ++r)
      EXPECT_EQ(wide.f[r], plain.f[r]) << k.name << " reflection " << r;
    for (std::size_t c = 0; c < 3; ++c) {
      double gmax = 0.0;
      for (const double g : plain.g[c]) gmax = std::max(gmax, std::abs(g));
      ASSERT_GT(gmax, 0.0) << k.name;
      for (std::size_t i = 0; i < plain.g[c].size(); ++i)
        EXPECT_EQ(wide.g[c][i], plain.g[c][i]) << k.name << " atom " << i + 1 << " axis " << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, FftRowUnits, ::testing::ValuesIn(test::kCpuUnits), test::cpu_unit_param_name);

}  // namespace
