// Averaging kernels on hand-made grids: the mask extent's bracketing and
// cushion, the grid operators' meaning in a monoclinic P2(1) cell, and the
// interpolation between copies against a plain periodic trilinear sum.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/xmaverage.hpp"
#include "maps/xmask.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "unit/maps/map_fixture.hpp"

namespace {

using namespace zeb;

// The cube with a mask of 1 everywhere.
struct Cube : test::P1Cube {
  std::vector<float> mask = std::vector<float>(1000, 1.0f);
  float& at(int a, int b, int c) { return mask[static_cast<std::size_t>(a + 10 * (b + 10 * c))]; }
};

TEST(MaskExtent, BracketsEachMovedPointAndAddsTheCushion) {
  struct Case {
    int a;          // the one inside point, at (a, 4, 4)
    double shift;   // translation along x, A (= grid steps)
    double cushion; // A (= grid steps)
    float value;    // its mask value
    std::int64_t lo, hi;
  };
  float key_m1 = 0.0f;  // operator 1, one cell back along a
  mskm2a(1, -1, 0, 0, key_m1, XRMSYM);
  const Case cases[] = {
      {3, 0.0, 0.0, 0.0f, 3, 4},     // exactly on 3: 3 and the next one up
      {0, -0.4, 0.0, 0.0f, -1, 0},   // just below 0
      {0, 0.0, 0.0, -1.0f, 0, 1},    // -1 is inside without a key
      {0, -5.0, 0.0, 0.0f, -6, -5},  // exactly on -5: -5 and the next one down
      {3, 0.0, 2.5, 0.0f, 0, 7},     // half a step of cushion goes away from zero
      {3, 0.0, 2.4, 0.0f, 1, 6},
      {3, 0.0, 0.0, key_m1, 13, 14},  // the key's lattice shift unfolds it a cell along +a
  };
  for (const Case& k : cases) {
    Cube cube;
    cube.at(k.a, 4, 4) = k.value;
    cube.at(7, 7, 7) = 2.0f;  // outside (a shell number): no effect
    cube.rho[static_cast<std::size_t>(9 + 10 * (9 + 10 * 9))] = 0;
    cube.at(9, 9, 9) = 0.0f;  // not in the unit: no effect
    AvOperator op;
    op.t = {k.shift, 0.0, 0.0};
    AvBox box;
    mskdim(cube.g, cube.mask, op, {0, 0, 0}, k.cushion, box);
    EXPECT_EQ(box.amin, k.lo) << "point " << k.a << " shift " << k.shift << " cushion " << k.cushion;
    EXPECT_EQ(box.amax, k.hi) << "point " << k.a << " shift " << k.shift << " cushion " << k.cushion;
    const std::int64_t cb = std::llround(k.cushion);
    EXPECT_EQ(box.bmin, 4 - cb);
    EXPECT_EQ(box.bmax, 5 + cb);
  }
}

TEST(MaskExtent, EmptyMaskIsReported) {
  Cube cube;
  AvBox box;
  std::string out;
  {
    test::Silence quiet;
    timer().ABORT_LEVEL = -6;  // go on after the report
    mskdim(cube.g, cube.mask, AvOperator{}, {0, 0, 0}, 0.0, box);
    timer().ABORT_LEVEL = 0;
  }
  EXPECT_LT(box.amax, box.amin);
}

// P2(1) in a monoclinic cell: the grid operator of symmetry operator k maps
// u to G FRAC Op(ORTH S_k^-1 (u/N - t_k/24)); the inverse operator then
// brings that point back to the molecule point.
TEST(GridOperators, MeaningAndInverseInAMonoclinicCell) {
  std::array<double, 9> cell{30, 32, 34, 90, 100, 90, 0, 0, 0};
  CellMatrix frac{}, orth{};
  double volume = 0.0;
  xrfrac_compute(cell, frac, orth, volume);
  std::vector<std::int64_t> symmop(XRMSYM * 12, 0), prod(XRMSYM * XRMSYM, 0), rho(1, 1);
  auto s = [&](std::int64_t k, std::int64_t i, std::int64_t j) -> std::int64_t& {
    return symmop[static_cast<std::size_t>((k - 1) + XRMSYM * ((i - 1) + 3 * (j - 1)))];
  };
  for (int i = 1; i <= 3; ++i) s(1, i, i) = 1;
  s(2, 1, 1) = -1, s(2, 2, 2) = 1, s(2, 3, 3) = -1, s(2, 2, 4) = 12;  // (-x, y+1/2, -z)
  MaskGrid g;
  g.n = {30, 32, 36};
  g.brick = {0, 0, 0, 0, 0, 0};
  g.rhomask = rho;
  g.nsym = 2;
  g.symmop = symmop;
  g.symmprod = prod;
  g.frac = frac;
  g.orth = orth;
  AvOperator op;
  const double th = 0.7;  // a rotation about an oblique axis, and a translation
  const double ax[3] = {0.48, 0.6, 0.64};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = (1 - std::cos(th)) * ax[i] * ax[j] + (i == j ? std::cos(th) : 0.0);
      if ((i + 1) % 3 == j) v -= std::sin(th) * ax[3 - i - j];
      if ((j + 1) % 3 == i) v += std::sin(th) * ax[3 - i - j];
      op.r[static_cast<std::size_t>(3 * i + j)] = v;
    }
  op.t = {3.5, -2.25, 7.0};
  std::vector<double> fwd(24), inv(24);
  premat(g, op, false, fwd);
  premat(g, op, true, inv);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(-40, 40);
  const double n[3] = {30, 32, 36};
  for (int trial = 0; trial < 50; ++trial) {
    const std::int64_t k = trial % 2 + 1;
    const double u[3] = {static_cast<double>(pick(rng)), static_cast<double>(pick(rng)), static_cast<double>(pick(rng))};
    // The molecule point: S_k^-1 (u/N - t/24) (S_k is its own inverse here).
    double f[3];
    for (int i = 0; i < 3; ++i) f[i] = u[i] / n[i] - static_cast<double>(s(k, i + 1, 4)) / 24.0;
    double x[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) x[i] += static_cast<double>(s(k, i + 1, j + 1)) * f[j];
    double X[3] = {0, 0, 0}, Y[3], want[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) X[i] += orth[static_cast<std::size_t>(i + 3 * j)] * x[j];
    for (int i = 0; i < 3; ++i) {
      Y[i] = op.t[static_cast<std::size_t>(i)];
      for (int j = 0; j < 3; ++j) Y[i] += op.r[static_cast<std::size_t>(3 * i + j)] * X[j];
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) want[i] += frac[static_cast<std::size_t>(i + 3 * j)] * Y[j];
      want[i] *= n[i];
    }
    const double* a = fwd.data() + 12 * (k - 1);
    double got[3], back[3];
    for (int i = 0; i < 3; ++i) got[i] = a[4 * i] * u[0] + a[4 * i + 1] * u[1] + a[4 * i + 2] * u[2] + a[4 * i + 3];
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-9);
    // Operator 1 of the inverse applied to the image: the molecule point on the grid.
    for (int i = 0; i < 3; ++i)
      back[i] = inv[4 * i] * got[0] + inv[4 * i + 1] * got[1] + inv[4 * i + 2] * got[2] + inv[4 * i + 3];
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], x[i] * n[i], 1e-9);
  }
}

