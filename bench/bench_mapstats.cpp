// Map statistics over a 120 x 144 x 150 map (2,592,000 points): the min/max/average/sigma that TSMAp, IMF
// and SMF print, and HISTogram's sums over the selected points, for each vector unit the processor runs;
// and SHOW SUM, RMS and MAX of a map over the whole of a 120 x 144 x 168 grid (P1, 1 A spacing).
// bench/bench_mapstats_numpy.py times numpy on the same values in the same run:
//   /usr/bin/python3 bench/bench_mapstats_numpy.py build/bench/zeb_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/silence.hpp"
#include "common/zeb_fixture.hpp"
#include "maps/xmphisto.hpp"
#include "services/cpu_unit.hpp"
#include "xray/database/xutil.hpp"

namespace {

using namespace zeb;

constexpr std::int64_t NA = 120, NB = 144, NC = 150, NPTS = NA * NB * NC;

struct Setup {
  std::vector<float> rho;
  std::vector<std::int64_t> flags;
  Setup() : rho(NPTS), flags(NPTS, 1) {
    std::mt19937_64 g(120144150);
    std::normal_distribution<float> n(0.2F, 0.35F);
    for (float& v : rho) v = n(g);
    // A solvent mask's worth of unselected points for HISTogram.
    for (std::size_t p = 0; p < flags.size(); p += 3) flags[p] = 0;
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

// The widest unit the processor has, then the base one; the limit is lifted after.
void with_unit(benchmark::State& st, auto&& body) {
  const CpuUnit u = st.range(0) == 0 ? CpuUnit::Base : cpu_best_unit();
  st.SetLabel(std::string(cpu_unit_name(u)));
  cpu_limit_unit(u);
  body();
  cpu_limit_unit(CpuUnit::Avx2);
  st.SetItemsProcessed(st.iterations() * NPTS);
}

void BM_MapStatistics120x144x150(benchmark::State& st) {
  const Setup& s = setup();
  with_unit(st, [&] {
    for (auto _ : st) {
      MapStats m = map_statistics(s.rho);
      benchmark::DoNotOptimize(m);
    }
  });
}
BENCHMARK(BM_MapStatistics120x144x150)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_HistoStatistics120x144x150(benchmark::State& st) {
  const Setup& s = setup();
  with_unit(st, [&] {
    for (auto _ : st) {
      HistoStats m;
      xmpstin(m);
      xmpstat(s.flags, s.rho, m);
      benchmark::DoNotOptimize(m);
    }
  });
}
BENCHMARK(BM_HistoStatistics120x144x150)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The map once for all SHOW cases: normal values of sigma 1.
void show_setup_once() {
  static bool done = false;
  if (done) return;
  test::Silence quiet;
  test::zeb_fresh_start();
  const test::ZebRun run = test::zeb_run(R"(set echo=off message=off end
xray
  a=120 b=144 c=150 alpha=90 beta=90 gamma=90
  symmetry=(x,y,z)
  asymmetric=( 0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1 )
  mapresolution=3
  fft gridsize=0.3333333 end
  declare name=m domain=real end
  do (m = gauss(1)) (all)
end
)");
  if (run.aborted) std::abort();
  done = true;
}

void BM_ShowMap120x144x168(benchmark::State& st) {
  show_setup_once();
  const char* ops[] = {"sum", "rms", "max"};
  const std::string op = ops[st.range(0)];
  st.SetLabel(op);
  const std::string text = "xray show " + op + " (m) (all) end\n";
  for (auto _ : st) {
    test::Silence quiet;
    const test::ZebRun run = test::zeb_run(text);
    if (run.aborted) {
      st.SkipWithError("SHOW did not run");
      return;
    }
  }
  st.SetItemsProcessed(st.iterations() * 120 * 144 * 168);
}
BENCHMARK(BM_ShowMap120x144x168)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
