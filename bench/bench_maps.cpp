// Map expressions: DO of a twenty-operation expression and SDEV[RADIus=3] over the asymmetric unit of a 2 A map.
//
// The map: 80 x 90 x 100 A in P2(1)2(1)2(1) at MAPResolution=2 (a grid of
// 120 x 144 x 168, a quarter of it in the unit), with three maps filled by
// DO from RANDOM.  With ZEB_BENCH_MAPS_DIR set, the inputs and the results
// are written there (maps_case.bin) for bench/bench_maps_peers.py, which
// times numpy on the same expression and scipy.ndimage.convolve for the
// sphere sums beside these cases.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/silence.hpp"
#include "common/zeb_fixture.hpp"
#include "geometry/xsymm.hpp"
#include "maps/xmalgebra.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xutil.hpp"

namespace {

using namespace zeb;

// Twenty operations that numpy has too.
constexpr const char* kExpression =
    "(fa*fb + fa/(fb + 2))*exp(-2*fc^2) + sqrt(abs(fc))*cos(30*fa) - 3*fa*abs(fb) + log(fc + 2)*fb";

bool set_up() {
  test::zeb_fresh_start();
  const test::ZebRun r = test::zeb_run(
      "set message=off echo=off seed=1234 end\n"
      "xray\n a=80 b=90 c=100\n"
      " symmetry=(x,y,z) symmetry=(-x+1/2,-y,z+1/2) symmetry=(-x,y+1/2,-z+1/2) symmetry=(x+1/2,-y+1/2,-z)\n"
      " mapresolution=2\n asymmetric=( 0 <= x <= 1/2 and 0 <= y <= 1/2 and 0 <= z < 1 )\n"
      " declare name=fa domain=real end\n declare name=fb domain=real end\n declare name=fc domain=real end\n"
      " declare name=fr domain=real end\n declare name=sd domain=real end\n"
      " do (fa = 4*random() - 2) (all)\n do (fb = 4*random() - 2) (all)\n do (fc = 3*random()) (all)\nend\n");
  return !r.aborted && ixcryst().NASU > 0;
}

// maps_case.bin: na nb nc nasu nsym; the operators (12 integers each, rotation
// by rows, translation numerators); the two cell matrices (by columns); the
// unit's points (a b c); then per map fa fb fc fr sd the values at the points.
void write_case() {
  const char* dir = std::getenv("ZEB_BENCH_MAPS_DIR");
  if (dir == nullptr) return;
  std::FILE* f = std::fopen((std::string(dir) + "/maps_case.bin").c_str(), "wb");
  if (f == nullptr) return;
  const XCrystI& x = ixcryst();
  const MapBrick br = map_brick();
  std::vector<std::int64_t> head = {x.NA, x.NB, x.NC, x.NASU, x.NSYMOP};
  for (std::int64_t s = 0; s < x.NSYMOP; ++s) {
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) head.push_back(x.SYMMOP[static_cast<std::size_t>(s + XRMSYM * (i + 3 * k))]);
    for (int i = 0; i < 3; ++i) head.push_back(x.SYMMOP[static_cast<std::size_t>(s + XRMSYM * (i + 9))]);
  }
  std::fwrite(head.data(), sizeof(std::int64_t), head.size(), f);
  std::fwrite(dxcryst().ORTHTOFRAC.data(), sizeof(double), 9, f);
  std::fwrite(dxcryst().FRACTOORTH.data(), sizeof(double), 9, f);
  std::vector<std::int64_t> abc;
  std::vector<std::size_t> at;
  for (std::int64_t c = br.lc; c <= br.uc; ++c)
    for (std::int64_t b = br.lb; b <= br.ub; ++b)
      for (std::int64_t a = br.la; a <= br.ua; ++a) {
        const std::size_t p = map_brick_index(br, a, b, c);
        if (x.RHOMASK.span()[p] == 0) continue;
        abc.insert(abc.end(), {a, b, c});
        at.push_back(p);
      }
  std::fwrite(abc.data(), sizeof(std::int64_t), abc.size(), f);
  XObjects& o = xobjects();
  for (const char* name : {"FA", "FB", "FC", "FR", "SD"}) {
    const RhoParts& m = o.RHOOBJPTR(fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), name));
    std::vector<double> v;
    for (std::size_t p : at) v.push_back(m.re.allocated() ? m.re.span()[p] : 0.0);
    std::fwrite(v.data(), sizeof(double), v.size(), f);
  }
  std::fclose(f);
}

void BM_MapDoExpression(benchmark::State& state) {
  test::Silence quiet;
  if (!set_up()) {
    state.SkipWithError("the map set-up failed");
    return;
  }
  const std::string statement = std::string("xray do (fr = ") + kExpression + ") (all) end\n";
  for (auto _ : state) test::zeb_run(statement);
  state.counters["points"] = static_cast<double>(ixcryst().NASU);
  state.SetItemsProcessed(state.iterations() * ixcryst().NASU);
}
BENCHMARK(BM_MapDoExpression)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MapSdev(benchmark::State& state) {
  test::Silence quiet;
  if (!set_up()) {
    state.SkipWithError("the map set-up failed");
    return;
  }
  for (auto _ : state) test::zeb_run("xray do (sd = sdev[radius=3](fa)) (all) end\n");
  state.counters["points"] = static_cast<double>(ixcryst().NASU);
  state.SetItemsProcessed(state.iterations() * ixcryst().NASU);
  test::zeb_run(std::string("xray do (fr = ") + kExpression + ") (all) end\n");
  write_case();
}
BENCHMARK(BM_MapSdev)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
