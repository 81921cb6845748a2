// Distance-geometry bounds: the complete bound smoothing (FULL and SPARse) of the coiled coil (3al1,
// 440 atoms) and of one chain of the protease (1hpv segment A, 1,804 atoms, AMBER99SB-ILDN) from their
// covalent bounds; the covalent stage of the whole protease (3,368 atoms); and the bond-chain walk
// and the exclusion list of a synthetic system of 50,000 bonds (polymers with a phenyl ring on every
// unit), whose bounds matrix (N^2 single reals) would not fit in memory.  The embedding (metric
// matrix, its three largest eigenvalues and their vectors, coordinates) of 3al1 and of the protease
// chain from their exact distances, beside numpy's classical scaling in bench_mmdg_numpy.py; one DG
// energy evaluation over all atoms of the protease.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "nmr/distgeom/mmdisg.hpp"
#include "nmr/distgeom/mmdisg_embed.hpp"
#include "services/constants.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;
using i64 = std::int64_t;

std::string repository() {
  return std::string(ZEB_SOURCE_DIR);
}

bool load(const std::string& protein, const std::string& keep) {
  static std::string loaded;
  if (loaded == protein + keep) return true;
  const std::string d = repository() + "/data";
  test::zeb_fresh_start();
  test::ZebRun r;
  {
    test::Silence q;
    r = test::zeb_run("set echo=off message=off end\ntopology @" + d + "/forcefield/amber99sb-ildn.top end\n"
                      "parameter @" + d + "/forcefield/amber99sb-ildn.par end\n"
                      "segment chain @" + d + "/forcefield/amber99sb-ildn-chain.inp coordinates @" + d +
                      "/proteins/" + protein + ".pdb end end\ncoordinates @" + d + "/proteins/" + protein + ".pdb\n" +
                      (keep.empty() ? "" : "delete selection=(not (" + keep + ")) end\n"));
  }
  if (r.aborted) std::fprintf(stderr, "%s\n", r.out.c_str());
  loaded = r.aborted ? "" : protein + keep;
  return !r.aborted;
}

// The covalent bounds of the loaded structure from its parameters.
std::vector<float> covalent_bounds() {
  const i64 n = mtf().NATOM;
  std::vector<float> m(static_cast<std::size_t>(n * n));
  Bounds b(m, n);
  dgsetul(b);
  const double acc = 2.0 * DEGRAD;
  dgseten(b, 0.01, acc, acc, acc, "PARA");
  return m;
}

// 0: 3al1 FULL, 1: 3al1 SPARse, 2: 1hpv A FULL, 3: 1hpv A SPARse.
void BM_BoundSmoothing(benchmark::State& st) {
  const bool protease = st.range(0) >= 2;
  if (!(protease ? load("1hpv", "segid A") : load("3al1", ""))) {
    st.SkipWithError("the protein did not load");
    return;
  }
  const std::vector<float> start = covalent_bounds();
  const i64 n = mtf().NATOM;
  const char* mode = st.range(0) % 2 == 0 ? "FULL" : "SPAR";
  std::vector<float> m;
  for (auto _ : st) {
    st.PauseTiming();
    m = start;
    st.ResumeTiming();
    test::Silence q;
    dgsmoot(mode, Bounds(m, n));
    benchmark::DoNotOptimize(m.data());
  }
  st.counters["atoms"] = static_cast<double>(n);
  m = start;
  st.counters["connections"] = static_cast<double>(dgconnections(Bounds(m, n)));
}
BENCHMARK(BM_BoundSmoothing)->ArgName("case")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);

// The covalent stage of the whole protease (both chains, inhibitor and waters).
void BM_CovalentStage(benchmark::State& st) {
  if (!load("1hpv", "")) {
    st.SkipWithError("the protease did not load");
    return;
  }
  const i64 n = mtf().NATOM;
  std::vector<float> m(static_cast<std::size_t>(n * n));
  for (auto _ : st) {
    Bounds b(m, n);
    dgsetul(b);
    dgseten(b, 0.01, 2.0 * DEGRAD, 2.0 * DEGRAD, 2.0 * DEGRAD, "PARA");
    benchmark::DoNotOptimize(m.data());
  }
  st.counters["atoms"] = static_cast<double>(n);
  st.counters["bonds"] = static_cast<double>(mtf().NBOND);
}
BENCHMARK(BM_CovalentStage)->Unit(benchmark::kMillisecond);

// Units of CH-CH2 backbone with a CH2-phenyl side chain (19 atoms, 19 bonds), 100 to a chain.
struct Synthetic {
  std::vector<i64> bi, bj;
  i64 natom = 0;
};
Synthetic synthetic(i64 nbond) {
  Synthetic s;
  auto atom = [&] { return ++s.natom; };
  auto bond = [&](i64 a, i64 b) { s.bi.push_back(a), s.bj.push_back(b); };
  auto hydrogens = [&](i64 c, int k) {
    for (int h = 0; h < k; ++h) bond(c, atom());
  };
  while (static_cast<i64>(s.bi.size()) + 100 * 20 <= nbond) {
    i64 prev = 0;
    for (int u = 0; u < 100; ++u) {
      const i64 ca = atom(), cb = atom(), cs = atom();
      hydrogens(ca, 1), hydrogens(cb, 2), hydrogens(cs, 2);
      bond(ca, cb), bond(ca, cs);
      if (prev != 0) bond(prev, ca);
      prev = cb;
      i64 ring[6];
      for (i64& r : ring) r = atom();
      bond(cs, ring[0]);
      for (int k = 0; k < 6; ++k) bond(ring[k], ring[(k + 1) % 6]);
      for (int k = 1; k < 6; ++k) hydrogens(ring[k], 1);
    }
  }
  return s;
}

