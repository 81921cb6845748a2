// The NOE energy and gradient of the protease (1hpv, 3,368 atoms) with about 3,000 restraints from its H-H
// distances: a fifth of them ambiguous (OR pairs), methyl, methylene and aromatic groups as atom sets;
// the print-out of those restraints, PREDict TOPO over all hydrogens of the protease, and the
// reading of a table of 100,000 of those restraints.
//
// The restraints are tests/data/nmr/1hpv.tbl; the energy term is timed as the
// energy driver calls it (the scratch blocks taken and given back per call).
// bench_noe_predict_scipy.py times the k-d tree search a user would write
// instead of PREDict TOPO, on the same hydrogens.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nmr/noe/noe.hpp"
#include "nmr/noe/noe_analysis.hpp"
#include "selection/selrpn.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}

// The protease once, and its restraints whenever PREDict has erased them.
bool load() {
  static bool loaded = false;
  const std::string root = source_root();
  test::ZebRun r;
  if (!loaded) {
    test::zeb_fresh_start();
    test::Silence q;
    r = test::zeb_run("set echo=off message=off end\n"
                      "topology @" + root + "/data/forcefield/amber99sb-ildn.top end\n"
                      "parameter @" + root + "/data/forcefield/amber99sb-ildn.par end\n"
                      "segment chain @" + root + "/data/forcefield/amber99sb-ildn-chain.inp\n"
                      "  coordinates @" + root + "/data/proteins/1hpv.pdb end end\n"
                      "coordinates @" + root + "/data/proteins/1hpv.pdb\n");
    if (r.aborted) {
      std::fprintf(stderr, "%s\n", r.out.c_str());
      return false;
    }
    loaded = true;
  }
  if (noe_store().NOE_COUNT > 0) return true;
  {
    test::Silence q;
    r = test::zeb_run("noe reset nrestraints 20000 end\nnoe @" + root + "/tests/data/nmr/1hpv.tbl end\n");
  }
  if (r.aborted) std::fprintf(stderr, "%s\n", r.out.c_str());
  return !r.aborted && noe_store().NOE_COUNT > 0;
}

void BM_NoeEnergy(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease and its restraints did not load");
    return;
  }
  NoeStore& s = noe_store();
  // 0: BIHA with R-6 averaging (the defaults), 1: SQUA over two monomers, 2: SOFT on set centres.
  const char* setup[] = {
      "noe potential * biharmonic averaging * r-6 end",
      "noe potential * square averaging * sum monomers * 2 end",
      "noe potential * soft averaging * centre rswitch * 0.5 end",
  };
  {
    test::Silence q;
    test::zeb_run(setup[st.range(0)]);
  }
  double e = 0.0;
  for (auto _ : st) {
    enoe(e, "NOAN", 0);
    benchmark::DoNotOptimize(e);
  }
  st.counters["restraints"] = static_cast<double>(s.NOE_COUNT);
  st.counters["pairs"] = static_cast<double>(s.NOE_PAIR_COUNT);
  st.counters["atoms"] = static_cast<double>(mtf().NATOM);
}
BENCHMARK(BM_NoeEnergy)->ArgName("case")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// PRINt NOE of every restraint (threshold -0.0001): one analysis per restraint
// and its listing, written to /dev/null.
void BM_NoePrint(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease and its restraints did not load");
    return;
  }
  {
    test::Silence q;
    test::zeb_run("noe potential * biharmonic averaging * r-6 end");
  }
  for (auto _ : st) {
    test::Silence q;
    noepri(-0.0001, 0);
  }
  st.counters["restraints"] = static_cast<double>(noe_store().NOE_COUNT);
}
BENCHMARK(BM_NoePrint)->Unit(benchmark::kMillisecond);

// PREDict TOPO with every hydrogen on both sides, pairs closer than 5 A listed:
// the pairs through cells (0, as the statement finds them) and by every group pair (1).
void BM_NoePredictTopo(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease did not load");
    return;
  }
  const Mtf& m = mtf();
  std::vector<std::int64_t> h(static_cast<std::size_t>(m.NATOM));
  for (std::int64_t a = 1; a <= m.NATOM; ++a) h[static_cast<std::size_t>(a - 1)] = m.NAME(a).rfind('H', 0) == 0;
  std::int64_t n = 0;
  for (std::int64_t v : h) n += v;
  for (auto _ : st) {
    test::Silence q;
    noepre(h, h, 0.0, 5.0, st.range(0) == 0 ? NoePairSearch::Cells : NoePairSearch::AllPairs);
  }
  st.counters["hydrogens"] = static_cast<double>(n);
  st.counters["groups"] = static_cast<double>(m.NGRP);
}
BENCHMARK(BM_NoePredictTopo)->ArgName("every_pair")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 100,000 ASSIgn statements (the restraints of 1hpv.tbl over and over) read
// with MESSage=OFF: the name tests through the index of the names (0) and by
// testing every atom (1, the reference).
void BM_NoeReadTable(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease did not load");
    return;
  }
  const std::string path = [] {
    std::ifstream in(source_root() + "/tests/data/nmr/1hpv.tbl");
    std::vector<std::string> entries;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("assign", 0) == 0) entries.emplace_back();
      if (!entries.empty()) entries.back() += line + "\n";
    }
    const std::string name = "/tmp/zeb_bench_noe_" + std::to_string(::getpid()) + ".tbl";
    std::ofstream out(name);
    for (std::size_t k = 0; k < 100000 && !entries.empty(); ++k) out << entries[k % entries.size()];
    return name;
  }();
  selection_name_search() = st.range(0) == 0 ? NameSearch::Index : NameSearch::EveryAtom;
  for (auto _ : st) {
    st.PauseTiming();
    {
      test::Silence q;
      test::zeb_run("noe reset nrestraints 400000 end\n");
    }
    st.ResumeTiming();
    test::Silence q;
    test::zeb_run("noe @" + path + " end\n");
  }
  selection_name_search() = NameSearch::Index;
  std::remove(path.c_str());
  st.counters["restraints"] = static_cast<double>(noe_store().NOE_COUNT);
  test::Silence q;
  test::zeb_run("noe reset end\n");
}
BENCHMARK(BM_NoeReadTable)->ArgName("every_atom")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
