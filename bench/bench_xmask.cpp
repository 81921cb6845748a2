// Masks from atoms on the map grid: 1hpv (3,368 atoms) in P6(1) and 1hpv's cell replicated in P1 to 50,000 atoms, at 2 A, with and without keys.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/xmask.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}

// The crystal set up through the XRAY statement (grid and unit of MAPResolution 2), and the atoms:
// 1hpv itself (depth 0) or its six copies in the cell stacked `depth` cells along c in P1, cut at
// `limit` atoms.  Every radius is 3.1 A (bench_xmask_peers.py gives its peers the same).
struct MaskCase {
  std::vector<double> x, y, z, r;
  MaskGrid g;
  std::vector<float> re, im;

  MaskCase(int depth, std::size_t limit) {
    test::Silence quiet;
    test::zeb_fresh_start();
    const double c = 83.8 * std::max(depth, 1);
    std::string s = "xray\n  a=63.4 b=63.4 c=" + std::to_string(c) + " gamma=120\n";
    if (depth == 0)
      s += "  symmetry=(x,y,z) symmetry=(x-y,x,z+1/6) symmetry=(-y,x-y,z+1/3)\n"
           "  symmetry=(-x,-y,z+1/2) symmetry=(-x+y,-x,z+2/3) symmetry=(y,-x+y,z+5/6)\n"
           "  asymmetric=( 0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6 )\n";
    s += "  mapresolution=2\n  declare name=m domain=real end\n  do (m = 0) (all)\nend\n";
    test::zeb_run(s);
    g = mask_grid_of_database();
    re.assign(g.rhomask.size(), 0.0f);
    im.assign(1, 0.0f);
    const double ca = 0.5, sa = std::sqrt(3.0) / 2.0;  // gamma = 120: orthogonal from fractional
    std::ifstream pdb(source_root() + "/data/proteins/1hpv.pdb");
    for (std::string line; std::getline(pdb, line);) {
      if (line.rfind("ATOM", 0) != 0 && line.rfind("HETATM", 0) != 0) continue;
      const double X = std::stod(line.substr(30, 8)), Y = std::stod(line.substr(38, 8)),
                   Z = std::stod(line.substr(46, 8));
      if (depth == 0) {
        x.push_back(X), y.push_back(Y), z.push_back(Z);
        continue;
      }
      // Fractional in the unit cell, the six P6(1) mates, then the stack.
      const double fy = Y / (63.4 * sa), fx = (X + ca * 63.4 * fy) / 63.4, fz = Z / 83.8;
      const int rot[6][4] = {{1, 0, 0, 1}, {1, -1, 1, 0}, {0, -1, 1, -1}, {-1, 0, 0, -1}, {-1, 1, -1, 0}, {0, 1, -1, 1}};
      for (int k = 0; k < 6; ++k)
        for (int l = 0; l < depth; ++l) {
          const double u = rot[k][0] * fx + rot[k][1] * fy, v = rot[k][2] * fx + rot[k][3] * fy;
          const double w = fz + k / 6.0;
          x.push_back(63.4 * u - ca * 63.4 * v);
          y.push_back(63.4 * sa * v);
          z.push_back(83.8 * (w - std::floor(w) + l));
        }
    }
    if (x.size() > limit) x.resize(limit), y.resize(limit), z.resize(limit);
    r.assign(x.size(), 3.1);
  }
};

void run(benchmark::State& state, MaskCase& mc) {
  const bool aver = state.range(0) != 0;
  const std::size_t n = mc.x.size();
  std::vector<double> x(n), y(n), z(n);
  std::vector<std::int64_t> op(n), ta(n), tb(n), tc(n);
  MaskSettings s;
  s.averaging = aver;
  double fin = 0.0, fout = 0.0;
  for (auto _ : state) {
    x = mc.x, y = mc.y, z = mc.z;  // the placement overwrites them
    benchmark::DoNotOptimize(xmaskx(mc.g, mc.re, mc.im, x, y, z, mc.r, s, {op, ta, tb, tc}, fin, fout));
    benchmark::DoNotOptimize(fin);
  }
  state.counters["atoms"] = static_cast<double>(n);
  state.counters["points"] = static_cast<double>(mc.g.n[0] * mc.g.n[1] * mc.g.n[2]);
  state.counters["inside"] = fin;
}

void BM_Mask1hpv(benchmark::State& state) {
  MaskCase mc(0, 1000000);
  run(state, mc);
}
BENCHMARK(BM_Mask1hpv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Mask50000(benchmark::State& state) {
  MaskCase mc(3, 50000);
  run(state, mc);
}
BENCHMARK(BM_Mask50000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
