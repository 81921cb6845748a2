// HISTogram MATCh over 10^7 selected points of a map: the statistics, the counting, the overall scale,
// the matching tables and the transform, with the two recounts, as the statement runs them (1000 slots).
// bench/bench_histo_numpy.py does the same matching with numpy (histogram, cumulative sums, numpy.interp)
// on the same values; run both in one go:
//   build/bench/zeb_bench --benchmark_filter=Histo && /usr/bin/python3 bench/bench_histo_numpy.py
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "maps/xmphisto.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"

namespace {

using namespace zeb;

constexpr std::int64_t NPTS = 10'000'000, MBINS = 1000;

struct Setup {
  std::vector<float> rho;
  std::vector<std::int64_t> flags;
  std::vector<double> expected;
  Setup() : rho(NPTS), flags(NPTS, 1), expected(MBINS + 1, 0.0) {
    std::mt19937_64 g(1007);
    std::normal_distribution<float> n(0.0F, 0.35F);
    for (float& v : rho) v = n(g);
    if (!xmhtheo(MBINS, expected, 2.5, 0.003, -1.0)) std::abort();  // fixed, valid settings
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_HistoMatch1e7(benchmark::State& st) {
  Setup& s = setup();
  timer().MESSAGE_LEVEL = 0;
  std::vector<float> work;
  std::vector<std::int64_t> counts(MBINS + 1);
  std::vector<double> obs(MBINS + 1), t(MBINS + 1), slope(MBINS + 1), offset(MBINS + 1);
  const double rhomin = -1.0, slot = 0.003;
  for (auto _ : st) {
    st.PauseTiming();
    work = s.rho;
    st.ResumeTiming();
    test::Silence quiet;
    HistoStats ms;
    xmpstin(ms);
    xmpstat(s.flags, work, ms);
    (void)xmpstou(NPTS, ms);  // NPTS > 0
    const auto count = [&] {
      xmhisin(MBINS, counts, obs);
      xmhista(MBINS, s.flags, work, rhomin, slot, counts);
      xmhistc(1, MBINS, counts, obs, NPTS);
    };
    count();
    double mean = 0, rms = 0;
    if (!xmhiste(MBINS, s.expected, slot, rhomin, mean, rms)) {
      st.SkipWithError("xmhiste refused the histogram");
      break;
    }
    xmhscal(s.flags, work, ms.average, rms / ms.rms);
    count();
    xmhmatc(MBINS, MBINS, obs, s.expected, t, slope, offset, slot, rhomin);
    xmhtran(MBINS, s.flags, work, slope, offset, slot, rhomin);
    count();
    benchmark::DoNotOptimize(counts.data());
  }
  st.SetItemsProcessed(st.iterations() * NPTS);
}
BENCHMARK(BM_HistoMatch1e7)->Unit(benchmark::kMillisecond);

}  // namespace
