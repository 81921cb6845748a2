// Word and character heap: a random run against a model, the fatal paths, traces, self-test, report, HeapArray.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/dmemory.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/heapvfy.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

using I64 = std::int64_t;

// Reporters that write as the plain ones do and stop with RunAborted.
void test_wrndie(I64 level, std::string_view routine, std::string_view message) {
  // The text goes out before the abort test, so it is written even for a level that lets the run
  // continue.
  wrout(" %" + std::string(routine) + " error encountered: " + std::string(message));
  // With ABORT_LEVEL 0, as SetUp leaves it, levels of 0 and below stop the run and positive ones
  // return.
  if (timer().ABORT_LEVEL >= level) die();
}
// Throwing lets a fatal stop unwind to capture_abort in the same process, so a test can read the
// output and go on to inspect the heap.
[[noreturn]] void test_die() { throw RunAborted{1}; }

std::string capture(const std::function<void()>& f) {
  // Text still buffered from before the call would otherwise land in the captured string and break
  // the exact comparisons.
  flush_stdout();
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    // The capture has to be ended before the exception travels on, because gtest accepts one
    // stdout capturer at a time and the next capture would fail.
    flush_stdout();
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  flush_stdout();
  return ::testing::internal::GetCapturedStdout();
}

// Runs f, which must stop the run; returns what it wrote.
std::string capture_abort(const std::function<void()>& f) {
  std::string out;
  bool aborted = false;
  flush_stdout();
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (const RunAborted&) {
    // Reaching the end of f without a stop leaves this false. The check below then fails with the
    // captured text as its message, but the text is still returned to the caller.
    aborted = true;
  }
  flush_stdout();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(aborted) << out;
  return out;
}

// Splits on newlines. A final newline adds no empty entry, so "a\n" and "a" both give one line and
// "" gives none.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// An allocator whose addresses lie 0..7 bytes past a multiple of 16, so word
// blocks get shifted too, and which can be told to refuse.  It remembers the
// size asked for each address it handed out.
struct Shifter {
  // Keyed by the address handed to the heap, not by malloc's own. overhead_of looks up the raw
  // address from a block's trailer here, and a released address is erased, so a stale one is not
  // found.
  std::unordered_map<std::uintptr_t, std::size_t> sizes;
  // A fixed start value makes the sequence of offsets repeat from run to run; TearDown puts it
  // back by assigning a fresh Shifter.
  std::uint32_t lcg = 12345;
  int forced_offset = -1;  // >= 0: always this offset
  bool refuse = false;
  int next_offset() {
    if (forced_offset >= 0) return forced_offset;
    lcg = lcg * 1103515245u + 12345u;
    // The offset comes from the upper half because the low bits of a generator modulo 2^32 repeat
    // after very few steps.
    return static_cast<int>((lcg >> 16) % 8);
  }
};
Shifter& shifter() {
  static Shifter s;
  return s;
}

// Layout from base: the size n in bytes 0..7, then the returned address p at 16 + off, with off
// itself in the byte just before p. At off 0 that byte is base[15], clear of the size. At off 7
// the data end at base + 23 + n, which is why callers ask malloc for n + 24.
unsigned char* place(unsigned char* base, std::size_t n, int off) {
  std::memcpy(base, &n, sizeof n);
  unsigned char* p = base + 16 + off;
  p[-1] = static_cast<unsigned char>(off);
  shifter().sizes[reinterpret_cast<std::uintptr_t>(p)] = n;
  return p;
}
// Inverse of place: the byte before p leads back to base, and base gives the size. p must be an
// address that place returned, since the byte before it is read unchecked.
unsigned char* base_of(void* p, int& off, std::size_t& n) {
  auto* q = static_cast<unsigned char*>(p);
  off = q[-1];
  unsigned char* base = q - 16 - off;
  std::memcpy(&n, base, sizeof n);
  return base;
}
void* s_alloc(std::size_t n) {
  if (shifter().refuse) return nullptr;
  auto* base = static_cast<unsigned char*>(std::malloc(n + 24));
  return base ? place(base, n, shifter().next_offset()) : nullptr;
}
// realloc keeps bytes at their distance from base, but the new address may have another offset, so
// the data are slid afterwards. A null return leaves the old area and its entry in sizes
// untouched, which a refused growth relies on.
void* s_realloc(void* p, std::size_t n) {
  if (shifter().refuse) return nullptr;
  int off = 0;
  std::size_t old = 0;
  unsigned char* base = base_of(p, off, old);
  auto* nb = static_cast<unsigned char*>(std::realloc(base, n + 24));
  if (!nb) return nullptr;
  // Erased after realloc has succeeded; on failure p is still a valid block and must stay known.
  shifter().sizes.erase(reinterpret_cast<std::uintptr_t>(p));
  const int off2 = shifter().next_offset();
  // The two ranges can overlap, hence memmove. It has to run before place, which writes the offset
  // byte: going from offset 0 to 5, that byte is nb + 20, the fifth data byte at the old position.
  std::memmove(nb + 16 + off2, nb + 16 + off, std::min(old, n));
  return place(nb, n, off2);
}
void s_free(void* p) {
  int off = 0;
  std::size_t n = 0;
  unsigned char* base = base_of(p, off, n);
  shifter().sizes.erase(reinterpret_cast<std::uintptr_t>(p));
  std::free(base);
}

// Common ground of the heap tests: fatal reports become exceptions, the counters start afresh, and
// TearDown fails a test that leaves blocks behind.
class HeapTest : public test::SettingsTest {
 protected:
  void SetUp() override {
    set_report_handlers({test_wrndie, nullptr, test_die});
    timer().MESSAGE_LEVEL = 5;
    timer().ABORT_LEVEL = 0;
    // Taken as a baseline instead of assuming zero, so blocks held from outside the test are not
    // blamed on it.
    live_before_ = dmemory_live_blocks();
    inithp();
  }
  void TearDown() override {
    // Put back before the next test starts; a forced offset or a refusal left in the Shifter would
    // otherwise carry over with it.
    set_raw_allocator({});
    shifter() = Shifter{};
    EXPECT_EQ(dmemory_live_blocks(), live_before_);
  }
  I64 live_before_ = 0;
};

