// STATistics COMPlete and the binwise NORM over 500,000 reflections of a 150 x 150 x 200 A cell in eight bins.
#include <benchmark/benchmark.h>

#include "common/silence.hpp"
#include "common/zeb_fixture.hpp"
#include "geometry/xsymm.hpp"

namespace {

using namespace zeb;

// Drives the command interpreter to build a reflection set with random complex values, then times
// two statements that run over it. Both benchmarks call this function once before their loop, so
// generating and deleting reflections is not timed, while parsing the short statement text is.
void setup() {
  test::zeb_fresh_start();
  test::zeb_run(
      "set message=off echo=off end\n"
      "xray a=150 b=150 c=200\n"
      "declare name=fa domain=reci type=comp end\ndeclare name=fe domain=reci type=real end\n"
      "generate 40 2.66\n"
      "do (fa = combine(10*random, 360*random)) (all)\n"
      "delete selection=( fa > 9.5 ) end\n"
      "bins=8 binresolution=40 2.66\nend");
}

// The reflection count is read after setup(), since it is known only once the deletion has run.
void BM_StatisticsComplete(benchmark::State& state) {
  test::Silence quiet;
  setup();
  for (auto _ : state) test::zeb_run("xray statistics complete end end");
  state.counters["reflections"] = static_cast<double>(ixcryst().NREFL);
  state.SetItemsProcessed(state.iterations() * ixcryst().NREFL);
}
BENCHMARK(BM_StatisticsComplete)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each pass reads fa and overwrites fe, so the input of the next pass is unchanged.
void BM_Norm(benchmark::State& state) {
  test::Silence quiet;
  setup();
  for (auto _ : state) test::zeb_run("xray do (fe = norm(amplitude(fa))) (all) end");
  state.counters["reflections"] = static_cast<double>(ixcryst().NREFL);
  state.SetItemsProcessed(state.iterations() * ixcryst().NREFL);
}
BENCHMARK(BM_Norm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