void BM_BondChains(benchmark::State& st) {
  test::zeb_fresh_start();
  const Synthetic s = synthetic(50000);
  i64 chains = 0;
  for (auto _ : st) {
    const BondIndex x(s.natom, s.bi, s.bj);
    chains = 0;
    for_each_bond_chain(x, s.bi, s.bj, [&](i64, i64, i64, i64) { ++chains; });
    benchmark::DoNotOptimize(chains);
  }
  st.counters["bonds"] = static_cast<double>(s.bi.size());
  st.counters["chains"] = static_cast<double>(chains);
}
BENCHMARK(BM_BondChains)->Unit(benchmark::kMillisecond);

// The exclusion list of the same system (count, fill, sort).
void BM_ExclusionList(benchmark::State& st) {
  const Synthetic s = synthetic(50000);
  test::zeb_fresh_start();
  Mtf& m = mtf();
  m.reserve_atoms(s.natom);
  m.NATOM = s.natom;
  m.NBOND = static_cast<i64>(s.bi.size());
  m.reserve_bonds(m.NBOND);
  for (i64 l = 1; l <= m.NBOND; ++l) m.BOND_I(l) = s.bi[static_cast<std::size_t>(l - 1)], m.BOND_J(l) = s.bj[static_cast<std::size_t>(l - 1)];
  i64 count = 0;
  for (auto _ : st) {
    count = dgsetnx(true, {}, {}, {}, {});
    std::vector<i64> first(static_cast<std::size_t>(count)), second(first.size()), list(first.size());
    std::vector<i64> ptr(static_cast<std::size_t>(s.natom + 1));
    test::Silence q;
    dgsetnx(false, first, second, ptr, list);
    benchmark::DoNotOptimize(list.data());
  }
  st.counters["bonds"] = static_cast<double>(m.NBOND);
  st.counters["entries"] = static_cast<double>(count);
  test::zeb_fresh_start();
}
BENCHMARK(BM_ExclusionList)->Unit(benchmark::kMillisecond);

// 0: 3al1, 1: 1hpv A.  The distances of the structure, as metrization leaves them.
void BM_Embedding(benchmark::State& st) {
  if (!(st.range(0) == 1 ? load("1hpv", "segid A") : load("3al1", ""))) {
    st.SkipWithError("the protein did not load");
    return;
  }
  const i64 n = mtf().NATOM;
  const Coord& c = coord();
  std::vector<float> d(static_cast<std::size_t>(n * n));
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i)
      d[static_cast<std::size_t>((i - 1) + (j - 1) * n)] = static_cast<float>(
          std::sqrt((c.X(i) - c.X(j)) * (c.X(i) - c.X(j)) + (c.Y(i) - c.Y(j)) * (c.Y(i) - c.Y(j)) +
                    (c.Z(i) - c.Z(j)) * (c.Z(i) - c.Z(j))));
  std::vector<double> metric(static_cast<std::size_t>(n * (n + 1) / 2)), centroid(static_cast<std::size_t>(n)),
      vectors(static_cast<std::size_t>(3 * n)), values(static_cast<std::size_t>(n));
  std::vector<i64> list(static_cast<std::size_t>(n));
  for (i64 k = 0; k < n; ++k) list[static_cast<std::size_t>(k)] = k + 1;
  bool ok = false;
  for (auto _ : st) {
    const Bounds b(d, n);
    double rms = 0.0;
    dgmmmm(b, metric, centroid, rms);
    test::Silence q;
    ok = dgembed(b, metric, vectors, values, list, rms);
  }
  if (!ok) st.SkipWithError("the embedding failed");
  st.counters["atoms"] = static_cast<double>(n);
  st.counters["lambda1"] = values.back();
}
BENCHMARK(BM_Embedding)->ArgName("case")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(1);

// One DG energy evaluation over every pair of the protease (3,368 atoms) against its
// covalent bounds, the atoms moved at random by up to 1 A so that many pairs are outside.
void BM_DgEnergy(benchmark::State& st) {
  if (!load("1hpv", "")) {
    st.SkipWithError("the protease did not load");
    return;
  }
  const i64 n = mtf().NATOM;
  std::vector<float> m = covalent_bounds();
  std::mt19937 gen(20);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(static_cast<std::size_t>(n)), y(x.size()), z(x.size()), g(3 * x.size(), 0.0);
  const Coord& c = coord();
  for (i64 a = 1; a <= n; ++a) {
    x[static_cast<std::size_t>(a - 1)] = c.X(a) + u(gen);
    y[static_cast<std::size_t>(a - 1)] = c.Y(a) + u(gen);
    z[static_cast<std::size_t>(a - 1)] = c.Z(a) + u(gen);
  }
  std::vector<i64> sel(static_cast<std::size_t>(n));
  for (i64 k = 0; k < n; ++k) sel[static_cast<std::size_t>(k)] = k + 1;
  const DgAtoms atoms{x.data(), y.data(), z.data(), g.data(), g.data() + n, g.data() + 2 * n};
  double e = 0.0;
  for (auto _ : st) {
    emmdg2(e, 1.0, 2, sel, Bounds(m, n), atoms);
    benchmark::DoNotOptimize(g.data());
  }
  st.counters["atoms"] = static_cast<double>(n);
  st.counters["pairs"] = static_cast<double>(n * (n - 1) / 2);
  st.counters["E"] = e;
}
BENCHMARK(BM_DgEnergy)->Unit(benchmark::kMillisecond);

}  // namespace
