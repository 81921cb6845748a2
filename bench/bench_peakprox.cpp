// PEAKpik and PROXimity through the statements, one thread:
// - 1hpv (3368 atoms) in P6(1), the map asymmetric unit 0 <= z < 1/6 of the 2 A grid: PEAKpik MPEAks=100
//   on the model density of the heavy atoms (PREDict MODE=REAL), PROXimity CUTOff=4 from the 1596 heavy
//   atoms and from all 3368;
// - 15 copies of 1hpv (50,520 atoms: the six operators' images in the cells (0,0,0) and (0,0,1), three
//   in (1,0,0)) in a P1 cell of 2 x 1 x 2 1hpv cells at 2 A: PEAKpik on their density, PROXimity from
//   every atom.
// bench/bench_peakprox_peers.py runs these and times scipy.ndimage.maximum_filter and a cKDTree /
// gemmi NeighborSearch distance map on the same grids in one table:
//   /usr/bin/python3 bench/bench_peakprox_peers.py build/bench/zeb_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "common/silence.hpp"
#include "common/zeb_fixture.hpp"
#include "geometry/xsymm.hpp"
#include "store/mtf.hpp"

namespace {

using namespace zeb;

std::string root() {
  return std::string(ZEB_SOURCE_DIR);
}

std::string build_1hpv() {
  const std::string r = root();
  return "set message=off echo=off end\n"
         "topology @" + r + "/data/forcefield/amber99sb-ildn.top end\n"
         "segment chain @" + r + "/data/forcefield/amber99sb-ildn-chain.inp coordinates @" + r +
         "/data/proteins/1hpv.pdb end end\n"
         "coordinates @" + r + "/data/proteins/1hpv.pdb\n"
         "do (b = 20) (all)\n";
}

constexpr const char* kScatter =
    " scatter ( name C* ) 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 0.2156\n"
    " scatter ( name N* ) 12.2126 0.0057 3.1322 9.8933 2.0125 28.9975 1.1663 0.5826 -11.529\n"
    " scatter ( name O* ) 3.0485 13.2771 2.2868 5.7011 1.5463 0.3239 0.867 32.9089 0.2508\n"
    " scatter ( name S* ) 6.9053 1.4679 5.2034 22.2151 1.4379 0.2536 1.5863 56.172 0.8669\n";

// The 1hpv crystal with rho, dmap and pmap; false when the set-up failed.
bool set_up_1hpv() {
  test::zeb_fresh_start();
  const test::ZebRun r = test::zeb_run(
      build_1hpv() +
      "xray\n a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120\n symmetry=(x,y,z)\n"
      " symmetry=(-y,x-y,z+1/3) symmetry=(-x+y,-x,z+2/3) symmetry=(-x,-y,z+1/2)\n"
      " symmetry=(y,-x+y,z+5/6) symmetry=(x-y,x,z+1/6)\n"
      " asymmetric=( 0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6 )\n mapresolution=2\n" +
      kScatter +
      " declare name=rho domain=real end\n declare name=dmap domain=real end\n declare name=pmap domain=real end\n"
      " predict mode=real to=rho atom=( not hydrogen ) end\nend\n");
  return !r.aborted && ixcryst().NASU > 0;
}

// 15 copies of 1hpv in a P1 cell of 2 x 1 x 2 1hpv cells.
bool set_up_copies() {
  test::zeb_fresh_start();
  std::string s = build_1hpv();
  for (int k = 1; k < 15; ++k)
    for (const char* seg : {"A", "B", "W"})
      s += "duplicate selection=( segid " + std::string(seg) + " ) segid=" + seg + std::to_string(k) + " end\n";
  s += "do (xcomp = x) (all)\ndo (ycomp = y) (all)\ndo (zcomp = z) (all)\n";
  const double pi = std::acos(-1.0);
  for (int k = 1; k < 15; ++k) {
    // operator k % 6 of P6(1): a rotation by 60 k degrees about c with c k / 6 along it; then the cell
    const double t = pi / 3.0 * (k % 6), c = std::cos(t), sn = std::sin(t);
    const double sx = k >= 12 ? 63.4 : 0.0, sz = 83.8 * (k % 6) / 6.0 + (k >= 6 && k < 12 ? 83.8 : 0.0);
    const std::string sel = "( segid A" + std::to_string(k) + " or segid B" + std::to_string(k) + " or segid W" +
                            std::to_string(k) + " )";
    s += "do (x = " + std::to_string(c) + "*xcomp - " + std::to_string(sn) + "*ycomp + " + std::to_string(sx) +
         ") " + sel + "\n";
    s += "do (y = " + std::to_string(sn) + "*xcomp + " + std::to_string(c) + "*ycomp) " + sel + "\n";
    s += "do (z = zcomp + " + std::to_string(sz) + ") " + sel + "\n";
  }
  s += "xray\n a=126.8 b=63.4 c=167.6 alpha=90 beta=90 gamma=120\n mapresolution=2\n" + std::string(kScatter) +
       " declare name=rho domain=real end\n declare name=dmap domain=real end\n declare name=pmap domain=real end\n"
       " predict mode=real to=rho atom=( not hydrogen ) end\nend\n";
  const test::ZebRun r = test::zeb_run(s);
  return !r.aborted && ixcryst().NASU > 0 && mtf().NATOM == 15 * 3368;
}

void grid_counters(benchmark::State& state) {
  const XCrystI& x = ixcryst();
  state.counters["na"] = static_cast<double>(x.NA);
  state.counters["nb"] = static_cast<double>(x.NB);
  state.counters["nc"] = static_cast<double>(x.NC);
  state.counters["points"] = static_cast<double>(x.NASU);
  state.counters["atoms"] = static_cast<double>(mtf().NATOM);
}

void run_case(benchmark::State& state, bool copies, const std::string& statement) {
  test::Silence quiet;
  if (!(copies ? set_up_copies() : set_up_1hpv())) {
    state.SkipWithError("the set-up failed");
    return;
  }
  for (auto _ : state) test::zeb_run("xray\n" + statement + "end\n");
  grid_counters(state);
}

void BM_Peakpik1hpv(benchmark::State& state) { run_case(state, false, " peakpik from=rho mpeaks=100 end\n"); }
BENCHMARK(BM_Peakpik1hpv)->Unit(benchmark::kMillisecond);

void BM_Proximity1hpvHeavy(benchmark::State& state) {
  run_case(state, false, " proximity selection=( not hydrogen ) cutoff=4 end\n");
}
BENCHMARK(BM_Proximity1hpvHeavy)->Unit(benchmark::kMillisecond);

void BM_Proximity1hpvAll(benchmark::State& state) {
  run_case(state, false, " proximity selection=( all ) cutoff=4 end\n");
}
BENCHMARK(BM_Proximity1hpvAll)->Unit(benchmark::kMillisecond);

void BM_PeakpikCopies50k(benchmark::State& state) { run_case(state, true, " peakpik from=rho mpeaks=100 end\n"); }
BENCHMARK(BM_PeakpikCopies50k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProximityCopies50k(benchmark::State& state) {
  run_case(state, true, " proximity selection=( all ) cutoff=4 end\n");
}
BENCHMARK(BM_ProximityCopies50k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