// The allocator may only be swapped while no block is live.
#define USE_SHIFTER()                                                            \
  ASSERT_EQ(dmemory_live_blocks(), 0) << "blocks of other tests are still live"; \
  set_raw_allocator({s_alloc, s_realloc, s_free})

I64 counter(int code) { return dmemory_counter(code); }

// ---------------------------------------------------------------------------
// The random run: every call is checked against a model of blocks and counters.

struct ModelBlock {
  bool chars;
  I64 E;  // element bytes: 8 for words
  I64 n;
  I64 index;
  std::vector<unsigned char> bytes;  // the data the block must hold
};

// What the counters should read. A step changes cur_bytes and cur_ov, and check then raises the
// maxima from the result. A resize thus counts as one net change, and the heap must not count the
// old and new areas together in its peaks.
struct Model {
  std::vector<ModelBlock> blocks;
  I64 cur_bytes = 0, max_bytes = 0, cur_ov = 0, max_ov = 0;
};

// The address is worked out from the index at each use, since a resize may give the block a new
// index.
std::uintptr_t start_of(const ModelBlock& b) {
  return b.chars ? reinterpret_cast<std::uintptr_t>(heap_chars(b.index, b.E))
                 : reinterpret_cast<std::uintptr_t>(heap_i8(b.index));
}

// Overhead of a block as the raw area the allocator was asked for shows it;
// also checks the trailer and the placement of the block in its raw area.
I64 overhead_of(const ModelBlock& b) {
  // Behind the E * n data bytes sit two 8-byte words: the length, negative for a block that
  // carries extra bytes, and the raw address from the allocator. They are read with memcpy because
  // character data can end anywhere: 7 elements of 5 bytes put them at offsets 35 and 43.
  const std::uintptr_t start = start_of(b);
  I64 tlen = 0;
  std::uintptr_t raw = 0;
  std::memcpy(&tlen, reinterpret_cast<void*>(start + static_cast<std::uintptr_t>(b.E * b.n)), 8);
  std::memcpy(&raw, reinterpret_cast<void*>(start + static_cast<std::uintptr_t>(b.E * b.n) + 8), 8);
  EXPECT_EQ(std::abs(tlen), b.n);
  auto it = shifter().sizes.find(raw);
  EXPECT_NE(it, shifter().sizes.end()) << "trailer raw address not handed out";
  // The failed expectation above does not leave the function, and reading through the end iterator
  // would be undefined.
  if (it == shifter().sizes.end()) return 0;
  // A block may be moved up by at most E - 1 bytes inside its raw area. For words that is 7, so 10
  // words ask the allocator for 96 or 103 bytes and have an overhead of 16 or 23.
  const I64 extra = b.E - 1;
  const I64 plain = b.E * b.n + 16;
  const I64 asked = static_cast<I64>(it->second);
  EXPECT_TRUE(asked == plain || asked == plain + extra) << asked << " vs " << plain;
  // For one-byte elements extra is 0 and both sizes are equal, so the size alone would wrongly
  // mark the block as carrying extra bytes.
  const bool carries = asked == plain + extra && extra > 0;
  EXPECT_GE(start, raw);
  EXPECT_LE(start - raw, static_cast<std::uintptr_t>(extra));
  if (!carries) {
    EXPECT_EQ(start, raw);
  }
  // Zero has no sign, so an empty block cannot show in its trailer whether it carries extra bytes.
  if (b.n > 0) {
    EXPECT_EQ(tlen < 0, carries);
  }
  return 16 + (carries ? extra : 0);
}

// Starts at from, so that after a resize the surviving prefix stays as it was and just the added
// bytes get new values.
void fill_random(std::mt19937_64& rng, std::vector<unsigned char>& v, std::size_t from) {
  for (std::size_t k = from; k < v.size(); ++k) v[k] = static_cast<unsigned char>(rng());
}

void write_block(const ModelBlock& b) {
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!b.bytes.empty()) std::memcpy(reinterpret_cast<void*>(start_of(b)), b.bytes.data(), b.bytes.size());
}

// count may be less than the block: after a resize, only the part common to the old and new
// lengths has defined contents.
bool holds(const ModelBlock& b, std::size_t count) {
  return count == 0 || std::memcmp(reinterpret_cast<void*>(start_of(b)), b.bytes.data(), count) == 0;
}

