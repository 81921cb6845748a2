// DO over reflections: a complex expression of about twenty operations over 500,000 reflections, in blocks of 10000.
//
// The data: every reflection of P1 (150 x 150 x 200 A) to 2.66 A, with two
// complex objects and a real one filled by DO from RANDOM.  The expression
// uses only operations that numpy and cctbx's flex arrays also have, so that
// bench/bench_xdo_peers.py can time them on the same values (written to
// ZEB_BENCH_XDO_DIR when it is set) beside this case.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/silence.hpp"
#include "common/zeb_fixture.hpp"
#include "geometry/xsymm.hpp"
#include "unit/xray/expr_fixture.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xobjects.hpp"

namespace {

using namespace zeb;

constexpr const char* kExpression =
    "(fa*fb + conjugate(fa)/(fb + 1))*exp(-2*s^2) + combine(sqrt(fc), 30*h) - 3*fa*amplitude(fb) "
    "+ log(fc + 2)*fb";

// The columns of one object, 0-based.
ReflColumn& column(const char* name) {
  XObjects& o = xobjects();
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j)
    if (o.SFOBJNAME(j) == name) return o.SFOBJPTR(j);
  std::abort();
}

void write_inputs(const char* dir) {
  const std::int64_t n = ixcryst().NREFL;
  const std::string path = std::string(dir) + "/xdo_inputs.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  // n, then h, s (as doubles), FA, FB (re, im pairs), FC
  std::fwrite(&n, sizeof n, 1, f);
  const ReflView v = refl_view();
  for (std::int64_t i = 0; i < n; ++i) {
    const double h = static_cast<double>(v.h[static_cast<std::size_t>(i)]);
    std::fwrite(&h, sizeof h, 1, f);
  }
  const auto fs = column("FS").real();
  std::fwrite(fs.data(), sizeof(double), static_cast<std::size_t>(n), f);
  std::fwrite(column("FA").comp().data(), sizeof(double) * 2, static_cast<std::size_t>(n), f);
  std::fwrite(column("FB").comp().data(), sizeof(double) * 2, static_cast<std::size_t>(n), f);
  std::fwrite(column("FC").real().data(), sizeof(double), static_cast<std::size_t>(n), f);
  std::fclose(f);
}

void BM_DoComplexExpression(benchmark::State& state) {
  test::Silence quiet;
  test::zeb_fresh_start();
  test::zeb_run(
      "set message=off echo=off end\n"
      "xray a=150 b=150 c=200\n"
      "declare name=fa domain=reci type=comp end\ndeclare name=fb domain=reci type=comp end\n"
      "declare name=fc domain=reci type=real end\ndeclare name=fs domain=reci type=real end\n"
      "declare name=fr domain=reci type=comp end\n"
      "generate 40 2.66\n"
      "do (fa = combine(10*random, 360*random)) (all)\n"
      "do (fb = combine(10*random, 360*random)) (all)\n"
      "do (fc = 10*random) (all)\ndo (fs = s) (all)\nend");
  if (const char* dir = std::getenv("ZEB_BENCH_XDO_DIR")) write_inputs(dir);
  const test::Compiled e = test::compile(std::string(kExpression) + " ) ", xray_callbacks());
  const test::Compiled all = test::compile("all ) ", xray_callbacks());
  if (e.error || all.error) {
    state.SkipWithError("the expression does not compile");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        xdosf(e.rpn, e.res.count, all.rpn, all.res.count, e.res.depth, "FR", true, {}, false));
  state.counters["reflections"] = static_cast<double>(ixcryst().NREFL);
  state.counters["commands"] = static_cast<double>(e.res.count);
  state.SetItemsProcessed(state.iterations() * ixcryst().NREFL);
  if (const char* dir = std::getenv("ZEB_BENCH_XDO_DIR")) {
    const std::string path = std::string(dir) + "/xdo_result.bin";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(column("FR").comp().data(), sizeof(double) * 2, static_cast<std::size_t>(ixcryst().NREFL), f);
      std::fclose(f);
    }
  }
}

BENCHMARK(BM_DoComplexExpression)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
