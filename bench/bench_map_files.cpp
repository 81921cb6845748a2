// WRITe MAP and READ MAP of a cell of 200 x 200 x 200 points (P1, 200 A at MAPResolution=3, one undivided grid), as text and as
// records, through the real statements.  bench/bench_map_files_peers.py times numpy.savetxt/loadtxt
// ("%12.5E") and gemmi's CCP4 writer and reader on the same values beside them, in one table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "geometry/xsymm.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/temp_name.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "unit/maps/map_fixture.hpp"
#include "xray/database/xobjects.hpp"

namespace {

using namespace zeb;

// The cell with map M of random values; the values also go to
// $ZEB_BENCH_MAP_DIR/map_values.f32 (a fastest) for the peers.
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  test::start_cell_200("  declare name=m domain=real end do (m = 0) (all) end\n");
  RhoParts& m = xobjects().RHOOBJPTR(1);
  std::mt19937 rng(200);
  std::normal_distribution<float> g(0.0f, 0.4f);
  for (float& v : m.re.span()) v = g(rng);
  if (const auto name = test::peer_file("map_values.f32")) {
    std::ofstream out(*name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(m.re.data()), static_cast<std::streamsize>(m.re.size() * 4));
  }
}

std::string file_for(bool formatted) {
  static const std::string text = test::fixture_temp_name(".map"), recs = test::fixture_temp_name(".bin");
  return formatted ? text : recs;
}

std::string write_script(bool formatted) {
  return "xray write map from=m output=" + file_for(formatted) + " extend=asymmetric automatic-scale=false" +
         (formatted ? "" : " formatted=false") + " end end\n";
}

void BM_WriteMap(benchmark::State& state) {
  setup();
  const bool formatted = state.range(0) == 1;
  const std::string script = write_script(formatted);
  for (auto _ : state) {
    test::Silence quiet;
    test::zeb_run(script);
    state.PauseTiming();
    std::remove(file_for(formatted).c_str());
    state.ResumeTiming();
  }
  state.SetLabel(formatted ? "text" : "records");
  state.counters["points"] = static_cast<double>(ixcryst().NRHO);
}

void BM_ReadMap(benchmark::State& state) {
  setup();
  const bool formatted = state.range(0) == 1;
  {
    test::Silence quiet;
    test::zeb_run(write_script(formatted));
  }
  const std::string script = "xray read map input=" + file_for(formatted) + " to=m" +
                             (formatted ? "" : " formatted=false") + " end end\n";
  for (auto _ : state) {
    test::Silence quiet;
    test::zeb_run(script);
  }
  state.SetLabel(formatted ? "text" : "records");
  state.counters["points"] = static_cast<double>(ixcryst().NRHO);
  std::remove(file_for(formatted).c_str());
}

BENCHMARK(BM_WriteMap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReadMap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
