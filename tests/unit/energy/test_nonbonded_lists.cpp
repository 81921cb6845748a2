// Pair lists on the heap (block chains, per-pair storage) and the exclusion and 1-4 lists by exclusion mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "energy/nblist.hpp"
#include "services/heap.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/energy/test_nonbonded_fixture.hpp"

namespace zeb::test {
namespace {

// Exercises the block-chained pair lists, the heap storage kept per pair index and the exclusion
// builder. The list tests fill a chain with putnb, rewind it with resnb, read it back with getnb
// and release it with freenb, comparing the heap byte count before and after to prove that nothing
// stays allocated. The exclusion tests pass small molecules through makinb and compare its pairs
// with path lengths found independently by a graph search. The Lists fixture resets the heap and
// the shared Ibnd before each test and turns stops into exceptions.
std::int64_t current_bytes() {
  std::string t;
  qryalloc(2, t, 20);
  return std::stoll(t);
}

// Thrown by the report handlers so that a test can observe a stop with EXPECT_THROW.
struct Stop {};

class Lists : public test::SettingsTest {
 protected:
  // Each test begins with a new heap and an empty Ibnd, since both are shared state that byte
  // counts and pointers depend on.
  void SetUp() override {
    inithp();
    ibnd() = Ibnd{};
    ReportHandlers h;
    // Level -5 and lower ends the call under test; a milder level such as -4 returns, so the code
    // carries on after the warning.
    h.wrndie = [](std::int64_t level, std::string_view routine, std::string_view) {
      if (level <= -5) throw Stop{};
      (void)routine;
    };
    h.dsperr = [](std::string_view, std::string_view) {};
    h.die = [] { throw Stop{}; };
    set_report_handlers(h);
  }
};

// Gives n consecutive values, so iota(5, 7) is 5 to 11; an n of zero gives an empty vector.
std::vector<std::int64_t> iota(std::int64_t from, std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = from + k;
  return v;
}

TEST_F(Lists, BlocksFillRewindAndRelease) {
  const std::int64_t before = current_bytes();
  ListDescriptor d;
  ininb(d, 4);
  EXPECT_EQ(nb_block_count(d), 1);
  // NEXT_POS counts from 1, so four values in a block of four leave it at 5. A new block is added
  // only once another value arrives.
  putnb(iota(1, 4), d);  // exactly one block: the position stays past its end
  EXPECT_EQ(d.NEXT_POS, 5);
  EXPECT_EQ(nb_block_count(d), 1);
  putnb({}, d);  // an empty range changes nothing
  EXPECT_EQ(d.NEXT_POS, 5);
  // Seven more values fill the second block with 5 to 8 and put 9 to 11 into a third.
  putnb(iota(5, 7), d);  // into a new block and one more
  EXPECT_EQ(nb_block_count(d), 3);
  resnb(d);
  std::vector<std::int64_t> got(11);
  // Reads of 3, 0 and 8 values differ from the sizes written, so the last one starts inside the
  // first block and crosses two block boundaries.
  getnb(std::span<std::int64_t>(got).first(3), d);
  getnb({}, d);
  getnb(std::span<std::int64_t>(got).subspan(3), d);
  EXPECT_EQ(got, iota(1, 11));
  // Rewritten with one block's worth: the chain keeps its three blocks.
  resnb(d);
  putnb(iota(100, 4), d);
  EXPECT_EQ(nb_block_count(d), 3);
  // Four blocks' worth: exactly one more.
  resnb(d);
  putnb(iota(200, 16), d);
  EXPECT_EQ(nb_block_count(d), 4);
  resnb(d);
  got.assign(16, 0);
  getnb(got, d);
  EXPECT_EQ(got, iota(200, 16));
  // Release clears both chain pointers but keeps the block size.
  freenb(d);
  EXPECT_EQ(d.FIRST_BLOCK, 0);
  EXPECT_EQ(d.CURRENT_BLOCK, 0);
  EXPECT_EQ(d.BLOCK_SIZE, 4);
  EXPECT_EQ(current_bytes(), before);
}

// A stop inside the release (here a heap fault on the first block) leaves
// only live blocks in the chain, so a later release frees each once.
TEST_F(Lists, AReleaseStoppedHalfWayKeepsItsChainLive) {
  const std::int64_t before = current_bytes();
  ListDescriptor d;
  ininb(d, 4);
  // Ten values in blocks of four take three blocks, filled 4, 4 and 2.
  putnb(iota(1, 10), d);
  ASSERT_EQ(nb_block_count(d), 3);
  std::int64_t first = d.FIRST_BLOCK;
  const std::int64_t words = heap_block_length(first);
  ASSERT_GT(words, 0);
  // Indexing is from zero, so this is the word just past the block's length. Overwriting it makes
  // the heap report a fault when the block is freed.
  std::int64_t& trailer = heap_i8(first)[words];
  const std::int64_t saved = trailer;
  trailer = 99;
  testing::internal::CaptureStdout();
  EXPECT_THROW(freenb(d), Stop);
  flush_stdout();
  testing::internal::GetCapturedStdout();
  // The word must be put back before the block is freed by hand below, or that call would meet the
  // same fault.
  trailer = saved;
  // The count has dropped and the head has moved although the free failed, so freenb unlinks a
  // block before it frees it.
  EXPECT_EQ(nb_block_count(d), 2);
  EXPECT_NE(d.FIRST_BLOCK, first);
  // The unlinked block is still allocated and no chain reaches it any more, so the test has to
  // free it for the byte count to balance.
  frehp(first, words);
  freenb(d);  // frees the two left, each once
  EXPECT_EQ(d.FIRST_BLOCK, 0);
  EXPECT_EQ(current_bytes(), before);
}

TEST_F(Lists, ReadingPastTheEndStops) {
  ListDescriptor d;
  ininb(d, 3);
  // Five values take two blocks of three. The seven requested below exceed even the six slots in
  // those blocks.
  putnb(iota(1, 5), d);
  resnb(d);
  std::vector<std::int64_t> got(7, -1);
  testing::internal::CaptureStdout();
  EXPECT_THROW(getnb(got, d), Stop);
  flush_stdout();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Fatal error: reading beyond end of nonbonded LIST"), std::string::npos);
  freenb(d);
}

TEST_F(Lists, PerPairStorage) {
  const std::int64_t before = current_bytes();
  Ibnd& b = ibnd();
  const std::int64_t p = 7;
  // The first nine arguments are sizes for separate pieces of storage and the last is the pair
  // index. A positive size allocates, -1 leaves a piece as it is and 0 releases it, as the calls
  // below show.
  renbnd(10, 10, 20, 10, 10, 10, 3, 10, 4, p);
  EXPECT_EQ(b.INTRA_ATOMLEN(p), 10);
  EXPECT_NE(b.INTRA_ATOMPTR(p), 0);
  EXPECT_EQ(b.INTRA_LIST(p).BLOCK_SIZE, 10);
  EXPECT_EQ(b.IMAGE_ATOMLEN(p), 20);
  EXPECT_EQ(b.NATOM_OLD, 10);
  EXPECT_EQ(b.ONE4_LIST(p).BLOCK_SIZE, 3);
  EXPECT_EQ(b.EXCL_LEN(p), 4);
  const std::int64_t full = current_bytes();
  renbnd(-1, -1, -1, -1, -1, -1, -1, -1, -1, p);  // nothing
  EXPECT_EQ(current_bytes(), full);
  renbnd(-1, -1, -1, -1, 0, -1, -1, -1, -1, p);  // the saved coordinates alone
  EXPECT_EQ(b.XOLD_PTR, 0);
  EXPECT_EQ(b.NATOM_OLD, 0);
  EXPECT_NE(b.INTRA_ATOMPTR(p), 0);
  // Zero is also accepted for the saved coordinates, which the call before has already released.
  renbnd(0, 0, 0, 0, 0, 0, 0, 0, 0, p);
  EXPECT_EQ(b.INTRA_ATOMPTR(p), 0);
  EXPECT_EQ(b.INTRA_LIST(p).FIRST_BLOCK, 0);
  EXPECT_EQ(b.EXCL_PTR(p), 0);
  EXPECT_EQ(b.EXCL_LEN(p), 0);
  EXPECT_EQ(current_bytes(), before);
}

// ---- Exclusions ----

using Pair = std::pair<std::int64_t, std::int64_t>;
// The sets allow comparison without regard to order, while the vectors keep duplicates; a vector
// longer than its set means a pair was stored twice.
struct Excl {
  std::set<Pair> ex, one4;
  std::vector<Pair> ex_list, one4_list;  // in stored order
  std::string out;
};

// makinb on a small molecule (atoms 1..n, bonds, explicit exclusions per atom).
Excl exclusions(std::int64_t n, const std::vector<Pair>& bonds, std::int64_t mode,
                const std::vector<std::vector<std::int64_t>>& explicit_excl = {},
                std::vector<std::int64_t> membership = {}) {
  ExclusionInput in;
  in.natom = n;
  // Zero puts an atom in both selections, so by default no pair is pruned.
  if (membership.empty()) membership.assign(static_cast<std::size_t>(n), 0);
  std::vector<std::int64_t> bi, bj, inb, iblo;
  for (const Pair& b : bonds) bi.push_back(b.first), bj.push_back(b.second);
  for (std::int64_t i = 0; i < n; ++i) {
    if (static_cast<std::size_t>(i) < explicit_excl.size())
      for (std::int64_t j : explicit_excl[static_cast<std::size_t>(i)]) inb.push_back(j);
    // Each entry is the running end of that atom's part of inb. With the lists {8} and {6}, inb is
    // {8, 6} and iblo is {1, 2, 2, ...}; an atom without exclusions repeats the previous end.
    iblo.push_back(static_cast<std::int64_t>(inb.size()));
  }
  in.membership = membership;
  in.bond_i = bi, in.bond_j = bj, in.inb = inb, in.iblo = iblo;
  in.nbxmod = mode;
  const std::int64_t length = 400;
  std::vector<std::int64_t> ia(length), ja(length), ia14(length / 2), ja14(length / 2), counts(n), table(12 * n);
  ExclusionPairs out{ia, ja, ia14, ja14};
  testing::internal::CaptureStdout();
  const bool ok = makinb(in, counts, table, out);
  flush_stdout();
  Excl e;
  e.out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok);
  // Only the first nnbx entries are pairs; the rest of the arrays is spare room.
  for (std::int64_t k = 0; k < out.nnbx; ++k) e.ex.insert({ia[k], ja[k]}), e.ex_list.push_back({ia[k], ja[k]});
  for (std::int64_t k = 0; k < out.nnb14; ++k)
    e.one4.insert({ia14[k], ja14[k]}), e.one4_list.push_back({ia14[k], ja14[k]});
  return e;
}

// Collects the pairs whose shortest path is lo to hi bonds long. Unreachable atoms keep distance
// -1, so they drop out for a lo of 1 or more.
std::set<Pair> at_distance(std::int64_t n, const std::vector<Pair>& bonds, int lo, int hi) {
  // Path lengths by breadth-first search.
  std::vector<std::vector<std::int64_t>> adj(static_cast<std::size_t>(n + 1));
  for (const Pair& b : bonds) adj[b.first].push_back(b.second), adj[b.second].push_back(b.first);
  std::set<Pair> s;
  for (std::int64_t a = 1; a <= n; ++a) {
    std::vector<int> d(static_cast<std::size_t>(n + 1), -1);
    std::vector<std::int64_t> q{a};
    d[a] = 0;
    // The queue grows while it is scanned, so it is walked by index, which stays valid when the
    // vector reallocates.
    for (std::size_t h = 0; h < q.size(); ++h)
      for (std::int64_t x : adj[q[h]])
        if (d[x] < 0) d[x] = d[q[h]] + 1, q.push_back(x);
    for (std::int64_t b = a + 1; b <= n; ++b)
      if (d[b] >= lo && d[b] <= hi) s.insert({a, b});
  }
  return s;
}

TEST_F(Lists, ModesOnABranchedChain) {
  // 1-2-3-4-5-6 with a branch 3-7-8 and an explicit exclusion 1-8, 2-6.
  const std::vector<Pair> bonds = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {3, 7}, {7, 8}};
  // Both explicit pairs are four bonds apart, beyond the reach of the distance rule in every mode,
  // so they show up only through the sign of the mode.
  const std::vector<std::vector<std::int64_t>> expl = {{8}, {6}};
  const std::set<Pair> explicit_pairs = {{1, 8}, {2, 6}};
  for (std::int64_t mode : {0, 1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5}) {
    const Excl e = exclusions(8, bonds, mode, expl);
    // Modes 2, 3 and 4 exclude paths of up to 1, 2 and 3 bonds. Modes 5 and 6 exclude the same
    // paths as 4, hence the cap; 0 and 1 exclude none by distance.
    const std::int64_t m = std::min<std::int64_t>(std::llabs(mode), 4);
    std::set<Pair> want = m >= 2 ? at_distance(8, bonds, 1, m - 1) : std::set<Pair>{};
    // Explicit exclusions count only for a positive mode, so mode 1 yields just these two pairs
    // and mode 0 yields nothing.
    if (mode > 0) want.insert(explicit_pairs.begin(), explicit_pairs.end());
    EXPECT_EQ(e.ex, want) << "mode " << mode;
    std::set<Pair> want14;
    if (std::llabs(mode) == 5) {
      want14 = at_distance(8, bonds, 3, 3);
      if (mode > 0)
        for (const Pair& q : explicit_pairs) want14.erase(q);
    }
    EXPECT_EQ(e.one4, want14) << "mode " << mode;
    EXPECT_TRUE(std::is_sorted(e.ex_list.begin(), e.ex_list.end()));
    EXPECT_EQ(e.ex_list.size(), e.ex.size()) << "each exclusion once";
    // The count printed as exclusions leaves the 1-4 pairs out.
    char line[120];
    // In mode 5 there are 7 pairs at each of one, two and three bonds plus 2 explicit ones. Of
    // those 23 stored pairs, 7 are 1-4, so 16 are printed as exclusions.
    std::snprintf(line, sizeof line, " MAKINB: mode%4lld found%7zu exclusions and%7zu interactions(1-4)",
                  static_cast<long long>(mode), e.ex.size() - e.one4.size(), e.one4.size());
    EXPECT_NE(e.out.find(line), std::string::npos) << e.out;
  }
}

