// Pair-list builds by the plain and the grid search at 5,000 and 50,000 atoms, without images and with the four operators of P2(1)2(1)2(1).
//
// The structure is a box of three-atom molecules at the density of water
// (one group per molecule, 8.5 A list cut-off).  With symmetry the box is the
// asymmetric unit of a cell twice as long along a and b, so its mates pack
// around it; the intra list and the image lists are built together.  The
// grid search must grow linearly with the atoms, the plain one grows with
// their square.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "unit/common/silence.hpp"
#include "energy/enbond.hpp"
#include "energy/fastnb.hpp"
#include "energy/nblist.hpp"

namespace {
std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}
std::string bench_data_dir() { return source_root() + "/tests/data"; }
}  // namespace
#define ZEB_TEST_DATA bench_data_dir()
#include "energy/test_images_fixture.hpp"
#include "energy/test_nonbonded_fixture.hpp"

namespace {

using namespace zeb;

// The water box of n molecules per edge, with or without P2(1)2(1)2(1).
void load(std::int64_t edge, bool symmetry) {
  static std::int64_t loaded_edge = 0;
  static int loaded_symmetry = -1;
  if (loaded_edge == edge && loaded_symmetry == static_cast<int>(symmetry)) return;
  const test::SmallStructure s = test::water_box(edge);
  const std::string psf = test::fixture_temp_name(".psf");
  test::write_psf(psf, s);
  test::nb_startup();
  const double side = 3.1 * static_cast<double>(edge) + 2.0;
  std::string script = test::small_load_script(psf) + "flags exclude * include vdw elec end\n";
  if (symmetry)
    script += "flags include pvdw pele end\nxray a=" + std::to_string(2 * side) + " b=" + std::to_string(2 * side) +
              " c=" + std::to_string(side) +
              " symmetry=(-x+1/2,-y,z+1/2) symmetry=(-x,y+1/2,-z+1/2) symmetry=(x+1/2,-y+1/2,-z) end\n";
  test::NbRun r = test::nb_run(script);
  if (r.aborted) std::fprintf(stderr, "%s\n", r.out.c_str());
  test::set_coordinates(s);
  {
    test::Silence q;  // the interaction-group pair and the first lists
    r = test::nb_run("energy end\n");
  }
  if (r.aborted) std::fprintf(stderr, "%s\n", r.out.c_str());
  std::remove(psf.c_str());
  loaded_edge = edge;
  loaded_symmetry = symmetry;
}

// One list search after atom movement (the exclusion lists kept).
void BM_ListBuild(benchmark::State& st) {
  const std::int64_t edge = st.range(0);
  const bool symmetry = st.range(1) != 0;
  const bool grid = st.range(2) != 0;
  load(edge, symmetry);
  test::Silence q;
  for (auto _ : st) {
    lbnd().REBUILD_ALL(1) = false;
    if (grid) fxpsear(1, 1);
    else xpsear(1, 1);
  }
  st.counters["atoms"] = static_cast<double>(mtf().NATOM);
  st.counters["intra"] = static_cast<double>(ibnd().INTRA_COUNT(1));
  st.counters["images"] = static_cast<double>(ibnd().IMAGE_COUNT(1));
}
// edge 12: 5,184 atoms; edge 26: 52,728 atoms.  The plain search at 50,000
// atoms with images is timed once.
BENCHMARK(BM_ListBuild)->ArgNames({"edge", "symm", "grid"})
    ->Args({12, 0, 0})->Args({12, 0, 1})->Args({26, 0, 0})->Args({26, 0, 1})
    ->Args({12, 1, 0})->Args({12, 1, 1})->Args({26, 1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBuild)->ArgNames({"edge", "symm", "grid"})->Args({26, 1, 0})->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
