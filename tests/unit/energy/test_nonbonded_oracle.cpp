// The state after a script, dumped for the oracle tests (tests/oracle/test_nonbonded_*.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "energy/nblist.hpp"
#include "oracle_dump.hpp"
#include "services/heap.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

// ZEB_NB_SCRIPT: the script to run in-process; ZEB_NB_DUMP: the output,
// lines "ENERGY vdw elec", "GRAD i dx dy dz", then the lists of pair 1 as
// "INTRA i j", "EXCL i j" and "ONE4 i j".
TEST(NonbondedOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* script = std::getenv("ZEB_NB_SCRIPT");
  const char* dump = std::getenv("ZEB_NB_DUMP");
  if (script == nullptr || dump == nullptr) GTEST_SKIP() << "run by tests/oracle/test_nonbonded_*.py";
  const test::NbRun r = test::run_script_file(script);
  ASSERT_FALSE(r.aborted) << r.out;
  std::FILE* o = std::fopen(dump, "w");
  ASSERT_NE(o, nullptr);
  const Dener& d = dener();
  std::fprintf(o, "ENERGY %.17g %.17g\n", d.RENR[slot::VDW], d.RENR[slot::ELEC]);
  test::dump_gradient(o);
  const Mtf& m = mtf();
  Ibnd& b = ibnd();
  auto runs = [&](const char* tag, std::int64_t count_ptr, ListDescriptor& list, std::int64_t total) {
    if (count_ptr == 0 || total == 0) return;
    resnb(list);
    std::vector<std::int64_t> part;
    for (std::int64_t i = 1; i <= m.NATOM; ++i) {
      const std::int64_t c = heap_ints(count_ptr)[i - 1];
      if (c <= 0) continue;
      part.resize(static_cast<std::size_t>(c));
      getnb(part, list);
      for (std::int64_t j : part) std::fprintf(o, "%s %lld %lld\n", tag, static_cast<long long>(i), static_cast<long long>(j));
    }
  };
  runs("INTRA", b.INTRA_ATOMPTR(1), b.INTRA_LIST(1), b.INTRA_COUNT(1));
  runs("ONE4", b.ONE4_ATOMPTR(1), b.ONE4_LIST(1), b.ONE4_COUNT(1));
  if (b.EXCL_ATOMPTR(1) != 0) {
    const std::int64_t* ends = heap_ints(b.EXCL_ATOMPTR(1));
    for (std::int64_t i = 1; i <= m.NATOM; ++i)
      for (std::int64_t e = (i > 1 ? ends[i - 2] : 0); e < ends[i - 1]; ++e)
        std::fprintf(o, "EXCL %lld %lld\n", static_cast<long long>(i),
                     static_cast<long long>(heap_ints(b.EXCL_PTR(1))[e]));
  }
  std::fclose(o);
}

}  // namespace
}  // namespace zeb
