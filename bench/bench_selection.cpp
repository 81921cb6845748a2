// Atom selection and the tagged structure file on a 50,000-atom structure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "unit/common/temp_name.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "model/mtfio.hpp"
#include "selection/selrpn.hpp"
#include "services/heap.hpp"
#include "services/machine_f.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace {

using namespace zeb;

// Residues of ten atoms at protein density (about 0.1 atoms per cubic Angstrom).
void build(std::int64_t n) {
  // Google Benchmark may call a benchmark function several times while it settles the iteration
  // count, so build() can run repeatedly, but this process-wide set-up must happen once.
  static bool started = false;
  if (!started) {
    bool err = false;
    vopen(0, "$$INITIAL$$", "", "", err);
    install_reporters();
    inithp();
    iniprs();
    started = true;
  }
  Mtf& m = mtf();
  // A fresh Mtf drops whatever an earlier case left, including a structure read back from a file,
  // before the arrays are sized.
  m = Mtf{};
  m.reserve_atoms(n);
  m.NATOM = n;
  static const char* names[] = {"N", "CA", "C", "O", "CB", "CG", "CD", "NE", "CZ", "OH"};
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Edge of a cube holding n atoms at that density: 50,000 / 0.1 = 500,000 cubic Angstroms, so
  // about 79.4 A.
  const double side = std::cbrt(static_cast<double>(n) / 0.1);
  for (std::int64_t i = 1; i <= n; ++i) {
    // Integer division over 1-based atoms: atoms 1 to 10 fall in residue 1, and atom 11 starts
    // residue 2.
    const std::int64_t res = (i - 1) / 10 + 1;
    // The segment changes at every multiple of 1000, so 50,000 atoms (5,000 residues) give S0 to
    // S5, with residue 5000 alone in S5.
    m.SEGID(i) = "S" + std::to_string(res / 1000);
    std::string rid;
    std::string msg;
    m.RESID(i) = std::to_string(res % 10000);
    m.RESNAME(i) = "ALA";
    m.NAME(i) = names[(i - 1) % 10];
    m.CHEMICAL(i) = "CT1";
    m.MASS(i) = 12.011;
    m.CHARGE(i) = 0.1;
    coord().X(i) = side * u(g);
    coord().Y(i) = side * u(g);
    coord().Z(i) = side * u(g);
    m.IBLO(i) = 0;
  }
  m.reserve_bonds(n - 1);
  m.NBOND = n - 1;
  for (std::int64_t b = 1; b < n; ++b) {
    m.BOND_I(b) = b;
    m.BOND_J(b) = b + 1;
  }
  m.NGRP = n / 10;
  m.reserve_groups(m.NGRP);
  // GROUP_BASE holds the index of the last atom before a group: group 2 has base 10 and starts at
  // atom 11. The extra entry after the last group closes it at n.
  for (std::int64_t grp = 1; grp <= m.NGRP; ++grp) m.GROUP_BASE(grp) = 10 * (grp - 1);
  m.GROUP_BASE(m.NGRP + 1) = n;
  timer().MESSAGE_LEVEL = 0;
}

// Points the command reader at a file, as an included stream would be.
void feed(const std::string& path) {
  bool err = false;
  // Each pass reads the same file, so the unit is closed and reopened to start again from its
  // first line.
  vclose(93, "KEEP", err);
  vopen(93, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  r.STREAM_LEVEL = 1;
  r.STREAM_UNIT[1] = 93;
  // End of input, an error, a held word or a partly read line from the previous pass would
  // otherwise carry over into this one.
  r.INPUT_EOF = false;
  r.ERROR_FLAG = false;
  r.WORD_SAVED = false;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  r.ECHO_FLAG = false;
}

void select_bench(benchmark::State& state, const char* text) {
  const std::int64_t n = state.range(0);
  build(n);
  const std::string path = test::fixture_temp_name(".sel");
  { std::ofstream(path) << text << "\n"; }
  std::vector<std::int64_t> flags(static_cast<std::size_t>(n), 0);
  std::int64_t count = 0;
  for (auto _ : state) {
    // Inside the timed loop, so opening and parsing the file count along with evaluating the
    // selection.
    feed(path);
    const SelectionRead read = selcta(flags, count, coord().X.span(n), coord().Y.span(n), coord().Z.span(n), true);
    benchmark::DoNotOptimize(read.whole);
    benchmark::DoNotOptimize(count);
  }
  state.counters["selected"] = static_cast<double>(count);
  std::remove(path.c_str());
}

void BM_byres_all(benchmark::State& state) { select_bench(state, "( BYRES ( ALL ) )"); }
void BM_name_ca_around_8(benchmark::State& state) { select_bench(state, "( NAME CA AROUND 8 )"); }
void BM_tag(benchmark::State& state) { select_bench(state, "( TAG )"); }
BENCHMARK(BM_byres_all)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_name_ca_around_8)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tag)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_write_tagged(benchmark::State& state) {
  build(state.range(0));
  const std::string path = test::fixture_temp_name(".mtf");
  for (auto _ : state) {
    mtfwrt(path);
    // The removal is timed too, and it makes each pass create the file anew.
    std::remove(path.c_str());
  }
}
BENCHMARK(BM_write_tagged)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_read_tagged(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  build(n);
  const std::string path = test::fixture_temp_name(".mtf");
  mtfwrt(path);
  for (auto _ : state) {
    mtfres();
    feed(path);
    nextwd("BENCH>");  // the "data_zeb_mtf" line, as STRUcture reads it
    mtfrdr();
    benchmark::DoNotOptimize(mtf().NATOM);
  }
  if (mtf().NATOM != n) state.SkipWithError("the file did not read back");
  std::remove(path.c_str());
}
BENCHMARK(BM_read_tagged)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
