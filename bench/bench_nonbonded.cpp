// Non-bonded energy and gradient of a 3,128-atom protein with hydrogens at an 8 A cut-off, and its pair-list builds.
#include <benchmark/benchmark.h>

#include <string>

#include "energy/enbond.hpp"
#include "energy/nblist.hpp"

namespace {
std::string bench_data_dir() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../tests/data";
}
}  // namespace
#define ZEB_TEST_DATA bench_data_dir()
#include "energy/test_nonbonded_fixture.hpp"

namespace {

using namespace zeb;

// The protein with CTONNB 7, CTOFNB 8, CUTNB 9 (8 A + twice the tolerance),
// lists built by a first evaluation.
void load(const char* options) {
  static std::string loaded;
  if (loaded == options) return;
  test::nb_startup();
  const test::NbRun r = test::nb_run(test::protein_load_script() + "parameter nbonds " + options + " end end\nenergy end\n");
  if (r.aborted) std::fprintf(stderr, "%s\n", r.out.c_str());
  loaded = options;
}

constexpr const char* kCut8 = "cutnb=9 ctofnb=8 ctonnb=7";

// One full evaluation of the driver: gradient cleared, VDW and ELEC of the
// intra and 1-4 lists, symbols declared (no list update: nothing moved).
void BM_EnergyGradient(benchmark::State& st, const char* options) {
  load(options);
  for (auto _ : st) {
    energy();
    benchmark::DoNotOptimize(dener().RENR[slot::VDW]);
  }
  st.counters["pairs"] = static_cast<double>(ibnd().INTRA_COUNT(1) + ibnd().ONE4_COUNT(1));
  st.counters["E"] = dener().RENR[slot::VDW] + dener().RENR[slot::ELEC];
}
BENCHMARK_CAPTURE(BM_EnergyGradient, shift_8A, kCut8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnergyGradient, fshift1_8A, "cutnb=9 ctofnb=8 ctonnb=7 shfo bshfo=1")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnergyGradient, rdie_8A, "cutnb=9 ctofnb=8 ctonnb=7 rdie switch")
    ->Unit(benchmark::kMillisecond);

// Standard output to /dev/null while alive (the searches report their counts).
struct Silence {
  int fd;
  Silence() {
    flush_stdout();
    std::fflush(stdout);
    fd = dup(fileno(stdout));
    std::FILE* f = std::freopen("/dev/null", "w", stdout);
    (void)f;
  }
  ~Silence() {
    flush_stdout();
    std::fflush(stdout);
    dup2(fd, fileno(stdout));
    ::close(fd);
    std::clearerr(stdout);
  }
};

// The plain search after atom movement: lists rewritten in place, the
// exclusion lists kept.
void BM_ListUpdate(benchmark::State& st) {
  load(kCut8);
  Silence quiet;
  for (auto _ : st) {
    lbnd().REBUILD_ALL(1) = false;
    xpsear(1, 1);
  }
  st.counters["pairs"] = static_cast<double>(ibnd().INTRA_COUNT(1));
}
BENCHMARK(BM_ListUpdate)->Unit(benchmark::kMillisecond);

// A full rebuild: storage released, exclusion and 1-4 lists made again, then the search.
void BM_ListRebuild(benchmark::State& st) {
  load(kCut8);
  Silence quiet;
  for (auto _ : st) {
    lbnd().REBUILD_ALL(1) = true;
    xpsear(1, 1);
  }
  lbnd().REBUILD_ALL(1) = false;
}
BENCHMARK(BM_ListRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
namespace {
void BM_Fixed(benchmark::State& st) { BM_EnergyGradient(st, kCut8); }
BENCHMARK(BM_Fixed)->Iterations(300)->Unit(benchmark::kMillisecond);
}  // namespace