TEST_F(HeapTest, RandomRunMatchesTheModel) {
  USE_SHIFTER();
  // The fixed seed repeats the same calls, so a step number in a failure message can be
  // reproduced.
  std::mt19937_64 rng(20240607);
  Model m;
  // Lengths that are not powers of two force start addresses that ordinary alignment does not
  // give, while 1 covers blocks that need no shift.
  const std::vector<I64> elems{1, 2, 3, 5, 8, 13, 80, 160};
  // Lengths: 15 in 100 are zero, 75 are 0..39 and 10 are 0..1499, so empty blocks are frequent and
  // a few large ones make areas move.
  auto pick_n = [&]() -> I64 {
    const int r = static_cast<int>(rng() % 100);
    if (r < 15) return 0;
    if (r < 90) return static_cast<I64>(rng() % 40);
    return static_cast<I64>(rng() % 1500);
  };
  // Gives the position in m.blocks of a random block of the wanted kind, or -1 if there is none;
  // the caller then skips the step.
  auto pick_block = [&](bool chars) -> int {
    std::vector<int> c;
    for (std::size_t k = 0; k < m.blocks.size(); ++k)
      if (m.blocks[k].chars == chars) c.push_back(static_cast<int>(k));
    return c.empty() ? -1 : c[rng() % c.size()];
  };
  // The caller must have updated cur_bytes and cur_ov first. A failed ASSERT leaves this lambda
  // but not the loop, so later steps still run after a mismatch.
  auto check = [&](I64 dbytes, I64 dov, const char* what, int step) {
    m.max_bytes = std::max(m.max_bytes, m.cur_bytes);
    m.max_ov = std::max(m.max_ov, m.cur_ov);
    ASSERT_EQ(counter(DM_DBYTES), dbytes) << what << " at " << step;
    ASSERT_EQ(counter(DM_DOVERH), dov) << what << " at " << step;
    ASSERT_EQ(counter(DM_CURBYTES), m.cur_bytes) << what << " at " << step;
    ASSERT_EQ(counter(DM_MAXBYTES), m.max_bytes) << what << " at " << step;
    ASSERT_EQ(counter(DM_CUROVERH), m.cur_ov) << what << " at " << step;
    ASSERT_EQ(counter(DM_MAXOVERH), m.max_ov) << what << " at " << step;
  };

  I64 shifted_words = 0, shifted_chars = 0, moved_resizes = 0;
  for (int step = 0; step < 100000; ++step) {
    const bool chars = rng() % 2 == 0;
    const int op = static_cast<int>(rng() % 10);
    const bool crowded = m.blocks.size() > 150;
    // op 0..3 creates, 4..6 releases and 7..9 resizes. With no blocks the step creates whatever op
    // says; above 150 it goes to the release branch, so the list stays at 151 or fewer.
    if ((op < 4 && !crowded) || m.blocks.empty()) {
      // New block, sometimes through the resize routine from index 0.
      ModelBlock b{chars, chars ? elems[rng() % elems.size()] : 8, pick_n(), 0, {}};
      const bool via_resize = rng() % 4 == 0;
      if (chars)
        b.index = via_resize ? creahp(0, 0, b.n, b.E) : callhp(b.n, b.E);
      else
        b.index = via_resize ? reahp(0, 0, b.n) : allhp(b.n);
      b.bytes.resize(static_cast<std::size_t>(b.E * b.n));
      fill_random(rng, b.bytes, 0);
      // The data area is filled to its last byte before overhead_of reads the trailer, so a block
      // placed too close to its trailer shows up at once.
      write_block(b);
      // Taken from the allocator's records and not from the counters, which keeps the comparison
      // in check independent.
      const I64 ov = overhead_of(b);
      if (ov > 16) ++(chars ? shifted_chars : shifted_words);
      m.cur_bytes += b.E * b.n;
      m.cur_ov += ov;
      m.blocks.push_back(std::move(b));
      // b has been moved from, so the sizes are read from the stored copy.
      check(m.blocks.back().E * m.blocks.back().n, ov, "new", step);
    } else if (op < 7 || crowded) {
      const int k = pick_block(chars);
      if (k < 0) continue;
      // A copy, because the release zeroes the index it is given and the entry is erased, while E
      // and n are still needed for the counters.
      ModelBlock b = m.blocks[static_cast<std::size_t>(k)];
      // Has to be read while the block is live; the trailer is gone after the release.
      const I64 ov = overhead_of(b);
      ASSERT_TRUE(holds(b, b.bytes.size())) << "release at " << step;
      if (b.chars)
        cfrehp(b.index, b.n, b.E);
      else
        frehp(b.index, b.n);
      ASSERT_EQ(b.index, 0);
      m.cur_bytes -= b.E * b.n;
      m.cur_ov -= ov;
      m.blocks.erase(m.blocks.begin() + k);
      check(-b.E * b.n, -ov, "release", step);
    } else {
      const int k = pick_block(chars);
      if (k < 0) continue;
      ModelBlock& b = m.blocks[static_cast<std::size_t>(k)];
      // The old trailer must be read before the resize, which may free or overwrite it.
      const I64 old_ov = overhead_of(b);
      const I64 old_n = b.n;
      const I64 new_n = pick_n();
      const std::uintptr_t old_start = start_of(b);
      const I64 arg = b.index;
      const I64 idx = b.chars ? creahp(b.index, old_n, new_n, b.E) : reahp(b.index, old_n, new_n);
      ASSERT_EQ(arg, b.index);  // the argument is left alone
      b.index = idx;
      b.n = new_n;
      if (start_of(b) != old_start) ++moved_resizes;
      // Bytes that survive: growing 3 elements of 5 to 8, or shrinking 8 to 3, keeps the first 15.
      const std::size_t keep = static_cast<std::size_t>(b.E * std::min(old_n, new_n));
      ASSERT_TRUE(holds(b, keep)) << "resize at " << step;
      b.bytes.resize(static_cast<std::size_t>(b.E * new_n));
      fill_random(rng, b.bytes, keep);
      write_block(b);
      const I64 ov = overhead_of(b);
      m.cur_bytes += b.E * (new_n - old_n);
      m.cur_ov += ov - old_ov;
      check(b.E * (new_n - old_n), ov - old_ov, "resize", step);
    }
    // A full comparison of the live blocks finds damage done to a neighbour by calls on other
    // blocks, which the per-step checks would notice only when that neighbour is next used.
    if (step % 5000 == 0) {
      for (const ModelBlock& b : m.blocks) ASSERT_TRUE(holds(b, b.bytes.size())) << "sweep at " << step;
    }
  }
  for (ModelBlock& b : m.blocks) {
    ASSERT_TRUE(holds(b, b.bytes.size()));
    if (b.chars)
      cfrehp(b.index, b.n, b.E);
    else
      frehp(b.index, b.n);
  }
  EXPECT_TRUE(is0alloc());
  EXPECT_EQ(counter(DM_CURBYTES), 0);
  EXPECT_EQ(counter(DM_CUROVERH), 0);
  // The peaks must outlive the blocks: releasing everything brings the current values to zero but
  // leaves the maxima.
  EXPECT_EQ(counter(DM_MAXBYTES), m.max_bytes);
  EXPECT_EQ(counter(DM_MAXOVERH), m.max_ov);
  // The run must have gone through the shifted and moving paths.
  EXPECT_GT(shifted_words, 100);
  EXPECT_GT(shifted_chars, 100);
  EXPECT_GT(moved_resizes, 100);
}

// ---------------------------------------------------------------------------
// Calls that do not match a live block end in "corrupt heap", without
// touching memory the heap does not own.

struct BadCall {
  // call gets both indices by value, so a routine that zeroes its argument changes the lambda's
  // own copy and the test can still reach the blocks.
  const char* name;
  const char* routine;
  std::function<void(I64 word_block, I64 char_block)> call;
};

