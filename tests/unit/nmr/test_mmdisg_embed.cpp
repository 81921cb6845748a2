// Distance geometry after the bounds, in process: the metric matrix and the embedding on worked and
// random point sets, the placement of atoms outside the substructure, metrization and its edge cases,
// and the DG energy term's pairs and errors.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dg_fixture.hpp"
#include "interpreter/define.hpp"
#include "nmr/distgeom/mmdisg.hpp"
#include "nmr/distgeom/mmdisg_embed.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "unit/model/parm_fixture.hpp"

namespace zeb::test {
namespace {

using P3 = std::array<double, 3>;

const char* const kNames[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10", "A11", "A12"};

// A structure of atoms at the points (no bonds); beyond twelve they share a name.
void atoms_at(const std::vector<P3>& p) {
  std::vector<TestAtom> atoms;
  // The index stops at 11, so point 13 and later ones reuse the last name, A12.
  for (std::size_t k = 0; k < p.size(); ++k) atoms.push_back({kNames[std::min<std::size_t>(k, 11)], "C", p[k][0], p[k][1], p[k][2]});
  make_structure(atoms, {}, {}, {}, {});
}

double dist(const P3& a, const P3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

P3 position(std::int64_t a) {
  const Coord& c = coord();
  return {c.X(a), c.Y(a), c.Z(a)};
}

// Both elements of every pair at the points' distance (float32).
Matrix exact(const std::vector<P3>& p) {
  const auto n = static_cast<std::int64_t>(p.size());
  Matrix m(n);
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = i + 1; j <= n; ++j) {
      // Atoms count from 1 and points from 0, hence the two subtractions. The same value goes in
      // as lower and upper bound, so the pair is fixed.
      const double d = dist(p[static_cast<std::size_t>(i - 1)], p[static_cast<std::size_t>(j - 1)]);
      m.set(i, j, d, d);
    }
  return m;
}

std::vector<std::int64_t> one_to(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = k + 1;
  return v;
}

// The value of a $symbol, as DISPLAY shows it.
double real_symbol(const std::string& name) {
  // The value makes a round trip through printed text, so a caller can compare it only to the
  // digits that DISPLAY prints. The last "V=" is taken. If none is found, end stays null, the
  // result is 0.0 and the expectation below fails.
  const std::string out = zeb_run("set echo=off end\ndisplay V=$" + name).out;
  const std::size_t at = out.rfind("V=");
  char* end = nullptr;
  const double v = at == std::string::npos ? 0.0 : std::strtod(out.c_str() + at + 2, &end);
  EXPECT_TRUE(end != nullptr && end != out.c_str() + at + 2) << name << ": " << out;
  return v;
}

// Random numbers drawn since the generator stood at `start`.
std::int64_t draws_since(double start) {
  // Counts by replay: the generator is set back to start and stepped until it reaches the present
  // state again, which is then restored, so counting disturbs no later draw. The state must not
  // have been reseeded in between; the limit of 100000 ends a replay that never arrives.
  const double now = seed().RANDOM_SEED;
  seed().RANDOM_SEED = start;
  std::int64_t k = 0;
  while (seed().RANDOM_SEED != now && k < 100000) ggubfs(), ++k;
  seed().RANDOM_SEED = now;
  return k;
}

// What an embedding needs beside the distances.
struct Embedding {
  // The metric matrix is a packed triangle of n(n+1)/2 elements: (k, l) with k <= l lies at k-1 +
  // l(l-1)/2, so (1,1), (1,2), (2,2) take places 0, 1, 2. The vectors hold three columns of n.
  std::vector<double> metric, centroid, vectors, values;
  double rms = 0.0;
  explicit Embedding(std::int64_t n)
      : metric(static_cast<std::size_t>(n * (n + 1) / 2)), centroid(static_cast<std::size_t>(n)),
        vectors(static_cast<std::size_t>(3 * n)), values(static_cast<std::size_t>(n)) {}
  // The metric comes from the substructure's own distances, numbered 1 to n. The embedding also
  // takes the bounds of the whole structure, since atoms missing from the list are placed from
  // those. dgmmmm must run first, because it fills metric and rms.
  bool run(Matrix& distances, const Bounds& all, const std::vector<std::int64_t>& list) {
    dgmmmm(distances.b(), metric, centroid, rms);
    return dgembed(all, metric, vectors, values, list, rms);
  }
};

// ---- Metric matrix and embedding ----

TEST(DgEmbed, RegularTetrahedron) {
  zeb_fresh_start();
  // Any two of the four points differ by s in exactly two coordinates, so their distance is
  // sqrt(0.5 + 0.5) = 1.
  const double s = std::sqrt(0.5);  // edge 1
  const std::vector<P3> p = {{s, 0, 0}, {0, s, 0}, {0, 0, s}, {s, s, s}};
  atoms_at(p);
  Matrix m = exact(p);
  // Writes exactly 1 over the computed distances, so that rounding in the square roots cannot
  // disturb the comparisons below.
  for (std::int64_t i = 1; i <= 4; ++i)
    for (std::int64_t j = i + 1; j <= 4; ++j) m.set(i, j, 1.0, 1.0);
  Embedding e(4);
  dgmmmm(m.b(), e.metric, e.centroid, e.rms);
  for (std::int64_t l = 1; l <= 4; ++l) {
    EXPECT_DOUBLE_EQ(e.centroid[static_cast<std::size_t>(l - 1)], 3.0 / 8.0);  // 3/4 - S, S = 6/16
    // An element is half of (centroid term k + centroid term l - squared distance). Off the
    // diagonal this is (3/8 + 3/8 - 1)/2 = -1/8; on it the distance is 0 and 3/8 remains.
    for (std::int64_t k = 1; k <= l; ++k)
      EXPECT_DOUBLE_EQ(e.metric[static_cast<std::size_t>(k - 1 + l * (l - 1) / 2)], k == l ? 3.0 / 8.0 : -1.0 / 8.0);
  }
  // The root of the mean squared distance from the centroid, which is 3/8 for each of the four
  // atoms.
  EXPECT_DOUBLE_EQ(e.rms, std::sqrt(3.0 / 8.0));
  const double start = seed().RANDOM_SEED;
  ASSERT_TRUE(e.run(m, m.b(), one_to(4)));
  EXPECT_EQ(draws_since(start), 0);  // the whole molecule: nothing placed
  // The metric matrix is 1/2 on the diagonal minus 1/8 everywhere. The constant vector gives 1/2 -
  // 4/8 = 0, and the three directions across it give 1/2. Eigenvalues come in ascending order.
  const double want[] = {0.0, 0.5, 0.5, 0.5};
  for (std::int64_t k = 1; k <= 4; ++k) {
    EXPECT_NEAR(e.values[static_cast<std::size_t>(k - 1)], want[k - 1], 1e-12) << k;
    // After a successful embedding the RMSD array carries the eigenvalues: element k holds the
    // k-th value, not a property of atom k.
    EXPECT_EQ(cnstd().RMSD(k), e.values[static_cast<std::size_t>(k - 1)]) << k;
    for (std::int64_t l = k + 1; l <= 4; ++l) EXPECT_NEAR(dist(position(k), position(l)), 1.0, 1e-12) << k << l;
  }
  EXPECT_NEAR(real_symbol("DGSCALE"), 1.0, 1e-5);
}

TEST(DgEmbed, RandomPointSetsEmbedBackToTheirDistances) {
  zeb_fresh_start();
  std::mt19937 gen(51);
  std::uniform_real_distribution<double> u(-8.0, 8.0);
  // Three points span only a plane, so one of their three eigenvalues is zero apart from rounding.
  // Four are the fewest that can fill space; the larger sets have many eigenvalues near zero.
  for (std::int64_t n : {3, 4, 17, 60}) {
    std::vector<P3> p(static_cast<std::size_t>(n));
    for (P3& q : p) q = {u(gen), u(gen), u(gen)};
    atoms_at(p);
    Matrix m = exact(p);
    Embedding e(n);
    ASSERT_TRUE(e.run(m, m.b(), one_to(n))) << n;
    // Only distances are compared, because they fix the points just up to rotation, shift and
    // mirror image. The tolerance is relative, as the stored distances are rounded to float32.
    for (std::int64_t i = 1; i <= n; ++i)
      for (std::int64_t j = i + 1; j <= n; ++j)
        EXPECT_NEAR(dist(position(i), position(j)), m.up(i, j), 1e-5 * m.up(i, j)) << n << ": " << i << "-" << j;
    const P3 first = position(1);
    for (double c : first) EXPECT_GE(c, 0.0) << n;  // the sign rule
    for (std::int64_t k = 2; k <= n; ++k) EXPECT_LE(e.values[static_cast<std::size_t>(k - 2)], e.values[static_cast<std::size_t>(k - 1)]);
  }
}

// A failed embedding must report the error, return false and leave both the coordinates and
// DGSCALE as they were; RMSD is still filled with the centroid terms.
TEST(DgEmbed, FailuresWriteNoCoordinate) {
  zeb_fresh_start();
  struct Case {
    const char* what;
    std::vector<P3> at;      // start coordinates
    std::vector<double> d;   // distances (1,2), (1,3), (2,3), ...
    std::vector<std::int64_t> list;
  };
  // Two atoms give only two eigenvalues, too few for three axes. In the second case 10 > 1 + 1
  // breaks the triangle inequality: the eigenvalues are -16, 0 and 50, and with three atoms the
  // negative one is necessarily among the three largest.
  const Case cases[] = {
      {"two atoms", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {1.5, 2.0, 2.5}, {1, 3}},
      {"a negative eigenvalue among the three largest", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {1.0, 1.0, 10.0}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    atoms_at(c.at);
    const auto n = static_cast<std::int64_t>(c.list.size());
    Matrix all(3);
    all.set(1, 2, c.d[0], c.d[0]), all.set(1, 3, c.d[1], c.d[1]), all.set(2, 3, c.d[2], c.d[2]);
    Matrix m(n);
    std::vector<std::int64_t> flags(3, 0);
    // Copies the bounds of the listed atoms into the small matrix, renumbered by their place in
    // the list: for {1, 3} the pair (1, 3) becomes (1, 2).
    dgreduc(all.b(), m.b(), c.list, flags);
    // A value the embedding would not produce by chance, so the last check can tell that a failure
    // did not write the symbol.
    declar_real("DGSCALE", 7.0);
    Embedding e(n);
    bool ok = true;
    const std::string out = captured([&] { ok = e.run(m, all.b(), c.list); });
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(out.find(" %DISGEO error encountered: Embedding failed. Try again with different seed."), std::string::npos)
        << c.what << out;
    for (std::int64_t a = 1; a <= 3; ++a) EXPECT_EQ(position(a), c.at[static_cast<std::size_t>(a - 1)]) << c.what;
    // RMSD: the centroid distances of the substructure, 0 elsewhere.
    for (std::int64_t a = 1, k = 0; a <= 3; ++a) {
      // k walks the ascending list beside a. For {1, 3}, atom 1 matches and moves k to 1, atom 2
      // does not match, and atom 3 matches the second entry. Once k reaches n, the first test
      // prevents a read past the list.
      const bool in = k < n && c.list[static_cast<std::size_t>(k)] == a;
      EXPECT_EQ(cnstd().RMSD(a), in ? e.centroid[static_cast<std::size_t>(k)] : 0.0) << c.what << " atom " << a;
      k += in;
    }
    EXPECT_EQ(real_symbol("DGSCALE"), 7.0) << c.what;
  }
}

TEST(DgEmbed, OutsideAtomsArePlacedAndAPlanarAxisStaysZero) {
  zeb_fresh_start();
  // A 3 x 4 rectangle (exact distances 3, 4, 5) in the substructure; atom 5
  // at its centre with exact bounds, atom 6 with bounds to two corners apart.
  const std::vector<P3> p = {{0, 0, 0}, {3, 0, 0}, {3, 4, 0}, {0, 4, 0}, {1.5, 2, 0}, {9, 9, 9}};
  atoms_at(p);
  Matrix all = exact(p);
  // Replaces the exact distances of atom 6 to corners 1 and 3 by intervals. Its pairs with the
  // other atoms stay fixed and so need no random number.
  all.set(1, 6, 2.0, 3.0);
  all.set(3, 6, 4.0, 5.0);
  const std::vector<std::int64_t> list = {1, 2, 3, 4};
  Matrix m(4);
  // Atoms 1, 3, 5 and 6 are flagged, but only 1 and 3 are in the list, so dgreduc returns 2.
  std::vector<std::int64_t> flags = {1, 0, 1, 0, 1, 1};
  EXPECT_EQ(dgreduc(all.b(), m.b(), list, flags), 2);
  EXPECT_EQ(flags[0] + flags[1] + flags[2] + flags[3], 2);
  EXPECT_EQ(m.up(1, 3), all.up(1, 3));
  Embedding e(4);
  const double start = seed().RANDOM_SEED;
  ASSERT_TRUE(e.run(m, all.b(), list));
  EXPECT_EQ(draws_since(start), 2);  // one per pair of atom 6 whose bounds are apart
  EXPECT_NEAR(e.values[0], 0.0, 1e-12);
  EXPECT_NEAR(e.values[1], 0.0, 1e-12);
  // About its centre the rectangle has coordinates of ±2 along one side and ±1.5 along the other,
  // so the two nonzero eigenvalues are 4 * 4 = 16 and 4 * 2.25 = 9. The distances 3, 4 and 5 are
  // exact in float32, which allows the tight tolerance.
  EXPECT_NEAR(e.values[3], 16.0, 1e-12);
  EXPECT_NEAR(e.values[2], 9.0, 1e-12);
  // The third axis belongs to a zero eigenvalue. Even atom 6, which started at z = 9, must end in
  // the plane.
  for (std::int64_t a = 1; a <= 6; ++a) EXPECT_EQ(position(a)[2], 0.0) << a;  // the third axis
  // Half the diagonal: sqrt(1.5 * 1.5 + 2 * 2) = 2.5.
  for (std::int64_t b = 1; b <= 4; ++b) EXPECT_NEAR(dist(position(5), position(b)), 2.5, 1e-12) << b;
  // Only the first four elements take eigenvalues, one per substructure atom; an atom placed
  // afterwards gets 0.
  EXPECT_EQ(cnstd().RMSD(5), 0.0);
  EXPECT_EQ(cnstd().RMSD(4), e.values[3]);
}

// ---- Metrization ----

// Bounds of random points, widened and smoothed: every pair bounded.
Matrix smoothed_bounds(std::int64_t n, std::mt19937& gen) {
  std::uniform_real_distribution<double> u(0.0, 10.0), w(0.0, 1.5);
  std::vector<P3> p(static_cast<std::size_t>(n));
  for (P3& q : p) q = {u(gen), u(gen), u(gen)};
  atoms_at(p);
  Matrix m(n);
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = i + 1; j <= n; ++j) {
      // Values above 0.6 out of 1.5 are skipped, so about 40 percent of the pairs get bounds of
      // their own and the smoothing derives the rest through other atoms.
      if (w(gen) > 0.6) continue;
      const double d = dist(p[static_cast<std::size_t>(i - 1)], p[static_cast<std::size_t>(j - 1)]);
      // The true distance lies between the two bounds, so the set is consistent: the random points
      // themselves satisfy it. A lower bound is cut off at 0.
      m.set(i, j, std::max(0.0, d - w(gen)), d + w(gen));
    }
  captured([&] { dgsmoot("FULL", m.b()); });
  return m;
}

TEST(DgMetrize, EveryPairEndsFixedInsideItsSmoothedBounds) {
  zeb_fresh_start();
  std::mt19937 gen(4951);
  for (const bool random : {true, false}) {
    for (const char* algorithm : {"FULL", "SPAR"}) {
      const std::int64_t n = 30;
      Matrix m = smoothed_bounds(n, gen);
      const Matrix before = m;
      std::vector<std::int64_t> cand = {2, 3, 5, 8, 13, 21, 29};
      // Seven candidates, of which four are to be metrized. dgmetri brings q down to the number
      // used and puts those first in cand.
      std::int64_t q = 7, nmet = 4;
      std::vector<double> keys(static_cast<std::size_t>(n));
      bool ok = false;
      const std::vector<std::int64_t> list = one_to(n);
      const std::string out = captured([&] {
        // The order matters: dgmetri fixes the pairs of the chosen atoms and sets q, and dgnomet
        // then fills in the remaining pairs, taking the first q candidates as already done.
        dgmetri(random, false, ok, cand, q, nmet, keys, list, m.b(), {}, {});
        dgnomet(false, ok, std::span(cand).first(static_cast<std::size_t>(q)), list, m.b(), {}, {}, algorithm, false);
      });
      const std::string what = std::string(random ? "random " : "ordered ") + algorithm;
      EXPECT_TRUE(ok) << what << out;
      // An asterisk in the output marks an inconsistent pair; consistent bounds must give none.
      EXPECT_EQ(out.find('*'), std::string::npos) << what << out;
      ASSERT_EQ(q, 4) << what;
      if (!random) {
        EXPECT_EQ(std::vector<std::int64_t>(cand.begin(), cand.begin() + 4), (std::vector<std::int64_t>{2, 3, 5, 8}));
      }
      Matrix was = before;
      for (std::int64_t i = 1; i <= n; ++i)
        for (std::int64_t j = i + 1; j <= n; ++j) {
          EXPECT_LE(std::abs(m.up(i, j) - m.low(i, j)), DG_FIXED) << what << " " << i << "-" << j;
          EXPECT_GE(m.low(i, j), was.low(i, j) - 1e-5) << what << " " << i << "-" << j;
          EXPECT_LE(m.up(i, j), was.up(i, j) + 1e-5) << what << " " << i << "-" << j;
        }
    }
  }
}

// The single-source pass as a scan for the smallest key over all vertices
// (the lowest-numbered upper, the highest-numbered lower vertex on ties),
// from the distances of the previous source r (0: afresh).
void scan_pass(Matrix& m, std::vector<double>& up, std::vector<double>& low, std::int64_t s, std::int64_t r) {
  const std::int64_t n = m.n;
  if (r == 0) {
    std::fill(up.begin(), up.end(), 1e10), std::fill(low.begin(), low.end(), 0.0);
  } else if (r != s) {
    // By the triangle inequality, old distances from r plus the bound w between r and s are valid
    // starting values for s. With w = 2, an upper bound of 5 starts at 7. low holds lower bounds
    // with the sign reversed, so a lower bound of 4 is -4 and becomes -2; the cut at 0 keeps lower
    // bounds from going negative.
    const double w = m.up(r, s);
    for (std::int64_t j = 1; j <= n; ++j) up[j] = std::min(1e10, up[j] + w), low[j] = std::min(0.0, low[j] + w);
  }
  up[static_cast<std::size_t>(s)] = 0.0;
  // 1e10 means not queued. Vertices count from 1, so element 0 is unused. The second queue is
  // filled while the first one is worked off.
  std::vector<double> qu(static_cast<std::size_t>(n + 1), 1e10), ql(qu);
  qu[static_cast<std::size_t>(s)] = 0.0;
  for (;;) {
    std::int64_t k = 1;
    for (std::int64_t j = 2; j <= n; ++j) if (qu[j] < qu[k]) k = j;
    if (qu[k] >= 9999999000.0) break;
    qu[k] = 1e10;
    for (std::int64_t j = 1; j <= n; ++j) {
      if (j == k) continue;
      // j is at least low(k, j) - up[k] away from the source. With up[k] = 2 and a lower bound of
      // 5 that is 3, stored as -3. The smaller number is the tighter bound, so both kinds are
      // shortest path searches.
      if (up[k] - m.low(k, j) < low[j]) low[j] = ql[j] = up[k] - m.low(k, j);
      if (up[k] + m.up(k, j) < up[j]) up[j] = qu[j] = up[k] + m.up(k, j);
    }
  }
  // Carries the lower bounds on along upper bounds. From low[k] = -3 and an upper bound of 1
  // between k and j, low[j] becomes -2: j is at least 2 away. This needs the finished upper
  // distances, so it runs second.
  for (;;) {
    std::int64_t k = n;
    for (std::int64_t j = n - 1; j >= 1; --j) if (ql[j] < ql[k]) k = j;
    if (ql[k] >= 9999999000.0) break;
    ql[k] = 1e10;
    for (std::int64_t j = 1; j <= n; ++j)
      if (j != k && low[k] + m.up(k, j) < low[j]) low[j] = ql[j] = low[k] + m.up(k, j);
  }
  // Turns the sign of the lower bounds back and writes the whole row of s.
  for (std::int64_t j = 1; j <= n; ++j)
    if (j != s) m.set(s, j, -low[static_cast<std::size_t>(j)], up[static_cast<std::size_t>(j)]);
}

// Metrization of the candidates in order with the scanning pass.
void scan_metrize(Matrix& m, const std::vector<std::int64_t>& pivots) {
  const std::int64_t n = m.n;
  std::vector<double> up(static_cast<std::size_t>(n + 1)), low(up.size());
  std::int64_t previous = 0;
  for (const std::int64_t h : pivots) {
    scan_pass(m, up, low, h, previous);
    previous = h;
    for (std::int64_t j = 1; j <= n; ++j) {
      const double lo = m.low(h, j), hi = m.up(h, j);
      // A pair that is already fixed draws no number. Drawing one here would shift the random
      // sequence against dgmetri and make every later distance differ.
      if (j == h || std::abs(lo - hi) <= DG_FIXED) continue;
      const double u = ggubfs();
      // Both forms start at the smaller bound. With u = 0.25, [2, 4] gives 2 + 0.5 = 2.5, and the
      // crossed pair [6, 5] gives 5 + 0.25 = 5.25.
      const double d = lo <= hi ? lo - u * (lo - hi) : hi + u * (lo - hi);
      // A distance drawn for a crossed pair can exceed its upper bound. The running distances can
      // only shrink, so they could not follow it, and the next pass has to start afresh.
      if (lo > hi) previous = 0;
      m.set(h, j, static_cast<float>(d), static_cast<float>(d));
      // Spreads the new distance before the next pair's bounds are read, so each choice stays
      // compatible with the ones before it.
      scan_pass(m, up, low, h, previous);
    }
  }
}

TEST(DgMetrize, TheHeapPassesFromThePreviousDistancesEqualAScan) {
  zeb_fresh_start();
  std::mt19937 gen(106);
  for (const std::int64_t n : {12, 40}) {
    Matrix heap = smoothed_bounds(n, gen);
    // Some pairs crossed, so that passes also start afresh.
    heap.set(2, 7, 6.0, 5.0);
    Matrix scan = heap;
    std::vector<std::int64_t> cand = {1, 2, 5, 7, 11};
    // All five candidates are metrized, in the order given, which is the pivot order handed to the
    // scan. Both runs start from the same generator state and must use the numbers in the same
    // order.
    std::int64_t q = 5, nmet = 5;
    std::vector<double> keys(static_cast<std::size_t>(n));
    bool ok = true;
    seed().RANDOM_SEED = 9876.0;
    captured([&] { dgmetri(false, false, ok, cand, q, nmet, keys, one_to(n), heap.b(), {}, {}); });
    seed().RANDOM_SEED = 9876.0;
    scan_metrize(scan, {1, 2, 5, 7, 11});
    EXPECT_FALSE(ok);
    for (std::int64_t i = 1; i <= n; ++i)
      for (std::int64_t j = 1; j <= n; ++j)
        EXPECT_EQ(heap.b().at(i, j), scan.b().at(i, j)) << n << ": element " << i << ", " << j;
  }
}

TEST(DgMetrize, EdgeCases) {
  zeb_fresh_start();
  // Six atoms, every pair bounded by [1, 2]: no choice narrows another pair,
  // so every distance is drawn once from a width of 1.  Atom pair (1, 2) may
  // be made inconsistent: [3, 2].
  struct Case {
    const char* what;
    bool random;
    std::int64_t nmetrize;
    bool verbose, smooth, crossed;
    const char* algorithm;
    // Random choice draws one key per candidate, 6 in all, even when none is to be metrized. Then
    // follows one number for each of the 6 * 5 / 2 = 15 pairs. metrized is the count after the
    // request is made positive and limited to the candidates: -2 gives 2, and 9 gives 6.
    std::int64_t draws, metrized;
    // Mean widths of the bounds at the time a distance is chosen, 0 where a stage has no pairs.
    // The crossed pair counts as 2 - 3 = -1, hence (14 - 1)/15 in its case.
    double met_gap, non_met_gap;
    std::vector<const char*> present, absent;
  };
  const Case cases[] = {
      {"none to metrize, random", true, 0, false, false, false, "AUTO", 6 + 15, 0, 0.0, 1.0,
       {" DGNOMET: number of connections:    30", " DGNOMET: using full matrix bound smoothing algorithm."},
       {"upperbound"}},
      {"none to metrize, ordered", false, 0, false, false, false, "FULL", 15, 0, 0.0, 1.0,
       {" DGNOMET: using full matrix bound smoothing algorithm."}, {"connections"}},
      {"all metrized", false, 9, false, false, false, "AUTO", 15, 6, 1.0, 0.0,
       {" DGNOMET: number of connections:    30", " DGNOMET: using full matrix bound smoothing algorithm."}, {}},
      {"a negative number by its absolute value", true, -2, false, false, false, "SPAR", 6 + 15, 2, 1.0, 1.0,
       {" DGNOMET: number of connections:    30", " DGNOMET: using sparse matrix bound smoothing algorithm.",
        " DGNOMET: max. size of network (upper, lower): "},
       {}},
      {"already smooth", false, 1, true, true, false, "AUTO", 15, 1, 1.0, 1.0,
       {"     atom h         atom j            upperbound(h,j)", "      distance(h,j)        lowerbound(h,j)",
        "     atom h         atom j            upperbound(h,j) ", "     distance(h,j)        lowerbound(h,j)",
        "A    1    A3   A    1    A4   " "         2.0000 "},
       {"DGNOMET"}},
      {"a crossed pair met while filling, without VERBose", false, 0, false, true, true, "AUTO", 15, 0, 0.0,
       (14.0 - 1.0) / 15.0,
       {"A    1    A1   A    1    A2   " "         2.0000 ", "         3.0000 *\n","* Geometric inconsistency--lower bound greater than upper.",
        " Attempted to continue by inverting these bounds. ",
        " %DISGEO error encountered: There are geometric inconsistencies. Proceed at own risk."},
       {"upperbound"}},
  };
  for (const Case& c : cases) {
    const std::int64_t n = 6;
    atoms_at(std::vector<P3>(6, P3{0, 0, 0}));
    Matrix m(n);
    // Two distances from [1, 2] add up to at least 2 and differ by at most 1, so the triangle
    // inequality can never tighten a third pair.
    for (std::int64_t i = 1; i <= n; ++i)
      for (std::int64_t j = i + 1; j <= n; ++j) m.set(i, j, 1.0, 2.0);
    if (c.crossed) m.set(1, 2, 3.0, 2.0);
    std::vector<std::int64_t> cand = one_to(n);
    std::int64_t q = n, nmet = c.nmetrize;
    std::vector<double> keys(static_cast<std::size_t>(n));
    bool ok = false;
    const std::vector<std::int64_t> list = one_to(n);
    const double start = seed().RANDOM_SEED;
    double met = -1.0;
    const std::string out = captured([&] {
      dgmetri(c.random, c.verbose, ok, cand, q, nmet, keys, list, m.b(), {}, {});
      // Read between the two calls, so the value can come only from dgmetri.
      met = real_symbol("MET_GAP");
      dgnomet(c.verbose, ok, std::span(cand).first(static_cast<std::size_t>(q)), list, m.b(), {}, {}, c.algorithm,
              c.smooth);
    });
    EXPECT_EQ(draws_since(start), c.draws) << c.what;
    EXPECT_EQ(q, c.metrized) << c.what;
    EXPECT_EQ(nmet, c.metrized) << c.what;
    EXPECT_NEAR(met, c.met_gap, 1e-5) << c.what;
    EXPECT_NEAR(real_symbol("NON_MET_GAP"), c.non_met_gap, 1e-5) << c.what;
    EXPECT_EQ(ok, !c.crossed) << c.what;
    std::size_t from = 0;
    for (const char* line : c.present) {
      const std::size_t at = out.find(line, from);
      EXPECT_NE(at, std::string::npos) << c.what << ": " << line << "\n" << out;
      // The texts are expected in this order. The search resumes at the start of the last match,
      // not behind it, so neighbouring texts may overlap.
      if (at != std::string::npos) from = at;
    }
    for (const char* text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << c.what << ": " << text << "\n" << out;
    EXPECT_EQ(count_of(out, "* Geometric inconsistency"), c.crossed ? 1u : 0u) << c.what;
    for (std::int64_t i = 1; i <= n; ++i)
      for (std::int64_t j = i + 1; j <= n; ++j) EXPECT_LE(std::abs(m.up(i, j) - m.low(i, j)), DG_FIXED) << c.what;
  }
}

// The crossed pair belongs to the only metrized atom, so dgmetri meets it first. It must clear ok,
// dgnomet must leave it cleared, and the two calls together may print the pair and the message
// just once.
TEST(DgMetrize, ACrossedPairOfAPivotIsReportedOnceAtTheEnd) {
  zeb_fresh_start();
  atoms_at(std::vector<P3>(3, P3{0, 0, 0}));
  Matrix m(3);
  m.set(1, 2, 3.0, 2.0), m.set(1, 3, 1.0, 2.0), m.set(2, 3, 1.0, 2.0);
  std::vector<std::int64_t> cand = {1, 2, 3};
  std::int64_t q = 3, nmet = 1;
  std::vector<double> keys(3);
  bool ok = true;
  const std::vector<std::int64_t> list = one_to(3);
  double met = 0.0;
  const std::string out = captured([&] {
    dgmetri(false, false, ok, cand, q, nmet, keys, list, m.b(), {}, {});
    met = real_symbol("MET_GAP");
    EXPECT_FALSE(ok);
    dgnomet(false, ok, std::span(cand).first(1), list, m.b(), {}, {}, "FULL", false);
  });
  EXPECT_EQ(count_of(out, "*\n"), 1u) << out;
  EXPECT_EQ(count_of(out, "* Geometric inconsistency--lower bound greater than upper."), 1u) << out;
  EXPECT_LT(met, 1.0);  // the crossed pair's negative width
  EXPECT_FALSE(ok);
  // The AUTO choice at N = 10: 18 connections are sparse, 20 full.
  for (const std::int64_t pairs : {9, 10}) {
    atoms_at(std::vector<P3>(10, P3{0, 0, 0}));
    Matrix w(10);
    // A chain of nine bounded pairs. Each pair counts as two connections, one from either atom,
    // which gives 18; the extra pair (1, 3) makes it 20.
    for (std::int64_t k = 1; k <= 9; ++k) w.set(k, k + 1, 1.0, 2.0);
    if (pairs == 10) w.set(1, 3, 1.0, 2.0);
    std::vector<std::int64_t> none;
    bool fine = true;
    const std::string s = captured([&] { dgnomet(false, fine, none, one_to(10), w.b(), {}, {}, "AUTO", false); });
    EXPECT_NE(s.find(pairs == 9 ? " DGNOMET: number of connections:    18\n DGNOMET: using sparse"
                                : " DGNOMET: number of connections:    20\n DGNOMET: using full"),
              std::string::npos)
        << s;
  }
}

// A generator state that gives no number (NaN) must not let the random pick
// take one candidate again and again, each time one atom further past the list.
TEST(DgMetrize, KeysThatAreNoNumbersMetrizeNothing) {
  zeb_fresh_start();
  atoms_at(std::vector<P3>(6, P3{0, 0, 0}));
  Matrix m(6);
  for (std::int64_t i = 1; i <= 6; ++i)
    for (std::int64_t j = i + 1; j <= 6; ++j) m.set(i, j, 1.0, 2.0);
  std::vector<std::int64_t> cand = one_to(6);
  std::int64_t q = 6, nmet = 6;
  std::vector<double> keys(6);
  bool ok = true;
  // The call below reports an error and has to return for the checks to run, so the abort level is
  // changed around it.
  const ScopedValue abort_off(timer().ABORT_LEVEL, -6);
  seed().RANDOM_SEED = std::nan("");
  const std::string out =
      captured([&] { dgmetri(true, false, ok, cand, q, nmet, keys, one_to(6), m.b(), {}, {}); });
  // NaN carries through the generator and compares unequal even to itself, so later tests need a
  // proper number here.
  seed().RANDOM_SEED = 314159.0;
  EXPECT_EQ(nmet, 0);
  EXPECT_EQ(q, 0);
  EXPECT_NE(out.find("%DGMETRI error encountered: random numbers outside [0,1)"), std::string::npos) << out;
}

// ---- The DG energy term ----

TEST(DgEnergy, WorkedPairs) {
  struct Case {
    const char* what;
    double d, lo, hi, scale;
    std::int64_t p;
    // The factor is the derivative of the energy by distance, divided by the distance. For d = 5
    // and an upper bound of 4 with exponent 2, the excess is 1, the energy 1 and the factor 2 * 1
    // / 5 = 0.4. Below the lower bound it is negative. At distance 0 there is no direction, so the
    // gradient stays 0.
    double energy, factor;  // gradient of the second atom: factor * (its position - the first's)
  };
  const Case cases[] = {
      {"above the upper bound", 5.0, 2.0, 4.0, 1.0, 2, 1.0, 0.4},
      {"below the lower bound: pushed apart", 1.0, 2.0, 4.0, 1.0, 2, 1.0, -2.0},
      {"within the bounds", 3.0, 2.0, 4.0, 1.0, 2, 0.0, 0.0},
      {"SCALe", 5.0, 2.0, 4.0, 2.5, 2, 2.5, 1.0},
      {"an odd exponent below: never negative", 1.0, 2.0, 4.0, 1.0, 3, 1.0, -3.0},
      {"an odd exponent above", 6.0, 2.0, 4.0, 1.0, 3, 8.0, 2.0},
      {"EXPOnent 4", 6.0, 2.0, 4.0, 1.0, 4, 16.0, 32.0 / 6.0},
      {"one position: energy, no gradient", 0.0, 2.0, 4.0, 1.0, 2, 4.0, 0.0},
  };
  for (const Case& c : cases) {
    Matrix m(3);
    m.set(1, 3, c.lo, c.hi);
    // Atom 2 lies far below these bounds, so counting it by mistake would add a very large energy.
    m.set(1, 2, 100.0, 200.0);  // atom 2 is not selected
    // The step from atom 1 to atom 3 runs along (0.6, 0, 0.8), which has length 1, so their
    // distance is c.d.
    const double x[] = {1.0, 0.0, 1.0 + 0.6 * c.d}, y[] = {2.0, 0.0, 2.0}, z[] = {3.0, 0.0, 3.0 + 0.8 * c.d};
    // The x gradient starts at 0.5 to show that the term adds to what is there, while the energy,
    // started at 123, must be overwritten.
    double dx[] = {0.5, 0.5, 0.5}, dy[] = {0, 0, 0}, dz[] = {0, 0, 0};
    double e = 123.0;
    const std::vector<std::int64_t> sel = {1, 3};
    emmdg2(e, c.scale, c.p, sel, m.b(), DgAtoms{x, y, z, dx, dy, dz});
    EXPECT_NEAR(e, c.energy, 1e-12) << c.what;
    EXPECT_NEAR(dx[2] - 0.5, c.factor * 0.6 * c.d, 1e-12) << c.what;
    EXPECT_NEAR(dz[2], c.factor * 0.8 * c.d, 1e-12) << c.what;
    // The first atom takes the opposite gradient, so the pair exerts no net force.
    EXPECT_NEAR(dx[0] - 0.5, -c.factor * 0.6 * c.d, 1e-12) << c.what;
    EXPECT_EQ(dy[0], 0.0) << c.what;
    EXPECT_EQ(dx[1], 0.5) << c.what;
  }
  // One selected atom: the slot is set to 0.
  Matrix m(2);
  const double x[] = {0, 9}, y[] = {0, 0}, z[] = {0, 0};
  double g[] = {0, 0};
  double e = 5.0;
  emmdg2(e, 1.0, 2, std::vector<std::int64_t>{2}, m.b(), DgAtoms{x, y, z, g, g, g});
  EXPECT_EQ(e, 0.0);
}

}  // namespace
}  // namespace zeb::test
