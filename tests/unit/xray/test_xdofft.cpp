// The FT operators of DO on a small P2(1)2(1)2(1) model: the half-complex and the complex paths, sub-lattices, Parseval, round trips and failed transforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "xray/fft/fft.hpp"
#include "xray/fft/xasymm.hpp"
#include "xray/fft/xdofft.hpp"
#include "xray/fft/xfft.hpp"

namespace {

using namespace zeb;
using Cd = std::complex<double>;
constexpr double kTwoPi = 6.283185307179586;

// A random model in P2(1)2(1)2(1), cell 20 x 24 x 28 A, and its structure
// factors to 2.5 A by direct summation (f'' > 0 breaks Friedel's law).  The
// list holds h, k >= 0 with l >= 0 (Hermitian) or every l (anomalous).
struct Model {
  std::vector<std::int64_t> ops = std::vector<std::int64_t>(XRMSYM * 12, 0), rotit = std::vector<std::int64_t>(XRMSYM * 9, 0);
  std::vector<std::int64_t> mask, h, k, l;
  std::vector<Cd> f;
  MapFtLayout g;
  std::array<double, 3> cell{20.0, 24.0, 28.0};

  Model(bool hermitian, std::int64_t memory, double fdp) {
    // The transforms refuse a crystal without volume: the model's own cell, whatever an earlier test left.
    dxcryst().CELL = {cell[0], cell[1], cell[2], 90, 90, 90, 0, 0, 0};
    set_cell_matrices();
    xfftin();
    ioxfft().MEMORY = memory;
    const int rot[4][3] = {{1, 1, 1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}};
    const int tr[4][3] = {{0, 0, 0}, {12, 0, 12}, {0, 12, 12}, {12, 12, 0}};
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < 3; ++i) {
        ops[static_cast<std::size_t>(s + XRMSYM * (i + 3 * i))] = rot[s][i];
        ops[static_cast<std::size_t>(s + XRMSYM * (i + 9))] = tr[s][i];
        rotit[static_cast<std::size_t>(s + XRMSYM * (i + 3 * i))] = rot[s][i];
      }
    MapGrid mg;
    EXPECT_TRUE(xfgrid2(MapGridInput{2.5, cell, ops, 4, SYMMDEN, hermitian}, mg));
    g.n = mg.n;
    g.sub = mg.sub;
    g.factor = mg.factor;
    g.brick = {0, 0, 0, mg.n[0] / 2, mg.n[1] / 2, mg.n[2] - 1};
    mask.assign(static_cast<std::size_t>((g.brick[3] + 1) * (g.brick[4] + 1) * (g.brick[5] + 1)), 1);
    xasuchk(g.n[0], g.n[1], g.n[2], g.brick, mask, 4, ops, SYMMDEN);
    g.mask = mask;
    g.nsym = 4;
    g.symmop = ops;
    g.symmrotit = rotit;
    g.hermitian = hermitian;
    g.volume = cell[0] * cell[1] * cell[2];
    std::mt19937_64 rng(36);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::array<double, 3>> atoms(7);
    for (auto& a : atoms) a = {u(rng), u(rng), u(rng)};
    const std::int64_t hm = 8, km = 9, lm = 11;
    for (std::int64_t a = 0; a <= hm; ++a)
      for (std::int64_t b = 0; b <= km; ++b)
        for (std::int64_t c = hermitian ? 0 : -lm; c <= lm; ++c) {
          const double s2 = a * a / (cell[0] * cell[0]) + b * b / (cell[1] * cell[1]) + c * c / (cell[2] * cell[2]);
          if (s2 > 1.0 / (2.5 * 2.5)) continue;
          const Cd form = std::exp(-12.0 * s2 / 4.0) * Cd(1.0, fdp);
          Cd sum{};
          for (const auto& x : atoms)
            for (int s = 0; s < 4; ++s) {
              double arg = 0.0;
              const std::int64_t hk[3] = {a, b, c};
              for (int i = 0; i < 3; ++i) arg += static_cast<double>(hk[i]) * (rot[s][i] * x[static_cast<std::size_t>(i)] + tr[s][i] / 24.0);
              sum += form * std::polar(1.0, kTwoPi * arg);
            }
          h.push_back(a);
          k.push_back(b);
          l.push_back(c);
          f.push_back(sum);
        }
  }
  std::int64_t parts() const { return g.factor[0] * g.factor[1] * g.factor[2]; }
  std::size_t points() const { return mask.size(); }
};

