// The tensor fit on 1,000 shifts (one FRUN: the simplex search over the five components and its report) and
// the Monte Carlo estimate ERRON 100 10 (100 refits with a tenth of the data left out), on nuclei spread
// 5 to 25 A around a metal with shifts of a known tensor and noise.  bench_tessofit_numpy.py times what a
// user would write instead: numpy's least squares on the five basis functions, once and 100 times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "nmr/paramagnetic/tessofit.hpp"
#include "services/output.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/temp_name.hpp"

namespace {

using namespace zeb;

TensorFitData shifts(std::size_t n) {
  std::mt19937 g(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> radius(5.0, 25.0);
  const double c[5] = {-900.0, 350.0, -120.0, 40.0, 610.0};
  TensorFitData d;
  for (std::size_t i = 0; i < n; ++i) {
    double x = normal(g), y = normal(g), z = normal(g);
    const double s = radius(g) / std::sqrt(x * x + y * y + z * z);
    x *= s, y *= s, z *= s;
    const double r = std::sqrt(x * x + y * y + z * z), ux = x / r, uy = y / r, uz = z / r;
    const double v = 1.5 / (r * r * r) *
                     (c[0] * (ux * ux + uy * uy - 2 * uz * uz) + c[1] * (ux * ux - uy * uy) + c[2] * 4 * ux * uy +
                      c[3] * 4 * ux * uz + c[4] * 4 * uy * uz);
    d.x.push_back(x), d.y.push_back(y), d.z.push_back(z);
    d.xm.push_back(0.0), d.ym.push_back(0.0), d.zm.push_back(0.0);
    d.obs.push_back(v + 0.01 * normal(g)), d.err.push_back(0.01);
  }
  return d;
}

// The fits write their files into the current folder: a private one.
struct InTempDir {
  std::filesystem::path old = std::filesystem::current_path();
  InTempDir() {
    const std::string dir = test::fixture_temp_name("");
    std::filesystem::create_directory(dir);
    std::filesystem::current_path(dir);
  }
  ~InTempDir() { std::filesystem::current_path(old); }
};

void BM_TessofitFrun1000(benchmark::State& state) {
  const TensorFitData d = shifts(1000);
  InTempDir here;
  for (auto _ : state) {
    test::Silence quiet;
    benchmark::DoNotOptimize(tessofitexe(d, 1, "XDIPO_PCS.OUT", {}, 0, false));
  }
}
BENCHMARK(BM_TessofitFrun1000)->Unit(benchmark::kMillisecond);

void BM_TessofitErron100x10(benchmark::State& state) {
  const TensorFitData d = shifts(1000);
  InTempDir here;
  for (auto _ : state) {
    test::Silence quiet;
    benchmark::DoNotOptimize(tessoerrore(d, 1, false, 100, 0.1));
  }
}
BENCHMARK(BM_TessofitErron100x10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
