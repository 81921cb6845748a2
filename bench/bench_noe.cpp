// The NOE energy and gradient of the protease (1hpv, 3,368 atoms) with about 3,000 restraints from its H-H
// distances: a fifth of them ambiguous (OR pairs), methyl, methylene and aromatic groups as atom sets.
//
// The restraints are tests/data/nmr/1hpv.tbl; the energy term is timed as the
// energy driver calls it (the scratch blocks taken and given back per call).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "nmr/noe.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

std::string source_root() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/..";
}

bool load() {
  static bool loaded = false;
  if (loaded) return true;
  const std::string root = source_root();
  test::zeb_fresh_start();
  test::ZebRun r;
  {
    test::Silence q;
    r = test::zeb_run("set echo=off message=off end\n"
                      "topology @" + root + "/data/forcefield/amber99sb-ildn.top end\n"
                      "parameter @" + root + "/data/forcefield/amber99sb-ildn.par end\n"
                      "segment chain @" + root + "/data/forcefield/amber99sb-ildn-chain.inp\n"
                      "  coordinates @" + root + "/data/proteins/1hpv.pdb end end\n"
                      "coordinates @" + root + "/data/proteins/1hpv.pdb\n"
                      "noe nrestraints 20000 end\n"
                      "noe @" + root + "/tests/data/nmr/1hpv.tbl end\n");
  }
  if (r.aborted) std::fprintf(stderr, "%s\n", r.out.c_str());
  loaded = !r.aborted;
  return loaded;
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

}  // namespace
