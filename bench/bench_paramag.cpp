// Energy and gradient of the pseudo-contact shift and dipolar coupling terms with 2,000 restraints each
// around one metal and its three pseudo-atoms, nuclei spread over a protein-sized box (5,000 atoms).
//
// Each restraint's frame and angles are formed anew, as the term does; observed values are set off
// from the calculated ones so that every restraint adds energy and gradient.  No peer program has these
// terms built in, so there is no side-by-side case.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "nmr/paramagnetic/xdipo_tensor.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

constexpr int kRestraints = 2000;
constexpr int kAtoms = 5000;

struct Setup {
  TensorStore pcs, rdc;
  std::vector<double> x, y, z, dx, dy, dz;
  Setup() : x(kAtoms), y(kAtoms), z(kAtoms), dx(kAtoms), dy(kAtoms), dz(kAtoms) {
    test::zeb_fresh_start();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-25.0, 25.0);
    for (int a = 0; a < kAtoms; ++a) x[a] = u(rng), y[a] = u(rng), z[a] = u(rng);
    // metal at atom 1, pseudo-atoms 2 to 4 about 1 A from it along turned axes
    x[0] = 3.0, y[0] = -2.0, z[0] = 5.0;
    x[1] = 3.2, y[1] = -1.9, z[1] = 5.97;
    x[2] = 3.95, y[2] = -1.8, z[2] = 4.8;
    x[3] = 2.85, y[3] = -1.05, z[3] = 5.1;
    for (TensorStore* s : {&pcs, &rdc}) {
      tensor_init(*s);
      s->table.allocate(kRestraints);
      s->table.runs.default_current();
      s->A1[1] = 1500.0f, s->A2[1] = 600.0f;
    }
    rdc.A1[1] = 6.0f, rdc.A2[1] = 2.5f;
    for (int k = 0; k < kRestraints; ++k) {
      const std::int64_t n = 5 + (2 * k) % (kAtoms - 6);
      pcs.table.store({1, 2, 3, 4, 1, n}, {1.0, 0.05});
      rdc.table.store({1, 2, 3, 4, n, n + 1}, {20.0, 1.0});
    }
  }
  Positions r() const { return {x, y, z}; }
  Gradient g() { return {dx, dy, dz}; }
};

Setup& setup() {
  static Setup s;
  return s;
}

void run(benchmark::State& state, bool shift, bool gradient) {
  Setup& s = setup();
  const TensorStore& t = shift ? s.pcs : s.rdc;
  std::vector<double> calc(kRestraints);
  Gradient g = s.g();
  for (auto _ : state) {
    const TensorEval e = tensor_energy(t, shift, s.r(), gradient ? &g : nullptr, gradient ? std::span<double>{} : calc);
    benchmark::DoNotOptimize(e.energy);
  }
  state.SetItemsProcessed(state.iterations() * kRestraints);
}

void BM_XpcsEnergyGradient(benchmark::State& state) { run(state, true, true); }
void BM_XpcsAnalyze(benchmark::State& state) { run(state, true, false); }
void BM_XrdcEnergyGradient(benchmark::State& state) { run(state, false, true); }
void BM_XrdcAnalyze(benchmark::State& state) { run(state, false, false); }

BENCHMARK(BM_XpcsEnergyGradient)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XpcsAnalyze)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XrdcEnergyGradient)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XrdcAnalyze)->Unit(benchmark::kMicrosecond);

}  // namespace
