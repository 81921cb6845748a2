// Accessible surface (SURFace's plane slicing) of a 5,000-atom protein: the pair grid against the all-pairs loop.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/surfac.hpp"
#include "services/heap.hpp"

namespace {

// HIV-1 protease with hydrogens and waters (3368 atoms) and a second copy of
// its first 1632 atoms 45 A away: 5000 atoms, element radii.
struct Protein {
  // Parallel arrays: index i is the same atom in all four, and surfa2 gets them side by side. ok
  // stays false when the file gave no atom lines, which run() turns into a skipped benchmark.
  std::vector<double> x, y, z, r;
  bool ok = false;
  Protein() {
    const auto path = std::filesystem::path(ZEB_SOURCE_DIR) / "data" / "proteins" / "1hpv.pdb";
    std::ifstream f(path);
    std::string l;
    std::vector<std::string> lines;
    while (std::getline(f, l))
      if (l.rfind("ATOM", 0) == 0 || l.rfind("HETATM", 0) == 0) lines.push_back(l);
    if (lines.empty()) return;
    for (int copy = 0; copy < 2 && x.size() < 5000; ++copy)
      for (const std::string& a : lines) {
        if (x.size() >= 5000) break;
        // Fixed PDB columns: substr counts from 0, so offset 30 is column 31. The second pass
        // shifts x alone.
        x.push_back(std::stod(a.substr(30, 8)) + 45.0 * copy);
        y.push_back(std::stod(a.substr(38, 8)));
        z.push_back(std::stod(a.substr(46, 8)));
        // The element sits right-justified in columns 77 and 78, so " C" is read from its second
        // character and "C " from its first. A line too short for the field gives a blank, which
        // takes the 1.7 default.
        const std::string e = a.size() >= 78 ? a.substr(76, 2) : "  ";
        const char c = e[1] != ' ' ? e[1] : e[0];
        r.push_back(c == 'H' ? 1.1 : c == 'N' ? 1.55 : c == 'O' ? 1.52 : c == 'S' ? 1.8 : 1.7);
      }
    ok = true;
  }
};

const Protein& protein() {
  // Built on first use and then kept, so the file is parsed once for all cases and outside their
  // timed loops.
  static const Protein p;
  return p;
}

void run(benchmark::State& state, bool all_pairs) {
  zeb::inithp();
  const Protein& p = protein();
  if (!p.ok) {
    state.SkipWithError("data/proteins/1hpv.pdb not found");
    return;
  }
  zeb::SurfaceOptions o;
  o.probe = 1.4;
  o.accuracy = static_cast<double>(state.range(0)) / 1000.0;
  o.all_pairs = all_pairs;
  std::vector<double> area(p.x.size());
  double total = 0;
  for (auto _ : state) {
    zeb::surfa2(p.x, p.y, p.z, p.r, o, area);
    // Cleared on each pass, so the area counter reports one evaluation's sum whatever the
    // iteration count.
    total = 0;
    for (double v : area) total += v;
    benchmark::DoNotOptimize(total);
  }
  state.counters["atoms"] = static_cast<double>(p.x.size());
  state.counters["area"] = total;
}

void BM_SurfaceGrid(benchmark::State& state) { run(state, false); }
void BM_SurfaceAllPairs(benchmark::State& state) { run(state, true); }

}  // namespace

// ACCUracy 0.05 (the default) and 0.01, in thousandths.
BENCHMARK(BM_SurfaceGrid)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurfaceAllPairs)->Arg(50)->Unit(benchmark::kMillisecond);
