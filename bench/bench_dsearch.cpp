// One rotation of the direct rotation search: 1hpv turned in P1 in its own cell, FFT structure factors at 3 A and F2F2 over the working set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/silence.hpp"
#include "common/zeb_fixture.hpp"
#include "search/dsearch.hpp"
#include "store/mtf.hpp"

namespace {

using namespace zeb;

// The model and its data: 1hpv's heavy atoms in P1 with the P6(1) cell; FOBS
// from the model turned by (30 40 50); with ZEB_BENCH_DSEARCH_DIR the model
// and the data are written there for bench_dsearch_ref.py.
std::string setup_script() {
  const std::string root = ZEB_SOURCE_DIR;
  const char* dir = std::getenv("ZEB_BENCH_DSEARCH_DIR");
  const std::string out = dir != nullptr ? std::string(dir) + "/" : std::string("/dev/null/");
  const std::string ff = root + "/data/forcefield/amber99sb-ildn";
  const std::string prot = root + "/data/proteins/1hpv.pdb";
  std::string s = "set echo=off end\n";
  s += "topology @" + ff + ".top end\nparameter @" + ff + ".par end\n";
  s += "segment chain @" + ff + "-chain.inp coordinates @" + prot + " end end\ncoordinates @" + prot + "\n";
  if (dir != nullptr) s += "write coordinates output=" + out + "model.pdb selection=( not hydrogen ) end\n";
  s += "coordinate copy end\ncoordinate rotate euler=( 30 40 50 ) center=( 0 0 0 ) end\n";
  s += R"(xray
  a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120
  scatter ( name C* ) 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 0.2156
  scatter ( name N* ) 12.2126 0.0057 3.1322 9.8933 2.0125 28.9975 1.1663 0.5826 -11.529
  scatter ( name O* ) 3.0485 13.2771 2.2868 5.7011 1.5463 0.3239 0.867 32.9089 0.2508
  scatter ( name S* ) 6.9053 1.4679 5.2034 22.2151 1.4379 0.2536 1.5863 56.172 0.8669
  associate=fcalc ( not hydrogen )
  declare name=fobs domain=reciprocal type=real end
  declare name=fcalc domain=reciprocal type=complex end
  declare name=fmodel domain=reciprocal type=complex end
  method=fft mapresolution=3
  generate 30 3
  predict mode=reciprocal to=fmodel atom=( not hydrogen ) end
  do (fobs = amplitude(fmodel)) (all)
  target=( f2f2(fobs, fcalc) )
  monitor=()
)";
  if (dir != nullptr)
    s += "  write reflection output=" + out +
         "data.star\n    star label=\"h\" object=h end  star label=\"k\" object=k end  star label=\"l\" object=l end\n"
         "    star label=\"fobs\" object=fobs value=real end\n  end\n";
  s += "end\ncoordinate swap end\n";
  return s;
}

void BM_DirectSearchRotation1hpv(benchmark::State& state) {
  std::int64_t natom = 0;
  {
    test::Silence quiet;
    test::zeb_fresh_start();
    const test::ZebRun run = test::zeb_run(setup_script());
    if (run.aborted) std::abort();
    natom = mtf().NATOM;
  }
  std::vector<double> a1{30}, a2{40}, a3{50}, rf(1), wx(static_cast<std::size_t>(natom)), wy(wx), wz(wx);
  RfStats st;
  {
    test::Silence quiet;  // xcalcs reports its atoms on every call
    for (auto _ : state) {
      if (!rfdire(1, a1, a2, a3, rf, wx, wy, wz, st, "EULE")) std::abort();
      benchmark::DoNotOptimize(rf.data());
    }
  }
  state.counters["value"] = -rf[0];
  state.counters["atoms"] = static_cast<double>(natom);
}
BENCHMARK(BM_DirectSearchRotation1hpv)->Unit(benchmark::kMillisecond);

}  // namespace
