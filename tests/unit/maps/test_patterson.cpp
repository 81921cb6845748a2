// The Patterson kernels: peak search against a brute-force neighbour test, the bounded collection, the
// interpolation and closest-grid-point rules, operator screening, and the two minimum functions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/flagmap.hpp"
#include "maps/imf.hpp"
#include "maps/lidens.hpp"
#include "maps/psearch.hpp"
#include "maps/smf.hpp"
#include "unit/common/shared_state.hpp"

namespace {

using namespace zeb;

// The same seed gives the same map on each run, so the searches and lookups below can be repeated
// exactly. No value goes above 1, which lets a test plant a sure maximum by writing a larger
// number such as 5.0.
std::vector<float> random_map(std::int64_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> m(static_cast<std::size_t>(n));
  for (float& v : m) v = u(g);
  return m;
}

// Every point that is not below any neighbour of the level (the cell wrapping).
std::set<std::int64_t> brute_peaks(const std::vector<float>& m, const std::array<std::int64_t, 3>& n, int level) {
  // The set holds 1-based point numbers, the numbering collect_peaks also returns, while the maps
  // themselves are indexed from 0.
  std::set<std::int64_t> out;
  // Adding n before the remainder keeps an index of -1 from staying negative: on 7 points, -1
  // becomes 6 and 7 becomes 0. This is enough because callers step at most one point outside the
  // cell.
  auto at = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
    a = (a + n[0]) % n[0];
    b = (b + n[1]) % n[1];
    c = (c + n[2]) % n[2];
    return m[static_cast<std::size_t>(a + n[0] * (b + n[1] * c))];
  };
  for (std::int64_t c = 0; c < n[2]; ++c)
    for (std::int64_t b = 0; b < n[1]; ++b)
      for (std::int64_t a = 0; a < n[0]; ++a) {
        // A point stays a peak unless a neighbour is strictly higher, so two equal neighbours both
        // count.
        bool peak = true;
        for (int dc = -1; dc <= 1; ++dc)
          for (int db = -1; db <= 1; ++db)
            for (int da = -1; da <= 1; ++da) {
              // k counts the axes along which the neighbour differs. Level 1 therefore compares
              // the 6 face neighbours, level 2 the 18 across faces and edges, and level 3 all 26;
              // level 0 compares none, so every point is a peak.
              const int k = std::abs(da) + std::abs(db) + std::abs(dc);
              if (k > 0 && k <= level && at(a + da, b + db, c + dc) > at(a, b, c)) peak = false;
            }
        if (peak) out.insert(a + n[0] * (b + n[1] * c) + 1);
      }
  return out;
}