TEST(Interpolation, ForwardPassEqualsPeriodicTrilinearSum) {
  Cube cube;
  std::vector<float> src(1000), dest(1000, 0.0f), work(1000);
  std::vector<std::int64_t> count(1000, 0);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> val(-1.0f, 1.0f);
  for (float& v : src) v = val(rng);
  for (int c = 2; c <= 4; ++c)
    for (int b = 1; b <= 5; ++b)
      for (int a = 0; a <= 3; ++a) cube.at(a, b, c) = 0.0f;
  const std::array<double, 3> t{2.3, -7.6, 11.45};  // A = grid steps; the images wrap around the cell
  AvOperator op;
  op.t = t;
  std::vector<double> matw(12);
  premat(cube.g, op, false, matw);
  const AsuFold fold(cube.g);
  const double r = mavint(cube.g, fold, src, cube.mask, matw, dest, count, work, "FORW");
  auto wrap = [](std::int64_t i) { return ((i % 10) + 10) % 10; };
  std::vector<double> v1, v2;
  for (int c = 0; c < 10; ++c)
    for (int b = 0; b < 10; ++b)
      for (int a = 0; a < 10; ++a) {
        const std::size_t i = static_cast<std::size_t>(a + 10 * (b + 10 * c));
        if (cube.mask[i] > 0) {
          EXPECT_EQ(count[i], 0);
          EXPECT_EQ(dest[i], 0.0f);
          continue;
        }
        const double y[3] = {a + t[0], b + t[1], c + t[2]};
        double want = 0.0;
        for (int d = 0; d < 8; ++d) {
          double w = 1.0;
          std::int64_t p[3];
          for (int k = 0; k < 3; ++k) {
            const double fl = std::floor(y[k]);
            const double f = y[k] - fl;
            const int off = (d >> k) & 1;
            w *= off ? f : 1.0 - f;
            p[k] = wrap(static_cast<std::int64_t>(fl) + off);
          }
          want += w * src[static_cast<std::size_t>(p[0] + 10 * (p[1] + 10 * p[2]))];
        }
        EXPECT_NEAR(dest[i], want, 1e-6);
        EXPECT_EQ(count[i], 1);
        v1.push_back(work[i]);
        v2.push_back(src[i]);
      }
  // Pearson's r of the same vectors.
  double m1 = 0, m2 = 0;
  for (std::size_t i = 0; i < v1.size(); ++i) m1 += v1[i], m2 += v2[i];
  m1 /= static_cast<double>(v1.size());
  m2 /= static_cast<double>(v2.size());
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < v1.size(); ++i) {
    sxy += (v1[i] - m1) * (v2[i] - m2);
    sxx += (v1[i] - m1) * (v1[i] - m1);
    syy += (v2[i] - m2) * (v2[i] - m2);
  }
  EXPECT_NEAR(r, sxy / std::sqrt(sxx * syy), 1e-9);
  // The backward pass writes and counts nothing.
  std::vector<float> back(1000, 7.0f);
  EXPECT_EQ(mavint(cube.g, fold, src, cube.mask, matw, back, count, work, "BACK"), 0.0);
  EXPECT_EQ(back[210], dest[210]);  // (0, 1, 2)
  EXPECT_EQ(back[999], 7.0f);
  EXPECT_EQ(count[210], 1);
}

