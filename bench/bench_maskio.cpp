// WRITe MASK and READ MASK of a mask on a cell of 200 x 200 x 200 points in P2(1)2(1)2(1), through the real
// statements: the own layout over the brick, and O masks over the molecule and over the cell.
// bench/bench_maskio_peers.py times gemmi writing and reading the same mask as a CCP4 mask beside them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "geometry/xsymm.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/temp_name.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "unit/maps/map_fixture.hpp"

namespace {

using namespace zeb;

// The mask M: inside (key-less, the identity) on a block of the brick.
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  test::start_cell_200(
      "  symmetry=(x,y,z) symmetry=(-x+1/2,-y,z+1/2) symmetry=(-x,y+1/2,-z+1/2) symmetry=(x+1/2,-y+1/2,-z)\n"
      "  asymmetric=( 0 <= x <= 1/2 and 0 <= y <= 1/2 and 0 <= z < 1 )\n"
      "  declare name=m domain=real end do (m = 1) (all)\n"
      "  do (m = 0) (a >= 10 and a <= 70 and b >= 20 and b <= 80 and c >= 30 and c <= 150)\n"
      "end\n");
}

const char* const kinds[] = {"own layout", "O mask, molecule", "O mask, cell"};
const char* const words[] = {"type=zeb", "extent=molecule", "extent=unit"};

std::string file_for(int kind) {
  static const std::string names[3] = {test::fixture_temp_name(".mask"), test::fixture_temp_name(".omask"),
                                       test::fixture_temp_name(".omask")};
  if (const auto peer = test::peer_file("unit.omask"); peer && kind == 2) return *peer;
  return names[kind];
}

std::string write_script(int kind) {
  return "xray write mask from=m output=" + file_for(kind) + " " + words[kind] + " end end\n";
}

void BM_WriteMask(benchmark::State& state) {
  setup();
  const int kind = static_cast<int>(state.range(0));
  const std::string script = write_script(kind);
  for (auto _ : state) {
    test::Silence quiet;
    test::zeb_run(script);
    state.PauseTiming();
    std::remove(file_for(kind).c_str());
    state.ResumeTiming();
  }
  state.SetLabel(kinds[kind]);
  state.counters["points"] = static_cast<double>(ixcryst().NRHO);
}

void BM_ReadMask(benchmark::State& state) {
  setup();
  const int kind = static_cast<int>(state.range(0));
  {
    test::Silence quiet;
    test::zeb_run(write_script(kind));
  }
  const std::string script = "xray read mask input=" + file_for(kind) + " to=m" + (kind == 0 ? " type=zeb" : "") +
                             " end end\n";
  for (auto _ : state) {
    test::Silence quiet;
    test::zeb_run(script);
  }
  state.SetLabel(kinds[kind]);
  state.counters["points"] = static_cast<double>(ixcryst().NRHO);
  if (!test::peer_file("unit.omask") || kind != 2) std::remove(file_for(kind).c_str());
}

BENCHMARK(BM_WriteMask)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReadMask)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
