// The Patterson kernels at working sizes: PSEArch LEVEl=3 on 192 x 192 x 240 and IMF with 20 sites on 128^3
// under the four operators of P2(1)2(1)2(1).  Peers (vectorised numpy, scipy.ndimage.maximum_filter) in
// bench_patterson_peers.py.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/flagmap.hpp"
#include "maps/imf.hpp"
#include "maps/psearch.hpp"
#include "xray/fft/xasymm.hpp"
#include "services/state.hpp"

namespace {

using namespace zeb;

// Times two map kernels on uniform random maps drawn from fixed seeds. The first case passes the
// flags and cutoff from peaksearch on to collect_peaks. The second builds a flag map from symmetry
// operators through fmbuild, then runs calcimfmap over it. Maps, sites and operators are prepared
// before the timing loops start.
std::vector<float> random_map(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> m(n);
  for (float& v : m) v = u(g);
  return m;
}

void BM_PsearchLevel3(benchmark::State& state) {
  const std::array<std::int64_t, 3> n{192, 192, 240};
  const std::vector<float> map = random_map(192u * 192u * 240u, 7);
  std::vector<std::int64_t> fm(map.size(), 0);
  std::array<std::int64_t, PSBINS> box{};
  for (auto _ : state) {
    float cut = 0.0f;
    // The cutoff left in cut feeds collect_peaks, so the order is fixed. The count passed on is
    // capped: 150 found gives 150, 5,000 found gives 201.
    const std::int64_t found = peaksearch(map, fm, n, 3, 201, 101, cut, box);
    std::int64_t dropped = 0;
    benchmark::DoNotOptimize(collect_peaks(map, fm, cut, std::min<std::int64_t>(found, 201), dropped));
  }
}
BENCHMARK(BM_PsearchLevel3)->Unit(benchmark::kMillisecond);

void BM_ImfP212121(benchmark::State& state) {
  const std::array<std::int64_t, 3> n{128, 128, 128};
  const std::vector<float> patt = random_map(128u * 128u * 128u, 9);
  // The flag map of the four operators: a quarter of the points computed.
  timer().MESSAGE_LEVEL = 0;
  FlagMapState s;
  // Two operator lists are kept, each with its own denominator: db and it serve xasuchk, the FM
  // members serve fmbuild and calcimfmap. Both take the same texts in the same order, so they stay
  // in step.
  std::vector<std::int64_t> db(XRMSYM * 12, 0), it(XRMSYM * 9, 0);
  std::int64_t nop = 0;
  initsym(db, it, XRMSYM, nop, SYMMDEN);
  initsym(s.FMSYMOP, s.FMSYMROTIT, FMMAXSYM, s.FMNSYM, SYMDENOM);
  for (const char* t : {"(-X+1/2,-Y,Z+1/2)", "(-X,Y+1/2,-Z+1/2)", "(X+1/2,-Y+1/2,-Z)"}) {
    xrsypa(t, XRMSYM, nop, db, it, SYMMDEN);
    xrsypa(t, FMMAXSYM, s.FMNSYM, s.FMSYMOP, s.FMSYMROTIT, SYMDENOM);
  }
  std::vector<std::int64_t> mask(patt.size(), 1);
  const std::int64_t nasu = xasuchk(128, 128, 128, {0, 0, 0, 127, 127, 127}, mask, nop, db, SYMMDEN);
  s.FMUSESYM = true;
  if (!fmbuild(s, FlagMapInput{128, 128, 128, {0, 127, 0, 127, 0, 127}, mask, nasu, SYMDENOM})) {
    state.SkipWithError("fmbuild refused the case");
    return;
  }
  const std::vector<std::int64_t>& ops = s.FMSYMOP;
  std::mt19937 g(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ImfSite> sites(20);
  for (ImfSite& t : sites) t = {{u(g), u(g), u(g)}, 30.0};
  std::vector<float> out(patt.size());
  for (auto _ : state) {
    // Each round must start from the same output map. This fill of about two million points counts
    // in the measured time.
    std::fill(out.begin(), out.end(), 1e10f);
    if (!calcimfmap(patt, out, s.FlagMap.span(), n, sites, ops, FMMAXSYM, 4, false, false)) {
      state.SkipWithError("calcimfmap refused the case");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ImfP212121)->Unit(benchmark::kMillisecond);

}  // namespace
