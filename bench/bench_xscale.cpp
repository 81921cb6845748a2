// The scaling engine of MULTiscale: a target and two anisotropic model sets over 200,000 reflections of a monoclinic cell.
// bench_xscale_scipy.py fits the same model to the same data with scipy.optimize.least_squares.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "common/silence.hpp"
#include "geometry/xsymm.hpp"
#include "xray/scaling/xscale.hpp"

namespace {

using namespace zeb;
using Cx = std::complex<double>;

// Times xscalit fitting a real target column with two complex model columns, each model set having
// a scale and a six-term tensor. sets() synthesises the data once from closed formulas, so
// repeated runs see identical numbers and the true scales and tensors are known. The benchmark
// rebuilds the starting parameters in each iteration, because a fit begun from the previous
// solution would have less to do.
constexpr std::size_t NREFL = 200000;

// The last three entries of cell start at zero and are used in sets() as multipliers of h, k and
// l, so they may be read only after xrfrac_compute has been given the cell.
struct Sets {
  std::vector<std::int64_t> h, k, l;
  std::vector<double> f1;
  std::vector<Cx> f2, f3;
  std::array<double, 9> cell{80, 100, 120, 90, 105, 90, 0, 0, 0};
  CellMatrix xrtr{}, xrintr{};
  double volume = 0;
  ScaleSource src;
};

// The reflections of 20 to 2 A in index order, the first NREFL of them;
// F1 = 3 exp(-q1/4) |F2 + 0.6 exp(-q2/4) F3| with 2 % of deterministic noise.
const Sets& sets() {
  static Sets s = [] {
    Sets d;
    xrfrac_compute(d.cell, d.xrtr, d.xrintr, d.volume);
    const double rad = 3.14159265358979323846 / 180.0;
    // Evaluates a symmetric tensor stored as 11, 22, 33, 12, 13, 23. The off-diagonal terms are
    // doubled because each stands for two equal elements.
    const auto quad = [&](const double* b, double x, double y, double z) {
      return b[0] * x * x + b[1] * y * y + b[2] * z * z + 2 * (b[3] * x * y + b[4] * x * z + b[5] * y * z);
    };
    // Only the 13 term is non-zero off the diagonal, as a monoclinic cell with unique axis b
    // requires.
    const double t1[6] = {12, 8, 5, 0, 3, 0}, t2[6] = {4, 6, 2, 0, 1, 0};
    // The size test is repeated at each level so that reaching NREFL ends the whole nest. At most
    // one reflection is added per innermost step, so the count can't overshoot.
    for (int h = -40; h <= 40 && d.h.size() < NREFL; ++h)
      for (int k = 0; k <= 50 && d.h.size() < NREFL; ++k)
        for (int l = -60; l <= 60 && d.h.size() < NREFL; ++l) {
          double s2 = 0;
          for (int j = 0; j < 3; ++j) {
            const double v = d.xrtr[3 * j] * h + d.xrtr[3 * j + 1] * k + d.xrtr[3 * j + 2] * l;
            s2 += v * v;
          }
          // s2 is 1/d squared: 1/400 is d = 20 A and 0.25 is d = 2 A. Both limits are exclusive,
          // and the lower one also removes 0,0,0.
          if (!(s2 > 1.0 / 400 && s2 < 0.25)) continue;
          const double x = h * d.cell[6], y = k * d.cell[7], z = l * d.cell[8];
          // std::polar needs a magnitude that isn't negative; the modulation factor stays between
          // 0.7 and 1.3 here and between 0.5 and 1.5 for f3.
          const Cx f2 = std::polar(100 * std::exp(-5 * s2) * (1 + 0.3 * std::cos(37 * h * rad)), (11 * k + 30 * l) * rad);
          const Cx f3 = std::polar(60 * std::exp(-3 * s2) * (1 + 0.5 * std::sin(23 * k * rad)), (7 * h - 13 * l) * rad);
          // Read before the push_back calls, so it is the zero-based number of this reflection,
          // which drives the noise term.
          const double i = static_cast<double>(d.h.size());
          d.h.push_back(h), d.k.push_back(k), d.l.push_back(l);
          d.f2.push_back(f2), d.f3.push_back(f3);
          d.f1.push_back(3 * std::exp(-quad(t1, x, y, z) / 4) *
                         std::abs(f2 + 0.6 * std::exp(-quad(t2, x, y, z) / 4) * f3) * (1 + 0.02 * std::sin(1000 * i)));
        }
    SetColumn c1, c2, c3;
    c1.type = 2, c1.real = d.f1;
    c2.type = 1, c2.comp = d.f2;
    c3.type = 1, c3.comp = d.f3;
    d.src.columns = {c1, c2, c3};
    return d;
  }();
  return s;
}

void BM_MultiscaleAniso(benchmark::State& state) {
  test::Silence quiet;
  const Sets& d = sets();
  std::vector<std::int64_t> sel(d.h.size());
  // Selects each reflection by its one-based number.
  for (std::size_t r = 0; r < sel.size(); ++r) sel[r] = static_cast<std::int64_t>(r) + 1;
  const std::vector<std::string> labels(3, "S     ");
  double target = 0;
  for (auto _ : state) {
    // The target's scale is set to -1 and its six tensor terms to 0, while the other 2 scales and
    // 12 tensor terms carry FREE_MARK. The 18 entries are six per set, in set order.
    std::vector<double> kscal{-1, FREE_MARK, FREE_MARK}, btens(18, FREE_MARK);
    for (int j = 0; j < 6; ++j) btens[static_cast<std::size_t>(j)] = 0;
    ScaleRun run;
    run.kscal = kscal, run.bscal = btens, run.selind = sel;
    run.h = d.h, run.k = d.k, run.l = d.l;
    run.nset = 3, run.itarg = 1, run.nnset = {1, 2, 3};
    run.source = &d.src, run.labels = labels;
    run.prlev = 99, run.qaniso = true;
    run.eps = 1e-6, run.ncyc = 50;
    run.xrtr = d.xrtr, run.cell = d.cell, run.cellvolume = d.volume;
    xscalit(run);
    // Kept from the last iteration and shown as a counter, so a change in speed that comes with a
    // different fit can be noticed.
    target = run.target_value;
    benchmark::DoNotOptimize(kscal.data());
  }
  state.counters["reflections"] = static_cast<double>(d.h.size());
  state.counters["target"] = target;
}
BENCHMARK(BM_MultiscaleAniso)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
