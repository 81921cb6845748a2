// Reflection files and the reduction: reading, reducing and writing 500,000 reflections in P4(3)2(1)2 and 50,000 in F432.
//
// The data: every reflection of the asymmetric unit to the resolution that
// gives the count (GENErate), each written as a random symmetry mate (its
// Friedel mate half of the time) with FOBS and SIGMA, and one in twenty
// given twice, so that the reduction maps, sorts and merges.
// bench/bench_refl_peers.py times cctbx's merge_equivalents() on the same
// files (ZEB_BENCH_REFL_DIR keeps them) beside these cases.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/silence.hpp"
#include "common/temp_name.hpp"
#include "common/zeb_fixture.hpp"
#include "geometry/xsymm.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/reflections/xreduce.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;

// Times reading, reducing and writing reflection files for two space groups. data_file generates
// the reflections through the program's own statements, writes them out and keeps the path by
// group name, so the three benchmarks share one file per group. Each benchmark calls data_file
// before its own fresh start, because making the file resets and refills the same global state
// that the benchmark then sets up. crystal_words turns a group's cell and operators into the
// statements used by both.
struct Group {
  const char* name;
  const char* cell;
  // The texts are borrowed, so they must outlive the Group: string literals for P43212, static
  // strings for F432.
  std::vector<const char*> ops;
  double dmin;  // the resolution that gives the count
};

const Group kP43212{"P43212",
                    "a=150 b=150 c=200",
                    {"(x,y,z)", "(-y+1/2,x+1/2,z+3/4)", "(-x,-y,z+1/2)", "(y+1/2,-x+1/2,z+1/4)",
                     "(x+1/2,-y+1/2,-z+1/4)", "(-y,-x,-z+1/2)", "(-x+1/2,y+1/2,-z+3/4)", "(y,x,-z)"},
                    1.335};

