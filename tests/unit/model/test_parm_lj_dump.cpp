// Writes the Lennard-Jones pair tables at full precision for the independent check in tests/oracle (skipped otherwise).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "model/parmio.hpp"
#include "parm_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace {

using namespace zeb;
using namespace zeb::test;

// ZEB_LJ_INPUT: a script of PARAmeter statements; atoms S1 .. S9 exist for
// atom-based NONBonded selections.  ZEB_LJ_OUTPUT: one line per pair of type
// numbers in use, "i j A B A14 B14 RMIN RMIN14".
TEST(ParmLjOracle, DumpTables) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_LJ_INPUT");
  const char* out = std::getenv("ZEB_LJ_OUTPUT");
  if (in == nullptr || out == nullptr) GTEST_SKIP() << "run by tests/oracle/test_lj_tables.py";
  std::ifstream f(in);
  std::stringstream text;
  text << f.rdbuf();
  reset_parameters();
  std::vector<TestAtom> atoms;
  static const char* names[] = {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"};
  for (const char* n : names) atoms.push_back({n, "SX", 0, 0, 0});
  make_structure(atoms, {}, {}, {}, {});
  const RunResult r = run_parm(text.str());
  ASSERT_FALSE(r.aborted) << r.out;
  const Ipara& ip = ipara();
  const Para& p = para();
  std::vector<std::int64_t> used;
  for (std::int64_t t = 1; t <= ip.NCN; ++t) used.push_back(t);
  for (std::int64_t s = MAXCN; s > MAXCN - ip.NCN_ATOM; --s) used.push_back(s);
  std::FILE* o = std::fopen(out, "w");
  ASSERT_NE(o, nullptr);
  for (std::int64_t i : used)
    for (std::int64_t j : used)
      std::fprintf(o, "%lld %lld %.17g %.17g %.17g %.17g %.17g %.17g\n", static_cast<long long>(i),
                   static_cast<long long>(j), p.NB_A(i, j), p.NB_B(i, j), p.NB_A14(i, j), p.NB_B14(i, j),
                   p.NB_RMIN(i, j), p.NB_RMIN14(i, j));
  std::fclose(o);
}

}  // namespace
