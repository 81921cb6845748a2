// The reflection set after each step of a script, dumped for tests/oracle/test_refl_gemmi_cctbx.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "geometry/xsymm.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/reflections/xreduce.hpp"

namespace {

using namespace zeb;

// "DUMP label NREFL NSYMOP HERMITIAN", "OBJ name type" per allocated object,
// then "R h k l mult type test" and every allocated object's value(s).
void dump_set(std::FILE* o, const std::string& label) {
  XCrystI& x = ixcryst();
  XObjects& ob = xobjects();
  std::fprintf(o, "DUMP %s %lld %lld %d\n", label.c_str(), static_cast<long long>(x.NREFL),
               static_cast<long long>(x.NSYMOP), lxcryst().HERMFLAG ? 1 : 0);
  for (std::int64_t i = 1; i <= ob.NSFOBJ; ++i)
    if (ob.SFOBJPTR(i).allocated()) std::fprintf(o, "OBJ %s %s\n", ob.SFOBJNAME(i).c_str(), ob.SFOBJTYPE(i).c_str());
  const ReflSet s = refl_set();
  for (std::size_t j = 0; j < s.size(); ++j) {
    std::fprintf(o, "R %lld %lld %lld %lld %lld %lld", static_cast<long long>(s.h[j]), static_cast<long long>(s.k[j]),
                 static_cast<long long>(s.l[j]), static_cast<long long>(s.mult[j]), static_cast<long long>(s.type[j]),
                 static_cast<long long>(s.test[j]));
    for (std::int64_t i = 1; i <= ob.NSFOBJ; ++i) {
      ReflColumn& c = ob.SFOBJPTR(i);
      if (auto z = c.comp(); !z.empty()) std::fprintf(o, " %.17g %.17g", z[j].real(), z[j].imag());
      else if (auto r = c.real(); !r.empty()) std::fprintf(o, " %.17g", r[j]);
      else if (auto q = c.inte(); !q.empty()) std::fprintf(o, " %lld", static_cast<long long>(q[j]));
    }
    std::fprintf(o, "\n");
  }
}

// "REPS label n HERMITIAN", then "P h k l rh rk rl isym friedel absent" for
// every index with |h|, |k|, |l| <= n under the current operators.
void dump_reps(std::FILE* o, const std::string& label, std::int64_t n) {
  const SymOps ops = symops();
  const bool hermitian = lxcryst().HERMFLAG;
  std::fprintf(o, "REPS %s %lld %d\n", label.c_str(), static_cast<long long>(n), hermitian ? 1 : 0);
  for (std::int64_t h = -n; h <= n; ++h)
    for (std::int64_t k = -n; k <= n; ++k)
      for (std::int64_t l = -n; l <= n; ++l) {
        const HklRep r = xrasym(h, k, l, ops, hermitian);
        std::fprintf(o, "P %lld %lld %lld %lld %lld %lld %lld %lld %d\n", static_cast<long long>(h),
                     static_cast<long long>(k), static_cast<long long>(l), static_cast<long long>(r.hkl.h),
                     static_cast<long long>(r.hkl.k), static_cast<long long>(r.hkl.l),
                     static_cast<long long>(r.isym), static_cast<long long>(r.friedel),
                     xrsysab(Hkl{h, k, l}, ops) ? 1 : 0);
      }
}

// ZEB_REFL_SCRIPT: a script whose lines "!DUMP label" and "!REPS label n"
// end a part; each part runs through the top-level loop, then the set (or
// the representatives) is written to ZEB_REFL_DUMP.
TEST(ReflOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* script = std::getenv("ZEB_REFL_SCRIPT");
  const char* dump = std::getenv("ZEB_REFL_DUMP");
  if (script == nullptr || dump == nullptr) GTEST_SKIP() << "run by tests/oracle/test_refl_gemmi_cctbx.py";
  test::zeb_fresh_start();
  std::ifstream in(script);
  ASSERT_TRUE(in.good()) << script;
  std::FILE* o = std::fopen(dump, "w");
  ASSERT_NE(o, nullptr);
  std::string line, part;
  while (std::getline(in, line)) {
    if (line.rfind("!DUMP ", 0) != 0 && line.rfind("!REPS ", 0) != 0) {
      part += line + "\n";
      continue;
    }
    const test::ZebRun run = test::zeb_run(part);
    part.clear();
    ASSERT_FALSE(run.aborted) << run.out;
    std::istringstream w(line.substr(6));
    std::string label;
    std::int64_t n = 0;
    w >> label >> n;
    if (line[1] == 'D') dump_set(o, label);
    else dump_reps(o, label, n);
  }
  if (!part.empty()) {
    const test::ZebRun run = test::zeb_run(part);
    EXPECT_FALSE(run.aborted) << run.out;
  }
  std::fclose(o);
}

}  // namespace
