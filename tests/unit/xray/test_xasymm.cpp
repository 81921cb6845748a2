// The map grid (worked examples and the properties every choice keeps) and the site-symmetry counts of the asymmetric-unit mask.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "xray/fft/xasymm.hpp"
#include "xray/fft/xfft.hpp"

namespace {

using namespace zeb;

// Each test holds one of these while it runs, because the grid code works on process-wide state.
// The member s is built before the constructor body and destroyed after the destructor body, so
// both xfftin calls run while it is alive. Settings such as MEMORY or PRIME have to be assigned
// after construction, since xfftin runs there.
struct Quiet {
  test::Silence s;
  Quiet() {
    xfftin();
    timer().ABORT_LEVEL = -6;
  }
  ~Quiet() {
    // Set to a fixed 0, not to the level found on entry.
    timer().ABORT_LEVEL = 0;
    xfftin();
  }
};

// Operators in the database layout from (rotation rows, translation numerators).
struct Op {
  std::array<int, 9> r;
  std::array<int, 3> t;
};
// The operator index runs fastest, then the row, then the column, with translations in columns 9
// to 11. Row 0, column 2 of the second operator thus lands at 1 + XRMSYM * 6. Slots past the list
// stay zero, and a list longer than XRMSYM would spill into the next element's block.
std::vector<std::int64_t> ops_of(const std::vector<Op>& ops) {
  std::vector<std::int64_t> a(XRMSYM * 12, 0);
  for (std::size_t s = 0; s < ops.size(); ++s)
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t k = 0; k < 3; ++k) a[s + XRMSYM * (i + 3 * k)] = ops[s].r[3 * i + k];
      a[s + XRMSYM * (i + 9)] = ops[s].t[i];
    }
  return a;
}
const Op I{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}};

// Composite divisors do no harm, as their primes are already divided out: 90 with p = 5 goes 45,
// 5, 1 and passes, while 14 stops at 7. n must be positive, because 0 would never leave the inner
// loop.
bool smooth(std::int64_t n, std::int64_t p) {
  for (std::int64_t d = 2; d <= p; ++d)
    while (n % d == 0) n /= d;
  return n == 1;
}

TEST(MapGrid, WorkedExamples) {
  struct Case {
    const char* what;
    std::array<double, 3> edges;
    bool herm;
    std::vector<Op> ops;
    std::array<std::int64_t, 3> n, sub, factor;
  };
  // Numerators count 24ths: 12 is the 1/2 along c, 8 the 1/3 along a.
  const Op screw_c{{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 12}}, third_a{{1, 0, 0, 0, -1, 0, 0, 0, -1}, {8, 0, 0}};
  // The starting count is the edge over a third of the first input field: 60 / (2/3) = 90, and 70
  // gives 105, which holds a 7 and moves up to 108.
  const std::vector<Case> cases = {
      {"cubic 60: 90 cut into 45 on every axis", {60, 60, 60}, false, {I}, {90, 90, 90}, {45, 45, 45}, {2, 2, 2}},
      {"the same Hermitian: c needs 4 | n with n/4 smooth: 96", {60, 60, 60}, true, {I}, {96, 96, 96}, {48, 48, 48},
       {2, 2, 2}},
      {"60 x 70 x 80: 105 -> 108, c cut in 3", {60, 70, 80}, false, {I}, {90, 108, 120}, {90, 108, 40}, {1, 1, 3}},
      {"1/2 along c and 1/3 along a, a = c: both 6 | n, a cut as c", {61, 70, 61}, false, {I, screw_c, third_a},
       {96, 108, 96}, {48, 108, 48}, {2, 1, 2}},
  };
  for (const Case& c : cases) {
    Quiet q;
    const std::vector<std::int64_t> ops = ops_of(c.ops);
    MapGridInput in{2.0, c.edges, ops, static_cast<std::int64_t>(c.ops.size()), SYMMDEN, c.herm};
    MapGrid g;
    ASSERT_TRUE(xfgrid2(in, g)) << c.what;
    EXPECT_EQ(g.n, c.n) << c.what;
    EXPECT_EQ(g.sub, c.sub) << c.what;
    EXPECT_EQ(g.factor, c.factor) << c.what;
  }
}

TEST(MapGrid, AutomemoryGrowsUntilUndivided) {
  Quiet q;
  loxfft().AUTOMEMORY = true;
  const std::vector<std::int64_t> ops = ops_of({I});
  MapGrid g;
  ASSERT_TRUE(xmapgrd(MapGridInput{2.0, {150, 150, 150}, ops, 1, SYMMDEN, false}, g));
  EXPECT_EQ(g.n, (std::array<std::int64_t, 3>{225, 225, 225}));
  EXPECT_EQ(g.factor, (std::array<std::int64_t, 3>{1, 1, 1}));
  // 2000000 times 8/6, truncated, seven times
  std::int64_t m = 2000000;
  // Truncating at every step matters, as MEMORY is compared exactly. Six growths give about 11.24
  // million, short of 225 cubed = 11390625; the seventh gives about 14.98 million.
  for (int i = 0; i < 7; ++i) m = static_cast<std::int64_t>(static_cast<double>(8 * m) / 6.0);
  EXPECT_EQ(ioxfft().MEMORY, m);
  loxfft().AUTOMEMORY = false;
}

