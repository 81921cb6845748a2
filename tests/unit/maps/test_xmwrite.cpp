// The blank squeezing of EZD value lines, and the unit-cell statistics with their 1/m weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "maps/xmwrite.hpp"

namespace {

using namespace zeb;

TEST(Rmspace, RunsOfBlanksBecomeOne) {
  struct Case {
    std::string in;
    std::size_t len;
    std::string out;
  } cases[] = {
      {"     1.00000    -2.50000", 24, " 1.00000 -2.50000"},
      {"     1.00000" + std::string(72, ' '), 84, " 1.00000 "},  // a short last line keeps one blank
      {"123456.00000-12345.00000", 24, "123456.00000-12345.00000"},
      {"a  b   c", 5, "a b   c"},  // only the first len characters are squeezed
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    const std::size_t tail = c.in.size() - std::min(c.len, c.in.size());
    EXPECT_EQ(rmspace(s, c.len), c.out.size() - tail) << c.in;
    EXPECT_EQ(s, c.out);
  }
}

TEST(MapCellStats, SpecialPositionsCountForTheirShareOfTheCell) {
  // Two general points (m = 1) and one on a twofold (m = 2): over the cell
  // of a two-operator group the values 1, 3 appear twice and 10 once.
  const std::vector<float> v = {1.0f, 3.0f, 10.0f, 99.0f};
  const std::vector<std::int64_t> mask = {1, 1, 2, 0};
  const CellStats s = map_cell_stats(v, mask);
  const double ave = (2 * 1 + 2 * 3 + 10) / 5.0;
  const double sq = (2 * 1 + 2 * 9 + 100) / 5.0;
  EXPECT_DOUBLE_EQ(s.average, ave);
  EXPECT_NEAR(s.sigma, std::sqrt(sq - ave * ave), 1e-12);
}

}  // namespace
