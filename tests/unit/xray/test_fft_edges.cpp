// The FFT layer's edge cases in one table: lengths of 1, the line limit, impulses and constants, the real round trip, the 1-D routines and their handles, the grid-factor rule and the grid-length helpers.
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "services/state.hpp"
#include "unit/xray/fft_fixture.hpp"
#include "xray/fft/fft.hpp"
#include "xray/fft/fftvfy.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xutil.hpp"

namespace {

using namespace zeb;
using test::Cd;
using test::Grid;

// Largest |a - b| over the n1 x n2 x n3 block.
double block_diff(Grid& a, Grid& b, std::int64_t n1, std::int64_t n2, std::int64_t n3) {
  // Padding outside the n1 x n2 columns is left out of the comparison; the tests check it
  // separately with padding_kept.
  double d = 0;
  for (std::int64_t z = 0; z < n3; ++z)
    for (std::int64_t y = 0; y < n2; ++y)
      for (std::int64_t x = 0; x < n1; ++x) d = std::max(d, std::abs(a(x, y, z) - b(x, y, z)));
  return d;
}

// Real value r(x, y, z) of a grid in plane-pair packing.
double& packed(Grid& g, std::int64_t x, std::int64_t y, std::int64_t z) {
  // A complex value may be read as two adjacent doubles, so one complex plane holds two real ones:
  // even z in the real parts, odd z in the imaginary parts. For example z = 5 is the imaginary
  // part of plane 2. An even number n3 of real planes thus fills n3 / 2 complex planes.
  return reinterpret_cast<double*>(&g(x, y, z / 2))[z % 2];
}

// A line or grid the routine must refuse, with the data left as it was.
void expect_refused(const std::function<bool(std::span<Cd>)>& call, std::size_t size) {
  std::vector<Cd> data(size);
  // The two remainders give neighbouring elements different values, and the pair repeats only
  // after 35 elements: element 1 is (1, -1), element 8 is (1, -3). A refused call that had already
  // moved or scaled part of the line would therefore show up.
  for (std::size_t i = 0; i < size; ++i) data[i] = Cd(static_cast<double>(i % 7), -static_cast<double>(i % 5));
  const std::vector<Cd> before = data;
  timer().ABORT_LEVEL = -6;  // the report returns instead of stopping
  bool stopped = false;
  bool err = false;
  const std::string out = test::captured([&] { err = call(data); }, stopped);
  // The rows of the table share this state, and the vfyagf row relies on level 0 making a refusal
  // stop the run, so the level goes back before any check.
  timer().ABORT_LEVEL = 0;
  EXPECT_TRUE(err);
  EXPECT_FALSE(stopped);
  EXPECT_NE(out.find(" %FFT3C error encountered: MaxSeq too small --> recompile program"), std::string::npos) << out;
  // Exact equality, not a tolerance: the length must be refused before the first element is
  // changed.
  EXPECT_TRUE(data == before);
}

// A line of n in impulse (true) or ones (false) through fft3c, with the expected result.
void expect_impulse_line(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3) {
  // Only the n1 x n2 x n3 block is written below. Where m1 > n1 or m2 > n2, the rest keeps the
  // contents the Grid was built with, which padding_kept looks at after the transform.
  Grid g(m1, m2, n3);
  for (std::int64_t z = 0; z < n3; ++z)
    for (std::int64_t y = 0; y < n2; ++y)
      for (std::int64_t x = 0; x < n1; ++x) g(x, y, z) = 0;
  // With the impulse at the origin every phase factor is 1, so each output element is 1 whichever
  // sign the exponent has.
  g(0, 0, 0) = 1;
  // The transforms return true on failure. A failed ASSERT leaves only this helper, so the calling
  // row carries on with its next statement.
  ASSERT_FALSE(fft3c<double>(m1, m2, n1, n2, n3, g.v));
  Grid ones = g;
  for (std::int64_t z = 0; z < n3; ++z)
    for (std::int64_t y = 0; y < n2; ++y)
      for (std::int64_t x = 0; x < n1; ++x) ones(x, y, z) = 1;
  EXPECT_LT(block_diff(g, ones, n1, n2, n3), 1e-12);
  EXPECT_TRUE(g.padding_kept(n1, n2));
}

// One row of the table: the text shown with a failure and the check to run.
struct Edge {
  const char* what;
  std::function<void()> check;
};

class FftEdges : public ::testing::Test {
 protected:
  // This runs once per test, so all rows of the table share one fresh state; a row that changes a
  // setting has to put it back itself.
  void SetUp() override { test::zeb_fresh_start(); }
};

TEST_F(FftEdges, Table) {
  // The fixed seed makes every run use the same numbers. The rows draw from this one generator in
  // turn, so adding, removing or moving a row that draws changes the data of the random rows after
  // it.
  std::mt19937 rng(25);
  std::uniform_real_distribution<double> u(-1.0, 1.0);

  // The rows capture rng and u by reference; both are declared before the array and outlive it.
  const Edge edges[] = {
      {"lengths of 1 leave the grid",
       [&] {
         // m1 = 2 with n1 = 1 leaves one padding element beside the single grid point.
         Grid g(2, 1, 1);
         g(0, 0, 0) = Cd(3, 4);
         ASSERT_FALSE(fft3c<double>(2, 1, 1, 1, 1, g.v));
         // A transform of length 1 is the identity, so the value must come back exactly and no
         // tolerance is used.
         EXPECT_EQ(g(0, 0, 0), Cd(3, 4));
         EXPECT_TRUE(g.padding_kept(1, 1));
       }},
      {"n3 = 1 is the 2-D transform of the plane; n1 = 1 of the (y, z) planes",
       [&] {
         for (const std::array<std::int64_t, 3> n : {std::array<std::int64_t, 3>{5, 4, 1}, {1, 3, 4}}) {
           // Padding of 1 and 2 makes m1 differ from n1 and m2 from n2, so a routine that steps by
           // the transform length instead of the storage extent reads the wrong elements.
           Grid g(n[0] + 1, n[1] + 2, n[2]);
           for (std::int64_t z = 0; z < n[2]; ++z)
             for (std::int64_t y = 0; y < n[1]; ++y)
               for (std::int64_t x = 0; x < n[0]; ++x) g(x, y, z) = Cd(u(rng), u(rng));
           // The reference has to be computed first, since fft3c overwrites g in place.
           Grid want = test::plain_dft(g, n[0], n[1], n[2]);
           ASSERT_FALSE(fft3c<double>(g.m1, g.m2, n[0], n[1], n[2], g.v));
           EXPECT_LT(block_diff(g, want, n[0], n[1], n[2]), 1e-12);
           EXPECT_TRUE(g.padding_kept(n[0], n[1]));
         }
       }},
      {"an impulse becomes ones, ones become N at the origin",
       [&] {
         expect_impulse_line(5, 4, 4, 3, 5);
         Grid g(5, 4, 5);
         for (std::int64_t z = 0; z < 5; ++z)
           for (std::int64_t y = 0; y < 3; ++y)
             for (std::int64_t x = 0; x < 4; ++x) g(x, y, z) = 1;
         ASSERT_FALSE(fft3c<double>(5, 4, 4, 3, 5, g.v));
         Grid want = g;
         for (std::int64_t z = 0; z < 5; ++z)
           for (std::int64_t y = 0; y < 3; ++y)
             for (std::int64_t x = 0; x < 4; ++x) want(x, y, z) = 0;
         // The sum over the block is N = 4 * 3 * 5 = 60; at every other frequency the phase
         // factors cancel to zero.
         want(0, 0, 0) = 60;
         EXPECT_LT(block_diff(g, want, 4, 3, 5), 1e-12);
         EXPECT_TRUE(g.padding_kept(4, 3));
       }},
      {"transform, conjugate over N, transform: the conjugate of the start",
       [&] {
         Grid g(13, 15, 10);
         for (std::int64_t z = 0; z < 10; ++z)
           for (std::int64_t y = 0; y < 15; ++y)
             for (std::int64_t x = 0; x < 12; ++x) g(x, y, z) = Cd(u(rng), u(rng));
         // The copy keeps the input, as both transforms and cjgmap work in place.
         Grid start = g;
         ASSERT_FALSE(fft3c<double>(13, 15, 12, 15, 10, g.v));
         // Conjugating between two transforms of the same sign turns the second into an inverse,
         // up to a last conjugation. The first gives F, cjgmap gives conj(F) / N with N = 12 * 15
         // * 10 = 1800, and the second sums that to conj(x). No transform of the opposite sign is
         // needed.
         cjgmap(13, 15, 12, 15, 10, g.v);
         ASSERT_FALSE(fft3c<double>(13, 15, 12, 15, 10, g.v));
         for (std::int64_t z = 0; z < 10; ++z)
           for (std::int64_t y = 0; y < 15; ++y)
             for (std::int64_t x = 0; x < 12; ++x) start(x, y, z) = std::conj(start(x, y, z));
         EXPECT_LT(block_diff(g, start, 12, 15, 10), 1e-14);
         EXPECT_TRUE(g.padding_kept(12, 15));
       }},
      {"lines of 4096 along the second and third axes and 5000 along the first are accepted",
       [&] {
         // Lengths of 4096 sit exactly on the limit for the second and third axes. The 5000 along
         // the first axis shows that this limit does not apply there.
         expect_impulse_line(1, 4096, 1, 4096, 1);
         expect_impulse_line(1, 1, 1, 1, 4096);
         expect_impulse_line(5000, 1, 5000, 1, 1);
         // The 8192 real planes pack into 4096 complex ones, and the result needs one more for l =
         // 4096, hence 4097 elements.
         std::vector<Cd> g(4097, Cd(0, 0));
         std::vector<Cd> work(2);
         g[0] = 1;  // n3 = 8192: M = 4096 planes of one point
         ASSERT_FALSE(fft3rc2(1, 1, 1, 1, 8192, g, work));
         // The last plane starts as zero and belongs only to the output. An impulse gives F = 1
         // there too, so this shows that the extra plane is filled.
         EXPECT_EQ(g[4096], Cd(1, 0));
       }},
      {"4097 along the second or third axis is refused, the data untouched",
       [&] {
         // One above the limit on each axis in turn, with the span sized to hold the whole grid: 1
         // x 4097 x 1 here, 2 x 1 x 4097 next.
         expect_refused([](std::span<Cd> d) { return fft3c<double>(1, 4097, 1, 4097, 1, d); }, 4097);
         expect_refused([](std::span<Cd> d) { return fft3c<double>(2, 1, 2, 1, 4097, d); }, 2 * 4097);
         std::vector<Cd> work(4);
         // For real grids the limit applies to the half length: n3 = 8194 gives M = 4097, one too
         // many, while the 8192 of the row above was accepted. The data has M + 1 = 4098 planes of
         // one point.
         expect_refused([&](std::span<Cd> d) { return fft3rc2(1, 1, 1, 1, 8194, d, work); }, 4098);
         // Here the second axis is too long. With n3 = 2 the half spectrum has planes l = 0 and 1,
         // hence 2 * 4097 elements.
         expect_refused([&](std::span<Cd> d) { return fft3cr2(1, 4097, 1, 4097, 2, d, work); }, 2 * 4097);
       }},
      {"real grids: ones give N at F(0,0,0), an impulse gives F = 1, N3 = 2, 6 (M odd) and 8 (M even)",
       [&] {
         for (const std::int64_t n3 : {2, 6, 8}) {
           // M is 1, 3 and 4 for the three lengths, which covers both parities of the half-length
           // transform.
           const std::int64_t n1 = 3, n2 = 4, m = n3 / 2;
           for (const bool impulse : {false, true}) {
             // The input fills planes 0 to m - 1; plane m is there for the l = m part of the
             // result.
             Grid g(n1 + 1, n2 + 1, m + 1);
             for (std::int64_t z = 0; z < n3; ++z)
               for (std::int64_t y = 0; y < n2; ++y)
                 for (std::int64_t x = 0; x < n1; ++x) packed(g, x, y, z) = impulse ? 0.0 : 1.0;
             if (impulse) packed(g, 0, 0, 0) = 1;
             std::vector<Cd> work(n1 + 3);
             ASSERT_FALSE(fft3rc2(g.m1, g.m2, n1, n2, n3, g.v, work));
             double d = 0;
             for (std::int64_t l = 0; l <= m; ++l)
               for (std::int64_t k = 0; k < n2; ++k)
                 for (std::int64_t h = 0; h < n1; ++h) {
                   // None of the indices is negative, so their sum is zero only at the origin. For
                   // n3 = 6 the ones must give 3 * 4 * 6 = 72 there and 0 elsewhere.
                   const Cd want = impulse ? Cd(1, 0) : (h + k + l == 0 ? Cd(static_cast<double>(n1 * n2 * n3), 0) : 0);
                   d = std::max(d, std::abs(g(h, k, l) - want));
                 }
             EXPECT_LT(d, 1e-13) << n3 << (impulse ? " impulse" : " ones");
             EXPECT_TRUE(g.padding_kept(n1, n2)) << n3;
           }
         }
       }},
      {"fft3cr2 after fft3rc2 gives N r(-x), N3 = 2, 6, 8, 10, padding kept",
       [&] {
         for (const std::array<std::int64_t, 3> n :
              {std::array<std::int64_t, 3>{3, 4, 2}, {5, 3, 6}, {4, 6, 8}, {1, 5, 10}, {6, 1, 6}}) {
           const std::int64_t m = n[2] / 2;
           Grid g(n[0] + 1, n[1] + 2, m + 1);
           for (std::int64_t z = 0; z < n[2]; ++z)
             for (std::int64_t y = 0; y < n[1]; ++y)
               for (std::int64_t x = 0; x < n[0]; ++x) packed(g, x, y, z) = u(rng);
           // Both transforms work in place, so the comparison needs its own copy of the packed
           // input.
           Grid start = g;
           std::vector<Cd> work(n[0] + 3);
           ASSERT_FALSE(fft3rc2(g.m1, g.m2, n[0], n[1], n[2], g.v, work));
           ASSERT_FALSE(fft3cr2(g.m1, g.m2, n[0], n[1], n[2], g.v, work));
           const double total = static_cast<double>(n[0] * n[1] * n[2]);
           double d = 0;
           for (std::int64_t z = 0; z < n[2]; ++z)
             for (std::int64_t y = 0; y < n[1]; ++y)
               for (std::int64_t x = 0; x < n[0]; ++x)
                 d = std::max(d, std::abs(packed(g, x, y, z) -
                                          total * packed(start, (n[0] - x) % n[0], (n[1] - y) % n[1], (n[2] - z) % n[2])));
           // The output is N times the input, so the allowed error grows with N as well.
           EXPECT_LT(d, 1e-12 * total) << n[0] << " " << n[1] << " " << n[2];
           EXPECT_TRUE(g.padding_kept(n[0], n[1]));
         }
       }},
      {"single-precision real grids: fft3rh is the negative-exponent DFT's half; fft3hr sums the Hermitian "
       "spectrum its half stands for (odd and even n1, self-mate planes not Hermitian on input)",
       [&] {
         using Cf = std::complex<float>;
         for (const std::array<std::int64_t, 3> n :
              {std::array<std::int64_t, 3>{4, 3, 5}, {5, 4, 3}, {1, 3, 2}, {6, 1, 1}, {7, 5, 4}, {2, 2, 2}}) {
           // A real grid needs only h = 0 to n1 / 2, as the others are conjugates of these. That
           // is 4 values for n1 = 6 and also for 7, and 1 for n1 = 1.
           const std::int64_t nh = n[0] / 2 + 1, total = n[0] * n[1] * n[2];
           const std::string at = std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" + std::to_string(n[2]);
           Grid r(n[0], n[1], n[2]);
           std::vector<float> real(static_cast<std::size_t>(total));
           for (std::int64_t z = 0; z < n[2]; ++z)
             for (std::int64_t y = 0; y < n[1]; ++y)
               for (std::int64_t x = 0; x < n[0]; ++x) {
                 // The value is rounded to float once and stored in both arrays, so the
                 // double-precision reference transforms exactly the numbers that fft3rh gets.
                 const float v = static_cast<float>(u(rng));
                 real[static_cast<std::size_t>(x + n[0] * (y + n[1] * z))] = v;
                 r(x, y, z) = v;
               }
           // The input is within -1 to 1, and the fill value marks elements that fft3rh fails to
           // write.
           std::vector<Cf> half(static_cast<std::size_t>(nh * n[1] * n[2]), Cf(-7.0f, 7.0f));
           ASSERT_FALSE(fft3rh(n[0], n[1], n[2], real, half)) << at;
           Grid want = test::plain_dft(r, n[0], n[1], n[2]);
           double d = 0;
           for (std::int64_t l = 0; l < n[2]; ++l)
             for (std::int64_t k = 0; k < n[1]; ++k)
               for (std::int64_t h = 0; h < nh; ++h)
                 d = std::max(d, std::abs(Cd(half[static_cast<std::size_t>(h + nh * (k + n[1] * l))]) -
                                          std::conj(want(h, k, l))));
           EXPECT_LT(d, 1e-5 * static_cast<double>(total)) << at;

           // A half spectrum of any values and the whole one it stands for:
           // past n1 div 2 the mates' conjugates, on self-mate planes the
           // Hermitian part.
           auto m = [](std::int64_t i, std::int64_t len) { return (len - i) % len; };
           Grid full(n[0], n[1], n[2]);
           // Independent random values break the symmetry that a real grid's spectrum has on the
           // self-mate planes, which is the case this part is about.
           for (auto& v : half) v = Cf(static_cast<float>(u(rng)), static_cast<float>(u(rng)));
           auto hv = [&](std::int64_t h, std::int64_t k, std::int64_t l) {
             return Cd(half[static_cast<std::size_t>(h + nh * (k + n[1] * l))]);
           };
           for (std::int64_t l = 0; l < n[2]; ++l)
             for (std::int64_t k = 0; k < n[1]; ++k)
               for (std::int64_t h = 0; h < n[0]; ++h) {
                 // Self-mate planes are h = 0 and, for even n1, h = n1 / 2. Both a value and its
                 // mate are stored there and may disagree, so the mean of the value and the mate's
                 // conjugate stands for the pair. For n1 = 7, h = 1 to 3 are then taken as stored,
                 // and h = 5 is the conjugate of the mate at h = 2.
                 if (h == m(h, n[0])) full(h, k, l) = 0.5 * (hv(h, k, l) + std::conj(hv(h, m(k, n[1]), m(l, n[2]))));
                 else if (h < nh) full(h, k, l) = hv(h, k, l);
                 else full(h, k, l) = std::conj(hv(m(h, n[0]), m(k, n[1]), m(l, n[2])));
               }
           // The old input is replaced by a fixed value, so leftovers from the first half cannot
           // pass for a result.
           std::fill(real.begin(), real.end(), -9.0f);
           ASSERT_FALSE(fft3hr(n[0], n[1], n[2], half, real)) << at;
           // The full spectrum is Hermitian by construction, so its transform is real up to
           // rounding and only the real part is compared below.
           want = test::plain_dft(full, n[0], n[1], n[2]);
           d = 0;
           for (std::int64_t z = 0; z < n[2]; ++z)
             for (std::int64_t y = 0; y < n[1]; ++y)
               for (std::int64_t x = 0; x < n[0]; ++x)
                 d = std::max(d, std::abs(static_cast<double>(real[static_cast<std::size_t>(x + n[0] * (y + n[1] * z))]) -
                                          want(x, y, z).real()));
           EXPECT_LT(d, 1e-5 * static_cast<double>(total)) << at;
         }
       }},
      {"single-precision real grids on a band: the lines that cross it give the whole transform's values "
       "(band narrower than either axis, only one of them, the negative rows' start off FFTW's alignment)",
       [&] {
         using Cf = std::complex<float>;
         // A grid size with the band of its half spectrum: h from 0 to band.h and k from -band.k
         // to band.k.
         struct Banded {
           std::array<std::int64_t, 3> n;
           HalfBand band;
         };
         // In the first two cases the band is narrower than both axes. {5, 1} on n1 = 10 covers
         // every stored h, {1, 6} on n2 = 12 covers every k, and {0, 0} leaves a single line along
         // l.
         for (const Banded& c : {Banded{{12, 10, 9}, {3, 2}}, Banded{{9, 16, 6}, {2, 5}}, Banded{{10, 7, 5}, {5, 1}},
                                 Banded{{7, 12, 4}, {1, 6}}, Banded{{16, 9, 3}, {0, 0}}}) {
           const auto& n = c.n;
           const std::int64_t nh = n[0] / 2 + 1, total = n[0] * n[1] * n[2];
           const std::string at = std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" + std::to_string(n[2]);
           // Rows past the middle stand for negative k, so the distance to the nearer end counts.
           // With n2 = 10 and band.k = 2, rows 0, 1, 2, 8 and 9 are inside, while row 7 has
           // distance 3 and is not.
           auto inside = [&](std::int64_t h, std::int64_t k) { return h <= c.band.h && std::min(k, n[1] - k) <= c.band.k; };
           // Elements outside the band stay zero. The banded and the whole transform can agree
           // only on that condition, since the band leaves those lines out.
           std::vector<Cf> half(static_cast<std::size_t>(nh * n[1] * n[2]));
           for (std::int64_t l = 0; l < n[2]; ++l)
             for (std::int64_t k = 0; k < n[1]; ++k)
               for (std::int64_t h = 0; h < nh; ++h)
                 if (inside(h, k))
                   half[static_cast<std::size_t>(h + nh * (k + n[1] * l))] = Cf(static_cast<float>(u(rng)), static_cast<float>(u(rng)));
           // Each call gets a spectrum of its own, so the second does not depend on what the first
           // does to its input.
           std::vector<Cf> copy = half;
           // The fill value shows any grid point the banded call leaves unwritten; the band limits
           // the spectrum, not the real grid.
           std::vector<float> whole(static_cast<std::size_t>(total)), banded(whole.size(), -9.0f);
           ASSERT_FALSE(fft3hr(n[0], n[1], n[2], copy, whole)) << at;
           ASSERT_FALSE(fft3hr(n[0], n[1], n[2], half, banded, c.band)) << at;
           double d = 0;
           for (std::size_t i = 0; i < whole.size(); ++i) d = std::max(d, std::abs(static_cast<double>(whole[i] - banded[i])));
           EXPECT_LT(d, 1e-6 * static_cast<double>(total)) << at;

           // In this direction only elements inside the band are compared; nothing is required of
           // the others, which may differ from the whole transform.
           std::vector<Cf> want(half.size()), got(half.size(), Cf(-7.0f, 7.0f));
           std::vector<float> r1(whole.size()), r2;
           for (auto& v : r1) v = static_cast<float>(u(rng));
           // The banded call reads its own copy of the same grid, for the same reason as the
           // spectrum above.
           r2 = r1;
           ASSERT_FALSE(fft3rh(n[0], n[1], n[2], r1, want)) << at;
           ASSERT_FALSE(fft3rh(n[0], n[1], n[2], r2, got, c.band)) << at;
           d = 0;
           for (std::int64_t l = 0; l < n[2]; ++l)
             for (std::int64_t k = 0; k < n[1]; ++k)
               for (std::int64_t h = 0; h < nh; ++h)
                 if (inside(h, k)) {
                   const auto i = static_cast<std::size_t>(h + nh * (k + n[1] * l));
                   d = std::max(d, static_cast<double>(std::abs(want[i] - got[i])));
                 }
           EXPECT_LT(d, 1e-6 * static_cast<double>(total)) << at;
         }
       }},
      {"sfft1c and sfft1cr at N = 1 and the sfft1cr N = 2 example",
       [&] {
         FftHandle h;
         std::vector<std::complex<float>> c{{3.5f, -2.0f}};
         EXPECT_FALSE(sfft1c<float>(1, c, h));
         EXPECT_EQ(c[0], std::complex<float>(3.5f, -2.0f));
         // A length of 0 with an empty span releases what the handle holds.
         sfft1c<float>(0, {}, h);
         // The line has N + 2 floats with real and imaginary parts alternating; 9 is the imaginary
         // part of F(0) and must not affect the result.
         std::vector<float> r{2.5f, 9.0f, 7.0f};
         EXPECT_FALSE(sfft1cr<float>(1, r, h));
         EXPECT_EQ(r[0], 2.5f);
         sfft1cr<float>(0, {}, h);
         std::vector<float> two{3.0f, 9.0f, 1.0f, 5.0f};  // the imaginary parts are not used
         EXPECT_FALSE(sfft1cr<float>(2, two, h));
         // F(0) = 3 and F(1) = 1 give 3 + 1 = 4 and 3 - 1 = 2.
         EXPECT_EQ(two[0], 4.0f);
         EXPECT_EQ(two[1], 2.0f);
         sfft1cr<float>(0, {}, h);
       }},
      {"an impulse becomes N ones under sfft1c, F(0) = 1 alone becomes N ones under sfft1cr",
       [&] {
         for (const std::int64_t n : {2, 5, 12, 27, 270}) {
           FftHandle h;
           std::vector<std::complex<float>> c(static_cast<std::size_t>(n));
           c[0] = 1;
           sfft1c<float>(n, c, h);
           sfft1c<float>(0, {}, h);
           // The half spectrum has n / 2 + 1 complex values, so n + 2 floats hold it exactly for
           // even n, with one float to spare for odd n.
           std::vector<float> r(static_cast<std::size_t>(n + 2), 0.0f);
           r[0] = 1;
           sfft1cr<float>(n, r, h);
           sfft1cr<float>(0, {}, h);
           for (std::int64_t j = 0; j < n; ++j) {
             EXPECT_NEAR(std::abs(c[static_cast<std::size_t>(j)] - std::complex<float>(1, 0)), 0, 1e-6) << n;
             EXPECT_NEAR(r[static_cast<std::size_t>(j)], 1.0f, 1e-6) << n;
           }
         }
       }},
      {"sfft1c then sfft1cr on a real line gives N x in reflected order",
       [&] {
         for (const std::int64_t n : {9, 16, 75, 270}) {
           std::vector<std::complex<float>> c(static_cast<std::size_t>(n));
           for (auto& v : c) v = {static_cast<float>(u(rng)), 0.0f};
           // The original line is kept, because sfft1c overwrites c.
           const auto x = c;
           FftHandle h;
           sfft1c<float>(n, c, h);
           sfft1c<float>(0, {}, h);
           std::vector<float> r(static_cast<std::size_t>(n + 2));
           // The first n / 2 + 1 values of the complex result are all sfft1cr takes. For n = 9
           // that is k = 0 to 4, for n = 16 k = 0 to 8, which ends at the last float of r.
           for (std::int64_t k = 0; k <= n / 2; ++k) {
             r[static_cast<std::size_t>(2 * k)] = c[static_cast<std::size_t>(k)].real();
             r[static_cast<std::size_t>(2 * k + 1)] = c[static_cast<std::size_t>(k)].imag();
           }
           sfft1cr<float>(n, r, h);
           sfft1cr<float>(0, {}, h);
           for (std::int64_t j = 0; j < n; ++j)
             EXPECT_NEAR(r[static_cast<std::size_t>(j)], n * x[static_cast<std::size_t>((n - j) % n)].real(), 2e-5 * n)
                 << n << " " << j;
         }
       }},
      {"handles: set by the first call, emptied by a release, an empty release changes nothing",
       [&] {
         FftHandle h;
         std::vector<std::complex<float>> c(8);
         // Releasing a handle that was never set succeeds and leaves both fields 0.
         EXPECT_FALSE(sfft1c<float>(0, {}, h));
         EXPECT_EQ(h.LWORK, 0);
         EXPECT_EQ(h.PWORK, 0);
         sfft1c<float>(8, c, h);
         EXPECT_NE(h.LWORK, 0);
         EXPECT_NE(h.PWORK, 0);
         const FftHandle kept = h;
         sfft1c<float>(8, c, h);
         // A second call of the same length keeps the work area instead of making a new one.
         EXPECT_EQ(h.PWORK, kept.PWORK);
         // A negative length releases just as 0 does.
         EXPECT_FALSE(sfft1c<float>(-1, {}, h));
         EXPECT_EQ(h.LWORK, 0);
         EXPECT_EQ(h.PWORK, 0);
         std::vector<float> r(10);
         // After the release the same handle can serve the other routine.
         sfft1cr<float>(8, r, h);
         EXPECT_NE(h.PWORK, 0);
         EXPECT_FALSE(sfft1cr<float>(0, {}, h));
         EXPECT_EQ(h.LWORK, 0);
         EXPECT_EQ(h.PWORK, 0);
       }},
      {"grid factors: vfygrf",
       [&] {
         struct Case {
           std::int64_t n, prime;
           bool ok;
         };
         // A factor of 0 or 1 passes with any prime listed, even 1 or -3. Otherwise no prime
         // factor may exceed the limit: 6 fails for 2 because of its 3, while 49 = 7 * 7 passes
         // for 7.
         for (const Case c : {Case{1, 5, true}, {0, 5, true}, {1, 1, true}, {0, -3, true}, {8, 2, true},
                              {6, 2, false}, {7, 5, false}, {9, 1, false}, {270, 5, true}, {49, 7, true}})
           EXPECT_EQ(vfygrf(c.n, c.prime), c.ok) << c.n << " " << c.prime;
       }},
      {"grid factors: vfyagf (2, 3, 7) with PRIMe 5 refuses only Z, which becomes 1",
       [&] {
         std::int64_t x = 2, y = 3, z = 7;
         timer().ABORT_LEVEL = -6;
         bool stopped = false;
         // The same variables serve as input and result, so the accepted factors must come back as
         // they were and only the refused one changes.
         const std::string out = test::captured([&] { vfyagf(x, y, z, x, y, z, 5); }, stopped);
         timer().ABORT_LEVEL = 0;
         EXPECT_FALSE(stopped);
         EXPECT_EQ(out, " %VFYAGF error encountered: ZGRIdfactor not consistent with PRIMe\n"
                        "   (ZEB is in mode: SET ABORT=OFF END)\n");
         EXPECT_EQ(x, 2);
         EXPECT_EQ(y, 3);
         EXPECT_EQ(z, 1);
         std::int64_t a = 0, b = 0, c = 0;
         // This call relies on the level having been put back to 0 above; 11 is itself a prime
         // above 5.
         test::captured([&] { vfyagf(11, 1, 1, a, b, c, 5); }, stopped);
         EXPECT_TRUE(stopped);  // at the normal abort level the refusal stops the run
       }},
      {"xprime: the next admissible length, a multiple of the base",
       [&] {
         struct Case {
           std::int64_t n, factor, base, prime, want;  // want 0: none, n unchanged
         };
         // From 25 with base 4 the candidates are 28, refused for its 7, and then 32. From 257 the
         // next number without a prime factor above 5 is 270. A base of 0 acts as 1, and a base of
         // 7 with prime 5 can have no solution, since every multiple contains the 7.
         for (const Case c : {Case{13, 1, 4, 5, 16}, {21, 1, 4, 5, 24}, {25, 1, 4, 5, 32}, {7, 1, 1, 5, 8},
                              {11, 1, 1, 5, 12}, {1, 1, 1, 5, 1}, {257, 1, 1, 5, 270}, {7, 1, 0, 7, 7},
                              {12, 1, 1, 2, 16}, {5, 1, 7, 5, 0}, {3, 1, 1, 1, 0}, {1, 1, 1, 1, 1}}) {
           std::int64_t n = c.n;
           const bool found = xprime(n, c.factor, c.base, c.prime);
           EXPECT_EQ(found, c.want != 0) << c.n << " " << c.base << " " << c.prime;
           // When no length is found, n has to keep the value it came in with.
           EXPECT_EQ(n, found ? c.want : c.n) << c.n << " " << c.base << " " << c.prime;
         }
         // Zero and negative lengths are refused, and 14 = 2 * 7 fails for its 7.
         for (const std::int64_t n : {0, -3, 14}) EXPECT_FALSE(fft_admissible(n, 5)) << n;
         for (const std::int64_t n : {1, 2, 30, 270}) EXPECT_TRUE(fft_admissible(n, 5)) << n;
       }},
      {"mfftcr: half-complex storage extents; the last extent is never raised, so one dimension ignores AVOId",
       [&] {
         struct Case {
           std::vector<std::int64_t> n;
           std::int64_t avoid;
           std::vector<std::int64_t> want;
         };
         // The first extent is n + 2 rounded up to an even number: 12 gives 14, 13 gives 16. In
         // {24, 30, 40} with 2 to avoid, the 30 is raised to 31, while the 40 at the end stays
         // although it is even.
         const Case cases[] = {
             {{12}, 2, {14}},  {{13}, 2, {16}}, {{13}, 0, {16}}, {{24, 30, 40}, 2, {26, 31, 40}},
             {{24, 30, 40}, 0, {26, 30, 40}}, {{25, 30, 40}, 3, {28, 31, 40}},
         };
         for (const Case& c : cases) {
           // The extents start at -1, so one that mfftcr does not set is noticed.
           std::vector<std::int64_t> s(c.n.size(), -1);
           mfftcr(c.n, c.avoid, s);
           EXPECT_EQ(s, c.want) << c.n[0] << " avoid " << c.avoid;
         }
       }},
      {"ilcm",
       [&] {
         struct Case {
           std::int64_t a, b, want;
         };
         // Signs are dropped and a zero counts as absent: (0, 6) gives 6, and (0, 0) gives 1.
         for (const Case c : {Case{4, 6, 12}, {0, 6, 6}, {-4, 6, 12}, {5, 0, 5}, {0, 0, 1}, {4, -6, 12}, {7, 7, 7}})
           EXPECT_EQ(ilcm(c.a, c.b), c.want) << c.a << " " << c.b;
       }},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.what);
    // A failed ASSERT inside a check returns from that lambda only, so the rows after it still
    // run.
    e.check();
  }
}

}  // namespace