TEST_F(Lists, Rings) {
  // Six-membered ring: 1 and 4 are reached by two 1-4 paths, stored once.
  const std::vector<Pair> six = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 1}};
  const Excl e6 = exclusions(6, six, 5);
  EXPECT_EQ(e6.one4, (std::set<Pair>{{1, 4}, {2, 5}, {3, 6}}));
  EXPECT_EQ(e6.one4_list.size(), 3u);
  // All 6 * 5 / 2 pairs lie within three bonds: 6 bonded, 6 at two bonds and 3 across the ring.
  EXPECT_EQ(e6.ex.size(), 15u);
  // Five-membered ring: atoms two bonds apart one way and three the other are 1-3 only.
  const std::vector<Pair> five = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 1}};
  const Excl e5 = exclusions(5, five, 5);
  EXPECT_TRUE(e5.one4.empty());
  EXPECT_EQ(e5.ex.size(), 10u);
  // Three-membered ring: no pair of an atom with itself.
  const Excl e3 = exclusions(3, {{1, 2}, {2, 3}, {3, 1}}, 5);
  EXPECT_EQ(e3.ex.size(), 3u);
  EXPECT_TRUE(e3.one4.empty());
}

TEST_F(Lists, MembershipPrunesBothLists) {
  // 1-2-3-4: atoms 1, 2 first selection only, 3 both, 4 neither.
  const std::vector<Pair> chain = {{1, 2}, {2, 3}, {3, 4}};
  // A pair survives only if one atom is in the first selection and the other in the second. Pair
  // 1-2 has both atoms in the first alone, and atom 4 removes every pair it is in.
  const Excl e = exclusions(4, chain, 5, {}, {1, 1, 0, 9999});
  EXPECT_EQ(e.ex, (std::set<Pair>{{1, 3}, {2, 3}}));
  EXPECT_TRUE(e.one4.empty());
  // Here -1 means second selection only, so 1-4 joins the two selections and stays.
  const Excl f = exclusions(4, chain, 5, {}, {1, -1, 0, -1});
  EXPECT_EQ(f.one4, (std::set<Pair>{{1, 4}}));
}

