// SEGMent of a long chain with a linking patch per residue pair, and termini.
#include <benchmark/benchmark.h>

#include <string>

#include "model/rtf_fixture.hpp"
#include "store/mtf.hpp"

namespace {

// Times building one chain of n residues from a generated script. Each round starts from a fresh
// model with the topology loaded again, both off the clock, so only the segment statement is
// measured.
std::string chain_script(std::int64_t n) {
  std::string seq;
  const char* cycle[] = {"ALA", "CYS", "ALA", "ALA"};
  // The cycle never puts two CYS together, so the three link lines cover every neighbouring pair.
  // The end patches name only ALA: residue 0 is ALA, and n = 2000 ends on 1999 % 4 = 3, also ALA.
  for (std::int64_t i = 0; i < n; ++i) seq += std::string(cycle[i % 4]) + ((i + 1) % 16 == 0 ? "\n" : " ");
  return "set message=off end\n"
         "segment name=LONG chain\n"
         "  link PEPT head - ALA tail + ALA end  link PEPT head - ALA tail + CYS end\n"
         "  link PEPT head - CYS tail + ALA end\n"
         "  first NTER tail + ALA end  last CTER head - ALA end\n"
         "  sequence " + seq + " end\n"
         "end end\n";
}

void BM_SegmentLongChain(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::string topology = "set message=off end\n" + zeb::test::test_topology();
  const std::string script = chain_script(n);
  for (auto _ : state) {
    state.PauseTiming();
    zeb::test::fresh_model();
    zeb::test::run_model(topology);
    state.ResumeTiming();
    std::string out = zeb::test::run_model(script);
    benchmark::DoNotOptimize(out);
  }
  // Counts from the last round's model.
  state.counters["atoms"] = static_cast<double>(zeb::mtf().NATOM);
  state.counters["dihedrals"] = static_cast<double>(zeb::mtf().NPHI);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SegmentLongChain)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
