// The build of the torsion tree (DYNAmics TORSion up to the hand-over to the integrator):
// HIV-1 protease (1hpv, 3,368 atoms with its waters, AMBER99SB-ILDN) and synthetic systems of
// 12,500 to 50,000 atoms (polymers with a phenyl ring on every unit, three quarters of the
// atoms, and waters) to see how the build grows with the size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "dynamics/dtorsion_top.hpp"
#include "dynamics/dyn_fixture.hpp"

namespace {

using namespace zeb;
using namespace zeb::test::dyn;
using i64 = std::int64_t;

std::string repository() {
  return std::string(ZEB_SOURCE_DIR);
}

void load_1hpv() {
  start_modules();
  const std::string d = repository() + "/data";
  run_statements("set echo=off message=off end\ntopology @" + d + "/forcefield/amber99sb-ildn.top end\nparameter @" + d +
                 "/forcefield/amber99sb-ildn.par end\nsegment\n  chain\n    @" + d +
                 "/forcefield/amber99sb-ildn-chain.inp\n    coordinates @" + d + "/proteins/1hpv.pdb\n  end\nend\n");
}

// Units of CH-CH2 backbone with a CH2-phenyl side chain (19 atoms), 100 to a chain, and waters.
void load_synthetic(i64 natom) {
  start_modules();
  std::vector<double> mass;
  std::vector<BondSpec> bonds;
  auto atom = [&](double m) {
    mass.push_back(m);
    return static_cast<i64>(mass.size());
  };
  auto bond = [&](i64 a, i64 b) { bonds.push_back({a, b, 300.0, 1.5}); };
  auto hydrogens = [&](i64 c, int n) {
    for (int k = 0; k < n; ++k) bond(c, atom(1.0));
  };
  const i64 polymer_atoms = natom * 3 / 4;
  while (static_cast<i64>(mass.size()) + 100 * 19 <= polymer_atoms) {
    i64 prev = 0;
    for (int u = 0; u < 100; ++u) {
      const i64 ca = atom(12.0);
      hydrogens(ca, 1);
      const i64 cb = atom(12.0);
      hydrogens(cb, 2);
      bond(ca, cb);
      if (prev != 0) bond(prev, ca);
      prev = cb;
      const i64 cs = atom(12.0);
      hydrogens(cs, 2);
      bond(ca, cs);
      i64 ring[6];
      for (i64& r : ring) r = atom(12.0);
      for (int k = 0; k < 6; ++k) bond(ring[k], ring[(k + 1) % 6]);
      bond(cs, ring[0]);
      for (int k = 1; k < 6; ++k) hydrogens(ring[k], 1);
    }
  }
  while (static_cast<i64>(mass.size()) + 3 <= natom) {
    const i64 o = atom(16.0);
    hydrogens(o, 2);
  }
  std::vector<std::array<double, 3>> pos(mass.size(), {0.0, 0.0, 0.0});
  make_molecule(mass, pos, bonds);
  run_statements("set echo=off message=off end\n");
}

// Manual time: the statement that builds; a RESEt between iterations drops the tree.
void time_builds(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clock::now();
    run_statements("dynamics torsion end");
    state.SetIterationTime(std::chrono::duration<double>(clock::now() - t0).count());
    run_statements("dynamics torsion topology reset end end");
  }
  run_statements("dynamics torsion end");
  state.counters["atoms"] = static_cast<double>(mtf().NATOM);
  state.counters["groups"] = static_cast<double>(dtorsn().NGROUP);
  state.counters["trees"] = static_cast<double>(dtorsn().NTREE);
  state.counters["ns/atom"] = benchmark::Counter(static_cast<double>(mtf().NATOM),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_TorsionBuild1hpv(benchmark::State& state) {
  load_1hpv();
  time_builds(state);
}
BENCHMARK(BM_TorsionBuild1hpv)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TorsionBuildSynthetic(benchmark::State& state) {
  load_synthetic(state.range(0));
  time_builds(state);
}
BENCHMARK(BM_TorsionBuildSynthetic)->ArgName("atoms")->Arg(12500)->Arg(25000)->Arg(50000)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