// F432: the 24 rotations of the cube (signed permutations of determinant
// +1), each with the four centring translations.
Group f432() {
  // Static, because the returned Group holds pointers into these strings. Later calls find texts
  // filled and reuse it.
  static std::vector<std::string> texts;
  static std::vector<const char*> ptrs;
  if (texts.empty()) {
    const char* axis[3] = {"x", "y", "z"};
    const char* shifts[4][3] = {{"", "", ""}, {"", "+1/2", "+1/2"}, {"+1/2", "", "+1/2"}, {"+1/2", "+1/2", ""}};
    // The first three permutations are cyclic and so even, the last three are single swaps and so
    // odd; the parity test p < 3 depends on this order.
    const int perms[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
    for (const auto& shift : shifts)
      for (int p = 0; p < 6; ++p)
        for (int signs = 0; signs < 8; ++signs) {
          const int parity = p < 3 ? 1 : -1;
          int det = parity;
          // Each set bit of signs negates one axis and flips the determinant. With p = 0, signs =
          // 3 gives +1 and is kept, while signs = 1 gives -1 and is skipped. Four of the eight
          // sign sets pass for each permutation, so 6 x 4 rotations times 4 shifts make 96
          // operators.
          for (int i = 0; i < 3; ++i) det *= (signs >> i) & 1 ? -1 : 1;
          if (det != 1) continue;
          std::string t = "(";
          // For example, p = 3, signs = 1 and the second shift give (-x,z+1/2,y+1/2).
          for (int i = 0; i < 3; ++i)
            t += std::string(i ? "," : "") + ((signs >> i) & 1 ? "-" : "") + axis[perms[p][i]] + shift[i];
          texts.push_back(t + ")");
        }
    // Pointers are taken only once texts is complete: a push_back that reallocates moves the
    // strings and could leave earlier c_str() results dangling.
    for (const std::string& t : texts) ptrs.push_back(t.c_str());
  }
  return {"F432", "a=200 b=200 c=200", ptrs, 1.52};
}

std::string crystal_words(const Group& g) {
  std::string w = "xray reset end\nxray " + std::string(g.cell) + "\n symmetry=reset\n";
  for (const char* o : g.ops) w += " symmetry=" + std::string(o) + "\n";
  return w + "end\n";
}

// An unset variable gives an empty string, which data_file takes as the sign to use a temporary
// name.
std::string keep_dir() {
  const char* d = std::getenv("ZEB_BENCH_REFL_DIR");
  return d != nullptr ? std::string(d) : std::string();
}

// The file of one group, made once per process.
const std::string& data_file(const Group& g) {
  static std::map<std::string, std::string> files;
  auto it = files.find(g.name);
  if (it != files.end()) return it->second;
  test::Silence quiet;
  test::zeb_fresh_start();
  test::zeb_run("set message=off echo=off end\n" + crystal_words(g) + "xray generate infinity " +
                std::to_string(g.dmin) + " end");
  // Operators and reflections are read after the generate statement, which fills them for this
  // group.
  const SymOps ops = symops();
  const ReflSet s = refl_set();
  std::mt19937_64 rng(2718);
  std::uniform_int_distribution<std::int64_t> pick(0, ops.n - 1);
  std::uniform_real_distribution<double> amp(1.0, 1000.0), phase(0.0, 360.0), sig(0.1, 10.0);
  const std::string dir = keep_dir();
  const std::string path = dir.empty() ? test::fixture_temp_name(".hkl") : dir + "/" + g.name + ".hkl";
  std::FILE* f = std::fopen(path.c_str(), "w");
  // One in twenty twice: the first of every twenty.
  std::fprintf(f, " NREFlection=%10zu\n ANOMalous=FALSe { equiv. to HERMitian=TRUE}\n", s.size() + (s.size() + 19) / 20);
  std::fprintf(f, " DECLare NAME=FOBS                   DOMAin=RECIprocal   TYPE=COMP END\n");
  std::fprintf(f, " DECLare NAME=SIGMA                  DOMAin=RECIprocal   TYPE=REAL END\n");
  for (std::size_t j = 0; j < s.size(); ++j) {
    // This must write as many records as the header announces. With 41 reflections, j = 0, 20 and
    // 40 are doubled, giving 44, and 41 + (41 + 19) / 20 is 44 too.
    for (int copy = 0; copy < (j % 20 == 0 ? 2 : 1); ++copy) {
      // The operator is drawn inside the copy loop, so the two records of a doubled reflection can
      // carry different indices, and their values are drawn separately as well.
      Hkl v = hkl_image(ops.m[static_cast<std::size_t>(pick(rng))], Hkl{s.h[j], s.k[j], s.l[j]});
      if (rng() % 2 == 0) v = {-v.h, -v.k, -v.l};
      std::fprintf(f, " INDE %5lld%5lld%5lld FOBS=%10.3f%10.3f SIGMA=%10.3f\n", static_cast<long long>(v.h),
                   static_cast<long long>(v.k), static_cast<long long>(v.l), amp(rng), phase(rng), sig(rng));
    }
  }
  std::fclose(f);
  return files.emplace(g.name, path).first->second;
}

void BM_ReadReflectionFile(benchmark::State& state, const Group& g) {
  const std::string& file = data_file(g);
  test::Silence quiet;
  test::zeb_fresh_start();
  test::zeb_run("set message=off echo=off end\n" + crystal_words(g));
  // The reset drops the reflections of the round before, so that they do not pile up; it is part
  // of the measured time.
  for (auto _ : state) test::zeb_run("xray reflection reset end reflection @" + file + " end end");
  state.counters["reflections"] = static_cast<double>(ixcryst().NREFL);
  state.SetItemsProcessed(state.iterations() * ixcryst().NREFL);
}

// The reduction alone: the columns as read are put back before each round.
void BM_ReduceReflections(benchmark::State& state, const Group& g) {
  const std::string& file = data_file(g);
  test::Silence quiet;
  test::zeb_fresh_start();
  test::zeb_run("set message=off echo=off end\n" + crystal_words(g) + "xray reflection @" + file + " end end");
  XCrystI& x = ixcryst();
  const std::int64_t n = x.NREFL;
  // Copies of the first n entries of each column, since the reduction changes the live columns and
  // the record count.
  std::vector<std::vector<std::int64_t>> ints;
  for (HeapArray<std::int64_t>* c : {&x.HKLPTR[0], &x.HKLPTR[1], &x.HKLPTR[2], &xtarg().TESTFLAGS})
    ints.emplace_back(c->span().begin(), c->span().begin() + n);
  XObjects& o = xobjects();
  // Objects 1 and 2 are FOBS (complex) and SIGMA (real), in the order the file declares them.
  const std::vector<std::complex<double>> f(o.SFOBJPTR(1).comp().begin(), o.SFOBJPTR(1).comp().begin() + n);
  const std::vector<double> sigma(o.SFOBJPTR(2).real().begin(), o.SFOBJPTR(2).real().begin() + n);
  std::int64_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    x.NREFL = n;
    std::size_t c = 0;
    // The columns must be listed in the same order as when ints was filled, because c pairs them
    // by position.
    for (HeapArray<std::int64_t>* col : {&x.HKLPTR[0], &x.HKLPTR[1], &x.HKLPTR[2], &xtarg().TESTFLAGS})
      std::copy(ints[c].begin(), ints[c].end(), col->span().begin()), ++c;
    std::copy(f.begin(), f.end(), o.SFOBJPTR(1).comp().begin());
    std::copy(sigma.begin(), sigma.end(), o.SFOBJPTR(2).real().begin());
    // The pending flag is raised again each round along with the data, before xreduc runs.
    lxcryst().REDUCEPEND = true;
    state.ResumeTiming();
    xreduc(true);
    kept = x.NREFL;
  }
  state.counters["records"] = static_cast<double>(n);
  state.counters["reflections"] = static_cast<double>(kept);
  // The rate counts the n records fed in, not the smaller number left after merging.
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_WriteReflectionFile(benchmark::State& state, const Group& g) {
  const std::string& file = data_file(g);
  test::Silence quiet;
  test::zeb_fresh_start();
  test::zeb_run("set message=off echo=off end\n" + crystal_words(g) + "xray reflection @" + file + " end ? end");
  const std::string out = test::fixture_temp_name(".hkl");
  for (auto _ : state) {
    test::zeb_run("xray write reflection output=" + out + " end end");
    // The output is removed with the clock stopped, so each round writes a new file and the
    // deletion is not measured.
    state.PauseTiming();
    std::filesystem::remove(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ixcryst().NREFL);
}

// The larger group is held to three rounds; for F432 the library chooses the count.
BENCHMARK_CAPTURE(BM_ReadReflectionFile, P43212, kP43212)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ReadReflectionFile, F432, f432())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReduceReflections, P43212, kP43212)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ReduceReflections, F432, f432())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteReflectionFile, P43212, kP43212)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_WriteReflectionFile, F432, f432())->Unit(benchmark::kMillisecond);

}  // namespace