TEST_F(HeapTest, CallsOnNoLiveBlockEndInCorruptHeap) {
  const std::vector<BadCall> cases{
      {"word release, short length", "FREHP", [](I64 w, I64) { frehp(w, 9); }},
      {"word release, long length", "FREHP", [](I64 w, I64) { frehp(w, 11); }},
      {"word release, index off by one", "FREHP", [](I64 w, I64) { I64 i = w + 1; frehp(i, 10); }},
      {"word release of index 0", "FREHP", [](I64, I64) { I64 i = 0; frehp(i, 5); }},
      {"word release far away", "FREHP", [](I64, I64) { I64 i = I64{1} << 50; frehp(i, 3); }},
      {"word release at a negative index", "FREHP", [](I64, I64) { I64 i = -(I64{1} << 40); frehp(i, 3); }},
      {"word resize with the wrong old length", "REAHP", [](I64 w, I64) { reahp(w, 12, 20); }},
      {"word resize of index 0 with old length 4", "REAHP", [](I64, I64) { reahp(0, 4, 20); }},
      {"character block released as words", "FREHP", [](I64, I64 c) { frehp(c, 7); }},
      {"word block released as characters", "CFREHP", [](I64 w, I64) { cfrehp(w, 10, 8); }},
      {"character release, wrong element length", "CFREHP", [](I64, I64 c) { cfrehp(c, 7, 4); }},
      {"character release, wrong length", "CFREHP", [](I64, I64 c) { cfrehp(c, 6, 5); }},
      {"character resize, wrong old length", "CREAHP", [](I64, I64 c) { creahp(c, 8, 9, 5); }},
  };
  for (const BadCall& bc : cases) {
    SCOPED_TRACE(bc.name);
    // Both blocks are made anew for each case: 10 words and 7 elements of 5 bytes, 80 + 35 = 115
    // bytes that the refused call must leave counted.
    const I64 w = allhp(10);
    const I64 c = callhp(7, 5);
    const I64 bytes = counter(DM_CURBYTES);
    const std::string out = capture_abort([&] { bc.call(w, c); });
    // Compared whole, so any further output from the failing call fails the test too.
    EXPECT_EQ(out, fmt::format(" %{} error encountered: corrupt heap\n", bc.routine));
    EXPECT_EQ(counter(DM_CURBYTES), bytes);
    EXPECT_EQ(heap_block_length(w), 10);  // still live and whole
    // The release sets its argument to 0, so it needs a variable it can change; w and c are const.
    I64 wi = w, ci = c;
    frehp(wi, 10);
    cfrehp(ci, 7, 5);
  }
  EXPECT_TRUE(is0alloc());
}

TEST_F(HeapTest, DoubleReleaseAndOverwrittenTrailerEndInCorruptHeap) {
  I64 a = allhp(10);
  // frehp zeroes a, so without this copy the second release would test index 0 and not a stale
  // index.
  const I64 copy = a;
  frehp(a, 10);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(capture_abort([&] { I64 i = copy; frehp(i, 10); }), " %FREHP error encountered: corrupt heap\n");

  I64 c = callhp(3, 80);
  const I64 ccopy = c;
  cfrehp(c, 3, 80);
  EXPECT_EQ(capture_abort([&] { I64 i = ccopy; cfrehp(i, 3, 80); }), " %CFREHP error encountered: corrupt heap\n");

  // Writing one word past the end breaks the trailer; mending it lets the release pass.
  I64 b = allhp(4);
  // Behind the 4 data words, w[4] is the trailer's length and w[5] its raw address.
  I64* w = heap_i8(b);
  const I64 saved = w[4];
  // 5 matches neither 4 nor -4, the two forms that a block of 4 words can have, so both the
  // release and the resize must refuse.
  w[4] = 5;
  EXPECT_EQ(capture_abort([&] { I64 i = b; frehp(i, 4); }), " %FREHP error encountered: corrupt heap\n");
  EXPECT_EQ(capture_abort([&] { reahp(b, 4, 8); }), " %REAHP error encountered: corrupt heap\n");
  w[4] = saved;
  const std::uintptr_t raw = static_cast<std::uintptr_t>(w[5]);
  // The length is right again here, so this refusal must come from the raw address alone.
  w[5] = static_cast<I64>(raw + 16);
  EXPECT_EQ(capture_abort([&] { I64 i = b; frehp(i, 4); }), " %FREHP error encountered: corrupt heap\n");
  w[5] = static_cast<I64>(raw);
  // Works only because the three refused calls above left the block live and in place.
  frehp(b, 4);
  EXPECT_TRUE(is0alloc());
}

TEST_F(HeapTest, BadRequestsStopWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<std::string> lines;
  };
  // The range cases sit on different limits. 2^60 words are 2^63 bytes, one more than a signed
  // 64-bit integer holds. 2^60 - 1 words are 2^63 - 8 bytes, which fit until the 16 trailer bytes
  // are added. 2^40 elements of 2^24 bytes make 2^64. One element of 2^33 bytes fits as a total,
  // but its length does not fit in 32 bits.
  const std::vector<Case> cases{
      {"negative allhp", [] { allhp(-1); }, {" %ALLHP error encountered: requested length is less than zero"}},
      {"negative reahp", [] { reahp(0, 0, -3); }, {" %REAHP error encountered: requested length is less than zero"}},
      {"negative callhp", [] { callhp(-2, 4); }, {" %CALLHP error encountered: requested length is less than zero"}},
      {"negative callhp element", [] { callhp(2, -4); },
       {" %CALLHP error encountered: requested length is less than zero"}},
      {"negative creahp", [] { creahp(0, 0, -1, 4); },
       {" %CREAHP error encountered: requested length is less than zero"}},
      {"negative creahp element", [] { creahp(0, 0, 1, -4); },
       {" %CREAHP error encountered: requested length is less than zero"}},
      {"release with length -1", [] { I64 i = 0; frehp(i, -1); },
       {" dmemory error code =   -119", " %FREHP error encountered: fatal coding error"}},
      {"character element length 0", [] { callhp(5, 0); },
       {" dmemory error code =   -230", " %CALLHP error encountered: fatal coding error"}},
      {"word count beyond the integer range", [] { allhp(I64{1} << 60); },
       {" %ALLHP error encountered: out of INTEGER range"}},
      {"word resize beyond the integer range", [] { reahp(0, 0, (I64{1} << 60) - 1); },
       {" %REAHP error encountered: out of INTEGER range"}},
      {"character bytes beyond the integer range", [] { callhp(I64{1} << 40, I64{1} << 24); },
       {" %CALLHP error encountered: out of INTEGER range"}},
      {"element length beyond 32 bits", [] { callhp(1, I64{1} << 33); },
       {" %CALLHP error encountered: out of INTEGER range"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(capture_abort(c.call)), c.lines);
    // A refused request must leave neither a block nor a trace in the counters.
    EXPECT_EQ(dmemory_live_blocks(), live_before_);
    EXPECT_EQ(counter(DM_CURBYTES), 0);
  }
}