TEST(MapGrid, PropertiesOfEveryChoice) {
  const Op screw_c{{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 6}}, screw_b{{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 12, 0}};
  for (double a : {17.0, 33.3, 61.0})
    for (double c : {23.0, 50.0, 97.0})
      for (std::int64_t memory : {500000, 20000, 900})
        for (bool herm : {false, true}) {
          Quiet q;
          ioxfft().MEMORY = memory;
          const std::vector<Op> list{I, screw_c, screw_b};
          const std::vector<std::int64_t> ops = ops_of(list);
          MapGrid g;
          ASSERT_TRUE(xfgrid2(MapGridInput{1.5, {a, a, c}, ops, 3, SYMMDEN, herm}, g));
          // Divisors from the translations: 12/24 along b needs an even count, 6/24 along c a
          // multiple of 4.
          const std::array<std::int64_t, 3> f{1, 2, 4};
          for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(g.n[i], g.sub[i] * g.factor[i]);
            EXPECT_EQ(g.n[i] % f[i], 0) << i;
            EXPECT_TRUE(smooth(g.sub[i] / (herm && i == 2 ? 2 : 1), 5)) << g.sub[i];
            EXPECT_GE(static_cast<double>(g.n[i]), (i == 2 ? c : a) / 0.5 - 1e-9);
          }
          EXPECT_EQ(g.n[0], g.n[1]);  // equal edges
          if (herm) { EXPECT_EQ(g.sub[2] % 2, 0); }
          // Three edges of at most 4 hold 64 points, below even the smallest budget of 900, so for
          // these budgets the subgrid has to fit.
          if (g.sub[0] * g.sub[1] * g.sub[2] > memory) { EXPECT_TRUE(g.sub[2] <= 4 && g.sub[1] <= 4 && g.sub[0] <= 4); }
        }
}

TEST(MapGrid, PrimeBelowTwoRefused) {
  Quiet q;
  ioxfft().PRIME = 1;
  const std::vector<std::int64_t> ops = ops_of({I});
  MapGrid g;
  EXPECT_FALSE(xfgrid2(MapGridInput{2.0, {30, 30, 30}, ops, 1, SYMMDEN, true}, g));
}

TEST(MapGrid, Xprime2) {
  struct Case {
    std::int64_t n, f, p, want;
  };
  // The result is the next multiple of both f and p whose quotient by p has no prime above 5. From
  // 43 with f = 2 and p = 7, 49 is odd, and 56 / 7 = 8 passes.
  for (const Case& c : std::vector<Case>{{13, 1, 1, 15}, {13, 4, 1, 16}, {21, 1, 3, 24}, {43, 2, 7, 56}, {7, 1, 1, 8}}) {
    std::int64_t n = c.n;
    xprime2(n, c.f, c.p, 5);
    EXPECT_EQ(n, c.want) << c.n << " " << c.f << " " << c.p;
  }
}

// P2 along b on a 4 x 4 x 4 grid: the 2-fold axes x, z in {0, 1/2} carry
// entries 2, and the unit with its mates covers the cell once.
TEST(MapMask, SiteSymmetryCounts) {
  Quiet q;
  const std::vector<std::int64_t> ops = ops_of({I, {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 0}}});
  // 0 <= x <= 1/2, whole b and c: duplicates on x = 0 and x = 1/2 are dropped by the check
  const std::array<std::int64_t, 6> brick{0, 0, 0, 2, 3, 3};
  std::vector<std::int64_t> mask(3 * 4 * 4, 1);
  const std::int64_t nasu = xasuchk(4, 4, 4, brick, mask, 2, ops, SYMMDEN);
  std::int64_t covered = 0;
  for (std::int64_t v : mask)
    if (v) covered += 2 / v;
  EXPECT_EQ(covered, 64);
  EXPECT_EQ(nasu, 40);  // 24 orbits of general points and the 16 points on the axes
  for (std::int64_t a = 0; a <= 2; a += 2)
    for (std::int64_t c = 0; c < 4; ++c)
      for (std::int64_t b = 0; b < 4; ++b) {
        const std::int64_t v = mask[static_cast<std::size_t>(a + 3 * (b + 4 * c))];
        // Off the axes, z = 1 and z = 3 are mates on these planes and just one is kept; which one
        // is left open here.
        const bool axis = c == 0 || c == 2;
        if (axis) { EXPECT_EQ(v, 2) << a << b << c; }
      }
}

}  // namespace
