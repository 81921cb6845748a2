// Mask files: the O mask run coding both ways, the header words, and the regridding boxes and interpolation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "maps/xmaskio.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"

namespace {

using namespace zeb;

// A body source over fixed lines; false (eof) after the last.
MaskLineSource lines_of(std::vector<std::string> lines) {
  auto at = std::make_shared<std::size_t>(0);
  auto all = std::make_shared<std::vector<std::string>>(std::move(lines));
  return [at, all](std::string& line, bool& eof) {
    if (*at >= all->size()) {
      eof = true;
      return false;
    }
    line = (*all)[(*at)++];
    return true;
  };
}

class MaskRuns : public ::testing::Test {
 protected:
  void SetUp() override { timer().ABORT_LEVEL = -6; }
  void TearDown() override { timer().ABORT_LEVEL = 0; }
};

TEST_F(MaskRuns, DecodeTable) {
  struct Case {
    std::vector<std::string> body;
    std::size_t points;
    std::vector<float> want;  // the box as far as it was read
    MaskRead read;
    const char* report;  // a text the output must hold, or ""
  };
  using enum MaskRead;
  const std::vector<Case> cases = {
      {{"         1         3", "         7         7", "END"}, 8, {-1, -1, -1, 1, 1, 1, -1, 1}, Whole, ""},
      // the first body line is a run even when it reads END
      {{"END"}, 3, {1, 1, 1}, Refused, "Error decoding integer"},
      {{"5 3", "END"}, 6, {1, 1, 1, 1, 1, 1}, Whole, "zero mask points read from input"},
      // a run beyond the box is skipped, the reading goes on
      {{"0 4", "2 2", "end"}, 4, {1, -1, 1, 1}, Whole, "Lattice points outside mask array"},
      {{"1 5", "END"}, 4, {1, 1, 1, 1}, Whole, "Lattice points outside mask array"},
      {{"1 2"}, 4, {-1, -1, 1, 1}, Cut, " %MSKOCOMPR-ERR: EOF during read"},
      {{"1 123456789012345678901", "END"}, 4, {1, 1, 1, 1}, Refused, "Error reading string"},
      {{"   2    3   ", "   4"}, 4, {1, -1, -1, 1}, Refused, "Error decoding integer"},
      // a word that is no index stops the reading: the run after it is not read
      {{"1 1", "x 2", "3 3", "END"}, 4, {-1, 1, 1, 1}, Refused, "Error decoding integer"},
  };
  for (const Case& c : cases) {
    std::vector<float> box(c.points, 0.0f);
    MaskRead read = Whole;
    const std::string out = test::capture_stdout([&] { read = mskocompr(box, lines_of(c.body)); });
    EXPECT_EQ(box, c.want) << c.body[0];
    EXPECT_EQ(read, c.read) << c.body[0];
    if (*c.report) EXPECT_NE(out.find(c.report), std::string::npos) << c.body[0] << "\n" << out;
    else EXPECT_EQ(out.find("ERR"), std::string::npos) << out;
  }
}

TEST_F(MaskRuns, EncodeTable) {
  struct Case {
    std::vector<float> box;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0, 1, 1, 1, 0, 1}, "         2         4\n         6         6\n"},
      {{1, 1, 1, 1, 1, 1}, "         1         6\n"},
      {{0, 0, 0}, ""},
      // only exactly 1.0 is inside
      {{1, 0.5f, 1, -1}, "         1         1\n         3         3\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    const std::int64_t runs = mskocompw(c.box, text);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(runs, static_cast<std::int64_t>(std::count(c.text.begin(), c.text.end(), '\n')));
  }
}

TEST_F(MaskRuns, RandomBoxesRoundTrip) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    const std::size_t n = 1 + rng() % 300;
    std::vector<float> in(n);
    for (float& v : in) v = (rng() % 3 == 0) ? 1.0f : 0.0f;
    in[0] = trial % 2 ? 1.0f : 0.0f;  // runs at both ends
    in[n - 1] = 1.0f;
    std::string text;
    mskocompw(in, text);
    std::vector<std::string> body;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      body.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    body.push_back("END");
    std::vector<float> out(n);
    ASSERT_EQ(mskocompr(out, lines_of(body)), MaskRead::Whole) << trial;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], in[i] == 1.0f ? -1.0f : 1.0f) << trial << " " << i;
  }
}

TEST(MaskHeaderWords, ShiftAndWord) {
  std::string t = "ORIGIN1   2 3";
  t.resize(20, ' ');
  lshftstr(t);
  EXPECT_EQ(t, std::string("2 3") + std::string(17, ' '));
  std::string w;
  EXPECT_TRUE(nxtstr(t, w));
  EXPECT_EQ(w, "2");
  std::string blank = "  x";
  lshftstr(blank);  // only the leading blanks go
  EXPECT_EQ(blank, "x  ");
  std::string one = "word";
  lshftstr(one);  // no blank: unchanged
  EXPECT_EQ(one, "word");
  EXPECT_TRUE(nxtstr(std::string(20, 'a') + " ", w));
  EXPECT_FALSE(nxtstr(std::string(21, 'a') + " ", w));
  EXPECT_TRUE(nxtstr(" x", w));
  EXPECT_EQ(w, "");
}

TEST(MaskRegrid, EnclosingBoxes) {
  struct Case {
    std::int64_t n1, lo, hi, n2, lo2, hi2;
  };
  const Case cases[] = {
      {48, 10, 20, 64, 13, 27},  // strictly outside on both ends
      {64, 13, 27, 48, 9, 21},   // and back: the padded box is 8..22
      {48, 12, 20, 64, 15, 27},  // an end on a point of the other grid still moves out
      {48, -10, -2, 64, -14, -2},
      {10, 0, 10, 10, -1, 11},
  };
  for (const Case& c : cases) {
    std::int64_t lo = 0, hi = 0;
    gridsz(c.n1, c.lo, c.hi, c.n2, lo, hi);
    EXPECT_EQ(lo, c.lo2) << c.n1 << " " << c.lo;
    EXPECT_EQ(hi, c.hi2) << c.n1 << " " << c.hi;
  }
}

TEST(MaskRegrid, InterpolationOfOnePoint) {
  // File grid 48 along a, 1 along b and c; box 10..20 with point 10 inside.
  MaskBox file{{48, 1, 1}, {10, 0, 0}, {20, 0, 0}};
  std::vector<float> old(static_cast<std::size_t>(file.points()), 1.0f);
  old[0] = -1.0f;
  MaskBox pad{{48, 1, 1}, {8, -1, -1}, {22, 1, 1}};
  MaskBox now{{64, 1, 1}, {13, 0, 0}, {27, 0, 0}};
  std::vector<float> padded(static_cast<std::size_t>(pad.points()), 7.0f), out(static_cast<std::size_t>(now.points()));
  regrid(old, file, padded, pad, out, now);
  // 13 lies at 9.75: 0.25 x 1.0 (padded) + 0.75 x -1.0 = -0.5, inside
  EXPECT_EQ(out[0], -1.0f);
  // 14 lies at 10.5: half of point 10, half of point 11: exactly 0, outside
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(padded[static_cast<std::size_t>(pad.offset(9, 0, 0))], 1.0f);
  EXPECT_EQ(padded[static_cast<std::size_t>(pad.offset(10, 0, 0))], -1.0f);
  EXPECT_EQ(padded[static_cast<std::size_t>(pad.offset(10, 1, 0))], 1.0f);
}

}  // namespace
