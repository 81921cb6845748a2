// The FFT translation function: weights, kernels against a plain sink, grid choice, the synthesis against a direct sum, and the whole map against a brute-force correlation from the atoms.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "search/tsmaps.hpp"
#include "services/report.hpp"
#include "unit/common/silence.hpp"
#include "unit/search/tsmap_crystal.hpp"
#include "xray/fft/xfft.hpp"

namespace {

using namespace zeb;
using namespace zeb::test;
using cf = std::complex<float>;

// Everything a kernel reads, built the way fastts builds it.
struct KernelData {
  Data d;
  // The weights m come from ftsmult. With the amplitudes and the fixed part p, ftssmh then turns
  // them into di.
  std::vector<std::int64_t> m;
  std::vector<double> di;
  std::vector<cd> p, grid;
  // Work space for the kernels, one entry per operator, as are the values in f.
  std::vector<std::int64_t> g1, g2, g3;
  std::vector<cd> f;
  TsModelBox box;
  TsKernelIn in;
  // The order of the steps follows the data: m and p are needed for di, and the box must be known
  // before the grid is sized and filled from p1. The reflections are moved into d first, so later
  // steps read d and not the argument.
  KernelData(const Crystal& cr, Data data, bool hermitian, bool fixed) : d(std::move(data)) {
    const std::size_t n = d.h.size();
    m.assign(n, 0);
    {
      Silence quiet;
      ftsmult(d.h, d.k, d.l, m, d.flags, hermitian, cr.ops, FMMAXSYM, cr.nsym, false, 0);
    }
    const double zero[3] = {0, 0, 0};
    const std::vector<Atom> part = {{0.37, 0.13, 0.61, 0.8}};
    std::vector<double> fo;
    for (std::size_t r = 0; r < n; ++r) {
      p.push_back(cr.fcalc(d.h[r], d.k[r], d.l[r], zero, 1, part));
      // The amplitudes run through 1.0, 1.1 up to 1.6 and start again. They need not fit the
      // model, because the kernel tests compare sums and not maps.
      fo.push_back(1.0 + 0.1 * static_cast<double>(r % 7));
    }
    di.assign(n, 0);
    ftssmh(m, fo, p, di, fixed);
    box = dimh3d(d.h, d.k, d.l, d.flags, hermitian);
    grid.assign(static_cast<std::size_t>(box.cells()), cd{});
    // The grid holds the structure factors of the model in P1, before symmetry. The kernels look
    // up the rotated indices in it.
    fcgset(d.h, d.k, d.l, d.p1, d.flags, hermitian, box, grid);
    const std::size_t s = static_cast<std::size_t>(cr.nsym);
    g1.assign(s, 0), g2.assign(s, 0), g3.assign(s, 0), f.assign(s, cd{});
    in.grid = grid, in.nfcg = box.nfcg, in.hermitian = hermitian;
    in.h = d.h, in.k = d.k, in.l = d.l, in.m = m, in.di = di, in.p = p, in.fixed = fixed;
    in.ops = cr.ops, in.nsym = cr.nsym;
    in.g1 = g1, in.g2 = g2, in.g3 = g3, in.f = f;
  }
};

// The plain reference: every contribution summed into a map keyed by its cell, in order.
using Cells = std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, cd>;
// Takes the place of a dense array: a cell exists once something has been added to it, so the map
// also shows which cells were touched. seen, when given, records each call and so counts repeated
// hits on one cell.
struct RefSink {
  Cells* cells;
  std::vector<std::array<std::int64_t, 3>>* seen = nullptr;
  void operator()(std::int64_t u, std::int64_t v, std::int64_t w, cd z) const {
    (*cells)[{u, v, w}] += z;
    if (seen) seen->push_back({u, v, w});
  }
};

// Runs the term with the map sink on the same input as the dense kernels. A term other than 1 or 2
// is taken as 3.
Cells reference(int term, const TsKernelIn& in, const std::int64_t n[3]) {
  Cells c;
  RefSink s{&c};
  if (term == 1) ts_term1(in, n, s);
  else if (term == 2) ts_term2(in, n, s);
  else ts_term3(in, n, s);
  return c;
}

// The double kernels must agree bit for bit with the plain sums, which holds as long as both add
// their contributions in the same order. The single ones are held to a tolerance.
TEST(TranslationKernels, DenseFormsEqualThePlainSinkAndSingleFollowsDouble) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;
    bool hermitian, fixed;
  };
  const std::vector<Case> cases = {
      {"P21, fixed part", {"-X,Y+1/2,-Z"}, true, true},
      {"P21 anomalous, no fixed part", {"-X,Y+1/2,-Z"}, false, false},
      {"P212121, fixed part", {"-X+1/2,-Y,Z+1/2", "-X,Y+1/2,-Z+1/2", "X+1/2,-Y+1/2,-Z"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Crystal cr(c.ops);
    KernelData kd(cr, reflections(c.hermitian, cr), c.hermitian, c.fixed);
    for (int term = 1; term <= 3; ++term) {
      SCOPED_TRACE(term);
      // The third term multiplies four structure factors, the others two, so its indices reach
      // twice as far. For indices up to 3 the grid below needs more than 2 * p * 3 points: 14, 13
      // and 15 for p = 2, or 26, 25 and 27 for p = 4.
      const std::int64_t p = term == 3 ? 4 : 2;
      const std::int64_t n[3] = {2 * p * 3 + 2, 2 * p * 3 + 1, 2 * p * 3 + 3};
      std::array<std::int64_t, 3> ms{};
      mfftcr(std::array<std::int64_t, 3>{n[0], n[1], n[2]}, 2, ms);
      const std::int64_t m[3] = {ms[0], ms[1], ms[2]};
      // m[0] counts real numbers, and two of them make one complex cell, so a row holds m[0] / 2
      // cells.
      const std::size_t cells = static_cast<std::size_t>(m[0] / 2 * m[1] * m[2]);
      // Both destinations start with 7 in the cells, so a kernel that failed to clear them first
      // would be caught.
      std::vector<cd> dd(cells, cd(7, 7));
      std::vector<cf> ss(cells, cf(7, 7));
      auto dk = term == 1 ? dftssw1 : term == 2 ? dftssw2 : dftssw3;
      auto sk = term == 1 ? sftssw1 : term == 2 ? sftssw2 : sftssw3;
      dk(m, n, dd, kd.in);
      sk(m, n, ss, kd.in);
      const Cells ref = reference(term, kd.in, n);
      // An empty reference would let two cleared arrays pass as equal.
      ASSERT_FALSE(ref.empty());
      std::vector<cd> want(cells, cd{});
      double big = 0;
      for (const auto& [key, z] : ref) {
        const auto [u, v, w] = key;
        // The first index runs fastest and the strides are the padded dimensions m, not the grid
        // n. Cells outside the reference stay 0 in want, so padding is compared as well.
        want[static_cast<std::size_t>(u + m[0] / 2 * (v + m[1] * w))] = z;
        big = std::max(big, std::abs(z));
      }
      for (std::size_t i = 0; i < cells; ++i) {
        ASSERT_EQ(dd[i], want[i]) << "cell " << i;
        // The error is measured against the largest cell, since small cells can be left over from
        // sums of much larger terms that cancel.
        ASSERT_LE(std::abs(cd(ss[i]) - want[i]), 1e-5 * big) << "cell " << i;
      }
    }
  }
}

TEST(TranslationKernels, EdgeCases) {
  const std::int64_t n[3] = {8, 10, 12};
  std::array<std::int64_t, 3> ms{};
  mfftcr(std::array<std::int64_t, 3>{8, 10, 12}, 2, ms);
  const std::int64_t m[3] = {ms[0], ms[1], ms[2]};
  const std::size_t cells = static_cast<std::size_t>(m[0] / 2 * m[1] * m[2]);

  // One operator, no fixed part: everything lands at (0, 0, 0).
  const Crystal p1({});
  KernelData kd(p1, reflections(true, p1), true, false);
  // The expected values at the origin: the weighted sums of |F|^2 for the first term and of |F|^4
  // for the third.
  double s2 = 0, s4 = 0;
  for (std::size_t r = 0; r < kd.d.h.size(); ++r) {
    const double ff = std::norm(kd.d.p1[r]);
    s2 += static_cast<double>(kd.m[r]) * ff;
    s4 += static_cast<double>(kd.m[r]) * ff * ff;
  }
  std::vector<cd> dd(cells);
  dftssw1(m, n, dd, kd.in);
  EXPECT_NEAR(dd[0].real(), s2, 1e-10 * s2);
  EXPECT_NEAR(dd[0].imag(), 0.0, 1e-10 * s2);
  for (std::size_t i = 1; i < cells; ++i) ASSERT_EQ(dd[i], cd{});
  // dd still holds the result of the first term here. Were it not cleared, the origin would come
  // out as s2 + s4.
  dftssw3(m, n, dd, kd.in);
  EXPECT_NEAR(dd[0].real(), s4, 1e-10 * s4);

  // No reflection, or no weight: the destination comes back cleared.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "NREF 0" : "zero weights");
    // Works on a copy, so kd stays whole for the second round. The first round empties the index
    // and weight lists, while the second keeps the reflections and sets their weights to 0.
    TsKernelIn in = kd.in;
    std::vector<std::int64_t> zero_m(kd.m.size(), 0);
    if (which == 0) in.h = in.k = in.l = in.m = {};
    else in.m = zero_m;
    std::vector<cf> ss(cells, cf(3, 3));
    std::vector<cd> d3(cells, cd(3, 3));
    sftssw3(m, n, ss, in);
    dftssw2(m, n, d3, in);
    for (std::size_t i = 0; i < cells; ++i) ASSERT_TRUE(ss[i] == cf{} && d3[i] == cd{});
  }

  // c1 = 0: a 2-fold along b sends (0, k, l) to (0, k, -l); the pair lands at
  // (0, 0, -2l) and at (0, 0, 2l), two cells.
  const Crystal p2({"-X,Y,-Z"});
  Data one;
  one.h = {0}, one.k = {1}, one.l = {2}, one.flags = {1}, one.p1 = {cd(1, 0.5)};
  KernelData k2(p2, one, true, false);
  Cells got;
  std::vector<std::array<std::int64_t, 3>> seen;
  ts_term1(k2.in, n, RefSink{&got, &seen});
  EXPECT_EQ(got.count({0, 0, 12 - 4}), 1u);
  EXPECT_EQ(got.count({0, 0, 4}), 1u);
  EXPECT_EQ(got.count({0, 0, 0}), 1u);
  // The double sum over two operators has four terms. The two equal pairs land on (0, 0, 0), and
  // the two mixed ones on w = 4 and w = 12 - 4 = 8.
  EXPECT_EQ(seen.size(), 4u);

  // The cell rule: c1 outside [0, N1/2) dropped; N2 = 10 takes -4..4.
  std::int64_t u = 0, v = 0, w = 0;
  // With N1 = 8 the first index may be 0 to 3, so 4 is dropped. The call returns false and leaves
  // -1 in u.
  EXPECT_FALSE(hkl2wi(4, 0, 0, n, u, v, w));
  EXPECT_EQ(u, -1);
  EXPECT_FALSE(hkl2wi(-1, 0, 0, n, u, v, w));
  const std::int64_t odd[3] = {9, 10, 12};  // an odd first axis keeps (9 - 1) / 2
  EXPECT_TRUE(hkl2wi(4, 0, 0, odd, u, v, w));
  EXPECT_FALSE(hkl2wi(5, 0, 0, odd, u, v, w));
  // Negative indices wrap around the axis: -4 + 10 = 6 and -5 + 12 = 7.
  EXPECT_TRUE(hkl2wi(0, -4, -5, n, u, v, w));
  EXPECT_EQ(v, 6);
  EXPECT_EQ(w, 7);
  {
    Silence quiet;
    // Along the second and third axes an index that does not fit stops the run instead of being
    // dropped. On 10 points 5 and -5 would share a cell, and so would 6 and -6 on 12.
    EXPECT_THROW((void)hkl2wi(0, 5, 0, n, u, v, w), RunAborted);
    EXPECT_THROW((void)hkl2wi(1, 0, -6, n, u, v, w), RunAborted);
  }
}