TEST_F(Lists, TooManyBondsStops) {
  std::vector<Pair> star;
  // Atom 1 gets 13 partners, one more than the twelve table entries provided per atom.
  for (std::int64_t k = 2; k <= 14; ++k) star.push_back({1, k});
  ExclusionInput in;
  in.natom = 14;
  std::vector<std::int64_t> mem(14, 0), bi, bj, iblo(14, 0), inb;
  for (const Pair& b : star) bi.push_back(b.first), bj.push_back(b.second);
  in.membership = mem, in.bond_i = bi, in.bond_j = bj, in.iblo = iblo, in.inb = inb, in.nbxmod = 3;
  std::vector<std::int64_t> ia(200), ja(200), ia14(100), ja14(100), counts(14), table(12 * 14);
  ExclusionPairs out{ia, ja, ia14, ja14};
  testing::internal::CaptureStdout();
  EXPECT_THROW((void)makinb(in, counts, table, out), Stop);
  flush_stdout();
  EXPECT_NE(testing::internal::GetCapturedStdout().find(" %MAKINB-ERR: Too many bonds for atom    1 Check code"),
            std::string::npos);
  in.nbxmod = 2;  // 1-2 exclusions need no bond table
  testing::internal::CaptureStdout();
  EXPECT_TRUE(makinb(in, counts, table, out));
  flush_stdout();
  testing::internal::GetCapturedStdout();
  // One exclusion per bond, even though the same output object went through the stopped call.
  EXPECT_EQ(out.nnbx, 13);
}

