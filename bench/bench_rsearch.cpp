// The real-space rotation function: 5,000 vectors of 1hpv's model Patterson over 10,000 rotations of a 5-degree Eulerian grid.
//
// The maps are the test maps of tests/data/search (model in an 80 A P1 cell,
// the crystal's self-Patterson in its P6(1) cell).  The vectors are the 5,000
// highest grid points of P1 between 3 and 30 A; the grid is theta1 0..120,
// theta2 0..75, theta3 0..120 in steps of 5 (25 x 16 x 25).  With
// ZEB_BENCH_RSEARCH_DIR set, the vectors, the grid, P2's matrix and the
// periodic P2 array and zeb's values are written there for
// bench/bench_rsearch_ref.py, which times scipy doing the same interpolations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/silence.hpp"
#include "common/zeb_fixture.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "maps/xmread.hpp"
#include "search/rsearch.hpp"

namespace {

using namespace zeb;

struct Map {
  MapFileBox box;
  std::array<double, 9> cell{};
  std::vector<double> v;
};

Map read_map(const std::string& path) {
  Map m;
  Reader& r = rdr();
  std::int64_t unit = 0;
  std::array<double, 6> c{};
  rmap1(path, unit, r.ERROR_FLAG, r.INPUT_EOF, m.box, c, false, true);
  if (r.ERROR_FLAG || r.INPUT_EOF) std::abort();
  m.v.assign(static_cast<std::size_t>(m.box.points()), 0.0);
  rmap2(unit, r.ERROR_FLAG, r.INPUT_EOF, m.box, m.v, true);
  std::copy(c.begin(), c.end(), m.cell.begin());
  return m;
}

void write(const std::string& path, const std::vector<double>& v) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(v.data(), sizeof(double), v.size(), f);
    std::fclose(f);
  }
}

void BM_RotationFunctionScan(benchmark::State& state) {
  std::vector<double> p(5000), x(5000), y(5000), z(5000);
  std::vector<double> a1, a2, a3, rf;
  Map m2;
  Mat3 tr2{};
  std::int64_t k = 5000, nr = 0;
  {
    test::Silence quiet;
    test::zeb_fresh_start();
    const std::string dir = std::string(ZEB_SOURCE_DIR) + "/tests/data/search/";
    Map m1 = read_map(dir + "p1_1hpv.map");
    m2 = read_map(dir + "p2_1hpv.map");
    Mat3 tr1{}, intr1{}, intr2{};
    double vol = 0;
    xrfrac_compute(m1.cell, tr1, intr1, vol);
    conind(tr1, intr1, m1.box.na, m1.box.nb, m1.box.nc);
    selpek(3.0, 30.0, -1e30, k, m1.cell, m1.box, m1.v, tr1, intr1, {p, x, y, z}, false);
    xrfrac_compute(m2.cell, tr2, intr2, vol);
    conind(tr2, intr2, m2.box.na, m2.box.nb, m2.box.nc);
    double l[6] = {0, 120, 0, 75, 0, 120};
    std::int64_t nouter = 0;
    makthe("SCAN", nr, 0, "EULE", l[0], l[1], l[2], l[3], l[4], l[5], 5.0, {}, {}, {}, {}, nouter, {});
    a1.resize(static_cast<std::size_t>(nr));
    a2 = a3 = rf = a1;
    std::vector<std::int64_t> len(static_cast<std::size_t>(nouter)), cnt(len);
    makthe("STOR", nr, nr, "EULE", l[0], l[1], l[2], l[3], l[4], l[5], 5.0, a1, a2, a3, len, nouter, cnt);
  }
  RfStats st;
  for (auto _ : state) {
    xpatr2(nr, a1, a2, a3, rf, k, p, x, y, z, m2.box.na, m2.box.nb, m2.box.nc, m2.v, tr2, st, true, "EULE");
    benchmark::DoNotOptimize(rf.data());
  }
  state.counters["vectors"] = static_cast<double>(k);
  state.counters["rotations"] = static_cast<double>(nr);
  state.counters["ns_per_interpolation"] = benchmark::Counter(
      static_cast<double>(k * nr) * static_cast<double>(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (const char* dir = std::getenv("ZEB_BENCH_RSEARCH_DIR")) {
    const std::string d(dir);
    std::vector<double> vec;
    for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i) vec.insert(vec.end(), {p[i], x[i], y[i], z[i]});
    write(d + "/vectors.bin", vec);
    std::vector<double> grid;
    for (std::size_t i = 0; i < static_cast<std::size_t>(nr); ++i) grid.insert(grid.end(), {a1[i], a2[i], a3[i]});
    write(d + "/grid.bin", grid);
    write(d + "/tr2.bin", std::vector<double>(tr2.begin(), tr2.end()));
    write(d + "/p2.bin", m2.v);
    write(d + "/p2_size.bin", {static_cast<double>(m2.box.na), static_cast<double>(m2.box.nb),
                               static_cast<double>(m2.box.nc)});
    for (double& v : rf) v = -v;
    write(d + "/rf.bin", rf);
  }
}
BENCHMARK(BM_RotationFunctionScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