TEST(TranslationLists, WeightsOfOrbitRepresentatives) {
  // P1: every selected reflection, (0, 0, 0) too, has m = 2 (HERMitian) or 1.
  const Crystal p1({});
  Data d = reflections(true, p1);
  std::vector<std::int64_t> m(d.h.size());
  TsMultCounts c;
  // Without symmetry no reflection stands for another, so the used count equals the selected one.
  // The printed count is right-aligned in seven columns, which the search below rebuilds.
  const std::string out = capture_stdout([&] { c = ftsmult(d.h, d.k, d.l, m, d.flags, true, p1.ops, FMMAXSYM, 1, true, 0); });
  EXPECT_EQ(c.used, c.selected);
  EXPECT_EQ(c.equivalent, 0);
  for (std::int64_t w : m) EXPECT_EQ(w, 2);
  EXPECT_NE(out.find(" TSMAP: Used reflections           " + std::string(7 - std::to_string(c.used).size(), ' ') +
                     std::to_string(c.used)),
            std::string::npos);
  {
    Silence quiet;
    ftsmult(d.h, d.k, d.l, m, d.flags, false, p1.ops, FMMAXSYM, 1, false, 0);
  }
  for (std::int64_t w : m) EXPECT_EQ(w, 1);

  // A 2-fold along b on HERMitian data.
  const Crystal p2({"-X,Y,-Z"});
  // The first two are one orbit: the 2-fold sends (1 2 3) to (-1 2 -3), the Friedel mate of (1 -2
  // 3). The other two map onto themselves or their own mate. The flag -1 selects as 1 does.
  const std::vector<std::int64_t> h = {1, 1, 1, 0}, k = {2, -2, 0, 2}, l = {3, 3, 1, 0}, flags = {1, 1, 1, -1};
  std::vector<std::int64_t> m2(4);
  {
    Silence quiet;
    c = ftsmult(h, k, l, m2, flags, true, p2.ops, FMMAXSYM, 2, false, 0);
  }
  // The first of an orbit takes its full weight, 4 for two operators and their Friedel mates, and
  // the later member gets 0. The other two have two images each, hence 2.
  EXPECT_EQ(m2, (std::vector<std::int64_t>{4, 0, 2, 2}));
  EXPECT_EQ(c.equivalent, 1);
  EXPECT_NE(capture_stdout([&] { ftscheckmult(h, k, l, flags, m2, true, p2.ops, FMMAXSYM, 2); }).find("CheckMult OK."),
            std::string::npos);
  // Without the representative (1, 2, 3) its mate has no used reflection.
  const std::vector<std::int64_t> cut = {0, 1, 1, 1};
  {
    Silence quiet;
    ftsmult(h, k, l, m2, cut, true, p2.ops, FMMAXSYM, 2, false, 0);
    // The mate keeps weight 0 although its representative is not selected. ftsmult alone thus
    // loses the orbit without a stop, and ftscheckmult is what detects it.
    EXPECT_EQ(m2, (std::vector<std::int64_t>{0, 0, 2, 2}));
    EXPECT_THROW(ftscheckmult(h, k, l, cut, m2, true, p2.ops, FMMAXSYM, 2), RunAborted);
    // A stored index in the excluded half, and no operators.
    const std::vector<std::int64_t> neg = {-3};
    std::vector<std::int64_t> m1(1);
    EXPECT_THROW(ftsmult(neg, neg, neg, m1, std::vector<std::int64_t>{1}, true, p2.ops, FMMAXSYM, 2, false, 0),
                 RunAborted);
    EXPECT_THROW(ftsmult(h, k, l, m2, flags, true, p2.ops, FMMAXSYM, 0, false, 0), RunAborted);
  }

  // No used reflection: every sum 0.
  std::vector<double> di(4);
  // With a total weight of 0 there is nothing to divide by. The mean must come back as 0 and di as
  // -1, not as NaN.
  const TsSums s = ftssmh(std::vector<std::int64_t>(4, 0), std::vector<double>(4, 2.0), {}, di, false);
  EXPECT_EQ(s.SmH, 0);
  EXPECT_EQ(s.mean, 0.0);
  EXPECT_EQ(s.SmHdI2, 0.0);
  EXPECT_EQ(di, std::vector<double>(4, -1.0));
}