// Even with ABORT=OFF, where wrndie returns, a heap failure stops the run.
TEST_F(HeapTest, HeapFailuresStopWhateverTheAbortLevel) {
  // At -6, test_wrndie returns for any level above -6, so the stop has to come from the heap after
  // the report.
  timer().ABORT_LEVEL = -6;
  EXPECT_EQ(capture_abort([] { allhp(-1); }), " %ALLHP error encountered: requested length is less than zero\n");
  EXPECT_EQ(capture_abort([] { I64 i = 0; frehp(i, 3); }), " %FREHP error encountered: corrupt heap\n");
}

// Builds the 11 expected lines. bytes must come already padded to the 11-character field, as the
// callers below do.
std::vector<std::string> memory_block(const std::string& caller, const std::string& bytes) {
  const std::string rule = " " + std::string(57, '-');
  return {" " + caller + ": request for " + bytes + " bytes",
          rule,
          " There is not enough memory available to the program.",
          " This may be because of too little physical memory (RAM)",
          " or too little swap space on the machine. It could also be",
          " the result of user or system limits. On most Unix systems",
          " the \"limit\" command can be used to check the current user",
          " limits. Please check that the datasize, memoryuse and",
          " vmemoryuse limits are set at a large enough value.",
          rule,
          " %" + caller + " error encountered: not enough memory available"};
}

TEST_F(HeapTest, RefusedMemoryGivesTheMemoryBlock) {
  USE_SHIFTER();
  shifter().refuse = true;
  // The figure is the data alone, 100 * 8, without the 16 trailer bytes.
  EXPECT_EQ(lines_of(capture_abort([] { allhp(100); })), memory_block("ALLHP", "        800"));
  EXPECT_EQ(counter(DM_CURBYTES), 0);
  EXPECT_EQ(lines_of(capture_abort([] { callhp(3, 80); })), memory_block("CALLHP", "        240"));
  shifter().refuse = false;

  // A refused growth leaves the block as it was.
  I64 b = allhp(3);
  for (int k = 0; k < 3; ++k) heap_i8(b)[k] = 7 + k;
  shifter().refuse = true;
  // A resize reports its growth and not the new size: (1000 - 3) * 8 = 7976.
  EXPECT_EQ(lines_of(capture_abort([&] { reahp(b, 3, 1000); })), memory_block("REAHP", "       7976"));
  shifter().refuse = false;
  EXPECT_EQ(heap_block_length(b), 3);
  EXPECT_EQ(heap_i8(b)[2], 9);
  EXPECT_EQ(counter(DM_CURBYTES), 24);
  frehp(b, 3);
  EXPECT_TRUE(is0alloc());
}

TEST_F(HeapTest, AHugeRequestFailsThroughTheHeapNotAnException) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stops on such requests itself";
#else
  // 2^58 words are 2^61 bytes, which pass the integer range check, so the refusal comes from the
  // allocator itself.
  const std::vector<std::string> out = lines_of(capture_abort([] { allhp(I64{1} << 58); }));
  // An ASSERT, since out[10] below would read past the end of a shorter list.
  ASSERT_EQ(out.size(), 11u);
  EXPECT_EQ(out[0], " ALLHP: request for 2305843009213693952 bytes");  // 2^61 bytes: the field widens
  EXPECT_EQ(out[10], " %ALLHP error encountered: not enough memory available");
  EXPECT_EQ(dmemory_live_blocks(), live_before_);
#endif
}

// ---------------------------------------------------------------------------

TEST_F(HeapTest, ZeroLengthBlocksAndFreshResizes) {
  I64 z = allhp(0);
  // A live empty block has a nonzero index, which keeps it apart from 0, the index that stands for
  // no block.
  EXPECT_NE(z, 0);
  EXPECT_EQ(counter(DM_CURBYTES), 0);
  EXPECT_EQ(counter(DM_CUROVERH), 16);
  EXPECT_EQ(heap_i8(z)[0], 0);  // the trailer is the whole block
  frehp(z, 0);
  EXPECT_TRUE(is0alloc());

  // With index 0 and old length 0 the resize routine acts as an allocation.
  I64 g = reahp(0, 0, 5);
  EXPECT_EQ(heap_block_length(g), 5);
  for (int k = 0; k < 5; ++k) heap_r8(g)[k] = k + 0.5;
  const I64 g2 = reahp(g, 5, 0);
  EXPECT_EQ(heap_block_length(g2), 0);
  const I64 g3 = reahp(g2, 0, 2);  // a live zero-length block grows in place of a fresh one
  // The overhead stays at 16 through the growth; a second block beside the old one would show as a
  // change of 16.
  EXPECT_EQ(counter(DM_DOVERH), 0);
  I64 f = g3;
  frehp(f, 2);
  EXPECT_TRUE(is0alloc());
}

