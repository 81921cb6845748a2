// Energy and gradient of the cross-correlated rate and vector-angle terms with 2,000 restraints each:
// one metal with the N-H pairs of a protein-sized box of 5,000 atoms.
//
// Observed values are set off from the calculated ones so that every restraint adds energy and gradient;
// the rate term is timed with the r^3 weight off and on.  No peer program has these terms built in, so
// there is no side-by-side case.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "nmr/paramagnetic/xangle.hpp"
#include "nmr/paramagnetic/xccr.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

constexpr int kRestraints = 2000;
constexpr int kAtoms = 5000;

struct Setup {
  XccrStore ccr;
  XangleStore ang;
  std::vector<double> x, y, z, dx, dy, dz;
  Setup() : x(kAtoms), y(kAtoms), z(kAtoms), dx(kAtoms), dy(kAtoms), dz(kAtoms) {
    test::zeb_fresh_start();
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-25.0, 25.0), v(-1.0, 1.0);
    for (int a = 0; a < kAtoms; ++a) x[a] = u(rng), y[a] = u(rng), z[a] = u(rng);
    x[0] = 3.0, y[0] = -2.0, z[0] = 5.0;  // the metal
    ccr.table.defaults();
    ccr.table.allocate(kRestraints);
    ccr.table.runs.default_current();
    ccr.COEF.fill(1000.0f);
    ang.table.defaults();
    ang.table.allocate(kRestraints);
    ang.table.runs.default_current();
    for (int k = 0; k < kRestraints; ++k) {
      const std::int64_t n = 2 + (2 * k) % (kAtoms - 3);
      // the H about 1 A from its N
      const auto h = static_cast<std::size_t>(n);
      x[h] = x[h - 1] + 0.6 + 0.2 * v(rng), y[h] = y[h - 1] + 0.6 * v(rng), z[h] = z[h - 1] + 0.6 * v(rng);
      ccr.table.store({1, n, n + 1}, {5.0, 0.1});
      ang.table.store({n + 1, n}, {30.0 + 0.05 * k, 0.1 * k, 0.01});
    }
  }
  Positions r() const { return {x, y, z}; }
  Gradient g() { return {dx, dy, dz}; }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One term over the setup's table: the rate term (with its weight switch) or the angle term.
void run(benchmark::State& state, bool rates, bool weip, bool gradient) {
  Setup& s = setup();
  s.ccr.WEIP = weip;
  std::vector<double> calc(kRestraints);
  Gradient g = s.g();
  const Gradient* gp = gradient ? &g : nullptr;
  const std::span<double> c = gradient ? std::span<double>{} : calc;
  for (auto _ : state) {
    const ParaEval e = rates ? xccr_energy(s.ccr, s.r(), gp, c) : xangle_energy(s.ang, s.r(), gp, c);
    benchmark::DoNotOptimize(e.energy);
  }
  state.SetItemsProcessed(state.iterations() * kRestraints);
}

void BM_XccrEnergyGradient(benchmark::State& state) { run(state, true, false, true); }
void BM_XccrWeightedEnergyGradient(benchmark::State& state) { run(state, true, true, true); }
void BM_XccrAnalyze(benchmark::State& state) { run(state, true, false, false); }
void BM_XangEnergyGradient(benchmark::State& state) { run(state, false, false, true); }
void BM_XangAnalyze(benchmark::State& state) { run(state, false, false, false); }

BENCHMARK(BM_XccrEnergyGradient)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XccrWeightedEnergyGradient)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XccrAnalyze)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XangEnergyGradient)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XangAnalyze)->Unit(benchmark::kMicrosecond);

}  // namespace
