// NCS averaging in P2(1)2(1)2(1) on a 160^3 grid: a brick of 81 x 81 x 160 points (1.05 million)
// all inside the mask, four groups.  One gathering pass (the three other copies interpolated onto
// the reference region, with the correlations) and one writing pass (the average written back
// through the four inverse operators).  bench/bench_averaging_peers.py times
// scipy.ndimage.map_coordinates doing the same interpolations; run both in one go:
//   build/bench/zeb_bench --benchmark_filter=Average && /usr/bin/python3 bench/bench_averaging_peers.py
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/xmaverage.hpp"
#include "services/state.hpp"

namespace {

using namespace zeb;

// The brick covers half the cell along a and b and all of it along c, the quarter that
// P2(1)2(1)2(1) needs. Both end planes are in it: 0 to 80 of 160 steps is 81 points.
constexpr std::int64_t N = 160, EA = 81, EB = 81, EC = 160;

struct Setup {
  std::vector<std::int64_t> db = std::vector<std::int64_t>(XRMSYM * 12, 0), it = std::vector<std::int64_t>(XRMSYM * 9, 0);
  std::vector<std::int64_t> prod = std::vector<std::int64_t>(XRMSYM * XRMSYM, 0);
  std::vector<std::int64_t> rho = std::vector<std::int64_t>(static_cast<std::size_t>(EA * EB * EC), 1);
  std::vector<float> map, mask, avg, work;
  std::vector<std::int64_t> count;
  std::vector<AvOperator> ops;
  CellMatrix frac{}, orth{};
  MaskGrid g;
  Setup() {
    timer().MESSAGE_LEVEL = 0;
    std::int64_t n = 0;
    // The three operators parsed next are the ones of this space group besides the identity.
    initsym(db, it, XRMSYM, n, SYMMDEN);
    for (const char* t : {"(-X+1/2,-Y,Z+1/2)", "(-X,Y+1/2,-Z+1/2)", "(X+1/2,-Y+1/2,-Z)"})
      xrsypa(t, XRMSYM, n, db, it, SYMMDEN);
    // With 160 steps an edge the grid spacings are 0.5, 0.5625 and 0.625 A, so the interpolation
    // works on unequal axes.
    std::array<double, 9> cell{80, 90, 100, 90, 90, 90, 0, 0, 0};
    double volume = 0.0;
    xrfrac_compute(cell, frac, orth, volume);
    g.n = {N, N, N};
    // Bounds are inclusive, hence the minus ones.
    g.brick = {0, 0, 0, EA - 1, EB - 1, EC - 1};
    g.rhomask = rho;
    g.nsym = n;
    g.symmop = db;
    g.symmprod = prod;
    g.frac = frac;
    g.orth = orth;
    const std::size_t np = rho.size();
    // A fixed seed gives the same map on each run.
    std::mt19937 rng(160);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    map.resize(np);
    for (float& v : map) v = u(rng);
    mask.assign(np, 0.0f);
    // The average starts as the first group's own density with a count of one at each point, which
    // is why the gathering loop begins at operator 1.
    avg = map;
    work.resize(np);
    count.assign(np, 1);
    // The axes must have unit length, since the matrix formula below does not normalise them:
    // 0.48, 0.6, 0.64 gives 0.2304 + 0.36 + 0.4096 = 1. Angles are in radians; operator 0 has zero
    // angle and shift and comes out as the identity.
    const double axes[4][3] = {{0, 0, 1}, {0.6, 0.8, 0}, {0.48, 0.6, 0.64}, {1, 0, 0}};
    const double angles[4] = {0.0, 1.1, 2.3, -0.7};
    for (int k = 0; k < 4; ++k) {
      AvOperator op;
      const double c = std::cos(angles[k]), s = std::sin(angles[k]);
      const double* a = axes[k];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          // Rodrigues' formula, stored row by row. Off the diagonal, 3 - i - j is the remaining
          // axis: i = 0, j = 1 takes a[2] with a minus sign, and i = 1, j = 0 takes it with a
          // plus.
          double v = (1 - c) * a[i] * a[j] + (i == j ? c : 0.0);
          if ((i + 1) % 3 == j) v -= s * a[3 - i - j];
          if ((j + 1) % 3 == i) v += s * a[3 - i - j];
          op.r[static_cast<std::size_t>(3 * i + j)] = v;
        }
      op.t = {3.0 * k, -2.0 * k, 1.5 * k};
      ops.push_back(op);
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_AverageGatherP212121(benchmark::State& st) {
  Setup& s = setup();
  const AsuFold fold(s.g);
  std::vector<double> matw(48);
  double r = 0.0;
  for (auto _ : st) {
    for (std::size_t k = 1; k < 4; ++k) {
      // Preparing the matrix is inside the timed loop, once per operator; the fold table is built
      // outside it.
      premat(s.g, s.ops[k], false, matw);
      r += mavint(s.g, fold, s.map, s.mask, matw, s.avg, s.count, s.work, "FORW");
    }
  }
  benchmark::DoNotOptimize(r);
  st.counters["points"] = static_cast<double>(s.rho.size());
}
BENCHMARK(BM_AverageGatherP212121)->Unit(benchmark::kMillisecond);

void BM_AverageWriteP212121(benchmark::State& st) {
  Setup& s = setup();
  const AsuFold fold(s.g);
  std::vector<double> matw(48);
  // Writing goes to a copy, so the shared map stays as the setup made it.
  std::vector<float> out = s.map;
  for (auto _ : st) {
    // All four groups are written, the identity included, against three in the gathering pass.
    for (std::size_t k = 0; k < 4; ++k) {
      premat(s.g, s.ops[k], true, matw);
      mavint(s.g, fold, s.avg, s.mask, matw, out, s.count, s.work, "BACK");
    }
  }
  benchmark::DoNotOptimize(out.data());
}
BENCHMARK(BM_AverageWriteP212121)->Unit(benchmark::kMillisecond);

}  // namespace