// A zero-length trailer cannot carry the shift sign; the extra bytes of a
// shifted zero-length block must still leave the counters on release.
TEST_F(HeapTest, ShiftedZeroLengthBlocksGiveBackTheirOverhead) {
  USE_SHIFTER();
  shifter().forced_offset = 3;
  I64 w = allhp(0);
  // 16 for the trailer plus the 7 spare bytes of an 8-byte element; the character block below adds
  // another 23.
  EXPECT_EQ(counter(DM_CUROVERH), 23);
  I64 c = callhp(0, 8);
  EXPECT_EQ(counter(DM_CUROVERH), 46);
  const I64 w2 = reahp(w, 0, 0);
  // The resized block carries the same 23 bytes, so the change is nil although nothing in its
  // trailer tells of the 7.
  EXPECT_EQ(counter(DM_DOVERH), 0);
  I64 w3 = w2;
  frehp(w3, 0);
  EXPECT_EQ(counter(DM_DOVERH), -23);
  cfrehp(c, 0, 8);
  EXPECT_EQ(counter(DM_DOVERH), -23);
  EXPECT_TRUE(is0alloc());
}

TEST_F(HeapTest, ShiftedWordBlockKeepsItsContentsWhenTheShiftChanges) {
  USE_SHIFTER();
  shifter().forced_offset = 5;
  I64 b = allhp(6);
  EXPECT_EQ(counter(DM_CUROVERH), 23);
  // The length is stored negated, which marks a block that carries the spare bytes.
  EXPECT_EQ(heap_i8(b)[6], -6);
  for (int k = 0; k < 6; ++k) heap_i8(b)[k] = 100 + k;
  // Word blocks start on a multiple of 8, so raw offset 5 puts the data 3 bytes up, while offsets
  // 0, 2, 7 and 1 need 0, 6, 1 and 7. The words must follow at each change or they would be read
  // from the wrong place.
  for (int off : {0, 2, 7, 1}) {
    shifter().forced_offset = off;
    b = reahp(b, 6, 6);
    for (int k = 0; k < 6; ++k) ASSERT_EQ(heap_i8(b)[k], 100 + k) << off;
  }
  frehp(b, 6);
  EXPECT_TRUE(is0alloc());
  EXPECT_EQ(counter(DM_MAXOVERH), 23);
}

TEST_F(HeapTest, TraceLinesAtDebug) {
  timer().MESSAGE_LEVEL = 15;
  I64 idx = 0;
  std::string out = capture([&] { idx = allhp(100); });
  // The index differs from run to run, so it is formatted into the expected text; the other
  // figures are fixed, 100 words making 800 bytes and 16 of overhead.
  EXPECT_EQ(out, fmt::format(" '@DM' 'I'      0 'ALLHP'          -1         100           0 {:>11}\n"
                             " ALLHP: delem=        100 dbytes=        800 doverh=         16 total="
                             "        800 overh=         16\n",
                             ff::I(idx, 11)));
  out = capture([&] { frehp(idx, 100); });
  // at() throws if the second line is missing, where [] would read past the end.
  EXPECT_EQ(lines_of(out).at(1),
            " FREHP: delem=       -100 dbytes=       -800 doverh=        -16 total=          0 overh=          0");
  I64 c = 0;
  out = capture([&] { c = callhp(2, 5); });
  EXPECT_EQ(lines_of(out).at(0), fmt::format(" '@DM' 'C'      5 'CALLHP'          -1           2           0 {}", ff::I(c, 11)));
  // The traces appear at 15 and are gone at 10.
  timer().MESSAGE_LEVEL = 10;
  EXPECT_EQ(capture([&] { cfrehp(c, 2, 5); }), "");
}

// A release traced past a harness's output cap, from a destructor that cannot
// throw (a block owner held by unique_ptr): the trace is written, and the run
// stops at the next output instead of ending the process.
TEST_F(HeapTest, AReleaseTracedPastTheOutputCapStopsAtTheNextOutput) {
  struct Owner {
    HeapArray<double> a{4};
  };
  auto owner = std::make_unique<Owner>();
  timer().MESSAGE_LEVEL = 15;
  // Ten bytes are fewer than one trace line, so the trace of the release is itself what passes the
  // cap.
  run_limits().output_bytes = 10;
  const std::string out = capture_abort([&] {
    // This runs the HeapArray destructor inside unique_ptr, where an exception would end the
    // process through std::terminate. The stop therefore has to wait for the wrout that follows.
    owner.reset();
    wrout(" not written");
  });
  // Reached because capture_abort catches the stop; with the cap still set, output of later tests
  // would stop them too.
  run_limits() = RunLimits{};
  EXPECT_NE(out.find(" FREHP: delem=         -8"), std::string::npos) << out;
  EXPECT_NE(out.find(" %RUN-LIMIT: output cap of this run reached"), std::string::npos) << out;
  EXPECT_EQ(out.find("not written"), std::string::npos) << out;
  EXPECT_TRUE(is0alloc());
}

TEST_F(HeapTest, CounterText) {
  I64 c = callhp(1, 5);
  cfrehp(c, 1, 5);
  std::string t;
  // Code 1 gives the byte change of the last call and 2 the bytes in use; -1 and -2 give the same
  // two for the overhead.
  qryalloc(1, t, 11);
  EXPECT_EQ(t, "         -5");
  I64 b = allhp(100);
  qryalloc(2, t, 11);
  EXPECT_EQ(t, "        800");
  qryalloc(2, t, 3);
  EXPECT_EQ(t, "800");
  // 800 needs three places, so a field of two is filled with stars, not cut to some wrong number.
  qryalloc(2, t, 2);
  EXPECT_EQ(t, "**");
  qryalloc(-2, t, 40);
  EXPECT_EQ(t, std::string(38, ' ') + "16");
  frehp(b, 100);
  qryalloc(-1, t, 3);
  EXPECT_EQ(t, "-16");
  qryalloc(-1, t, 2);
  EXPECT_EQ(t, "**");

  // The field has 11 places, sign included: 12345678901 just fills it, its negative needs 12 and
  // becomes stars. INT64_MIN is there because its absolute value does not fit in 64 bits.
  const std::vector<std::pair<I64, std::string>> table{
      {0, "          0"},           {-5, "         -5"},          {9999999999, " 9999999999"},
      {12345678901, "12345678901"}, {-1234567890, "-1234567890"}, {-12345678901, "***********"},
      {123456789012, "***********"}, {INT64_MIN, "***********"},
  };
  for (const auto& [v, text] : table) EXPECT_EQ(counter_text(v, 11), text) << v;

  EXPECT_EQ(capture_abort([&] { qryalloc(4, t, 11); }), " %QRYALLOC error encountered: Fatal coding error.\n");
}