TEST(TranslationLists, IndexMapping) {
  struct Case {
    std::int64_t h, n;
    std::int64_t want;
  };
  // Eight points take -3 to 3, since 4 and -4 would share a cell. Seven points take the same
  // range. A negative index gets n added, so -3 on 8 becomes 5, and -1 marks one that does not
  // fit.
  for (const Case& c : std::vector<Case>{{-3, 8, 5}, {3, 8, 3}, {4, 8, -1}, {-4, 8, -1}, {-3, 7, 4}, {3, 7, 3}, {4, 7, -1}}) {
    std::int64_t i1 = 0, i2 = 0, i3 = 0;
    EXPECT_FALSE(hkl2ihkl(c.h, 0, 0, c.n, 1, 1, false, i1, i2, i3));
    EXPECT_EQ(i1, c.want) << c.h << " on " << c.n;
  }
  std::int64_t i1 = 0, i2 = 0, i3 = 0;
  // Under the Friedel rule the third axis has room for 0 to 3, so a negative l switches to the
  // mate and the call returns true. The mate's -1 then wraps to 6 on seven points.
  EXPECT_TRUE(hkl2ihkl(1, -2, -3, 7, 7, 4, true, i1, i2, i3));  // the Friedel mate (-1, 2, 3)
  EXPECT_EQ(std::make_tuple(i1, i2, i3), std::make_tuple(std::int64_t{6}, std::int64_t{2}, std::int64_t{3}));
  // The return value tells of the switch and not of the fit: the mate (0, 0, 4) lies beyond the
  // four stored planes, so i3 is -1 although the call returns true.
  EXPECT_TRUE(hkl2ihkl(0, 0, -4, 7, 7, 4, true, i1, i2, i3));
  EXPECT_EQ(i3, -1);
}

