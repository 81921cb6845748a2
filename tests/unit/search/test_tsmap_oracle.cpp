// The dump of the FFT translation function's reflection weights for tests/oracle/test_tsmap_cctbx.py.
//
// Cases file: "OP TEXT" lines (the operators besides the identity, upper case), then
// "HKL h k l" lines; the dump holds one line "M m" per reflection, all of
// them selected, in the stored half (HERMitian).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "search/tsmaps.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/search/tsmap_crystal.hpp"

namespace zeb {
namespace {

TEST(TsmapOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* cases = std::getenv("ZEB_TSMAP_CASES");
  const char* dump = std::getenv("ZEB_TSMAP_DUMP");
  if (cases == nullptr || dump == nullptr) GTEST_SKIP() << "run by tests/oracle/test_tsmap_cctbx.py";
  std::vector<std::string> texts;
  std::vector<std::int64_t> h, k, l;
  std::ifstream in(cases);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string what;
    ls >> what;
    if (what == "OP") {
      std::string t;
      ls >> t;
      texts.push_back(t);
    } else if (what == "HKL") {
      std::int64_t a = 0, b = 0, c = 0;
      ls >> a >> b >> c;
      h.push_back(a);
      k.push_back(b);
      l.push_back(c);
    }
  }
  const test::Crystal cr(texts);
  ASSERT_EQ(cr.nsym, static_cast<std::int64_t>(texts.size()) + 1);
  const std::vector<std::int64_t> flags(h.size(), 1);
  std::vector<std::int64_t> m(h.size(), -1);
  ftsmult(h, k, l, m, flags, true, cr.ops, FMMAXSYM, cr.nsym, false, 0);
  std::ofstream out(dump);
  for (const std::int64_t v : m) out << "M " << v << "\n";
}

}  // namespace
}  // namespace zeb