TEST_F(HeapTest, DigitsOfACounter) {
  I64 b = allhp(1000);  // 8000 bytes
  std::array<int, 40> d{};
  // The digits come lowest first, so 8000 is 0, 0, 0, 8 and the result is their count.
  ASSERT_EQ(zebqalloc(DM_CURBYTES, d), 4);
  EXPECT_EQ((std::vector<int>{d[0], d[1], d[2], d[3]}), (std::vector<int>{0, 0, 0, 8}));
  std::array<int, 3> small{};
  // Four digits do not fit in three places, and 0 reports that; an unknown code gives 0 as well.
  EXPECT_EQ(zebqalloc(DM_CURBYTES, small), 0);
  EXPECT_EQ(zebqalloc(7, d), 0);
  frehp(b, 1000);
  // The sign is carried by the count: a change of -8000 has four digits and gives -4.
  ASSERT_EQ(zebqalloc(DM_DBYTES, d), -4);
  // Zero still has one digit, which keeps it apart from the 0 returned on failure.
  ASSERT_EQ(zebqalloc(DM_CURBYTES, d), 1);
  EXPECT_EQ(d[0], 0);
}

TEST_F(HeapTest, GuardsOfTheStaticRecords) {
  // Starts out true, so a check that leaves its argument unset would be noticed.
  bool err = true;
  chkshpa(err);
  EXPECT_FALSE(err);
  const std::vector<I64> words{13, 218491, 1524694590, 1767098126};
  for (std::size_t k = 0; k < words.size(); ++k) EXPECT_EQ(heap_i8(0)[k], words[k]);
  EXPECT_EQ(heap_i8(0)[15], 1492503831);
  EXPECT_EQ(std::string(heap_chars(0, 1), 16), "NEHGBILKFMPOJADC");

  heap_i8(0)[7] += 1;
  chkshpa(err);
  EXPECT_TRUE(err);
  EXPECT_EQ(capture_abort([] { prinhp(); }), " %PRINHP error encountered: static heap array(s) corrupted.\n");
  // The word is mended first, so the next failure can only come from the character record.
  heap_i8(0)[7] -= 1;
  heap_chars(0, 1)[15] = 'X';
  chkshpa(err);
  EXPECT_TRUE(err);
  // inithp writes the guards again, which clears the damage done to the last character.
  inithp();
  chkshpa(err);
  EXPECT_FALSE(err);
}

TEST_F(HeapTest, ReportLines) {
  // With nothing in use the report is silent at level 5 but written at 15.
  EXPECT_EQ(capture([] { prinhp(); }), "");
  timer().MESSAGE_LEVEL = 15;
  EXPECT_EQ(capture([] { prinhp(); }),
            " HEAP: maximum use      =           0 current use      =           0 bytes\n"
            " HEAP: maximum overhead =           0 current overhead =           0 bytes\n");
  timer().MESSAGE_LEVEL = 5;
  I64 b = allhp(100);
  // Released again at once, this block shows in the peaks alone: (100 + 20) * 8 = 960 bytes and 2
  // * 16 = 32 of overhead.
  I64 s = allhp(20);
  frehp(s, 20);
  EXPECT_EQ(capture([] { prinhp(); }),
            " HEAP: maximum use      =         960 current use      =         800 bytes\n"
            " HEAP: maximum overhead =          32 current overhead =          16 bytes\n");
  frehp(b, 100);
  // Silent although the peaks are not zero: at this level the report depends on what is still in
  // use.
  EXPECT_EQ(capture([] { prinhp(); }), "");

  USE_SHIFTER();
  shifter().forced_offset = 4;
  // Starts the peaks again, so the next report shows 800 and not the 960 from above.
  inithp();
  b = allhp(100);
  EXPECT_EQ(capture([] { prinhp(); }),
            " HEAP: maximum use      =         800 current use      =         800 bytes\n"
            " HEAP: maximum overhead =          23 current overhead =          23 bytes\n");
  frehp(b, 100);
}

// ---------------------------------------------------------------------------

TEST_F(HeapTest, SelfTestPassesAndTitlesItsExercises) {
  std::vector<std::string> titles;
  for (int k = 0; k <= 10; ++k) titles.push_back(" HEAP EXERCISE " + std::to_string(k));
  for (I64 level : {0, 5, 9}) {
    timer().MESSAGE_LEVEL = level;
    // Set to true before the call, so the self-test has to clear it to pass.
    bool err = true;
    EXPECT_EQ(capture([&] { heapvfy(err); }), "") << level;
    EXPECT_FALSE(err);
    EXPECT_TRUE(is0alloc());
  }
  for (I64 level : {10, 14}) {
    timer().MESSAGE_LEVEL = level;
    bool err = true;
    EXPECT_EQ(lines_of(capture([&] { heapvfy(err); })), titles) << level;
    EXPECT_FALSE(err);
  }
  timer().MESSAGE_LEVEL = 15;
  bool err = true;
  const std::vector<std::string> out = lines_of(capture([&] { heapvfy(err); }));
  EXPECT_FALSE(err);
  std::vector<std::string> seen;
  I64 traces = 0;
  for (const std::string& l : out) {
    // At level 15 a line must be a title or one of the two trace forms; anything else, such as an
    // error report, fails the test.
    if (l.rfind(" HEAP EXERCISE ", 0) == 0)
      seen.push_back(l);
    else if (l.rfind(" '@DM' '", 0) == 0 || l.find(": delem=") != std::string::npos)
      ++traces;
    else
      ADD_FAILURE() << "unexpected line: " << l;
  }
  EXPECT_EQ(seen, titles);
  EXPECT_GT(traces, 400);
  EXPECT_TRUE(is0alloc());
}

