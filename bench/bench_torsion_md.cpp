// Simulated time per hour of torsion-angle and of Cartesian dynamics of the protease (1hpv, 3,368
// atoms with hydrogens and its crystal waters, AMBER99SB-ILDN) with about 3,000 NOE restraints
// (tests/data/nmr/1hpv.tbl): the same energy terms in both (covalent, van der Waals and
// electrostatics under the default cut-offs, NOE), each at the time steps it is run with: 0.5
// and 1 fs in Cartesian space; 2 and 4 fs in torsion space, where longer steps need a
// simpler force field than this one.  Every timed run starts from the same coordinates and
// velocities (Maxwell at 300 K; the torsion runs rescale to 300 K).
//
// Counters: ps_per_hour at that step; energy_share, the part of a step spent in its energy
// evaluations (three per step in torsion space, one in Cartesian space, pair-list updates
// included): one minus the time of the same number of steps with every energy term off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dynamics/dyn_fixture.hpp"
#include "dynamics/dtorsion_md.hpp"
#include "unit/common/silence.hpp"

namespace {

using namespace zeb;
using namespace zeb::test::dyn;
using clock_type = std::chrono::steady_clock;

std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}

bool load() {
  const std::string root = source_root();
  start_modules();
  test::Silence quiet;
  const ScriptRun r = run_statements(
      "set echo=off message=off end\n"
      "topology @" + root + "/data/forcefield/amber99sb-ildn.top end\n"
      "parameter @" + root + "/data/forcefield/amber99sb-ildn.par end\n"
      "segment chain @" + root + "/data/forcefield/amber99sb-ildn-chain.inp\n"
      "  coordinates @" + root + "/data/proteins/1hpv.pdb end end\n"
      "coordinates @" + root + "/data/proteins/1hpv.pdb\n"
      "noe nrestraints 20000 end\n"
      "noe @" + root + "/tests/data/nmr/1hpv.tbl end\n"
      "set seed=11 end\ndo (vx = maxwell(300)) (all)\ndo (vy = maxwell(300)) (all)\n"
      "do (vz = maxwell(300)) (all)\n");
  return !r.aborted;
}

// The coordinates and velocities of every atom, to start each run from.
struct Snapshot {
  std::vector<double> s;
  Snapshot() {
    for (Vec1<double>* a : arrays()) s.insert(s.end(), a->vec().begin(), a->vec().end());
  }
  void restore() const {
    std::size_t k = 0;
    for (Vec1<double>* a : arrays())
      for (double& x : a->vec()) x = s[k++];
  }
  static std::vector<Vec1<double>*> arrays() {
    return {&coord().X, &coord().Y, &coord().Z, &deriv().VX, &deriv().VY, &deriv().VZ};
  }
};

// Every energy term off while alive.
struct NoEnergy {
  decltype(enaccm().TERMFLAG) saved = enaccm().TERMFLAG;
  NoEnergy() { enaccm().TERMFLAG.fill(false); }
  ~NoEnergy() { enaccm().TERMFLAG = saved; }
};

// Times per_step (seconds per step of one run) with every term and with none, and reports.
template <class F>
void time_runs(benchmark::State& st, double dt_ps, F&& per_step) {
  double step_s = 0.0, bare_s = 0.0;
  for (auto _ : st) {
    step_s = per_step();
    st.SetIterationTime(step_s);
    NoEnergy off;
    bare_s = per_step();
  }
  st.counters["ps_per_hour"] = dt_ps * 3600.0 / step_s;
  st.counters["energy_share"] = 1.0 - bare_s / step_s;
  st.counters["atoms"] = static_cast<double>(mtf().NATOM);
  st.counters["dt_fs"] = dt_ps * 1000.0;
}

// Manual time per step over steps 2 to n (the first builds the pair lists).
void BM_TorsionDynamics1hpv(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease and its restraints did not load");
    return;
  }
  const double dt = static_cast<double>(st.range(0)) / 1000.0;
  const std::int64_t n = 11;
  const Snapshot start;
  clock_type::time_point first, last;
  const auto saved = torsion_integrator_hooks().tormd3;
  torsion_integrator_hooks().tormd3 = [&](TorsionRun& r) {
    tormd3(r, [&](std::int64_t k) {
      if (k == 1) first = clock_type::now();
      if (k == n) last = clock_type::now();
    });
  };
  auto per_step = [&] {
    start.restore();
    test::Silence quiet;
    run_statements("dynamics torsion nstep=" + std::to_string(n) + " nprint=0 vscaling=true temperature=300 " +
                   "reassign=true timestep=" + std::to_string(dt) + " end");
    return std::chrono::duration<double>(last - first).count() / static_cast<double>(n - 1);
  };
  time_runs(st, dt, per_step);
  torsion_integrator_hooks().tormd3 = saved;
  st.counters["ndof"] = static_cast<double>(dtorsn().NDOF);
}
BENCHMARK(BM_TorsionDynamics1hpv)->ArgName("dt_fs")->Arg(2)->Arg(4)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kMillisecond);

void BM_CartesianDynamics1hpv(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease and its restraints did not load");
    return;
  }
  const double dt = static_cast<double>(st.range(0)) / 2000.0;
  DcartOptions o;
  o.nstep = 11;
  o.nprint = 0;
  o.cmremove = false;
  o.delta = dt / AKMA_PS;
  const Snapshot start;
  auto per_step = [&] {
    clock_type::time_point first, last;
    start.restore();
    test::Silence quiet;
    run_dynamics(o, [&](std::int64_t k) {
      if (k == 1) first = clock_type::now();
      if (k == o.nstep) last = clock_type::now();
    });
    return std::chrono::duration<double>(last - first).count() / static_cast<double>(o.nstep - 1);
  };
  time_runs(st, dt, per_step);
}
// The argument is the step in half femtoseconds (0.5 and 1 fs).
BENCHMARK(BM_CartesianDynamics1hpv)->ArgName("dt_halffs")->Arg(1)->Arg(2)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kMillisecond);

}  // namespace
