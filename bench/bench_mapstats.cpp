// Map statistics over a 120 x 144 x 150 map (2,592,000 points): the min/max/average/sigma that TSMAp, IMF
// and SMF print, and HISTogram's sums over the selected points, for each vector unit the processor runs.
// bench/bench_mapstats_numpy.py times numpy on the same values in the same run:
//   /usr/bin/python3 bench/bench_mapstats_numpy.py build/bench/zeb_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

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

}  // namespace