TEST(TranslationGrids, MultipliersAndStorage) {
  // hmax and a are the highest indices and the map grid. The multiplier must bring a * multiplier
  // to at least 2 * p * hmax + 1 points, with no prime factor above prime, and along x it must
  // also suit xfactor.
  struct Case {
    std::array<std::int64_t, 3> hmax, a;
    std::int64_t p, xfactor;
    std::optional<std::array<std::int64_t, 3>> want;  // none: refused
    bool warns;
    std::int64_t prime = 5;
  };
  const std::vector<Case> cases = {
      {{20, 20, 0}, {48, 48, 48}, 2, 1, std::array<std::int64_t, 3>{2, 2, 1}, false},  // ceil(81/48) = 2; hmax 0 gives 1
      {{20, 20, 0}, {48, 48, 48}, 4, 1, std::array<std::int64_t, 3>{4, 4, 1}, false},  // ceil(161/48) = 4
      {{16, 3, 3}, {10, 30, 30}, 2, 1, std::array<std::int64_t, 3>{8, 1, 1}, false},   // ceil(65/10) = 7, raised past 7
      {{1, 1, 1}, {9, 9, 9}, 2, 2, std::array<std::int64_t, 3>{2, 1, 1}, true},        // an x factor 2 on an odd grid
      // PRIMe 1 admits only the multiplier 1: refused along x, and by the x factor's second search.
      {{20, 20, 0}, {48, 48, 48}, 2, 1, std::nullopt, false, 1},
      {{1, 1, 1}, {9, 9, 9}, 2, 2, std::nullopt, false, 1},
  };
  for (const Case& c : cases) {
    std::optional<std::array<std::int64_t, 3>> u;
    const std::string out =
        capture_stdout([&] { u = setffftgrid("uFFTgrid", c.hmax, c.a, c.p, 0, c.xfactor, c.prime); });
    EXPECT_EQ(u, c.want);
    // The warning must appear in the cases that expect it and in no others, and the same holds for
    // the refusal below.
    EXPECT_EQ(out.find("uFFTgrid(x) to be increased from   1 to   2.") != std::string::npos, c.warns) << out;
    EXPECT_EQ(out.find(" %TSMAP-ERR: no uFFTgrid(") != std::string::npos, !c.want) << out;
  }
  TsFftGrid g;
  const std::string out = capture_stdout([&] { g = ftssetxm({48, 48, 48}, {2, 2, 1}, 2, "scratch array U", true, 0); });
  EXPECT_EQ(g.n, (std::array<std::int64_t, 3>{96, 96, 48}));
  // A row of 96 reals needs 96 / 2 + 1 = 49 complex cells, hence 98 along x. The second axis is
  // padded to 97 and the third is not. size counts reals, so it is the plain product.
  EXPECT_EQ(g.m, (std::array<std::int64_t, 3>{98, 97, 48}));
  EXPECT_EQ(g.size, 98 * 97 * 48);
  EXPECT_EQ(out, " TSMAP: Dimensions of scratch array U =    96(  98)   96(  97)   48(  48)\n");
}

