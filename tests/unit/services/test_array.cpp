// Index lists from flags, reordering, renumbering, copies and searches, on the edge cases that matter.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "services/array.hpp"

namespace {

using namespace zeb;
using V = std::vector<std::int64_t>;

TEST(Array, IndexListsFromFlags) {
  const struct {
    V flags;
    V front;  // makind: the first count entries afterwards
    V free;   // mkfrat
  } cases[] = {
      {{0, 1, 1, 0, 2, 1}, {2, 3, 6}, {1, 4}},
      {{0, 0, 0}, {}, {1, 2, 3}},
      {{1, 0, 0}, {1}, {2, 3}},
      {{1, 1}, {1, 2}, {}},
      {{}, {}, {}},
      // Longer than a block of eight: ones at the block edges, a block of
      // other values only, all ones (each written where it is read), a tail.
      {{0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {8, 9, 18}, {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17}},
      {{2, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {17}, {2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}},
  };
  for (const auto& c : cases) {
    V f = c.flags;
    const std::int64_t n = makind(f);
    ASSERT_EQ(n, static_cast<std::int64_t>(c.front.size()));
    EXPECT_EQ(V(f.begin(), f.begin() + n), c.front);
    EXPECT_EQ(V(f.begin() + n, f.end()), V(c.flags.begin() + n, c.flags.end()));  // the rest as it was

    V list(c.flags.size(), -1);
    const std::int64_t m = mkfrat(c.flags, list);
    ASSERT_EQ(m, static_cast<std::int64_t>(c.free.size()));
    EXPECT_EQ(V(list.begin(), list.begin() + m), c.free);
  }
}

TEST(Array, ReorderByIndexList) {
  std::vector<double> a = {10, 20, 30}, w(3);
  aindr8(V{3, 1, 2}, a, w);
  EXPECT_EQ(a, (std::vector<double>{30, 10, 20}));

  V x = {5, 6, 7, 8}, wx(4);
  aindx4(V{4, 4, 1, 2}, x, wx);
  EXPECT_EQ(x, (V{8, 8, 5, 6}));

  std::vector<std::complex<double>> c = {{1, 1}, {2, 2}}, wc(2);
  aindc8(V{2, 1}, c, wc);
  EXPECT_EQ(c[0], std::complex<double>(2, 2));

  std::vector<std::string> s = {"CA", "N", "O"}, ws(3);
  aindc4(V{2, 3, 1}, s, ws);
  EXPECT_EQ(s, (std::vector<std::string>{"N", "O", "CA"}));

  std::vector<bool> l = {true, false, false}, wl(3);
  aindl4(V{2, 3, 1}, l, wl);
  EXPECT_EQ(l, (std::vector<bool>{false, false, true}));

  // An index outside 1..N leaves its element where it was.
  std::vector<double> b = {1, 2, 3}, wb(3);
  aindr8(V{0, 9, 1}, b, wb);
  EXPECT_EQ(b, (std::vector<double>{1, 2, 1}));

  std::vector<double> e, we;
  aindr8(V{}, e, we);
  EXPECT_TRUE(e.empty());
}

TEST(Array, Renumbering) {
  V list = {1, -3, 9999, 0};
  avalue(V{5, 6, 7}, list, 9999);
  EXPECT_EQ(list, (V{5, -7, 9999, 0}));
  V beyond = {4, -4, 2};
  avalue(V{5, 6, 7}, beyond, -1);
  EXPECT_EQ(beyond, (V{4, -4, 6}));
  V marked = {-1, 1};
  avalue(V{5}, marked, -1);  // the marker test comes first
  EXPECT_EQ(marked, (V{-1, 5}));
}

TEST(Array, CopiesAndFills) {
  V src = {1, 2, 3, 4, 5}, dst(5, 0);
  copyi4(src, dst);
  EXPECT_EQ(dst, src);
  // Down within one array: a plain shift.
  V a = {1, 2, 3, 4, 5};
  copyi4(std::span<const std::int64_t>(a).subspan(1), std::span<std::int64_t>(a).first(4));
  EXPECT_EQ(a, (V{2, 3, 4, 5, 5}));
  // Up within one array: in increasing order, as the loop it replaces.
  V b = {1, 2, 3, 4, 5};
  copyi4(std::span<const std::int64_t>(b).first(4), std::span<std::int64_t>(b).subspan(1));
  EXPECT_EQ(b, (V{1, 1, 1, 1, 1}));
  V untouched = {7, 8};
  copyi4(V{}, untouched);
  EXPECT_EQ(untouched, (V{7, 8}));

  std::vector<double> x = {1, 2}, y = {3, 4}, z = {5, 6}, xx(2), yy(2), zz(2);
  copyco(x, y, z, xx, yy, zz);
  EXPECT_EQ(zz, z);
  std::vector<double> p = {9, 9}, q = {8, 8}, r = {7, 7};
  swapco(xx, yy, zz, p, q, r);
  EXPECT_EQ(xx, (std::vector<double>{9, 9}));
  EXPECT_EQ(p, x);
  EXPECT_EQ(r, z);

  std::vector<float> f(3);
  fillr4(f, 2.5f);
  EXPECT_EQ(f, (std::vector<float>{2.5f, 2.5f, 2.5f}));
  std::vector<std::complex<double>> c(2);
  fillc8(c, {1, -1});
  EXPECT_EQ(c[1], std::complex<double>(1, -1));

  std::vector<double> s(3);
  vecadd(std::vector<double>{1, 2, 3}, std::vector<double>{10, 20, 30}, s);
  EXPECT_EQ(s, (std::vector<double>{11, 22, 33}));
  vecmul(std::vector<double>{1, 2, 3}, std::vector<double>{10, 20, 30}, s);
  EXPECT_EQ(s, (std::vector<double>{10, 40, 90}));
}

TEST(Array, Searches) {
  EXPECT_EQ(srchwd(V{4, 5, 5}, 5), 2);
  EXPECT_EQ(srchwd(V{4, 5}, 6), 0);
  EXPECT_EQ(srchwd(V{}, 6), 0);

  const std::vector<std::string> names = {"CA", "CB ", "CA", "N"};
  EXPECT_EQ(srchc4("CB", names, 1, 4, -1), 2);
  EXPECT_EQ(srchc4("CA  ", names, 2, 4, -1), 3);
  EXPECT_EQ(srchc4("O", names, 1, 4, -1), -1);
  EXPECT_EQ(srchc4("N", names, 1, 3, -1), -1);
  EXPECT_EQ(srchc4("N", names, 1, 99, -1), 4);  // never reads past the array

  const V a1 = {1, 1, 1}, a2 = {2, 3, 3}, a3 = {9, 9, 4};
  EXPECT_EQ(find52(a1, a2, a3, {}, {}, 1, 3, 4, 0, 0, 3, 2, -1), 2);  // NKEY 2: the third pair is not looked at
  EXPECT_EQ(find52(a1, a2, a3, {}, {}, 1, 3, 4, 0, 0, 3, 3, -1), 3);
  EXPECT_EQ(find52(a1, a2, a3, {}, {}, 1, 3, 5, 0, 0, 3, 3, -1), -1);
  EXPECT_EQ(find52(a1, a2, a3, {}, {}, 1, 2, 9, 0, 0, 0, 3, -1), -1);  // N = 0
  EXPECT_EQ(find52(a1, {}, {}, {}, {}, 1, 0, 0, 0, 0, 3, 1, -1), 1);
}

}  // namespace
