// The FT operators of DO: 50,000 reflections in P2(1)2(1)2(1), cell 80 x 90 x 100 A at 2 A, to the map
// asymmetric unit and back, on the undivided grid and on sub-lattices (MEMOry 100000), one thread.
// (No peer is run beside them yet; cctbx's fft_map and structure_factors_from_map are the ones to add.)
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/state.hpp"
#include "xray/xasymm.hpp"
#include "xray/xdofft.hpp"
#include "xray/xfft.hpp"

namespace {

using namespace zeb;
using Cd = std::complex<double>;

struct Case {
  std::vector<std::int64_t> ops = std::vector<std::int64_t>(XRMSYM * 12, 0), rotit = std::vector<std::int64_t>(XRMSYM * 9, 0);
  std::vector<std::int64_t> mask, h, k, l;
  std::vector<Cd> f;
  std::vector<float> re, im;
  MapFtLayout g;

  explicit Case(std::int64_t memory) {
    xfftin();
    ioxfft().MEMORY = memory;
    const int rot[4][3] = {{1, 1, 1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}};
    const int tr[4][3] = {{0, 0, 0}, {12, 0, 12}, {0, 12, 12}, {12, 12, 0}};
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < 3; ++i) {
        ops[static_cast<std::size_t>(s + XRMSYM * (i + 3 * i))] = rot[s][i];
        ops[static_cast<std::size_t>(s + XRMSYM * (i + 9))] = tr[s][i];
        rotit[static_cast<std::size_t>(s + XRMSYM * (i + 3 * i))] = rot[s][i];
      }
    MapGrid mg;
    xfgrid2(MapGridInput{2.0, {80, 90, 100}, ops, 4, SYMMDEN, true}, mg);
    g.n = mg.n;
    g.sub = mg.sub;
    g.factor = mg.factor;
    g.brick = {0, 0, 0, mg.n[0] / 2, mg.n[1] / 2, mg.n[2] - 1};
    mask.assign(static_cast<std::size_t>((g.brick[3] + 1) * (g.brick[4] + 1) * (g.brick[5] + 1)), 1);
    timer().MESSAGE_LEVEL = 0;
    xasuchk(g.n[0], g.n[1], g.n[2], g.brick, mask, 4, ops, SYMMDEN);
    g.mask = mask;
    g.nsym = 4;
    g.symmop = ops;
    g.symmrotit = rotit;
    g.hermitian = true;
    g.volume = 80.0 * 90.0 * 100.0;
    std::mt19937_64 rng(50000);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::int64_t a = 0; a <= 40 && h.size() < 50000; ++a)
      for (std::int64_t b = 0; b <= 45 && h.size() < 50000; ++b)
        for (std::int64_t c = 0; c <= 50 && h.size() < 50000; ++c) {
          const double s2 = (a / 80.0) * (a / 80.0) + (b / 90.0) * (b / 90.0) + (c / 100.0) * (c / 100.0);
          if (s2 > 0.25) continue;
          h.push_back(a);
          k.push_back(b);
          l.push_back(c);
          f.emplace_back(u(rng), u(rng));
        }
    re.assign(mask.size(), 0.0f);
    im.assign(1, 0.0f);
  }
};

void BM_MapFt(benchmark::State& state) {
  Case c(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(xdoft(c.g, c.h, c.k, c.l, c.f, c.re, c.im));
  state.counters["reflections"] = static_cast<double>(c.h.size());
  state.counters["parts"] = static_cast<double>(c.g.factor[0] * c.g.factor[1] * c.g.factor[2]);
}
void BM_MapInverseFt(benchmark::State& state) {
  Case c(state.range(0));
  xdoft(c.g, c.h, c.k, c.l, c.f, c.re, c.im);
  std::vector<Cd> out(c.h.size());
  for (auto _ : state) benchmark::DoNotOptimize(xdoift(c.g, c.re, c.im, c.h, c.k, c.l, out));
  state.counters["parts"] = static_cast<double>(c.g.factor[0] * c.g.factor[1] * c.g.factor[2]);
}
BENCHMARK(BM_MapFt)->Arg(4000000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInverseFt)->Arg(4000000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
