// Reading and checking the operators of a space group as a run of SYMMetry= words does: 4 (P2(1)2(1)2(1)), 48 (P m -3 m) and 192 (F m -3 m); the check is cubic in the count.
#include <benchmark/benchmark.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/script_fixture.hpp"
#include "services/state.hpp"

namespace {

using namespace zeb;

std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}

// The operator texts of one setting of tests/data/symops/symops.txt, upper case in parentheses.
std::vector<std::string> setting(const std::string& name) {
  std::ifstream in(source_root() + "/tests/data/symops/symops.txt");
  std::vector<std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string sg, triplet;
    if (!std::getline(ss, sg, '\t') || sg != name || !std::getline(ss, triplet, '\t')) continue;
    std::string t = "(";
    for (char c : triplet) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    texts.push_back(t + ")");
  }
  return texts;
}

void BM_ReadAndCheckSpaceGroup(benchmark::State& state, const char* name) {
  test::run_script_text("");
  const std::vector<std::string> texts = setting(name);
  if (texts.empty()) {
    state.SkipWithError("symops.txt has no such setting");
    return;
  }
  std::vector<std::int64_t> op(XRMSYM * 12), it(XRMSYM * 9), prod(XRMSYM * XRMSYM), inv(XRMSYM);
  std::int64_t count = 0;
  bool error = false;
  for (auto _ : state) {
    initsym(op, it, XRMSYM, count, SYMMDEN);
    for (const std::string& t : texts) xrsypa(t, XRMSYM, count, op, it, SYMMDEN);
    xsymchk(count, XRMSYM, SYMMDEN, op, error, prod, inv);
    benchmark::DoNotOptimize(prod.data());
  }
  if (error || count != static_cast<std::int64_t>(texts.size())) state.SkipWithError("the group did not check");
  state.counters["operators"] = static_cast<double>(count);
}

BENCHMARK_CAPTURE(BM_ReadAndCheckSpaceGroup, P212121, "P 21 21 21")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadAndCheckSpaceGroup, Pm3m, "P m -3 m")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadAndCheckSpaceGroup, Fm3m, "F m -3 m")->Unit(benchmark::kMillisecond);

}  // namespace
