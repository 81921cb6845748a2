// The state after a script with crystal-symmetry or strict-NCS images, dumped for tests/oracle/test_images_gemmi.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "energy/nblist.hpp"
#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "oracle_dump.hpp"
#include "services/heap.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

// ZEB_IMG_SCRIPT: the script to run in-process; ZEB_IMG_DUMP: the output,
// lines "ENERGY pvdw pele vdw elec", "GRAD i dx dy dz", "CELL" with XRTR and
// XRINTR (by columns), "NCSOP k" with the rotation (by columns) and the
// translation of each strict operator in use, then "IMAGE op i j" for the
// image list of pair 1, "COUNT intra image" and "BOXES 1" when the log
// shows a grid (at TIMING_LEVEL 2).
TEST(ImagesOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* script = std::getenv("ZEB_IMG_SCRIPT");
  const char* dump = std::getenv("ZEB_IMG_DUMP");
  if (script == nullptr || dump == nullptr) GTEST_SKIP() << "run by tests/oracle/test_images_gemmi.py";
  const test::NbRun r = test::run_script_file(script);
  ASSERT_FALSE(r.aborted) << r.out;
  std::FILE* o = std::fopen(dump, "w");
  ASSERT_NE(o, nullptr);
  const Dener& d = dener();
  std::fprintf(o, "ENERGY %.17g %.17g %.17g %.17g\n", d.RENR[slot::PVDW], d.RENR[slot::PELE], d.RENR[slot::VDW],
               d.RENR[slot::ELEC]);
  test::dump_gradient(o);
  const Mtf& m = mtf();
  std::fprintf(o, "CELL");
  for (double v : dxcryst().ORTHTOFRAC) std::fprintf(o, " %.17g", v);
  for (double v : dxcryst().FRACTOORTH) std::fprintf(o, " %.17g", v);
  std::fprintf(o, "\n");
  if (ncs().NCS_STRICT)
    for (std::int64_t k = 1; k <= ncs().NCS_NOP; ++k) {
      std::fprintf(o, "NCSOP %lld", static_cast<long long>(k));
      for (double v : ncs_operator(k).rot) std::fprintf(o, " %.17g", v);
      for (double v : ncs_operator(k).trans) std::fprintf(o, " %.17g", v);
      std::fprintf(o, "\n");
    }
  Ibnd& b = ibnd();
  if (b.IMAGE_ATOMPTR(1) != 0 && b.IMAGE_COUNT(1) > 0) {
    resnb(b.IMAGE_LIST(1));
    const std::int64_t nops = b.IMAGE_ATOMLEN(1) / m.NATOM;
    std::vector<std::int64_t> part;
    for (std::int64_t L = 1; L <= nops; ++L)
      for (std::int64_t i = 1; i <= m.NATOM; ++i) {
        const std::int64_t c = heap_ints(b.IMAGE_ATOMPTR(1))[(L - 1) * m.NATOM + i - 1];
        if (c <= 0) continue;
        part.resize(static_cast<std::size_t>(c));
        getnb(part, b.IMAGE_LIST(1));
        for (std::int64_t j : part)
          std::fprintf(o, "IMAGE %lld %lld %lld\n", static_cast<long long>(L), static_cast<long long>(i),
                       static_cast<long long>(j));
      }
  }
  std::fprintf(o, "COUNT %lld %lld\n", static_cast<long long>(b.INTRA_COUNT(1)),
               static_cast<long long>(b.IMAGE_COUNT(1)));
  std::fprintf(o, "BOXES %d\n", r.out.find(" BOX: Number of boxes filled") != std::string::npos ? 1 : 0);
  std::fclose(o);
}

}  // namespace
}  // namespace zeb