// The synthesis of random half-complex cells against the direct sum.
template <class Real>
void synthesis_case(std::array<std::int64_t, 3> a, std::array<std::int64_t, 3> f, bool in_place) {
  TsFftGrid g;
  {
    Silence quiet;
    g = ftssetxm(a, f, 2, "x", false, 0);
  }
  // n is the transform length along each axis, while mh and m2 are the strides of the padded
  // storage in complex cells.
  const std::int64_t n1 = g.n[0], n2 = g.n[1], n3 = g.n[2], mh = g.m[0] / 2, m2 = g.m[1];
  std::vector<std::complex<Real>> cells(static_cast<std::size_t>(g.cells()));
  Cells w;  // c1 >= 0 half; the c1 = 0 plane closed under c -> -c
  // A fixed seed gives the same cells on each run. The shift by 11 keeps 53 bits, and the division
  // by 2^53 and the offset bring them into [-0.5, 0.5).
  std::uint64_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
  };
  // The highest index whose negative has a cell of its own. On an even axis the middle frequency
  // is left out.
  const std::int64_t h2 = (n2 - 1) / 2, h3 = (n3 - 1) / 2;
  for (std::int64_t c1 = 0; c1 < ts_half1(n1); ++c1)
    for (std::int64_t c2 = -h2; c2 <= h2; ++c2)
      for (std::int64_t c3 = -h3; c3 <= h3; ++c3) {
        // The skipped half of the plane c1 = 0 is filled from the conjugates below. Independent
        // values there would not describe a real map.
        if (c1 == 0 && (c2 < 0 || (c2 == 0 && c3 < 0))) continue;
        cd z(rnd(), rnd());
        // The origin is its own mate, so it must equal its conjugate and can have no imaginary
        // part.
        if (c1 == 0 && c2 == 0 && c3 == 0) z = z.real();
        w[{c1, c2, c3}] = z;
        if (c1 == 0) w[{0, -c2, -c3}] = std::conj(z);
      }
  for (const auto& [key, z] : w) {
    const auto [c1, c2, c3] = key;
    // Negative indices go to the upper end of the axis, as in the kernels' storage.
    const std::int64_t v = c2 < 0 ? c2 + n2 : c2, ww = c3 < 0 ? c3 + n3 : c3;
    cells[static_cast<std::size_t>(c1 + mh * (v + m2 * ww))] = std::complex<Real>(z);
  }
  const std::size_t npts = static_cast<std::size_t>(a[0] * a[1] * a[2]);
  std::vector<float> out(npts);
  std::vector<Real> direct(npts);
  // In place, the map overwrites the cells it is made from. Its points then lie packed at the
  // start of the buffer, without the row padding of the input, so they are read as one run of
  // reals.
  if (in_place) {
    shrfft(a, g, std::span<std::complex<Real>>(cells), reinterpret_cast<Real*>(cells.data()));
    for (std::size_t i = 0; i < npts; ++i) out[i] = static_cast<float>(reinterpret_cast<Real*>(cells.data())[i]);
  } else {
    shrfft(a, g, std::span<std::complex<Real>>(cells), out.data());
  }
  double big = 0, worst = 0;
  for (std::int64_t j3 = 0; j3 < a[2]; ++j3)
    for (std::int64_t j2 = 0; j2 < a[1]; ++j2)
      for (std::int64_t j1 = 0; j1 < a[0]; ++j1) {
        // Since n = a * f, this is j / a: the synthesis runs on the fine grid but keeps every f-th
        // point along an axis.
        const double x[3] = {double(j1 * f[0]) / double(n1), double(j2 * f[1]) / double(n2), double(j3 * f[2]) / double(n3)};
        double t = 0;
        for (const auto& [key, z] : w) {
          const auto [c1, c2, c3] = key;
          const double ph = 2 * M_PI * (double(c1) * x[0] + double(c2) * x[1] + double(c3) * x[2]);
          // Cells with c1 > 0 stand for themselves and for the mate at -c1, so their real part
          // counts twice. The plane c1 = 0 holds both members already.
          t += (c1 == 0 ? 1.0 : 2.0) * (z * cd(std::cos(ph), std::sin(ph))).real();
        }
        big = std::max(big, std::abs(t));
        worst = std::max(worst, std::abs(t - out[static_cast<std::size_t>(j1 + a[0] * (j2 + a[1] * j3))]));
      }
  // The bound grows with the square root of the number of cells, as rounding errors of mixed sign
  // do. The check on big below keeps a map near 0 from passing unnoticed.
  EXPECT_LT(worst, 2e-6 * big * std::sqrt(double(w.size())));
  EXPECT_GT(big, 1.0);
}