// The three sizes differ, so a mix-up of axes or strides would shift the marked points and break
// the comparison with the brute-force set.
TEST(PeakSearch, MarksExactlyTheLocalMaximaOfEachLevelWithWrapAround) {
  const std::array<std::int64_t, 3> n{7, 6, 5};
  const std::vector<float> m = random_map(7 * 6 * 5, 11);
  for (int level = 0; level <= 3; ++level) {
    std::vector<std::int64_t> fm(m.size(), 0);
    fm[3] = -1;  // a stale mark of an earlier search is cleared
    std::array<std::int64_t, PSBINS> box{};
    float cut = 0.0f;
    // The limit of 1000000 lies far above the 210 grid points, so the cut-off has no reason to
    // leave out a peak and the whole set can be compared.
    const std::int64_t found = peaksearch(m, fm, n, level, 1000000, 10, cut, box);
    std::set<std::int64_t> marked;
    for (std::size_t i = 0; i < fm.size(); ++i)
      if (fm[i] == -1) marked.insert(static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(marked, brute_peaks(m, n, level)) << "level " << level;
    EXPECT_EQ(found, static_cast<std::int64_t>(marked.size()));
    std::int64_t dropped = 0;
    // Passing the number found as the limit gives the collection room for every marked peak, hence
    // zero dropped.
    const std::vector<std::int64_t> kept = collect_peaks(m, fm, cut, found, dropped);
    EXPECT_EQ(dropped, 0);
    ASSERT_EQ(kept.size(), marked.size());
    // The list runs from the highest peak down. Its entries are 1-based, so 1 is taken off before
    // the map is indexed.
    for (std::size_t i = 1; i < kept.size(); ++i)
      EXPECT_GE(m[static_cast<std::size_t>(kept[i - 1] - 1)], m[static_cast<std::size_t>(kept[i] - 1)]);
  }
}

TEST(PeakSearch, CountsEachClassOnceAtItsIndependentPoint) {
  // Two points of one class: the dependent one (entry = 1) passes first only through its target.
  const std::array<std::int64_t, 3> n{4, 4, 4};
  // Index 42 is point (2,2,2), since 2 + 4 x (2 + 4 x 2) = 42, and index 0 is (0,0,0). They are
  // two steps apart even with wrapping, so neither is a neighbour of the other and both planted
  // values are peaks.
  std::vector<float> m = random_map(64, 8);
  m[0] = 5.0f;
  m[42] = 5.0f;
  std::vector<std::int64_t> fm(64, 0);
  // A positive entry holds the 1-based number of the independent point it depends on; 1 here means
  // index 0.
  fm[42] = 1;
  std::array<std::int64_t, PSBINS> box{};
  float cut = 0.0f;
  // The brute-force count knows nothing of classes and includes both planted points, so the search
  // must return one less.
  const auto both = static_cast<std::int64_t>(brute_peaks(m, n, 3).size());
  EXPECT_EQ(peaksearch(m, fm, n, 3, 100, 10, cut, box), both - 1);
  EXPECT_EQ(fm[0], -1);
  // The dependent entry must keep its link: only independent points receive the -1 mark.
  EXPECT_EQ(fm[42], 1);
}

// Each axis in turn has a single point, where wrapping would make the point its own neighbour. The
// expected count is 0, although the brute-force rule would still find maxima in such a map.
TEST(PeakSearch, AGridOnePointThickHasNoPeaks) {
  for (const std::array<std::int64_t, 3>& n : {std::array<std::int64_t, 3>{1, 5, 5}, {5, 1, 5}, {5, 5, 1}}) {
    const std::vector<float> m = random_map(25, 3);
    std::vector<std::int64_t> fm(25, 0);
    std::array<std::int64_t, PSBINS> box{};
    float cut = 0.0f;
    EXPECT_EQ(peaksearch(m, fm, n, 1, 100, 10, cut, box), 0);
  }
}

TEST(PeakSearch, CutOffKeepsTheHighestBinsAndAFlatTopStaysListed) {
  const std::array<std::int64_t, 3> n{8, 8, 8};
  // Random map: at most the threshold lies above the cut-off, all of them the highest.
  const std::vector<float> m = random_map(512, 5);
  std::vector<std::int64_t> fm(512, 0);
  std::array<std::int64_t, PSBINS> box{};
  float cut = 0.0f;
  // Level 0 makes all 512 points peaks, so the returned count is taken before any cut-off. The
  // threshold of 20 acts through cut, which collect_peaks then uses to choose what is listed.
  const std::int64_t found = peaksearch(m, fm, n, 0, 20, 10, cut, box);
  EXPECT_EQ(found, 512);
  std::int64_t dropped = 0;
  const std::vector<std::int64_t> kept = collect_peaks(m, fm, cut, 20, dropped);
  EXPECT_EQ(dropped, 0);
  EXPECT_LE(kept.size(), 20u);
  EXPECT_GE(kept.size(), 10u);
  std::vector<float> sorted(m);
  std::sort(sorted.rbegin(), sorted.rend());
  // Comparing with the sorted map shows that the kept peaks are the very highest values without a
  // gap, not just some values above the cut-off.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(m[static_cast<std::size_t>(kept[i] - 1)], sorted[i]);
  // A constant map: every point a peak in one bin; the collection keeps the lowest indices.
  const std::vector<float> flat(512, 2.0f);
  std::fill(fm.begin(), fm.end(), 0);
  EXPECT_EQ(peaksearch(flat, fm, n, 3, 20, 10, cut, box), 512);
  const std::vector<std::int64_t> k2 = collect_peaks(flat, fm, cut, 20, dropped);
  // No cut-off can divide equal values, so the limit of the collection does the work: 512 peaks
  // pass, 20 are kept and 492 are reported as dropped.
  EXPECT_EQ(dropped, 512 - 20);
  ASSERT_EQ(k2.size(), 20u);
  for (std::size_t i = 0; i < k2.size(); ++i) EXPECT_EQ(k2[i], static_cast<std::int64_t>(i) + 1);
  // One high plateau of 30 points in the top bin, threshold 20: still listed.
  std::vector<float> plateau(512, 0.0f);
  // Steps of 17 reach index 493 at most, so the 30 high points are distinct and inside the 512. At
  // level 0 the zeros are peaks too, and the cut-off has to separate them from the ones.
  for (std::size_t i = 0; i < 30; ++i) plateau[i * 17] = 1.0f;
  std::fill(fm.begin(), fm.end(), 0);
  peaksearch(plateau, fm, n, 0, 20, 10, cut, box);
  const std::vector<std::int64_t> k3 = collect_peaks(plateau, fm, cut, 20, dropped);
  ASSERT_EQ(k3.size(), 20u);
  // The count of dropped peaks is 30 - 20 = 10, so the 482 zero points were already excluded by
  // the cut-off and do not enter it.
  EXPECT_EQ(dropped, 10);
  for (std::int64_t v : k3) EXPECT_EQ(plateau[static_cast<std::size_t>(v - 1)], 1.0f);
}

// The fractions 2/5, 1/4 and 2/3 fall on grid point (2,1,2), where interpolation must return the
// stored value. The fraction 0.9 along 5 points is 4.5, halfway between index 4 and the wrapped
// index 0.
TEST(Interpolation, GridPointsWrapAndLatticeTranslates) {
  const std::array<std::int64_t, 3> n{5, 4, 3};
  const std::vector<float> m = random_map(60, 9);
  EXPECT_DOUBLE_EQ(get8plidens(n, m, {2.0 / 5, 1.0 / 4, 2.0 / 3}), m[2 + 5 * (1 + 4 * 2)]);
  // the last interval along a interpolates towards index 0
  EXPECT_NEAR(get8plidens(n, m, {0.9, 0.0, 0.0}), 0.5 * m[4] + 0.5 * m[0], 1e-6);
  for (const std::array<double, 3>& f : {std::array<double, 3>{0.13, 0.41, 0.77}, {0.99, 0.01, 0.5}}) {
    const double r = get8plidens(n, m, f);
    EXPECT_NEAR(get8plidens(n, m, {f[0] - 1, f[1] + 2, f[2] - 3}), r, 1e-9);
  }
  EXPECT_NEAR(get8plidens(n, m, {-0.25, 0, 0}), get8plidens(n, m, {0.75, 0, 0}), 1e-12);
  // a fraction that rounds up to N is grid point 0
  const LiCorner c = licorner({std::nextafter(1.0, 0.0), 0.0, 0.0}, {7, 1, 1});
  // Indices along this axis run from 0 to 6, so a lower corner of 7 would read outside the map.
  EXPECT_LT(c.lower[0], 7);
}

TEST(ClosestGridPoint, HalfwayTakesTheLowerPointAndDistancesAreCartesian) {
  std::array<double, 9> orth{10, 0, 0, 0, 20, 0, 0, 0, 30};  // by columns
  double d = 0.0;
  // 0.35 on 10 points is 3.5, a tie that goes down to 3. The other axes are on grid points, so the
  // distance is 0.05 x 10 = 0.5 in the units of the cell axes.
  std::array<std::int64_t, 3> g = getclosegridpt({10, 10, 10}, {0.35, 0.2, 0.5}, orth, d);
  EXPECT_EQ(g, (std::array<std::int64_t, 3>{3, 2, 5}));
  EXPECT_NEAR(d, 0.5, 1e-9);
  g = getclosegridpt({10, 10, 10}, {-0.02, 1.19, 0.0}, orth, d);
  // -0.02 is measured at 0.98: grid index 0 of the next cell
  EXPECT_EQ(g, (std::array<std::int64_t, 3>{0, 2, 0}));
  // Along a the offset is 0.02 x 10 = 0.2. Along b, 1.19 is taken as 0.19, which is 0.01 from grid
  // point 2, or 0.01 x 20 = 0.2.
  EXPECT_NEAR(d, std::hypot(0.2, 0.2), 1e-9);
}

// FMAP-style operator lists from rotation/translation rows.
std::vector<std::int64_t> ops_of(const std::vector<std::array<std::int64_t, 12>>& rows) {
  std::vector<std::int64_t> ops(FMMAXSYM * 12, 0);
  for (std::size_t s = 0; s < rows.size(); ++s)
    for (std::int64_t i = 1; i <= 3; ++i)
      for (std::int64_t k = 1; k <= 4; ++k)
        symmop_at(ops, FMMAXSYM, static_cast<std::int64_t>(s) + 1, i, k) =
            rows[s][static_cast<std::size_t>((i - 1) * 4 + (k - 1))];
  return ops;
}
const std::array<std::int64_t, 12> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
const std::array<std::int64_t, 12> kScrew{-1, 0, 0, 0, 0, 1, 0, 12, 0, 0, -1, 0};  // -x, y+1/2, -z
// The rotation is the identity with x+1/2, y+1/2, so it repeats the rotation of kIdentity. That is
// what makes it a centring copy below.
const std::array<std::int64_t, 12> kCentre{1, 0, 0, 12, 0, 1, 0, 12, 0, 0, 1, 0};

TEST(Imf, CentringCopiesAreSkippedAndSiteSetsAccumulate) {
  std::vector<std::int64_t> flags;
  EXPECT_EQ(setsymflags(ops_of({kIdentity, kScrew, kCentre}), FMMAXSYM, 3, flags), 0);  // 3 over 2 rotations
  EXPECT_EQ(setsymflags(ops_of({kIdentity, kCentre}), FMMAXSYM, 2, flags), 2);
  // The 1 marks the second operator as a copy whose rotation has already occurred; the first
  // operator with a rotation keeps 0.
  EXPECT_EQ(flags, (std::vector<std::int64_t>{0, 1}));

  const std::array<std::int64_t, 3> n{8, 6, 10};
  const std::vector<float> patt = random_map(480, 21);
  const std::vector<std::int64_t> fm(480, 0);
  const std::vector<std::int64_t> ops = ops_of({kIdentity, kScrew});
  const ImfSite a{{0.13, 0.31, 0.72}, 2.0}, b{{0.5, 0.5, 0.1}, 1.0};
  // The result map is input as well as output, since each call lowers it to the smaller value.
  // Starting at 1e10, far above the Patterson values, lets the first site replace every point.
  std::vector<float> one(480, 1e10f), two(480, 1e10f);
  ASSERT_TRUE(calcimfmap(patt, one, fm, n, {a}, ops, FMMAXSYM, 2, false, false));
  ASSERT_TRUE(calcimfmap(patt, one, fm, n, {b}, ops, FMMAXSYM, 2, false, false));
  ASSERT_TRUE(calcimfmap(patt, two, fm, n, {a, b}, ops, FMMAXSYM, 2, false, false));
  // The map left by a is carried into the call for b, so adding sites one at a time must equal
  // passing both together, bit for bit.
  EXPECT_EQ(one, two);
  // b lies on a grid point: its values are plain Patterson values at p - S(b)
  std::vector<float> only(480, 1e10f);
  ASSERT_TRUE(calcimfmap(patt, only, fm, n, {b}, ops_of({kIdentity}), FMMAXSYM, 1, false, false));
  for (std::int64_t k = 0; k < 10; ++k)
    for (std::int64_t j = 0; j < 6; ++j)
      for (std::int64_t i = 0; i < 8; ++i) {
        // Site b is grid point (4,3,1) on 8 x 6 x 10. Subtracting it modulo the grid is the same
        // as adding 4, 3 and 9, which keeps the operands of the remainder from going negative.
        const std::int64_t q = (i + 4) % 8 + 8 * ((j + 3) % 6 + 6 * ((k + 9) % 10));
        EXPECT_EQ(only[static_cast<std::size_t>(i + 8 * (j + 6 * k))], patt[static_cast<std::size_t>(q)]);
      }
  // a translation that leaves the grid
  const std::array<std::int64_t, 12> odd{-1, 0, 0, 0, 0, 1, 0, 5, 0, 0, -1, 0};  // -x, y + 5/24, -z on 6 points
  // On 6 points 5/24 is 1.25 grid steps, so the operator cannot map grid points onto grid points
  // and the call returns false.
  EXPECT_FALSE(calcimfmap(patt, only, fm, n, {b}, ops_of({kIdentity, odd}), FMMAXSYM, 2, false, false));
}

TEST(Smf, OriginBoundWeightsAndOffGridAxes) {
  const std::array<std::int64_t, 3> n{8, 6, 10};
  const std::vector<float> patt = random_map(480, 4);
  const std::vector<std::int64_t> fm(480, 0);
  std::vector<float> out(480, 0.0f);
  bool ok = false;
  std::array<bool, 3> mis = calcsmfmap(patt, out, fm, n, 2, {}, false, false, ok);
  ASSERT_TRUE(ok);
  // With no Harker operators only the origin bound is left: the origin value divided by the order,
  // here 2.
  for (float v : out) EXPECT_EQ(v, patt[0] / 2.0f);
  // An order of 0 divides by 1. The expected value is larger than the one already in the map, so
  // this call also shows that earlier contents are overwritten, not lowered as in calcimfmap.
  calcsmfmap(patt, out, fm, n, 0, {}, false, false, ok);
  for (float v : out) EXPECT_EQ(v, patt[0]);
  // 2(2X,1/2,2Z) with weight 2: half the Patterson at (2i, j + 3, 2k), bounded by the origin
  const HarkerOp h{2, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 6, 0};
  mis = calcsmfmap(patt, out, fm, n, 1, {h}, false, false, ok);
  EXPECT_EQ(mis, (std::array<bool, 3>{false, false, false}));
  for (std::int64_t k = 0; k < 10; ++k)
    for (std::int64_t i = 0; i < 8; ++i) {
      // The second matrix row is zero, so the b index depends only on the translation: half of 6
      // points is 3. Along a and c the doubled index wraps, for example i = 5 reads index 2.
      const float p = patt[static_cast<std::size_t>((2 * i) % 8 + 8 * (3 + 6 * ((2 * k) % 10)))] / 2.0f;
      EXPECT_EQ(out[static_cast<std::size_t>(i + 8 * (1 + 6 * k))], std::min(patt[0], p));
    }
  // on 5 points along b, y + 1/2 misses the grid
  std::vector<float> out5(400, 0.0f);
  mis = calcsmfmap(random_map(400, 1), out5, std::vector<std::int64_t>(400, 0), {8, 5, 10}, 1, {h}, false, false, ok);
  // Half of 5 points is 2.5 steps, so only the b flag is raised.
  EXPECT_EQ(mis, (std::array<bool, 3>{false, true, false}));
}

// The dump compared by tests/oracle/test_patterson_scipy.py: one case per line
// of ZEB_PATT_IN, maps as float32 files (a fastest), results into ZEB_PATT_OUT.
std::vector<float> read_map(const std::string& file, std::int64_t n) {
  std::vector<float> m(static_cast<std::size_t>(n));
  std::ifstream f(file, std::ios::binary);
  f.read(reinterpret_cast<char*>(m.data()), static_cast<std::streamsize>(m.size() * sizeof(float)));
  return m;
}

TEST(PattersonOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_PATT_IN");
  const char* out = std::getenv("ZEB_PATT_OUT");
  // Both variables must be set; an ordinary run of the test program skips here.
  if (!in || !out) GTEST_SKIP() << "run by tests/oracle/test_patterson_scipy.py";
  std::ifstream cases(in);
  std::ofstream dump(out);
  // Ten significant digits are enough to recover a float exactly, so printing adds no difference
  // to the maps being compared.
  dump.precision(10);
  std::string line;
  while (std::getline(cases, line)) {
    std::istringstream w(line);
    std::string kind, file;
    std::array<std::int64_t, 3> n{};
    // The first five words are common to all kinds; the rest of the line is read by the branch for
    // its kind. The order of extraction is the input format and must change together with the
    // script.
    w >> kind >> n[0] >> n[1] >> n[2] >> file;
    const std::int64_t npt = n[0] * n[1] * n[2];
    const std::vector<float> m = read_map(file, npt);
    if (kind == "P") {  // level, flag-map file (int64)
      std::int64_t level = 0;
      std::string fmfile;
      w >> level >> fmfile;
      std::vector<std::int64_t> fm(static_cast<std::size_t>(npt));
      std::ifstream f(fmfile, std::ios::binary);
      f.read(reinterpret_cast<char*>(fm.data()), static_cast<std::streamsize>(fm.size() * sizeof(std::int64_t)));
      std::array<std::int64_t, PSBINS> box{};
      float cut = 0.0f;
      // Both limits are the number of points, which the number of peaks cannot exceed, so the full
      // list is dumped.
      const std::int64_t found = peaksearch(m, fm, n, level, npt, npt, cut, box);
      std::int64_t dropped = 0;
      const std::vector<std::int64_t> kept = collect_peaks(m, fm, cut, found, dropped);
      dump << "P " << kept.size();
      for (std::int64_t v : kept) dump << ' ' << v;
      dump << '\n';
    } else if (kind == "L") {  // points
      std::int64_t np = 0;
      w >> np;
      dump << "L";
      for (std::int64_t i = 0; i < np; ++i) {
        std::array<double, 3> f{};
        w >> f[0] >> f[1] >> f[2];
        dump << ' ' << get8plidens(n, m, f);
      }
      dump << '\n';
    } else if (kind == "I") {  // unit weights flag, sites with weights
      std::int64_t unit = 0, ns = 0;
      w >> unit >> ns;
      std::vector<ImfSite> sites(static_cast<std::size_t>(ns));
      for (ImfSite& t : sites) w >> t.frac[0] >> t.frac[1] >> t.frac[2] >> t.weight;
      std::vector<float> res(static_cast<std::size_t>(npt), 1e10f);
      const std::vector<std::int64_t> fm(static_cast<std::size_t>(npt), 0);
      // The operators are fixed to the identity and the screw axis and are not part of the case
      // line. The half translation needs an even number of points along b; otherwise the call
      // fails and the assertion ends the dump at this case.
      ASSERT_TRUE(calcimfmap(m, res, fm, n, sites, ops_of({kIdentity, kScrew}), FMMAXSYM, 2, unit != 0, false));
      dump << "I";
      for (float v : res) dump << ' ' << v;
      dump << '\n';
    } else if (kind == "S") {  // sgorderp, operators of 13 integers
      std::int64_t sg = 0, nop = 0;
      w >> sg >> nop;
      std::vector<HarkerOp> ops(static_cast<std::size_t>(nop));
      // Each operator is read in the order used by HarkerOp: weight, matrix, translation.
      for (HarkerOp& h : ops)
        for (std::int64_t& v : h) w >> v;
      std::vector<float> res(static_cast<std::size_t>(npt), 0.0f);
      const std::vector<std::int64_t> fm(static_cast<std::size_t>(npt), 0);
      bool ok = false;
      calcsmfmap(m, res, fm, n, sg, ops, false, false, ok);
      dump << "S";
      for (float v : res) dump << ' ' << v;
      dump << '\n';
    }
  }
}

}  // namespace
