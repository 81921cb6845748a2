// The FFT translation function: chain A of 1hpv in its P6(1) cell at 3 A, the data expanded to P1, dense in double and single precision and with little memory.
//
// FOBS are the amplitudes of chain A's crystal with the chain moved by
// (1/4, 1/3, 0) (in P6(1), before EXPAnd); P1FC is the chain at its place,
// predicted in P1.  The flag map holds the P6(1) operators and the free shift
// along c.  With ZEB_BENCH_TSMAP_DIR set, the reflections (indices, FOBS,
// P1FC) and zeb's double-precision map are written there for
// bench/bench_tsmap_ref.py, which times numpy computing the same map.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "common/silence.hpp"
#include "common/zeb_fixture.hpp"

namespace {

using namespace zeb;

std::string out_dir() {
  const char* dir = std::getenv("ZEB_BENCH_TSMAP_DIR");
  return dir != nullptr ? std::string(dir) + "/" : std::string();
}

std::string setup_script() {
  const std::string root = ZEB_SOURCE_DIR;
  const std::string ff = root + "/data/forcefield/amber99sb-ildn";
  const std::string prot = root + "/data/proteins/1hpv.pdb";
  std::string s = "set echo=off message=off end\n";
  s += "topology @" + ff + ".top end\nparameter @" + ff + ".par end\n";
  s += "segment chain @" + ff + "-chain.inp coordinates @" + prot + " end end\ncoordinates @" + prot + "\n";
  s += R"(do (q = 1) (all)
xray
  a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120
  symmetry=(x,y,z) symmetry=(x-y,x,z+1/6) symmetry=(-y,x-y,z+1/3) symmetry=(-x,-y,z+1/2)
  symmetry=(-x+y,-x,z+2/3) symmetry=(y,-x+y,z+5/6)
  scatter ( name C* ) 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 0.2156
  scatter ( name N* ) 12.2126 0.0057 3.1322 9.8933 2.0125 28.9975 1.1663 0.5826 -11.529
  scatter ( name O* ) 3.0485 13.2771 2.2868 5.7011 1.5463 0.3239 0.867 32.9089 0.2508
  scatter ( name S* ) 6.9053 1.4679 5.2034 22.2151 1.4379 0.2536 1.5863 56.172 0.8669
  declare name=fobs domain=reciprocal type=real end
  declare name=fc domain=reciprocal type=complex end
  declare name=fp1 domain=reciprocal type=complex end
  declare name=tmap domain=real end
  method=fft mapresolution=3
  generate 30 3
end
coordinate symmetry=( x+1/4,y+1/3,z ) selection=( segid A ) end
xray
  predict mode=reciprocal to=fc atom=( segid A and not hydrogen ) end
  do (fobs = amplitude(fc)) (all)
  expand
end
coordinate symmetry=( x-1/4,y-1/3,z ) selection=( segid A ) end
xray
  predict mode=reciprocal to=fp1 atom=( segid A and not hydrogen ) end
  fmap symmetry=(x-y,x,z+1/6) symmetry=(-y,x-y,z+1/3) symmetry=(-x,-y,z+1/2)
    symmetry=(-x+y,-x,z+2/3) symmetry=(y,-x+y,z+5/6) ssvm=(0,0,1,0) use_ss=true action=build end
end
)";
  return s;
}

// The setup once for all cases: the state stays between zeb runs.
void setup_once() {
  static bool done = false;
  if (done) return;
  test::Silence quiet;
  test::zeb_fresh_start();
  const test::ZebRun run = test::zeb_run(setup_script());
  if (run.aborted) std::abort();
  done = true;
}

void run_search(benchmark::State& state, const std::string& options, bool dump) {
  setup_once();
  const std::string search = "xray search tsmap fobsfrom=fobs p1fcalcfrom=fp1 to=tmap verbose=false " + options +
                             " end end\n";
  for (auto _ : state) {
    test::Silence quiet;
    const test::ZebRun run = test::zeb_run(search);
    if (run.aborted) {
      state.SkipWithError("the search did not run");
      return;
    }
  }
  const std::string dir = out_dir();
  if (dump && !dir.empty()) {
    test::Silence quiet;
    const test::ZebRun run = test::zeb_run(
        "xray\n  write map from=tmap output=" + dir + "tmap.bin extend=unit automatic-scale=false formatted=false end\n"
        "  write reflection output=" + dir + "data.star\n"
        "    star label=\"h\" object=h end  star label=\"k\" object=k end  star label=\"l\" object=l end\n"
        "    star label=\"fobs\" object=fobs value=real end\n"
        "    star label=\"re\" object=fp1 value=real end  star label=\"im\" object=fp1 value=imaginary end\n"
        "  end\nend\n");
    if (run.aborted) std::abort();
  }
}

void BM_TranslationFunctionDenseDouble1hpv(benchmark::State& state) { run_search(state, "fprecision=double", true); }
void BM_TranslationFunctionDenseSingle1hpv(benchmark::State& state) { run_search(state, "fprecision=single", false); }
void BM_TranslationFunctionLessMemory1hpv(benchmark::State& state) {
  run_search(state, "lessmemory=true reset=true", false);
}
BENCHMARK(BM_TranslationFunctionDenseDouble1hpv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TranslationFunctionDenseSingle1hpv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TranslationFunctionLessMemory1hpv)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
