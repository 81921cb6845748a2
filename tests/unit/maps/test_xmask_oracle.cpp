// The dump of masks for the numpy oracle: each case's script runs in process and the named map is written out point by point.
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
#include "xray/database/xutil.hpp"

namespace {

using namespace zeb;

// MASK_ORACLE_CASES holds cases "CASE name map", script lines, "ENDCASE";
// MASK_ORACLE_DUMP receives per case the grid, the brick, one line
// "V a b c rhomask value" per point of the unit (value with 9 digits: keys
// exact) and the lines of the run that begin with " XMASK" or "ORACLE".
TEST(MaskOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("MASK_ORACLE_CASES");
  const char* out = std::getenv("MASK_ORACLE_DUMP");
  if (in == nullptr || out == nullptr) GTEST_SKIP() << "run by tests/oracle/test_mask_numpy.py";
  std::ifstream cases(in);
  std::ofstream dump(out);
  std::string line;
  while (std::getline(cases, line)) {
    std::istringstream head(line);
    std::string tag, name, map;
    head >> tag >> name >> map;
    if (tag != "CASE") continue;
    std::string script;
    while (std::getline(cases, line) && line != "ENDCASE") script += line + "\n";
    test::zeb_fresh_start();
    const test::ZebRun run = test::zeb_run(script);
    dump << "CASE " << name << "\n";
    if (run.aborted) dump << "ABORTED\n";
    std::istringstream log(run.out);
    while (std::getline(log, line))
      if (line.rfind(" XMASK", 0) == 0 || line.rfind("ORACLE", 0) == 0) dump << "LOG " << line << "\n";
    const XCrystI& x = ixcryst();
    XObjects& o = xobjects();
    const std::int64_t m = fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), map);
    if (m != 0 && x.RHOMASK.allocated() && o.RHOOBJPTR(m).re.allocated()) {
      dump << "GRID " << x.NA << " " << x.NB << " " << x.NC << "\n";
      const auto& b = x.ASUBRICK;
      dump << "BRICK " << b[0] << " " << b[1] << " " << b[2] << " " << b[3] << " " << b[4] << " " << b[5] << "\n";
      const auto mask = x.RHOMASK.span();
      const auto re = o.RHOOBJPTR(m).re.span();
      const std::int64_t ea = b[3] - b[0] + 1, eb = b[4] - b[1] + 1;
      char buf[128];
      for (std::size_t p = 0; p < mask.size(); ++p) {
        if (mask[p] == 0) continue;
        const auto k = static_cast<std::int64_t>(p);
        std::snprintf(buf, sizeof buf, "V %lld %lld %lld %lld %.9g\n", static_cast<long long>(b[0] + k % ea),
                      static_cast<long long>(b[1] + (k / ea) % eb), static_cast<long long>(b[2] + k / (ea * eb)),
                      static_cast<long long>(mask[p]), static_cast<double>(re[p]));
        dump << buf;
      }
    }
    dump << "ENDCASE\n";
  }
  test::zeb_fresh_start();
}

}  // namespace
