// Target evaluation: TARGet plus DTARget with RESI, E2E2 and MLHL over 50,000 reflections.
//
// The data: every reflection of P1 (100 x 100 x 100 A) to 3.47 A with FOBS,
// SIGMA, FCALC and Hendrickson-Lattman coefficients filled by DO from RANDOM.
// One case per target (value and derivatives, as the energy term asks for
// them) and one of the three summed.  bench/bench_targets_peers.py times
// mmtbx's least-squares ("ls_wunit_k1") and "mlhl" targets with gradients on
// the same arrays (written to ZEB_BENCH_TARGETS_DIR when it is set).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/silence.hpp"
#include "common/zeb_fixture.hpp"
#include "geometry/xsymm.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/targets/xtarget.hpp"
#include "xray/targets/xtselset.hpp"

namespace {

using namespace zeb;

constexpr const char* kResi = "resi(amplitude(fobs), fcalc, 1)";
constexpr const char* kDresi = "dresi(amplitude(fobs), fcalc, 1)";
constexpr const char* kE2e2 = "e2e2(amplitude(fobs), fcalc)";
constexpr const char* kDe2e2 = "de2e2(amplitude(fobs), fcalc)";
constexpr const char* kMlhl = "mlhl(amplitude(fobs), sigma, phase(fcalc), fcalc, pa, pb, pc, pd, 0.9, 0.3)";
constexpr const char* kDmlhl = "dmlhl(amplitude(fobs), sigma, phase(fcalc), fcalc, pa, pb, pc, pd, 0.9, 0.3)";

ReflColumn& column(const char* name) {
  XObjects& o = xobjects();
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j)
    if (o.SFOBJNAME(j) == name) return o.SFOBJPTR(j);
  std::abort();
}

// n, then |FOBS|, SIGMA, FCALC (re, im), PA, PB, PC, PD.
void write_inputs(const char* dir) {
  const std::int64_t n = ixcryst().NREFL;
  std::FILE* f = std::fopen((std::string(dir) + "/targets_inputs.bin").c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(&n, sizeof n, 1, f);
  const auto un = static_cast<std::size_t>(n);
  std::vector<double> amp(un);
  for (std::size_t i = 0; i < un; ++i) amp[i] = std::abs(column("FOBS").comp()[i]);
  std::fwrite(amp.data(), sizeof(double), un, f);
  std::fwrite(column("SIGMA").real().data(), sizeof(double), un, f);
  std::fwrite(column("FCALC").comp().data(), sizeof(double) * 2, un, f);
  for (const char* c : {"PA", "PB", "PC", "PD"}) std::fwrite(column(c).real().data(), sizeof(double), un, f);
  std::fclose(f);
}

void setup(const std::string& target, const std::string& dtarget) {
  test::zeb_fresh_start();
  test::zeb_run(
      "set message=off echo=off end\n"
      "xray a=100 b=100 c=100\n"
      "declare name=fobs domain=reci type=comp end\ndeclare name=fcalc domain=reci type=comp end\n"
      "declare name=sigma domain=reci type=real end\n"
      "declare name=pa domain=reci type=real end\ndeclare name=pb domain=reci type=real end\n"
      "declare name=pc domain=reci type=real end\ndeclare name=pd domain=reci type=real end\n"
      "generate 50 3.47\nbinresolution=50 3.47\nbins=10\n"
      "do (fobs = combine(100*exp(-5*s^2)*(0.5+random), 360*random)) (all)\n"
      "do (fcalc = combine(amplitude(fobs)*(0.7+0.6*random), phase(fobs) + 60*(random-0.5))) (all)\n"
      "do (sigma = 0.05*amplitude(fobs) + 1) (all)\n"
      "do (pa = 2*(random-0.5)) (all)\ndo (pb = 2*(random-0.5)) (all)\n"
      "do (pc = 0.5*(random-0.5)) (all)\ndo (pd = 0.5*(random-0.5)) (all)\n"
      "target=(" + target + ")\ndtarget=(" + dtarget + ")\nmonitor=()\nend");
  xtselset();
}

void run(benchmark::State& state, const std::string& target, const std::string& dtarget) {
  test::Silence quiet;
  setup(target, dtarget);
  if (const char* dir = std::getenv("ZEB_BENCH_TARGETS_DIR")) write_inputs(dir);
  const std::int64_t n = ixcryst().NREFL;
  std::vector<std::complex<double>> deriv(static_cast<std::size_t>(n));
  double t = 0.0;
  for (auto _ : state) {
    t = xtargets(true, false, 1, deriv, 1, 1.0);
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(deriv.data());
  }
  state.counters["reflections"] = static_cast<double>(n);
  state.counters["target"] = t;
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_TargetResi(benchmark::State& state) { run(state, kResi, kDresi); }
void BM_TargetE2E2(benchmark::State& state) { run(state, kE2e2, kDe2e2); }
void BM_TargetMlhl(benchmark::State& state) { run(state, kMlhl, kDmlhl); }
void BM_TargetResiE2E2Mlhl(benchmark::State& state) {
  run(state, std::string(kResi) + "+" + kE2e2 + "+" + kMlhl, std::string(kDresi) + "+" + kDe2e2 + "+" + kDmlhl);
}

BENCHMARK(BM_TargetResi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TargetE2E2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TargetMlhl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TargetResiE2E2Mlhl)->Unit(benchmark::kMillisecond);

}  // namespace
