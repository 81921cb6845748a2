// The chemical-shift terms on six copies of the protease (1hpv with hydrogens and waters, 20,208 atoms, the
// copies 60 A apart): PROT with about 2,000 assignments by the plain and by the fast kernel, CARB with about
// 1,000 restraints, and beside them the non-bonded energy of the same atoms at an 8 A cut-off.
//
// The lists and assignments are tests/data/nmr/1hpv_prot.tbl on every copy (the assignments of the first
// copies up to 2,000); the carbon restraints are 1hpv_carb.tbl on every copy with carb_grid.tbl.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "energy/energy.hpp"
#include "nmr/couplings/carb.hpp"
#include "nmr/couplings/prot.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

constexpr int kCopies = 6;
constexpr int kAssignments = 2000;

std::string root() {
  return std::string(ZEB_SOURCE_DIR);
}

std::string read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// A table line of copy c: the segment names of the protease's chains renamed.
std::string on_copy(const std::string& line, int c) {
  if (c == 0) return line;
  return replace_all(replace_all(line, "segid A ", "segid A" + std::to_string(c) + " "), "segid B ",
                     "segid B" + std::to_string(c) + " ");
}

// The proton table on every copy: the lists of each copy, the lists that
// select by name once, and the assignments of the copies in turn up to kAssignments.
std::string proton_table() {
  std::istringstream in(read(root() + "/tests/data/nmr/1hpv_prot.tbl"));
  std::vector<std::string> lists, global, single, pair;
  std::vector<std::string>* part = &lists;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("classification SING", 0) == 0) {
      part = &single;
      continue;
    }
    if (l.rfind("classification PAIR", 0) == 0) {
      part = &pair;
      continue;
    }
    if (l.rfind("potential", 0) == 0 || l.rfind("force", 0) == 0 || l.rfind("!", 0) == 0) continue;
    if (part == &lists && l.find("segid") == std::string::npos) global.push_back(l);
    else if (part == &pair && !part->empty() && l.rfind("observed", 0) != 0) part->back() += "\n" + l;
    else part->push_back(l);
  }
  std::string s;
  for (const std::string& l : global) s += l + "\n";
  for (int c = 0; c < kCopies; ++c)
    for (const std::string& l : lists) s += on_copy(l, c) + "\n";
  int n = 0;
  std::string sing = "classification SING\n", pairs = "classification PAIR\npotential multiple\nforce 0.1 0.1\n";
  for (int c = 0; c < kCopies && n < kAssignments; ++c) {
    for (std::size_t k = 0; k < single.size() && n < kAssignments; ++k, ++n) sing += on_copy(single[k], c) + "\n";
    for (std::size_t k = 0; k < pair.size() && n < kAssignments; ++k, ++n) pairs += on_copy(pair[k], c) + "\n";
  }
  return s + sing + pairs;
}

std::string carbon_table() {
  const std::string t = read(root() + "/tests/data/nmr/1hpv_carb.tbl");
  std::string s = read(root() + "/tests/data/nmr/carb_grid.tbl") + "nrestraints 2000\n";
  for (int c = 0; c < kCopies; ++c) {
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);)
      if (c == 0 || l.rfind("rcoil", 0) != 0) s += on_copy(l, c) + "\n";
  }
  return s;
}

std::int64_t g_atoms = 0;

bool load() {
  if (g_atoms > 0 && mtf().NATOM == g_atoms) return true;
  const std::string ff = root() + "/data/forcefield/amber99sb-ildn", pdb = root() + "/data/proteins/1hpv.pdb";
  std::string s = "set echo=off message=off end\ntopology @" + ff + ".top end\nparameter @" + ff +
                  ".par end\nsegment chain @" + ff + "-chain.inp coordinates @" + pdb + " end end\ncoordinates @" +
                  pdb + "\n";
  for (int c = 1; c < kCopies; ++c) {
    const std::string k = std::to_string(c);
    s += "duplicate selection=(segid A) segid=A" + k + " end\nduplicate selection=(segid B) segid=B" + k +
         " end\nduplicate selection=(segid W) segid=W" + k + " end\n";
    s += "coordinates selection=(segid A" + k + " or segid B" + k + " or segid W" + k + ") translate vector=(" +
         std::to_string(60 * (c % 3)) + " " + std::to_string(60 * (c / 3)) + " 0) end\n";
  }
  s += "proton\n" + proton_table() + "end\ncarbon\n" + carbon_table() + "end\n";
  s += "parameter nbonds cutnb=9 ctofnb=8 ctonnb=7 tolerance=0.5 cdie shift end end\n";
  s += "flags exclude * include vdw elec end\nenergy end\n";
  test::ZebRun r;
  {
    test::Silence quiet;
    test::zeb_fresh_start();
    r = test::zeb_run(s);
  }
  if (r.aborted) {
    std::fprintf(stderr, "%s\n", r.out.c_str());
    return false;
  }
  g_atoms = mtf().NATOM;
  return true;
}

