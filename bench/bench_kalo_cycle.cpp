// One KALO assignment cycle on the protease (1hpv, 3,368 atoms) with about 3,000 NOE restraints from its
// H-H distances (tests/data/nmr/1hpv.tbl), its methyl and methylene hydrogens grouped: ANALyse AVER over
// 20 structures (Gaussian noise of 0.3 A), the LIST of every class at level 0.9, the duplicate check with
// every restraint in use, and the group calibration of the target distances.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "nmr/noe/kalass.hpp"
#include "nmr/noe/kalcal.hpp"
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

// Starts from a fresh state on each call, so nothing that another benchmark left behind enters the
// cycle. The KALO analysis is installed after that reset and before the script, whose last
// statement already uses it to group the equivalent hydrogens.
bool load() {
  const std::string root = source_root();
  test::zeb_fresh_start();
  install_kalo_analysis();
  test::Silence q;
  const test::ZebRun r = test::zeb_run(
      "set echo=off message=off end\n"
      "topology @" + root + "/data/forcefield/amber99sb-ildn.top end\n"
      "parameter @" + root + "/data/forcefield/amber99sb-ildn.par end\n"
      "segment chain @" + root + "/data/forcefield/amber99sb-ildn-chain.inp\n"
      "  coordinates @" + root + "/data/proteins/1hpv.pdb end end\n"
      "coordinates @" + root + "/data/proteins/1hpv.pdb\n"
      "noe nrestraints 20000 end\nnoe @" + root + "/tests/data/nmr/1hpv.tbl end\n"
      "kalo analyse equivalent init 1-2 end end end\n");
  // The lower bound on the count also rejects a run that did not abort but read too few
  // restraints.
  return !r.aborted && noe_store().NOE_COUNT > 2000;
}

// The noisy structures are made once, before the timed loop, and have to be copies: the loop
// overwrites the coordinates in the store that they are derived from.
void BM_KaloCycle(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease and its restraints did not load");
    return;
  }
  Coord& c = coord();
  const std::int64_t n = mtf().NATOM;
  std::vector<std::vector<double>> structures;
  std::mt19937 gen(4711);
  std::normal_distribution<double> noise(0.0, 0.3);
  for (int k = 0; k < kStructures; ++k) {
    std::vector<double> xyz(static_cast<std::size_t>(3 * n));
    for (std::int64_t a = 1; a <= n; ++a) {
      // Atoms count from 1 and the array from 0: atom 1 fills elements 0 to 2, atom 2 elements 3
      // to 5.
      const auto i = static_cast<std::size_t>(3 * (a - 1));
      xyz[i] = c.X(a) + noise(gen), xyz[i + 1] = c.Y(a) + noise(gen), xyz[i + 2] = c.Z(a) + noise(gen);
    }
    structures.push_back(std::move(xyz));
  }
  NoeStore& s = noe_store();
  KaloWords& k = s.kalo;
  // A view of the stored groups, not a copy.
  const std::span<const std::int64_t> equiv = k.KALO_EQUIV.span();
  // A selection that holds every atom, used for both selections of amblis.
  std::vector<std::int64_t> all(static_cast<std::size_t>(n), 1);
  for (auto _ : st) {
    test::Silence q;
    // Pair values, flags and the structure count start anew in each iteration, so that no average
    // carries over from the one before.
    k.KALO_PAIRVALUE.reset();
    k.KALO_PAIRFLAG.reset();
    kalo_pair_store(s, equiv);
    k.KALO_NACCUM = 0;
    for (const auto& xyz : structures) {
      for (std::int64_t a = 1; a <= n; ++a) {
        const auto i = static_cast<std::size_t>(3 * (a - 1));
        c.X(a) = xyz[i], c.Y(a) = xyz[i + 1], c.Z(a) = xyz[i + 2];
      }
      // ambacc is given no coordinates, so they must be in the store before the call. The count
      // goes up first and is 1 for the first structure, 20 for the last.
      k.KALO_NACCUM += 1;
      ambacc(s, equiv, "AVER");
    }
    // The level and the limit on possibilities are set before amblis runs, which is called once
    // for each class from 1 on.
    k.KALO_LEVEL = 0.9;
    KaloListing l;
    l.word = "LIST";
    l.sort = true;
    k.KALO_POSSMAX = 100;
    for (std::int64_t cls = 1; cls <= s.NOE_CLASS_COUNT; ++cls) amblis(s, equiv, all, all, l, cls);
    for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) s.NOE_TEST[r] = 1;
    noechk(s, equiv);
    // A single calibration group takes all entries, and the reference arrays are cleared so that
    // calfil starts from zero.
    k.KALO_NCALGROUP = 1;
    std::fill(k.KALO_CALGROUP.span().begin(), k.KALO_CALGROUP.span().end(), 1);
    for (auto* m : {&k.KALO_REFVOL, &k.KALO_REFDIST}) m->fill(0.0);
    // Makes volumes that agree with the target distances by the inverse sixth power: 2 A gives 1e6
    // / 64 = 15,625 and 5 A gives 64.
    for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) s.NOE_VOLUME[r] = 1e6 * std::pow(s.NOE_DISTANCE[r], -6.0);
    calfil(s, equiv, "ANIS", 0.0, 9999.0);
  }
  st.counters["restraints"] = static_cast<double>(s.NOE_COUNT);
  st.counters["pair_slots"] = static_cast<double>(k.KALO_NPAIRS);
  st.counters["structures"] = kStructures;
}
BENCHMARK(BM_KaloCycle)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
