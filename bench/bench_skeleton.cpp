// SKELeton through the real statement on two maps of model density (PREDict MODE=REAL, no hydrogens,
// B = 30, doubled so the main chain lies between EPDEn and MAXDen):
//   Hpv2A: 1hpv in its P6(1) cell at 2 A (grid 96 x 96 x 128, the asymmetric unit a sixth of it);
//   Cell128: 1hpv in a 64 A P1 cell on a grid of 0.5 A (128^3, the whole cell one brick).
// Each iteration puts the density back first (untimed).  With ZEB_BENCH_SKEL_DIR set, the brick
// values (a fastest), their extent and the asymmetric-unit flags are written there for
// bench/bench_skeleton_peers.py, which runs this benchmark and times scipy.ndimage.label and
// gemmi's find_blobs_by_flood_fill on the same maps (the node and component steps) beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_protein.hpp"
#include "geometry/xsymm.hpp"
#include "maps/xmalgebra.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xobjects.hpp"

namespace {

using namespace zeb;

struct SkelMap {
  std::vector<float> rho;
  std::string cell;
};

std::string build_script() {
  const std::string d = bench::source_root() + "/data";
  return "set message=off echo=off end\n"
         "topology @" + d + "/forcefield/amber99sb-ildn.top end\n"
         "parameter @" + d + "/forcefield/amber99sb-ildn.par end\n"
         "segment chain @" + d + "/forcefield/amber99sb-ildn-chain.inp coordinates @" + d +
         "/proteins/1hpv.pdb end end\n"
         "coordinates @" + d + "/proteins/1hpv.pdb\n"
         "do (b = 30) (all)\n";
}

const char* const kScatter =
    "  scatter ( name C* ) 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 0.2156\n"
    "  scatter ( name N* ) 12.2126 0.0057 3.1322 9.8933 2.0125 28.9975 1.1663 0.5826 -11.529\n"
    "  scatter ( name O* ) 3.0485 13.2771 2.2868 5.7011 1.5463 0.3239 0.867 32.9089 0.2508\n"
    "  scatter ( name S* ) 6.9053 1.4679 5.2034 22.2151 1.4379 0.2536 1.5863 56.172 0.8669\n";

// The density of one case, made once; the crystal set-up stays for the runs of that case.
SkelMap& prepare(bool p1) {
  static SkelMap hpv, cell;
  static int current = -1;
  SkelMap& m = p1 ? cell : hpv;
  if (current == static_cast<int>(p1)) return m;
  current = static_cast<int>(p1);
  test::Silence quiet;
  test::zeb_fresh_start();
  std::string x = build_script() + "xray\n";
  if (p1) {
    x += "  a=64 b=64 c=64 alpha=90 beta=90 gamma=90 symmetry=(x,y,z)\n  mapresolution=1\n  fft gridsize=0.5 end\n";
  } else {
    x += "  a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120\n  symmetry=(x,y,z)\n"
         "  symmetry=(-y,x-y,z+1/3) symmetry=(-x+y,-x,z+2/3) symmetry=(-x,-y,z+1/2)\n"
         "  symmetry=(y,-x+y,z+5/6) symmetry=(x-y,x,z+1/6)\n"
         "  asymmetric=( 0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6 )\n  mapresolution=2\n";
  }
  x += std::string(kScatter) + "  declare name=rho domain=real end\n"
       "  predict mode=real to=rho atom=( not hydrogen ) end\n  do (rho = 2 * rho) (all)\nend\n";
  test::zeb_run(x);
  const std::span<float> v = xobjects().RHOOBJPTR(1).re.span();
  m.rho.assign(v.begin(), v.end());
  if (const char* dir = std::getenv("ZEB_BENCH_SKEL_DIR")) {
    const std::string base = std::string(dir) + (p1 ? "/cell128" : "/hpv2a");
    std::ofstream(base + ".f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(m.rho.data()), static_cast<std::streamsize>(m.rho.size() * 4));
    const MapBrick br = map_brick();
    std::ofstream(base + ".txt") << br.ea() << " " << br.eb() << " " << br.ec() << "\n";
    std::vector<char> asu(m.rho.size());
    const std::span<const std::int64_t> mask = ixcryst().RHOMASK.span();
    for (std::size_t i = 0; i < asu.size(); ++i) asu[i] = mask[i] > 0 ? 1 : 0;
    std::ofstream(base + ".asu", std::ios::binary).write(asu.data(), static_cast<std::streamsize>(asu.size()));
  }
  return m;
}

int count_after(const std::string& log, const std::string& tail) {
  const std::size_t at = log.find(tail);
  return at == std::string::npos || at < 6 ? -1 : std::atoi(log.substr(at - 6, 6).c_str());
}

void BM_Skeleton(benchmark::State& state) {
  const bool p1 = state.range(0) == 1;
  SkelMap& m = prepare(p1);
  test::ZebRun last;
  for (auto _ : state) {
    state.PauseTiming();
    const std::span<float> v = xobjects().RHOOBJPTR(1).re.span();
    std::copy(m.rho.begin(), m.rho.end(), v.begin());
    state.ResumeTiming();
    test::Silence quiet;
    last = test::zeb_run("xray skeleton from=rho end end\n");
  }
  state.SetLabel(p1 ? "1hpv P1 128^3" : "1hpv P6(1) 2 A");
  state.counters["points"] = static_cast<double>(m.rho.size());
  state.counters["nodes"] = count_after(last.out, " nodes were identified.");
  state.counters["thinned"] = count_after(last.out, " nodes remain after thinning.");
}
BENCHMARK(BM_Skeleton)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
