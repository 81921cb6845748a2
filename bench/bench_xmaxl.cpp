// The amplitude and intensity likelihood targets with their derivatives over 50,000 reflections.
//
// The arrays come from a linear congruential generator that
// bench/bench_xmaxl_peers.py repeats, so that cctbx's mlf and mli targets
// (those of mmtbx's f_model "ml" target) are timed there on the same values.
// The counter "uabx_share" is the fraction of reflections whose intensity
// term reaches the U-function series (a > 4), the costly branch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "xray/targets/xmaxl.hpp"

namespace {

using namespace zeb;

struct Data {
  std::vector<double> fobs, sigf, iobs, sigi;
  std::vector<std::complex<double>> fc;
  std::vector<bool> centric;
};

constexpr std::int64_t kCount = 50000;
constexpr double kD = 0.9, kSdelta = 20.0;

Data make_data() {
  std::uint64_t state = 12345;
  auto next = [&] {
    state = (state * 6364136223846793005ULL + 1442695040888963407ULL) & ((1ULL << 63) - 1);
    return (static_cast<double>(state >> 11) + 0.5) / 4503599627370496.0;  // (0, 1)
  };
  Data d;
  for (std::int64_t i = 0; i < kCount; ++i) {
    const double u1 = next(), u2 = next(), u3 = next(), u4 = next(), u5 = next();
    const bool centric = u1 < 0.1;
    const double amp = 100.0 * std::sqrt(-std::log(u2));
    const std::complex<double> f = std::polar(amp, 2.0 * M_PI * u3);
    const double fo = std::abs(kD * amp + 40.0 * (u4 - 0.5));
    d.centric.push_back(centric);
    d.fc.push_back(f);
    d.fobs.push_back(fo);
    d.sigf.push_back(0.05 * fo + 1.0);
    // Intensities with a constant error part, so that weak ones may be negative.
    const double si = 0.05 * fo * fo + 2000.0;
    d.iobs.push_back(fo * fo + 2.0 * si * (u5 - 0.5));
    d.sigi.push_back(si);
  }
  return d;
}

const Data& data() {
  static const Data d = [] {
    cheini();
    return make_data();
  }();
  return d;
}

void BM_MlfWithDerivative(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    double t = 0.0;
    std::complex<double> g;
    for (std::int64_t i = 0; i < kCount; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const AmplitudeMl r = amplitude_ml(d.fobs[k], d.sigf[k], d.fc[k], kD, kSdelta, !d.centric[k], 1.0, true);
      t += r.t;
      g += r.dt;
    }
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_MlfWithDerivative)->Unit(benchmark::kMillisecond);

void BM_MliWithDerivative(benchmark::State& state) {
  const Data& d = data();
  std::int64_t far = 0;
  for (std::int64_t i = 0; i < kCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const double S = kSdelta * kSdelta, t = d.sigi[k], q = std::norm(d.fc[k]);
    const double a = d.centric[k] ? t / (2 * S) - d.iobs[k] / t : t / S - d.iobs[k] / t;
    const double g = d.centric[k] ? t * kD * kD / (2 * S * S) : t * kD * kD / (S * S);
    if (a > 4.0 && !(std::abs(a) > 250.0 && q * g > 10.0) && q * g <= 250.0) ++far;
  }
  for (auto _ : state) {
    double t = 0.0;
    std::complex<double> g;
    for (std::int64_t i = 0; i < kCount; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const IntensityMl r = intensity_ml(d.iobs[k], d.sigi[k], d.fc[k], kD, kSdelta, !d.centric[k], 1.0, true);
      t += r.t;
      g += r.dt;
    }
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.counters["uabx_share"] = static_cast<double>(far) / static_cast<double>(kCount);
}
BENCHMARK(BM_MliWithDerivative)->Unit(benchmark::kMillisecond);

}  // namespace