TEST(TranslationSynthesis, MapPointsEqualTheDirectSum) {
  // The multipliers 2, 3 and 2 give transform lengths of 8, 9 and 10, so even and odd axes both
  // occur. The last case has multipliers of 1, where no point is left out.
  synthesis_case<double>({4, 3, 5}, {2, 3, 2}, false);
  synthesis_case<double>({4, 3, 5}, {2, 3, 2}, true);
  synthesis_case<float>({3, 4, 2}, {3, 2, 4}, true);
  synthesis_case<float>({5, 2, 3}, {1, 1, 1}, false);
}

TEST(TranslationSynthesis, LongLinesStopTheRun) {
  TsFftGrid g;
  // The grid is filled in by hand so that the third axis has a length of 1100, which shrfft must
  // refuse. The arrays have their full size, so the length is the reason for the stop.
  g.n = {4, 4, 1100};
  g.m = {6, 5, 1100};
  g.f = {1, 1, 1};
  std::vector<cf> cells(static_cast<std::size_t>(g.cells()));
  std::vector<float> out(16 * 1100);
  Silence quiet;
  EXPECT_THROW(shrfft(std::array<std::int64_t, 3>{4, 4, 1100}, g, std::span<cf>(cells), out.data()), RunAborted);
}

TEST(TranslationSynthesis, Combinations) {
  TsSums s;
  // Easy numbers: SmHdI2 = 9 gives the factor 3, and SmH = 4 the divisor under the square.
  s.SmH = 4, s.SmHdI2 = 9, s.SmHFF = 1, s.SmHdIFF = 0.5, s.SmHF2F2 = 2;
  // V, U1 -> D = V + 2 - (U1 + 1)^2 / 4, denominator 3 sqrt(D)
  std::vector<float> map = {10, 1, -5};
  const std::vector<double> u1 = {3, 5, 0};
  ftscw1(u1.data(), s, map);
  EXPECT_FLOAT_EQ(map[0], static_cast<float>(3 * std::sqrt(8.0)));
  EXPECT_EQ(map[1], 0.0f);  // D = -6
  EXPECT_EQ(map[2], 0.0f);
  // The map now holds the denominator and comes out as the quotient. The numerator adds SmHdIFF,
  // so the first point has 1.5 + 0.5 = 2.
  const std::vector<float> u2 = {1.5f, 2.0f, -0.5f};
  ftscw2(u2.data(), s, map);
  EXPECT_FLOAT_EQ(map[0], static_cast<float>(2.0 / (3 * std::sqrt(8.0))));
  EXPECT_EQ(map[1], 0.0f);  // no denominator
  // With all sums 0 there is no weight to divide by, and the map must be cleared whatever V was.
  TsSums none;
  std::vector<float> m2 = {5, 5};
  ftscw1(u1.data(), none, m2);
  EXPECT_EQ(m2, (std::vector<float>{0, 0}));
  // A denominator just above a millionth of the numerator counts, one at it does not.
  std::vector<float> d = {1.0f, 1.0f};
  const std::vector<double> n = {999999.0, 1000000.0 - 0.5};
  // Zero sums add nothing, so the numerator is the entry of n itself. The second call has 1000000
  // over 1, exactly at the limit, and must give 0.
  TsSums z;
  ftscw2(n.data(), z, d);
  EXPECT_FLOAT_EQ(d[0], 999999.0f);
  d = {1.0f};
  const std::vector<double> big = {1000000.0};
  ftscw2(big.data(), z, d);
  EXPECT_EQ(d[0], 0.0f);
}

