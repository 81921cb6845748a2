// KALO COUNtviolations THREshold over an ensemble of 20 structures of the protease (1hpv, 3,368 atoms) with
// about 3,000 NOE restraints from its H-H distances (tests/data/nmr/1hpv.tbl): one counting pass per
// structure, each analysing every restraint alone.  bench_kalo_numpy.py times the same count written
// with numpy over the same restraints and structures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "nmr/noe/kalvio.hpp"
#include "nmr/noe/noe.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}

constexpr int kStructures = 20;

// The protease with its restraints (other benchmarks of the binary may have left another state).
bool load() {
  if (mtf().NATOM == 3368 && noe_store().NOE_COUNT > 2000) return true;
  const std::string root = source_root();
  test::zeb_fresh_start();
  test::Silence q;
  const test::ZebRun r = test::zeb_run(
      "set echo=off message=off end\n"
      "topology @" + root + "/data/forcefield/amber99sb-ildn.top end\n"
      "parameter @" + root + "/data/forcefield/amber99sb-ildn.par end\n"
      "segment chain @" + root + "/data/forcefield/amber99sb-ildn-chain.inp\n"
      "  coordinates @" + root + "/data/proteins/1hpv.pdb end end\n"
      "coordinates @" + root + "/data/proteins/1hpv.pdb\n"
      "noe nrestraints 20000 end\nnoe @" + root + "/tests/data/nmr/1hpv.tbl end\n");
  return !r.aborted && noe_store().NOE_COUNT > 2000;
}

// The ensemble: the structure with Gaussian noise of 0.3 A on every coordinate, 20 times.
std::vector<std::vector<double>> ensemble() {
  Coord& c = coord();
  const std::int64_t n = mtf().NATOM;
  std::vector<std::vector<double>> out;
  std::mt19937 gen(4711);
  std::normal_distribution<double> noise(0.0, 0.3);
  for (int k = 0; k < kStructures; ++k) {
    std::vector<double> xyz(static_cast<std::size_t>(3 * n));
    for (std::int64_t a = 1; a <= n; ++a) {
      const auto i = static_cast<std::size_t>(3 * (a - 1));
      xyz[i] = c.X(a) + noise(gen);
      xyz[i + 1] = c.Y(a) + noise(gen);
      xyz[i + 2] = c.Z(a) + noise(gen);
    }
    out.push_back(std::move(xyz));
  }
  return out;
}

void BM_KaloCountViolations(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease and its restraints did not load");
    return;
  }
  Coord& c = coord();
  const std::int64_t n = mtf().NATOM;
  const auto structures = ensemble();
  NoeStore& s = noe_store();
  std::int64_t counted = 0;
  for (auto _ : st) {
    test::Silence q;
    noeexc(s, 0, 0.0, "INIT", 0.0, 0.0);
    for (const auto& xyz : structures) {
      for (std::int64_t a = 1; a <= n; ++a) {
        const auto i = static_cast<std::size_t>(3 * (a - 1));
        c.X(a) = xyz[i], c.Y(a) = xyz[i + 1], c.Z(a) = xyz[i + 2];
      }
      counted = kalvio(s, 0.5);
    }
  }
  st.counters["restraints"] = static_cast<double>(s.NOE_COUNT);
  st.counters["structures"] = kStructures;
  st.counters["last_count"] = static_cast<double>(counted);
}
BENCHMARK(BM_KaloCountViolations)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
