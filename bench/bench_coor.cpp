// Reading and writing a 50,000-atom coordinate file: the reader through the command input, the writer in two layouts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "interpreter/script_fixture.hpp"
#include "model/coorio.hpp"
#include "model/corman.hpp"
#include "services/heap.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace {

using namespace zeb;

// A protein-like model: four-atom residues in segments of 5000 residues.
void make_structure(std::int64_t n) {
  Mtf& m = mtf();
  // The atom table is global and may still hold an earlier fixture's atoms, so the count goes to
  // zero before the reservation and to n before the fields, numbered from 1, are filled.
  m.NATOM = 0;
  m.reserve_atoms(n);
  m.NATOM = n;
  const char* names[4] = {"N", "CA", "C", "O"};
  const char* chem[4] = {"N", "C", "C", "O"};
  for (std::int64_t i = 1; i <= n; ++i) {
    // Residues count from zero here. Atom 20001 has res = 5000, which becomes residue 1 of segment
    // B, atom N. The 50,000 atoms make 12,500 residues in segments A to C; beyond 520,000 atoms
    // the segment letter would run past Z.
    const std::int64_t res = (i - 1) / 4;
    m.NAME(i) = names[(i - 1) % 4];
    m.CHEMICAL(i) = chem[(i - 1) % 4];
    m.RESNAME(i) = "GLY";
    m.RESID(i) = std::to_string(res % 5000 + 1);
    m.SEGID(i) = std::string(1, static_cast<char>('A' + res / 5000));
    m.MASS(i) = 12.0;
  }
  atmini(1, n);
  Coord& c = coord();
  for (std::int64_t i = 1; i <= n; ++i) {
    // The ranges stay small enough for the eight-column coordinate fields of a PDB line: for
    // 50,000 atoms x ends at 50.0, y stays above -15.84 and z ends at 25.0.
    c.X(i) = 0.001 * static_cast<double>(i % 99991);
    c.Y(i) = -0.002 * static_cast<double>(i % 7919);
    c.Z(i) = 0.0005 * static_cast<double>(i);
    c.B(i) = 20.0 + static_cast<double>(i % 50);
  }
}

// Runs a script through the reader, handing COOR to its statement.
void run_coor_script(const std::string& text) {
  bool err = false;
  // The reader takes its input from a unit, so the text goes to a file first. The unnamed stream
  // closes at the end of its statement, which puts the whole script on disk before vopen.
  const std::string path = test::temp_name(".inp");
  { std::ofstream(path) << text; }
  vopen(90, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  // The reader is global, so its state is set afresh for each script: an end-of-input flag left
  // from the last one would stop the loop at its first word, and leftover text in the line buffer
  // could be parsed as part of this one.
  r.STREAM_LEVEL = 1;
  r.STREAM_UNIT[1] = 90;
  r.INPUT_EOF = false;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  r.ECHO_FLAG = false;
  pusend("BENCH>");
  for (;;) {
    nextwd("BENCH>");
    if (r.INPUT_EOF || word_key(4) == "STOP") break;
    // miscom has first call on each word; COOR is handled here only if miscom left it. Other
    // unclaimed words are passed over.
    bool used = false;
    miscom("BENCH>", used);
    if (!used && word_key(4) == "COOR") corman();
  }
  vclose(90, "KEEP", err);
  std::remove(path.c_str());
}

struct Fixture {
  std::string pdb;
  explicit Fixture(std::int64_t n) {
    test::run_script_text("");
    timer().MESSAGE_LEVEL = 0;
    make_structure(n);
    pdb = test::temp_name(".pdb");
    const std::int64_t nsel = n;
    // Every atom is selected, so the flags are all one and nsel equals n.
    std::vector<std::int64_t> flags(static_cast<std::size_t>(n), 1);
    Coord& c = coord();
    cwrit2(pdb, c.X, c.Y, c.Z, c.B, c.Q, flags, nsel, "PDBO");
    // The benchmarks open this file by name, so buffered output has to reach it first.
    flush_units();
  }
  ~Fixture() { std::remove(pdb.c_str()); }
};

void BM_ReadCoordinates(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    // The time includes writing, opening and deleting the short script as well as reading the
    // coordinates.
    run_coor_script("coor @" + f.pdb + "\nstop\n");
    benchmark::DoNotOptimize(coord().X(1));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadCoordinates)->Arg(50000)->Unit(benchmark::kMillisecond);

// A file whose atoms come in reverse order: every line misses the running
// number and goes through the look-up.
void BM_ReadCoordinatesOutOfOrder(benchmark::State& state) {
  Fixture f(state.range(0));
  // Only the ATOM lines are kept, so an END line cannot land at the top when the order is turned
  // round; a new one is written last. The inner blocks close each stream before the file is opened
  // again.
  std::vector<std::string> lines;
  {
    std::ifstream in(f.pdb);
    std::string l;
    while (std::getline(in, l))
      if (l.rfind("ATOM", 0) == 0) lines.push_back(l);
  }
  {
    std::ofstream out(f.pdb);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out << *it << "\n";
    out << "END\n";
  }
  for (auto _ : state) {
    run_coor_script("coor @" + f.pdb + "\nstop\n");
    benchmark::DoNotOptimize(coord().X(1));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadCoordinatesOutOfOrder)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_WriteCoordinates(benchmark::State& state) {
  Fixture f(state.range(0));
  const std::string out = test::temp_name(".pdb");
  std::vector<std::int64_t> flags(static_cast<std::size_t>(state.range(0)), 1);
  Coord& c = coord();
  const char* layout = state.range(1) == 0 ? "ZEB " : "PDBO";
  for (auto _ : state) {
    cwrit2(out, c.X, c.Y, c.Z, c.B, c.Q, flags, state.range(0), layout);
    // Deleting is part of the timed loop; it lets the next write start with no file of that name.
    std::remove(out.c_str());
  }
  // Older versions kept by the file layer.
  for (int k = 1; k <= 99; ++k) std::remove((out + "_" + std::to_string(k)).c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteCoordinates)->Args({50000, 0})->Args({50000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
