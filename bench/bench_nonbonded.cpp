// Non-bonded energy and gradient of a 3,368-atom protein with hydrogens and waters at an 8 A cut-off, and its pair-list builds.
//
// The same evaluation in OpenMM (CPU platform, one thread) is timed by
// bench/bench_nonbonded_openmm.py on the same atoms.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_protein.hpp"
#include "services/cpu_unit.hpp"

namespace {

using namespace zeb;

// HIV-1 protease (data/proteins/1hpv.pdb) with the AMBER99SB-ILDN force field
// of data/forcefield, then the given NBONds options; the lists are built by
// a first evaluation.
void load(const std::string& options) {
  bench::load_protein(1);
  const test::NbRun r = test::nb_run("flags exclude * include vdw elec end\nparameter nbonds " + options +
                                     " end end\nenergy end\n");
  if (r.aborted) std::fprintf(stderr, "%s\n", r.out.c_str());
}

// 8 A: switching from 7 A, the list to 9 A (twice the tolerance beyond).
const std::string kCut8 = "cutnb=9 ctofnb=8 ctonnb=7 tolerance=0.5";

// One evaluation of the driver: gradient cleared, VDW and ELEC over the intra
// and 1-4 lists, symbols declared (no list update: nothing moved).  `narrow`
// runs the two-lane build of the kernels.
void BM_EnergyGradient(benchmark::State& st, std::string options, bool narrow) {
  load(kCut8 + " " + options);
  cpu_limit_unit(narrow ? CpuUnit::Base : CpuUnit::Avx2);
  for (auto _ : st) {
    energy();
    benchmark::DoNotOptimize(dener().RENR[slot::VDW]);
  }
  st.counters["lanes"] = static_cast<double>(nb_kernel_lanes());
  cpu_limit_unit(CpuUnit::Avx2);
  st.counters["pairs"] = static_cast<double>(ibnd().INTRA_COUNT(1) + ibnd().ONE4_COUNT(1));
}
BENCHMARK_CAPTURE(BM_EnergyGradient, shift, std::string("cdie shift"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnergyGradient, shift_two_lanes, std::string("cdie shift"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnergyGradient, force_shift, std::string("shfo bshfo=1"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnergyGradient, rdie_switch, std::string("shift rdie switch"), false)->Unit(benchmark::kMillisecond);

// The plain search after atom movement: lists rewritten in place, the
// exclusion lists kept.
void BM_ListUpdate(benchmark::State& st) {
  load(kCut8 + " cdie shift");
  test::Silence quiet;
  for (auto _ : st) {
    lbnd().REBUILD_ALL(1) = false;
    xpsear(1, 1);
  }
  st.counters["pairs"] = static_cast<double>(ibnd().INTRA_COUNT(1));
}
BENCHMARK(BM_ListUpdate)->Unit(benchmark::kMillisecond);

// A full rebuild: storage released, exclusion and 1-4 lists made again, then the search.
void BM_ListRebuild(benchmark::State& st) {
  load(kCut8 + " cdie shift");
  test::Silence quiet;
  for (auto _ : st) {
    lbnd().REBUILD_ALL(1) = true;
    xpsear(1, 1);
  }
  lbnd().REBUILD_ALL(1) = false;
}
BENCHMARK(BM_ListRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