TEST_F(HeapTest, SelfTestPassesWithShiftedWordBlocks) {
  USE_SHIFTER();
  bool err = true;
  heapvfy(err);
  EXPECT_FALSE(err);
  EXPECT_TRUE(is0alloc());
  // 1024 bytes is the overhead of 64 unshifted blocks at 16 each.
  EXPECT_GT(counter(DM_MAXOVERH), 64 * 16);
}

TEST_F(HeapTest, SelfTestFailsOnAHeapInUse) {
  // The self-test expects to start from an empty heap, so one live word is enough to make it fail;
  // the release below shows the block survived it.
  I64 b = allhp(1);
  bool err = false;
  heapvfy(err);
  EXPECT_TRUE(err);
  frehp(b, 1);
  EXPECT_TRUE(is0alloc());
}

TEST_F(HeapTest, PatternRoutines) {
  std::string s(12, ' ');
  // Three strings of 4 letters filled in one running alphabet. The longer case has 30 letters and
  // starts again at A after Z.
  hvfyss(s.data(), 4, 4, 3);
  EXPECT_EQ(s, "ABCDEFGHIJKL");
  EXPECT_FALSE(hvfycs(s.data(), 4, 3));
  std::string long_one(30, ' ');
  hvfyss(long_one.data(), 10, 10, 3);
  EXPECT_EQ(long_one, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD");
  // Position 27 holds B and lies in the third string, positions 20..29. Checking three strings
  // finds the change, checking the first two does not.
  long_one[27] = 'Q';
  EXPECT_TRUE(hvfycs(long_one.data(), 10, 3));
  EXPECT_FALSE(hvfycs(long_one.data(), 10, 2));
  EXPECT_EQ(capture_abort([&] { hvfyss(s.data(), 4, 3, 3); }),
            " %HVFYSS error encountered: LEN(STR(1)) .NE. LSTR\n");
}

// ---------------------------------------------------------------------------

template <class T>
class HeapArrayTest : public HeapTest {};
using ElementTypes = ::testing::Types<std::int64_t, bool, double, float, std::complex<double>, std::complex<float>>;
TYPED_TEST_SUITE(HeapArrayTest, ElementTypes);

template <class T>
T value_for(int k) {
  // k * 3 + 1 is nonzero for the k used here, so as a bool it would be true throughout and could
  // not show a misplaced element; true at every third k can.
  if constexpr (std::is_same_v<T, bool>)
    return k % 3 == 0;
  else
    return static_cast<T>(k * 3 + 1);
}

TYPED_TEST(HeapArrayTest, OwnsOneBlockSizedByItsRoutine) {
  using T = TypeParam;
  // Words per element as the size routines give them.
  const I64 per = std::is_same_v<T, std::complex<double>> ? 4
                  : (std::is_same_v<T, double> || std::is_same_v<T, std::complex<float>>) ? 2
                                                                                            : 1;
  {
    HeapArray<T> a(10);
    EXPECT_EQ(a.size(), 10);
    EXPECT_EQ(a.heap_length(), 10 * per);
    // For double, 10 elements make 20 words and 160 bytes; for complex<double>, 40 words and 320
    // bytes.
    EXPECT_EQ(heap_block_length(a.index()), 10 * per);
    EXPECT_EQ(counter(DM_CURBYTES), 80 * per);
    auto s = a.span();
    ASSERT_EQ(s.size(), 10u);
    for (int k = 0; k < 10; ++k) s[static_cast<std::size_t>(k)] = value_for<T>(k);
    a.resize(25);
    EXPECT_EQ(counter(DM_CURBYTES), 200 * per);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(a[k], value_for<T>(k));
    a.resize(4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(a.span()[static_cast<std::size_t>(k)], value_for<T>(k));

    HeapArray<T> b(std::move(a));
    EXPECT_FALSE(a.allocated());
    EXPECT_EQ(b.size(), 4);
    HeapArray<T> c;
    c = std::move(b);
    EXPECT_EQ(c[3], value_for<T>(3));
    // Still the overhead of a single block after two moves: ownership passes on and nothing is
    // copied.
    EXPECT_EQ(counter(DM_CUROVERH), 16);

    // An index handed across and taken back.
    const I64 n = c.size();
    // From here until adopt no object owns the block, so the size has to be saved beforehand.
    // adopt takes the count of elements, not of words.
    const I64 idx = c.release();
    EXPECT_FALSE(c.allocated());
    HeapArray<T> d = HeapArray<T>::adopt(idx, n);
    EXPECT_EQ(d[0], value_for<T>(0));
  }
  EXPECT_TRUE(is0alloc());

  HeapArray<T> e;
  EXPECT_TRUE(e.span().empty());
  e.resize(3);  // from no block at all
  EXPECT_EQ(heap_block_length(e.index()), 3 * per);
  e.reset();
  EXPECT_TRUE(is0alloc());
  {
    HeapArray<T> z(0);
    // An array of size 0 owns a real block with its trailer, unlike a default-constructed one,
    // which has none.
    EXPECT_TRUE(z.allocated());
    EXPECT_EQ(counter(DM_CUROVERH), 16);
  }
  EXPECT_TRUE(is0alloc());
}

TEST_F(HeapTest, HeapArrayLeavingScopeWithAFaultStopsTheRun) {
  I64 idx = 0;
  I64 saved = 0;
  EXPECT_EQ(capture_abort([&] {
              HeapArray<double> a(3);
              // Saved outside the lambda, because the array is gone by the time the block has to
              // be repaired.
              idx = a.index();
              saved = heap_i8(idx)[6];
              heap_i8(idx)[6] = 99;  // the trailer behind the 6 words of 3 doubles
            }),
            " %FREHP error encountered: corrupt heap\n");
  // Still 6 although the trailer now says 99, so this length does not come from the trailer, and
  // the refused release left the block live.
  ASSERT_EQ(heap_block_length(idx), 6);
  // With the trailer mended the block can be released by hand; otherwise TearDown would count it
  // as left behind.
  heap_i8(idx)[6] = saved;
  frehp(idx, 6);
  EXPECT_TRUE(is0alloc());
}

}  // namespace
}  // namespace zeb
