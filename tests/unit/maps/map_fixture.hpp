// Set-ups the map tests and benchmarks share: a hand-made P1 grid for the kernels and the 200 A cell of the map-file runs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/xmask.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {

// A 10 A cube on a 10^3 grid in P1 (1 A steps along the axes), every point
// in the unit, the identity its one operator.
struct P1Cube {
  std::vector<std::int64_t> rho = std::vector<std::int64_t>(1000, 1);
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(XRMSYM * 12, 0);
  std::vector<std::int64_t> prod = std::vector<std::int64_t>(XRMSYM * XRMSYM, 0);
  MaskGrid g;
  P1Cube() {
    for (std::int64_t i = 0; i < 3; ++i) symmop[static_cast<std::size_t>(XRMSYM * (i + 3 * i))] = 1;
    prod[0] = 1;
    g.n = {10, 10, 10};
    g.brick = {0, 0, 0, 9, 9, 9};
    g.rhomask = rho;
    g.symmop = symmop;
    g.symmprod = prod;
    g.frac = {0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1};
    g.orth = {10, 0, 0, 0, 10, 0, 0, 0, 10};
  }
  P1Cube(const P1Cube&) = delete;  // g points into the vectors
  P1Cube& operator=(const P1Cube&) = delete;
};

// A fresh run in the P1 cell of 200 A at MAPResolution=3 (200^3 points, one
// undivided grid), then `xray_words` read inside its XRAY statement (they end it).
inline void start_cell_200(const std::string& xray_words) {
  Silence quiet;
  zeb_fresh_start();
  zeb_run("set message=off echo=off end\n"
          "xray a=200 b=200 c=200 fft memory=100000000 end mapresolution=3\n" +
          xray_words);
}

// File `name` in $ZEB_BENCH_MAP_DIR, the folder a peer script reads from; none without it.
inline std::optional<std::string> peer_file(const char* name) {
  if (const char* dir = std::getenv("ZEB_BENCH_MAP_DIR")) return std::string(dir) + "/" + name;
  return std::nullopt;
}

}  // namespace zeb::test