// A twofold about a centre given in A in a triclinic cell: the grid point at
// the centre stays where it is (the centre reaches the grid through the whole
// of FRAC, not its diagonal).
TEST(MaskTransformation, TwofoldAboutACentreInATriclinicCellKeepsTheCentre) {
  std::array<double, 9> cell{20.544, 20.859, 26.055, 101.16, 97.03, 118.06, 0, 0, 0};
  CellMatrix frac{}, orth{};
  double volume = 0.0;
  xrfrac_compute(cell, frac, orth, volume);
  const std::int64_t na = 20, nb = 20, nc = 26, n = na * nb * nc;
  std::vector<std::int64_t> symmop(XRMSYM * 12, 0), prod(XRMSYM * XRMSYM, 0), rho(static_cast<std::size_t>(n), 1);
  for (std::int64_t i = 0; i < 3; ++i) symmop[static_cast<std::size_t>(XRMSYM * (i + 3 * i))] = 1;
  MaskGrid g;
  g.n = {na, nb, nc};
  g.brick = {0, 0, 0, na - 1, nb - 1, nc - 1};
  g.rhomask = rho;
  g.symmop = symmop;
  g.symmprod = prod;
  g.frac = frac;
  g.orth = orth;
  const std::int64_t c0[3] = {10, 8, 12};
  const double f0[3] = {10.0 / 20, 8.0 / 20, 12.0 / 26};
  std::array<double, 3> centre{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) centre[static_cast<std::size_t>(i)] += orth[static_cast<std::size_t>(i + 3 * j)] * f0[j];
  std::vector<float> mask(static_cast<std::size_t>(n), 1.0f);
  auto at = [&](std::int64_t a, std::int64_t b, std::int64_t c) -> float& {
    return mask[static_cast<std::size_t>(a + na * (b + nb * c))];
  };
  at(c0[0], c0[1], c0[2]) = 0.0f;
  AvOperator op;
  op.r = {-1, 0, 0, 0, -1, 0, 0, 0, 1};
  AvBox box;
  mskdim(g, mask, op, centre, 1.0, box);
  EXPECT_LE(box.amin, c0[0]);
  EXPECT_GE(box.amax, c0[0]);
  EXPECT_LE(box.cmin, c0[2]);
  EXPECT_GE(box.cmax, c0[2]);
  std::vector<float> boxmask(static_cast<std::size_t>(box.size()));
  ASSERT_TRUE(msktrn(g, mask, {}, op, centre, box, boxmask, {}));
  EXPECT_LE(at(c0[0], c0[1], c0[2]), 0.0f);
  std::int64_t inside = 0;
  for (float v : mask) inside += v <= 0.0f ? 1 : 0;
  EXPECT_EQ(inside, 1);
}

}  // namespace
