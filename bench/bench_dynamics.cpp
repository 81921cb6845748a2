// One leap-frog step of Cartesian dynamics of a 5,000-atom protein: HIV-1 protease (1hpv) with
// hydrogens in a shell of water, AMBER99SB-ILDN terms, bonded terms only and with the
// non-bonded terms under a 12 A cut-off (switched at 10 A, pair list to 14 A).
//
// The fixture is made once by tests/data/dynamics/make_fixture.py (OpenMM adds the hydrogens
// and the water) into /tmp; tests/data/dynamics/openmm_step.py times OpenMM's CPU platform
// with one thread on the same atoms and cut-off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dynamics/dyn_fixture.hpp"

namespace {

using namespace zeb;
using namespace zeb::test::dyn;

std::string repository() {
  return std::string(ZEB_SOURCE_DIR);
}

const std::string kStem = "/tmp/zeb_bench_protein5k";

bool fixture_ready() {
  if (std::ifstream(kStem + ".pdb").good() && std::ifstream(kStem + ".mtf").good()) return true;
  const std::string r = repository();
  const std::string cmd = "/usr/bin/python3 " + r + "/tests/data/dynamics/make_fixture.py " + r +
                          "/tests/data/pdb/1hpv.pdb " + kStem + " --atoms 5000 > /dev/null";
  return std::system(cmd.c_str()) == 0 && std::ifstream(kStem + ".pdb").good();
}

void load(bool nonbonded) {
  start_modules();
  run_statements("set echo=off message=off end\nstructure @" + kStem + ".mtf end\nparameter @" + kStem +
                 ".par end\ncoor @" + kStem + ".pdb\n" +
                 (nonbonded ? "parameter nbonds cutnb=14 ctonnb=10 ctofnb=12 end end\n"
                            : "flags exclude vdw elec end\n") +
                 "set seed=11 end\ndo (vx = maxwell(300)) (all)\ndo (vy = maxwell(300)) (all)\n"
                 "do (vz = maxwell(300)) (all)\n");
}

// Manual time: the steps after the first (the first builds the pair lists).
void BM_DynamicsStep(benchmark::State& state) {
  const bool nonbonded = state.range(0) != 0;
  if (!fixture_ready()) {
    state.SkipWithError("fixture not made: /usr/bin/python3 with OpenMM is needed");
    return;
  }
  load(nonbonded);
  DcartOptions o;
  o.nstep = 21;
  o.nprint = 0;
  o.cmremove = false;
  o.delta = 0.0005 / AKMA_PS;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    clock::time_point first, last;
    run_dynamics(o, [&](std::int64_t n) {
      if (n == 1) first = clock::now();
      if (n == o.nstep) last = clock::now();
    });
    state.SetIterationTime(std::chrono::duration<double>(last - first).count() / static_cast<double>(o.nstep - 1));
  }
  state.counters["atoms"] = static_cast<double>(mtf().NATOM);
  state.counters["ENER"] = dener().RENR[slot::ENER];
}
BENCHMARK(BM_DynamicsStep)->ArgName("nonbonded")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
