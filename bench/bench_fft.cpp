// The crystallographic 3-D FFTs at map sizes: fft3c, fft3rc2 and fft3cr2 on 96^3, 150^3 and 144 x 144 x 200 grids stored with the AVOId padding, one thread; and zeb's start-up, FFT self-test included.
//
// bench/bench_fft_peers.py times numpy.fft and cctbx's scitbx.fftpack
// (complex_to_complex_3d, real_to_complex_3d) on the same grids and, given
// this binary, runs these cases in the same run and prints one table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "xray/fft/fft.hpp"

namespace {

using namespace zeb;
using Cd = std::complex<double>;

// The storage extent the structure-factor code gives an axis (AVOId 2).
std::int64_t padded(std::int64_t n) { return n % 2 == 0 ? n + 1 : n; }

std::vector<Cd> random_grid(std::size_t n) {
  std::mt19937_64 rng(96);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Cd> g(n);
  for (Cd& v : g) v = {u(rng), u(rng)};
  return g;
}

// kind 0: fft3c of n1 x n2 x n3; 1: fft3rc2; 2: fft3cr2 (the real grid n1 x n2 x n3).
void BM_Fft3(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::int64_t n1 = state.range(1), n2 = state.range(2), n3 = state.range(3);
  const std::int64_t m1 = padded(n1), m2 = padded(n2);
  const std::int64_t planes = kind == 0 ? n3 : n3 / 2 + 1;
  const std::vector<Cd> start = random_grid(static_cast<std::size_t>(m1 * m2 * planes));
  std::vector<Cd> grid = start;
  std::vector<Cd> work(static_cast<std::size_t>(m1 + 2));
  using clock = std::chrono::steady_clock;
  const auto run = [&] {
    if (kind == 0) return fft3c<double>(m1, m2, n1, n2, n3, grid);
    if (kind == 1) return fft3rc2(m1, m2, n1, n2, n3, grid, work);
    return fft3cr2(m1, m2, n1, n2, n3, grid, work);
  };
  bool err = run();  // the first call of a size makes its plan
  for (auto _ : state) {
    grid = start;  // an unscaled transform grows the values by N each time
    const auto t0 = clock::now();
    err = run() || err;
    state.SetIterationTime(std::chrono::duration<double>(clock::now() - t0).count());
    benchmark::DoNotOptimize(grid.data());
  }
  if (err) state.SkipWithError("the transform failed");
  state.counters["points"] = static_cast<double>(n1 * n2 * n3);
}

void grids(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; ++kind) {
    b->Args({kind, 96, 96, 96});
    b->Args({kind, 150, 150, 150});
    b->Args({kind, 144, 144, 200});
  }
}
BENCHMARK(BM_Fft3)
    ->ArgNames({"kind", "n1", "n2", "n3"})
    ->Apply(grids)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The whole zeb process on a script of STOP alone (through sh, which adds
// about a millisecond); the self-tests of the FFT layer are most of it.
void BM_StartupEmptyScript(benchmark::State& state) {
  const std::filesystem::path zeb =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "zeb";
  if (!std::filesystem::exists(zeb)) {
    state.SkipWithError("build/src/zeb not found beside the benchmarks");
    return;
  }
  const std::string cmd = "echo stop | exec " + zeb.string() + " > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zeb failed");
}
BENCHMARK(BM_StartupEmptyScript)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