struct Quiet {
  test::Silence s;
  Quiet() { timer().ABORT_LEVEL = -6; }
  ~Quiet() {
    timer().ABORT_LEVEL = 0;
    set_fft_kernel_hook(nullptr);
    xfftin();
  }
};

struct Maps {
  std::vector<float> re, im;
};
Maps forward(const Model& m) {
  Maps out{std::vector<float>(m.points(), 0.0f), std::vector<float>(m.g.hermitian ? 1 : m.points(), 0.0f)};
  EXPECT_TRUE(xdoft(m.g, m.h, m.k, m.l, m.f, out.re, out.im));
  return out;
}
std::vector<Cd> inverse(const Model& m, const Maps& rho) {
  std::vector<Cd> out(m.h.size());
  EXPECT_TRUE(xdoift(m.g, rho.re, rho.im, m.h, m.k, m.l, out));
  return out;
}
double max_abs(const std::vector<Cd>& f) {
  double v = 0.0;
  for (const Cd& z : f) v = std::max(v, std::abs(z));
  return v;
}

// Undivided (half-complex when Hermitian) and on sub-lattices.
constexpr std::int64_t kUndivided = 4000000, kDivided = 3000;

TEST(MapFt, HermitianHalfSpectrumEqualsTheComplexTransformOfFriedelPairs) {
  // The anomalous setting given both Friedel mates of f'' = 0 data is the
  // complex transform of the same spectrum: its real part is the Hermitian
  // map and its imaginary part vanishes; the Hermitian map's imaginary brick
  // is never written.
  for (const std::int64_t memory : {kUndivided, kDivided}) {
    Quiet q;
    const Model herm(true, memory, 0.0), anom(false, memory, 0.0);
    ASSERT_EQ(herm.g.n, anom.g.n);
    Maps a = forward(anom);
    Maps hm{std::vector<float>(herm.points(), 0.0f), std::vector<float>(1, 7.0f)};
    ASSERT_TRUE(xdoft(herm.g, herm.h, herm.k, herm.l, herm.f, hm.re, hm.im));
    EXPECT_EQ(hm.im[0], 7.0f);
    double top = 0.0, dre = 0.0, dim = 0.0;
    for (std::size_t p = 0; p < herm.points(); ++p) {
      if (herm.mask[p] == 0) continue;
      top = std::max(top, std::abs(static_cast<double>(a.re[p])));
      dre = std::max(dre, std::abs(static_cast<double>(hm.re[p]) - a.re[p]));
      dim = std::max(dim, std::abs(static_cast<double>(a.im[p])));
    }
    EXPECT_GT(top, 0.1);
    EXPECT_LT(dre, 1e-6 * top) << "memory " << memory;
    EXPECT_LT(dim, 1e-6 * top) << "memory " << memory;
  }
}

TEST(MapFt, SubLatticesEqualTheUndividedGrid) {
  for (const bool hermitian : {true, false}) {
    Quiet q;
    const Model whole(hermitian, kUndivided, hermitian ? 0.0 : 0.4), cut(hermitian, kDivided, hermitian ? 0.0 : 0.4);
    ASSERT_EQ(whole.parts(), 1);
    ASSERT_GT(cut.parts(), 3) << "the small MEMOry divides the grid";
    ASSERT_EQ(whole.g.n, cut.g.n);
    const Maps a = forward(whole), b = forward(cut);
    double top = 0.0, d = 0.0;
    for (std::size_t p = 0; p < whole.points(); ++p) {
      if (whole.mask[p] == 0) continue;
      const Cd za(a.re[p], hermitian ? 0.0f : a.im[p]), zb(b.re[p], hermitian ? 0.0f : b.im[p]);
      top = std::max(top, std::abs(za));
      d = std::max(d, std::abs(za - zb));
    }
    EXPECT_LT(d, 1e-6 * top) << (hermitian ? "Hermitian" : "anomalous");
    const std::vector<Cd> fa = inverse(whole, a), fb = inverse(cut, a);
    double df = 0.0;
    for (std::size_t r = 0; r < fa.size(); ++r) df = std::max(df, std::abs(fa[r] - fb[r]));
    // The map is single precision, and so is the undivided Hermitian
    // transform: its structure factors hold six to seven digits.
    EXPECT_LT(df, 1e-6 * max_abs(fa)) << (hermitian ? "Hermitian" : "anomalous");
  }
}

TEST(MapFt, ParsevalAndRoundTrips) {
  // (V^2 / N) sum over the cell of |rho|^2 = sum over the distinct indices of
  // the expanded spectrum of |F|^2; an asymmetric-unit point of site order m
  // stands for 4/m cell points.  F -> rho -> F gives F back, and a second
  // round trip reproduces the first.
  struct Case {
    bool hermitian;
    std::int64_t memory;
    double fdp;
  };
  for (const Case& c : {Case{true, kUndivided, 0.0}, Case{true, kDivided, 0.0}, Case{false, kUndivided, 0.4},
                        Case{false, kDivided, 0.4}}) {
    Quiet q;
    const Model m(c.hermitian, c.memory, c.fdp);
    const Maps rho = forward(m);
    double cellsum = 0.0;
    for (std::size_t p = 0; p < m.points(); ++p)
      if (m.mask[p] != 0)
        cellsum += (4.0 / static_cast<double>(m.mask[p])) *
                   std::norm(Cd(rho.re[p], c.hermitian ? 0.0f : rho.im[p]));
    std::map<std::array<std::int64_t, 3>, double> spectrum;
    const int rot[4][3] = {{1, 1, 1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}};
    for (std::size_t r = 0; r < m.h.size(); ++r)
      for (const auto& rs : rot)
        for (const int sign : {1, -1}) {
          if (sign < 0 && !c.hermitian) continue;
          const std::array<std::int64_t, 3> hp{sign * rs[0] * m.h[r], sign * rs[1] * m.k[r], sign * rs[2] * m.l[r]};
          spectrum[hp] = std::norm(m.f[r]);
        }
    double fsum = 0.0;
    for (const auto& [hp, v] : spectrum) fsum += v;
    const double n = static_cast<double>(m.g.n[0] * m.g.n[1] * m.g.n[2]);
    EXPECT_NEAR(m.g.volume * m.g.volume / n * cellsum, fsum, 1e-5 * fsum)
        << (c.hermitian ? "Hermitian" : "anomalous") << " memory " << c.memory;
    const std::vector<Cd> f1 = inverse(m, rho);
    Model again = m;
    again.g.mask = again.mask;
    again.f = f1;
    const std::vector<Cd> f2 = inverse(again, forward(again));
    double d1 = 0.0, d2 = 0.0;
    for (std::size_t r = 0; r < f1.size(); ++r) {
      d1 = std::max(d1, std::abs(f1[r] - m.f[r]));
      d2 = std::max(d2, std::abs(f2[r] - f1[r]));
    }
    EXPECT_LT(d1, 1e-4 * max_abs(m.f));
    EXPECT_LT(d2, 1e-5 * max_abs(m.f));
  }
}

TEST(MapFt, AFailedTransformLeavesTheTargetAsItWas) {
  // Every path: the direct half-complex and complex transforms, sub-lattices,
  // and the inverse with real-to-half-complex and complex transforms.
  for (const bool hermitian : {true, false})
    for (const std::int64_t memory : {kUndivided, kDivided}) {
      Quiet q;
      const Model m(hermitian, memory, 0.0);
      const Maps good = forward(m);
      set_fft_kernel_hook([](const FftKernelCall&) { return true; });
      Maps rho{std::vector<float>(m.points(), 3.0f), std::vector<float>(hermitian ? 1 : m.points(), 5.0f)};
      EXPECT_FALSE(xdoft(m.g, m.h, m.k, m.l, m.f, rho.re, rho.im));
      EXPECT_TRUE(std::all_of(rho.re.begin(), rho.re.end(), [](float v) { return v == 3.0f; }));
      EXPECT_TRUE(std::all_of(rho.im.begin(), rho.im.end(), [](float v) { return v == 5.0f; }));
      std::vector<Cd> out(m.h.size(), Cd(2.0, 1.0));
      EXPECT_FALSE(xdoift(m.g, good.re, good.im, m.h, m.k, m.l, out));
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](const Cd& z) { return z == Cd(2.0, 1.0); }));
    }
}

}  // namespace
