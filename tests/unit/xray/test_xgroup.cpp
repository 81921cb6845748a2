// OPTImize GROUp through the real top-level loop on 3al1: after the statement an ENERgy sees the written-back model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/optimize/xropti.hpp"

namespace {

using namespace zeb;

// The value after `tag` on the line that starts with it.
double value_after(const std::string& out, const std::string& tag) {
  const std::size_t at = out.find("\n" + tag + " ");
  if (at == std::string::npos) return NAN;
  return std::strtod(out.c_str() + at + tag.size() + 2, nullptr);
}

using OptimizeGroup = test::SettingsTest;

// PRINt TARGet and the E(XREF) of ENERgy equal the lowest target of the run
// to 1e-8, also when the evaluation written back was not the last one (the
// structure factors are then computed again for it).
TEST_F(OptimizeGroup, EnergyAfterwardsIsTheBestEvaluation) {
  const std::string root = std::string(ZEB_TEST_DATA) + "/../..";
  setenv("FFDIR", (root + "/data/forcefield").c_str(), 1);
  setenv("PROT", (root + "/data/proteins").c_str(), 1);
  test::zeb_fresh_start();
  const test::ZebRun setup = test::zeb_run("@" + root + "/tests/scripts/xray/xref_3al1_setup.inp\n"
                                           "set echo=off message=off end\n"
                                           "do (b = 20) (all) do (q = 0.6) (resid 102) energy end\n"
                                           "xray do (fobs = combine(amplitude(fcalc), 0)) (all) end\n");
  ASSERT_FALSE(setup.aborted) << setup.out;
  const char* const runs[] = {
      "method=powell nstep=4 q=( resid 102 ) b=( resid 103 )",
      "method=lbfgs nstep=2 q=( resid 102 ) b=( resid 103 )",
      "method=powell nstep=30 tolerance=1e-9 q=( resid 102 ) b=( resid 103 )",
      // a first step far too long: the last evaluation is not the best
      "method=powell nstep=2 drop=1000 q=( resid 102 )",
  };
  bool refreshed = false;
  for (const char* settings : runs) {
    const test::ZebRun run = test::zeb_run(std::string("set echo=off message=off end\n") +
                                           "do (q = 1) (resid 102) do (b = 25) (resid 103)\n"
                                           "xray optimize group " + settings +
                                           " end end\n");
    ASSERT_FALSE(run.aborted) << run.out;
    const XrOpt& r = xropt();
    ASSERT_GT(r.BEST_CYCLE, 0) << settings;
    refreshed = refreshed || r.BEST_CYCLE != r.OPT_CYCLE;
    const double best = r.BEST_TARGET;
    // PRINt TARGet reads the structure factors as the statement left them.
    const test::ZebRun after = test::zeb_run(
        "xray print target end\ndisplay TARG $target[E24.16]\nenergy end\ndisplay XREF $xref[E24.16]\n");
    EXPECT_NEAR(value_after(after.out, "TARG"), best, 1e-8 * std::abs(best)) << settings << "\n" << after.out;
    EXPECT_NEAR(value_after(after.out, "XREF"), best, 1e-8 * std::abs(best)) << settings << "\n" << after.out;
  }
  EXPECT_TRUE(refreshed);
}

}  // namespace