// The whole map against the correlation of Fo^2 and |P + F(t)|^2 summed from
// the atoms at every grid point: uniform weights over the stored half are
// the orbit weights over the sphere.
TEST(FastTranslation, MapIsTheCorrelationOfIntensitiesAtEveryPoint) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;
    bool fixed;
    const char* precision;
  };
  const std::vector<Case> cases = {
      {"P21 double", {"-X,Y+1/2,-Z"}, false, "DOUB"},
      {"P21 single, fixed part", {"-X,Y+1/2,-Z"}, true, "SING"},
      {"P212121 double, fixed part", {"-X+1/2,-Y,Z+1/2", "-X,Y+1/2,-Z+1/2", "X+1/2,-Y+1/2,-Z"}, true, "DOUB"},
      {"P1 single", {}, false, "SING"},
  };
  // 13 = 4 hmax + 1 points along a: the U grid is odd there and needs its last frequency.
  const std::array<std::int64_t, 3> a{13, 8, 5};
  // The true shift is the grid point (2, 3, 4), so the map must contain it without interpolation.
  const double t0[3] = {2.0 / 13, 3.0 / 8, 4.0 / 5};
  const std::vector<Atom> part = {{0.37, 0.13, 0.61, 0.8}, {0.02, 0.44, 0.71, 1.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Crystal cr(c.ops);
    Data d = reflections(true, cr);
    const double zero[3] = {0, 0, 0};
    std::vector<cd> p;
    std::vector<double> fo;
    for (std::size_t r = 0; r < d.h.size(); ++r) {
      // The term (0, 0, 0) is the same at any shift. Its flag takes it out of the brute-force sums
      // as well.
      if (d.h[r] == 0 && d.k[r] == 0 && d.l[r] == 0) d.flags[r] = 0;
      p.push_back(c.fixed ? cr.fcalc(d.h[r], d.k[r], d.l[r], zero, 1, part) : cd{});
      // The amplitudes are those of the fixed part plus the model at t0, which makes the
      // correlation exactly 1 at that point.
      fo.push_back(std::abs(p.back() + cr.fcalc(d.h[r], d.k[r], d.l[r], t0)));
    }
    // A correlation lies between -1 and 1, so -9 left in the map shows a point that was not
    // written.
    std::vector<float> map(static_cast<std::size_t>(a[0] * a[1] * a[2]), -9.0f);
    FastTsInput in;
    in.h = d.h, in.k = d.k, in.l = d.l, in.flags = d.flags, in.fo = fo, in.p1 = d.p1, in.p = p;
    in.fixed = c.fixed, in.ops = cr.ops, in.nsym = cr.nsym, in.a = a, in.map = map, in.precision = c.precision;
    {
      Silence quiet;
      ASSERT_TRUE(fastts(in));
    }
    double worst = 0;
    for (std::int64_t z = 0; z < a[2]; ++z)
      for (std::int64_t y = 0; y < a[1]; ++y)
        for (std::int64_t x = 0; x < a[0]; ++x) {
          const double t[3] = {double(x) / double(a[0]), double(y) / double(a[1]), double(z) / double(a[2])};
          // Sums for the correlation: the count, both intensities, their squares and their
          // product.
          double n = 0, si = 0, sc = 0, sii = 0, scc = 0, sic = 0;
          for (std::size_t r = 0; r < d.h.size(); ++r) {
            if (d.flags[r] == 0) continue;
            const double io = fo[r] * fo[r], ic = std::norm(p[r] + cr.fcalc(d.h[r], d.k[r], d.l[r], t));
            n += 1, si += io, sc += ic, sii += io * io, scc += ic * ic, sic += io * ic;
          }
          // The covariance over the root of both variances, each taken from the running sums
          // without a division by n, which cancels.
          const double cc = (sic - si * sc / n) / std::sqrt((sii - si * si / n) * (scc - sc * sc / n));
          worst = std::max(worst, std::abs(cc - map[static_cast<std::size_t>(x + a[0] * (y + a[1] * z))]));
        }
    EXPECT_LT(worst, 5e-6);
    // Grid point (2, 3, 4) at index 2 + 13 * (3 + 8 * 4) = 457. This ties the peak to the true
    // shift, apart from the agreement with the brute-force sum.
    EXPECT_NEAR(map[static_cast<std::size_t>(2 + a[0] * (3 + a[1] * 4))], 1.0, 5e-6);
  }
}

}  // namespace