TEST_F(Lists, FullArraysAskForMore) {
  const std::vector<Pair> chain = {{1, 2}, {2, 3}, {3, 4}, {4, 5}};
  ExclusionInput in;
  std::vector<std::int64_t> mem(5, 0), bi, bj, iblo(5, 0), inb;
  for (const Pair& b : chain) bi.push_back(b.first), bj.push_back(b.second);
  in.natom = 5, in.membership = mem, in.bond_i = bi, in.bond_j = bj, in.iblo = iblo, in.inb = inb, in.nbxmod = 5;
  std::vector<std::int64_t> counts(5), table(60);
  // Ten entries are needed, so all three lengths are too short. makinb reports this by returning
  // false instead of stopping, which lets a caller enlarge the arrays and try again.
  for (std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{8}}) {
    std::vector<std::int64_t> ia(length), ja(length), ia14(length / 2), ja14(length / 2);
    ExclusionPairs out{ia, ja, ia14, ja14};
    EXPECT_FALSE(makinb(in, counts, table, out)) << length;  // 4 + 3 + 2 pairs and a sentinel
  }
}

// upinb through a structure of atoms without bonds: the first attempt has no
// room for the sentinel, the second one does.
TEST_F(Lists, NoBondsResizeOnce) {
  nb_startup();
  const NbRun r = nb_run(
      "structure @" + std::string(ZEB_TEST_DATA) + "/nonbonded/two_pairs.psf end\n"
      "parameter nonbonded C1 0.1 3.0 0.1 3.0 nonbonded C2 0.2 3.5 0.2 3.5 end\n"
      "coor @" + std::string(ZEB_TEST_DATA) + "/nonbonded/two_pairs.pdb\n"
      "flags exclude * include vdw elec end\nparameter nbonds nbxmode=-5 end end\nenergy end\n");
  ASSERT_FALSE(r.aborted) << r.out;
  // Exactly one message shows that the retry had enough room and did not repeat.
  EXPECT_EQ(occurrences(r.out, " MAKINB: Ran out of space. RESIZING"), 1u) << r.out;
  EXPECT_TRUE(has(r.out, " MAKINB: mode  -5 found      0 exclusions and      0 interactions(1-4)")) << r.out;
}

}  // namespace
}  // namespace zeb::test