// One PROT evaluation on the main coordinates (energy and gradient): 0 plain, 1 fast.
void BM_ProtonShifts(benchmark::State& st) {
  if (!load()) return st.SkipWithError("the copies of the protease did not load");
  ProtStore& s = prot_store();
  const AtomFrame f = main_atom_frame();
  const ShiftStructure m = shift_structure();
  const ProtKernel kernel = st.range(0) == 0 ? ProtKernel::Plain : ProtKernel::Fast;
  double e = 0.0;
  for (auto _ : st) {
    LeftOut lo;
    e = eprotonshift2(s, m, f.r, f.g, false, kernel, {}, lo);
    benchmark::DoNotOptimize(e);
  }
  st.counters["assignments"] = static_cast<double>(s.runs.COUNT);
  st.counters["protons"] = static_cast<double>(s.HSHIFT_ATOM_COUNT);
  st.counters["bonds"] = static_cast<double>(s.HSHIFT_NBONDS);
  st.counters["charges"] = static_cast<double>(s.HSHIFT_NCHARGES);
  st.counters["rings"] = static_cast<double>(s.HSHIFT_NRINGS);
  st.counters["atoms"] = static_cast<double>(mtf().NATOM);
}
BENCHMARK(BM_ProtonShifts)->ArgName("fast")->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtonShifts)->ArgName("fast")->Arg(1)->Unit(benchmark::kMillisecond);

// The fast kernel after an atom moved by 1e-6 A (the cell lists and each proton's candidates
// are kept: the move is well within their skin).
void BM_ProtonShiftsMoving(benchmark::State& st) {
  if (!load()) return st.SkipWithError("the copies of the protease did not load");
  ProtStore& s = prot_store();
  const AtomFrame f = main_atom_frame();
  const ShiftStructure m = shift_structure();
  Coord& c = coord();
  double e = 0.0, step = 1e-6;
  for (auto _ : st) {
    c.X(1) += step;
    step = -step;
    LeftOut lo;
    e = eprotonshift2(s, m, f.r, f.g, false, ProtKernel::Fast, {}, lo);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ProtonShiftsMoving)->Unit(benchmark::kMillisecond);

// The fast kernel while every atom drifts by 0.01 A an evaluation (as in dynamics: the lists
// are found again every so many evaluations); the atoms are put back after the run.
void BM_ProtonShiftsDrifting(benchmark::State& st) {
  if (!load()) return st.SkipWithError("the copies of the protease did not load");
  ProtStore& s = prot_store();
  const AtomFrame f = main_atom_frame();
  const ShiftStructure m = shift_structure();
  Coord& c = coord();
  const std::int64_t n = mtf().NATOM;
  double e = 0.0, moved = 0.0;
  for (auto _ : st) {
    for (std::int64_t a = 1; a <= n; ++a) c.X(a) += 0.01;
    moved += 0.01;
    LeftOut lo;
    e = eprotonshift2(s, m, f.r, f.g, false, ProtKernel::Fast, {}, lo);
    benchmark::DoNotOptimize(e);
  }
  for (std::int64_t a = 1; a <= n; ++a) c.X(a) -= moved;
}
BENCHMARK(BM_ProtonShiftsDrifting)->Unit(benchmark::kMillisecond);

void BM_CarbonShifts(benchmark::State& st) {
  if (!load()) return st.SkipWithError("the copies of the protease did not load");
  double e = 0.0;
  for (auto _ : st) {
    ecshift(e, "ENERGY ");
    benchmark::DoNotOptimize(e);
  }
  st.counters["restraints"] = static_cast<double>(carb_store().runs.COUNT);
}
BENCHMARK(BM_CarbonShifts)->Unit(benchmark::kMillisecond);

// The non-bonded energy and gradient of the same atoms (the lists built at load, nothing moved).
void BM_NonbondedBeside(benchmark::State& st) {
  if (!load()) return st.SkipWithError("the copies of the protease did not load");
  {
    test::Silence quiet;
    test::zeb_run("flags exclude * include vdw elec end\n");
  }
  for (auto _ : st) {
    energy();
    benchmark::DoNotOptimize(dener().RENR[slot::VDW]);
  }
}
BENCHMARK(BM_NonbondedBeside)->Unit(benchmark::kMillisecond);

}  // namespace
