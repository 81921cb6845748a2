// DO ( B = B * 2 ) ( ALL ) and SHOW SUM ( B ) ( ALL ) over 50,000 atoms, selection included.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "selection/vector_fixture.hpp"

namespace {

constexpr std::int64_t kAtoms = 50000;

void setup_once() {
  static bool done = false;
  if (done) return;
  zeb::test::fresh_session();
  zeb::test::make_atoms(kAtoms);
  zeb::timer().MESSAGE_LEVEL = 0;  // no selection and result lines
  done = true;
}

void BM_do_double_b(benchmark::State& state) {
  setup_once();
  for (auto _ : state) {
    zeb::coord().B(1) = 1.0;  // keep the values finite however long it runs
    zeb::test::run("DO ( B = B * 2 ) ( ALL )\n");
    benchmark::DoNotOptimize(zeb::coord().B(kAtoms));
  }
  state.SetItemsProcessed(state.iterations() * kAtoms);
}
BENCHMARK(BM_do_double_b)->Unit(benchmark::kMillisecond);

void BM_show_sum_b(benchmark::State& state) {
  setup_once();
  for (auto _ : state) {
    zeb::test::run("SHOW SUM ( B ) ( ALL )\n");
    benchmark::DoNotOptimize(zeb::test::symbol_real("RESULT"));
  }
  state.SetItemsProcessed(state.iterations() * kAtoms);
}
BENCHMARK(BM_show_sum_b)->Unit(benchmark::kMillisecond);

}  // namespace
