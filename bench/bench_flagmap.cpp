// The flag map of P6(1)22 on a 192 x 192 x 240 grid (8.8 million points): FMAP BUILd from the twelve
// operators and the asymmetric unit, and MAPIndependent (correlation check, class maximum, mapping) on it.
// bench/bench_flagmap_peers.py times gemmi's FloatGrid.symmetrize_max, the peer of MAPIndependent, on the
// same grid; run both in one go:
//   build/bench/zeb_bench --benchmark_filter=Fmap && /usr/bin/python3 bench/bench_flagmap_peers.py
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/flagmap.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "xray/fft/xasymm.hpp"

namespace {

using namespace zeb;

constexpr std::int64_t NA = 192, NB = 192, NC = 240;
const std::vector<std::string> kP6122 = {"(-Y,X-Y,Z+1/3)", "(-X+Y,-X,Z+2/3)", "(-X,-Y,Z+1/2)", "(Y,-X+Y,Z+5/6)",
                                         "(X-Y,X,Z+1/6)",  "(Y,X,-Z+1/3)",    "(X-Y,-Y,-Z)",   "(-X,-X+Y,-Z+2/3)",
                                         "(-Y,-X,-Z+5/6)", "(-X+Y,Y,-Z+1/2)", "(X,X-Y,-Z+1/6)"};

struct Setup {
  std::vector<std::int64_t> mask;
  std::int64_t nasu = 0;
  FlagMapState state;
  Setup() {
    timer().MESSAGE_LEVEL = 0;
    std::vector<std::int64_t> db(XRMSYM * 12, 0), it(XRMSYM * 9, 0);
    std::int64_t n = 0;
    initsym(db, it, XRMSYM, n, SYMMDEN);
    initsym(state.FMSYMOP, state.FMSYMROTIT, FMMAXSYM, state.FMNSYM, SYMDENOM);
    for (const std::string& t : kP6122) {
      xrsypa(t, XRMSYM, n, db, it, SYMMDEN);
      xrsypa(t, FMMAXSYM, state.FMNSYM, state.FMSYMOP, state.FMSYMROTIT, SYMDENOM);
    }
    mask.assign(static_cast<std::size_t>(NA * NB * NC), 1);
    nasu = xasuchk(NA, NB, NC, {0, 0, 0, NA - 1, NB - 1, NC - 1}, mask, n, db, SYMMDEN);
    state.FMUSESYM = true;
  }
  FlagMapInput input() const { return FlagMapInput{NA, NB, NC, {0, NA - 1, 0, NB - 1, 0, NC - 1}, mask, nasu, SYMDENOM}; }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_FmapBuildP6122(benchmark::State& st) {
  Setup& s = setup();
  for (auto _ : st) {
    if (!fmbuild(s.state, s.input())) {
      st.SkipWithError("fmbuild refused the case");
      break;
    }
    benchmark::DoNotOptimize(s.state.FMNINDEP);
  }
  st.counters["independent"] = static_cast<double>(s.state.FMNINDEP);
}
BENCHMARK(BM_FmapBuildP6122)->Unit(benchmark::kMillisecond);

void BM_FmapMapIndependentP6122(benchmark::State& st) {
  Setup& s = setup();
  if (!s.state.FMVALID && !fmbuild(s.state, s.input())) {
    st.SkipWithError("fmbuild refused the case");
    return;
  }
  std::vector<float> base(static_cast<std::size_t>(NA * NB * NC)), map;
  std::mt19937 rng(192);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : base) v = u(rng);
  test::Silence quiet;  // the check reports the random map's poor correlation
  for (auto _ : st) {
    st.PauseTiming();
    map = base;
    st.ResumeTiming();
    mapind(map, s.state.FlagMap.span(), true, true, false, 0, "FMAP");
    benchmark::DoNotOptimize(map.data());
  }
}
BENCHMARK(BM_FmapMapIndependentP6122)->Unit(benchmark::kMillisecond);

}  // namespace
