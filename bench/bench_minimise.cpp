// Minimisation of proteins built with AMBER99SB-ILDN (3al1: 440 atoms, 1hpv: 3368 atoms) and the minimisers' own cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "dynamics/lbfgs.hpp"
#include "dynamics/minimise_fixture.hpp"
#include "dynamics/powell.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace {

using zeb::test::free_atom_energy;
using zeb::test::free_coordinates;

// The protein stays loaded between benchmarks of the same protein.
const std::vector<double>& protein(const std::string& name) {
  static std::string loaded;
  static std::vector<double> start;
  // The start coordinates are taken straight after loading, before a minimiser can move anything.
  // Asking for another protein overwrites the same static vector, so a reference returned earlier
  // then shows the new protein's coordinates.
  if (loaded != name) {
    zeb::test::load_protein(name);
    loaded = name;
    start = free_coordinates();
  }
  return start;
}

// The coordinates are put back by way of a full energy evaluation, whose energy and gradient are
// thrown away.
void restore(const std::vector<double>& x) {
  std::vector<double> g(x.size());
  double f = 0;
  free_atom_energy(x, f, g);
}

// Thrown by the energy callback to leave zxlbfgs from within as soon as the gradient target is
// met.
struct Reached {};

// Evaluations and time that zxlbfgs (6 pairs, at most 10 evaluations per
// line search, as MINImize LBFGs runs it) needs to bring the r.m.s.
// gradient to 0.1 kcal/mol/A.
void BM_LbfgsToRmsGradient(benchmark::State& state, const char* name) {
  const std::vector<double>& x0 = protein(name);
  const std::size_t n = x0.size();
  std::int64_t evals = 0;
  for (auto _ : state) {
    // The workspace for 6 pairs is n(2*6 + 1) + 2*6 = 13n + 12 values; a different number of pairs
    // needs a different size.
    std::vector<double> x = x0, g(n), diag(n), xbest(n), work(13 * n + 12);
    double f = 0;
    // Reset on every pass, so the counter reports the last run and not a sum.
    evals = 0;
    const zeb::LbfgsFunction fun = [&](std::int64_t, std::span<double> xs, double& fv, std::span<double> gs,
                                       std::int64_t, bool print_now) {
      // Calls made for printing must neither be counted nor evaluated.
      if (print_now) return;
      ++evals;
      free_atom_energy(xs, fv, gs);
      double s = 0;
      for (const double v : gs) s += v * v;
      // The mean runs over the n variables, not over atoms. For n = 1000 a sum of squares of 9
      // gives 0.095 and stops, while 16 gives 0.126 and goes on.
      if (std::sqrt(s / static_cast<double>(n)) <= 0.1) throw Reached{};
    };
    try {
      zeb::zxlbfgs(fun, static_cast<std::int64_t>(n), 6, x, g, f, false, diag, 0, 0.0, 1000000, work, xbest, 10);
    } catch (const Reached&) {
    }
  }
  // The protein stays loaded for later benchmarks, so the moved atoms must go back to their start.
  restore(x0);
  state.counters["evaluations"] = static_cast<double>(evals);
  state.counters["dof"] = static_cast<double>(n);
}
BENCHMARK_CAPTURE(BM_LbfgsToRmsGradient, 3al1, "3al1")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_LbfgsToRmsGradient, 1hpv, "1hpv")->Unit(benchmark::kSecond)->Iterations(1);

// The statements as a script runs them: 50 energy evaluations or iterations.
void BM_Statement(benchmark::State& state, const char* name, const char* statement) {
  const std::vector<double>& x0 = protein(name);
  for (auto _ : state) {
    state.PauseTiming();
    // Every pass must minimise from the same start; the evaluation this costs is kept off the
    // clock.
    restore(x0);
    state.ResumeTiming();
    const zeb::test::ScriptRun r = zeb::test::run_statements(statement);
    benchmark::DoNotOptimize(r.out);
  }
  restore(x0);
}
BENCHMARK_CAPTURE(BM_Statement, powell_1hpv, "1hpv", "minimize powell nstep=50 nprint=0 end")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Statement, lbfgs_1hpv, "1hpv", "minimize lbfgs nstep=50 nprint=0 end")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Statement, rigid_1hpv, "1hpv",
                  "minimize rigid nstep=50 nprint=0 group (segid A) group (segid B) group (segid W) end")
    ->Unit(benchmark::kMillisecond);

// The minimisers' own work per iteration on a function that costs nothing:
// it must grow linearly with the number of variables.
double quadratic(std::span<const double> x, std::span<double> g) {
  double f = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The weights cycle through 1 to 7, so the curvature differs between variables, and the
    // minimum is f = 0 with every x at 1. From x = 0, variable 8 has w = 2 and adds 1 to f with
    // gradient -2.
    const double w = 1.0 + static_cast<double>(i % 7);
    g[i] = w * (x[i] - 1.0);
    f += 0.5 * w * (x[i] - 1.0) * (x[i] - 1.0);
  }
  return f;
}

void BM_ZxlbfgsOwnCost(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::int64_t iterations = 0;
  for (auto _ : state) {
    std::vector<double> x(n, 0.0), g(n), diag(n), xbest(n), work(13 * n + 12);
    double f = 0;
    const zeb::LbfgsFunction fun = [](std::int64_t, std::span<double> xs, double& fv, std::span<double> gs,
                                      std::int64_t, bool print_now) {
      if (!print_now) fv = quadratic(xs, gs);
    };
    iterations += zeb::zxlbfgs(fun, static_cast<std::int64_t>(n), 6, x, g, f, false, diag, 0, 0.0, 40, work, xbest, 10)
                      .iterations;
  }
  // Items are iterations times variables, summed over all passes, so a cost linear in n shows as
  // an equal item rate at both sizes.
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ZxlbfgsOwnCost)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_ZxcgrOwnCost(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::int64_t calls = 0;
  for (auto _ : state) {
    std::vector<double> x(n, 0.0), g(n), work(6 * n);
    double f = 0;
    const zeb::CgFunction fun = [&](std::int64_t, std::span<double> xs, double& fv, std::span<double> gs) {
      // Work is counted here in function calls, not iterations, so the item rate is not directly
      // comparable with that of zxlbfgs.
      ++calls;
      fv = quadratic(xs, gs);
    };
    zeb::zxcgr(fun, static_cast<std::int64_t>(n), 0.0, 100, 1.0, x, g, f, work);
  }
  state.SetItemsProcessed(calls * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ZxcgrOwnCost)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace
