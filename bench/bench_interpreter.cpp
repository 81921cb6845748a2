// The word reader over a long included file, and loop replay from the line ring.
#include <benchmark/benchmark.h>

#include <fstream>

#include "interpreter/script_fixture.hpp"

namespace {

void BM_ReadIncludedFile(benchmark::State& state) {
  const std::string path = zeb::test::temp_name(".inp");
  {
    std::ofstream f(path);
    for (std::int64_t i = 0; i < state.range(0); ++i) f << "set {a comment} message=normal end ! line " << i << "\n";
  }
  for (auto _ : state) {
    std::string out = zeb::test::run_script_text("set echo=off end\n@" + path + "\n");
    benchmark::DoNotOptimize(out);
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadIncludedFile)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_LoopReplay(benchmark::State& state) {
  std::string body;
  for (int k = 0; k < 20; ++k) body += "      set message=normal end\n";
  std::string list;
  for (int k = 0; k < 100; ++k) list += (k % 20 == 0 ? "\n " : " ") + std::to_string(k);
  std::string script = "set echo=off message=off end\nfor $i in (" + list + " ) loop outer\n   for $j in (" + list +
                       " ) loop inner\n" + body + "   end loop inner\nend loop outer\n";
  for (auto _ : state) {
    std::string out = zeb::test::run_script_text(script);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_LoopReplay)->Unit(benchmark::kMillisecond);

}  // namespace
