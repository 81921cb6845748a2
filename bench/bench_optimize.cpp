// OPTImize BFACtor NSTEp=20 on 1hpv in P6(1) at 2 A with FFT structure factors: the statement end to end, per evaluation.
//
// The model is data/proteins/1hpv.pdb (1,596 heavy atoms of the 3,368 in the
// crystallographic term's association) with B = 1.2 (12 + 0.25 z + 0.1 y)
// against amplitudes simulated at B = 12 + 0.25 z + 0.1 y, so that
// bench/bench_optimize_peers.py builds the same model for cctbx and times its
// FFT structure factors with their B gradients beside zeb's time per
// evaluation.  Counters: the evaluations of the run and the milliseconds per
// evaluation (the run's wall time over them, restraint set-up and reports
// included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/optimize/xropti.hpp"

namespace {

using namespace zeb;

std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}

// The model, the reflections and the simulated data; the start B factors kept.
bool load(Vec1<double>& start) {
  const std::string root = source_root();
  test::zeb_fresh_start();
  test::Silence q;
  const std::string ff = root + "/data/forcefield/amber99sb-ildn";
  const test::ZebRun r = test::zeb_run(
      "set echo=off message=off end\n"
      "topology @" + ff + ".top end parameter @" + ff + ".par end\n"
      "segment chain @" + ff + "-chain.inp coordinates @" + root + "/data/proteins/1hpv.pdb end end\n"
      "coordinates @" + root + "/data/proteins/1hpv.pdb\n"
      "flags exclude * include xref end\n"
      "set seed=20261227 end\n"
      "xray\n"
      "  a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120\n"
      "  symmetry=(x,y,z) symmetry=(x-y,x,z+1/6) symmetry=(-y,x-y,z+1/3)\n"
      "  symmetry=(-x,-y,z+1/2) symmetry=(-x+y,-x,z+2/3) symmetry=(y,-x+y,z+5/6)\n"
      "  method=fft mapresolution=2.0\n"
      "  declare name=fobs domain=reci type=comp end\n"
      "  declare name=fcalc domain=reci type=comp end\n"
      "  generate 20 2.0\n"
      "  scatter ( name C* ) 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 0.2156\n"
      "  scatter ( name N* ) 12.2126 0.0057 3.1322 9.8933 2.0125 28.9975 1.1663 0.5826 -11.529\n"
      "  scatter ( name O* ) 3.0485 13.2771 2.2868 5.7011 1.5463 0.3239 0.867 32.9089 0.2508\n"
      "  scatter ( name S* ) 6.9053 1.4679 5.2034 22.2151 1.4379 0.2536 1.5863 56.172 0.8669\n"
      "  target=( amplitude(fcalc) ) dtarget=( fcalc ) monitor=( )\n"
      "end\n"
      "do (b = 12 + 0.25*z + 0.1*y) (all)\n"
      "energy end\n"
      "xray\n"
      "  do (fobs = combine(amplitude(fcalc)*(0.95 + 0.1*random()), 0)) (all)\n"
      "  target=( resi(amplitude(fobs), fcalc, 1) ) dtarget=( dresi(amplitude(fobs), fcalc, 1) ) wa=10000\n"
      "end\n"
      "do (b = 1.2*b) (all)\n");
  start = coord().B;
  return !r.aborted && mtf().NATOM > 3000;
}

void BM_OptimizeBfactor1hpv(benchmark::State& state) {
  static Vec1<double> start;
  static const bool ok = load(start);
  if (!ok) {
    state.SkipWithError("1hpv set-up failed");
    return;
  }
  double seconds = 0.0;
  std::int64_t evaluations = 0;
  for (auto _ : state) {
    coord().B = start;
    test::Silence q;
    const auto t0 = std::chrono::steady_clock::now();
    const test::ZebRun r = test::zeb_run("xray optimize bfactor nstep=20 end end\n");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    evaluations += xropt().OPT_CYCLE;
    if (r.aborted) state.SkipWithError("OPTImize BFACtor stopped");
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["evaluations"] = static_cast<double>(evaluations) / runs;
  state.counters["ms_per_evaluation"] = evaluations > 0 ? 1e3 * seconds / static_cast<double>(evaluations) : 0.0;
}
BENCHMARK(BM_OptimizeBfactor1hpv)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
