// Minimisation scripts run in-process on proteins built with AMBER99SB-ILDN, after the main routine's start-up.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dynamics/powell.hpp"
#include "energy/energy.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "interpreter/zeb.hpp"
#include "model/corman.hpp"
#include "model/mtfio.hpp"
#include "model/parmio.hpp"
#include "model/rtfio.hpp"
#include "model/segmnt.hpp"
#include "selection/vector.hpp"
#include "services/heap.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"

#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {

// The root of the source tree (data/forcefield, data/proteins, tests/data).
inline const std::string kSourceRoot = std::string(ZEB_SOURCE_DIR) + "/";

// The module start-up of the main routine (the routines that are not built are skipped).
inline void start_modules() { zeb_fresh_start(); }

using ScriptRun = ZebRun;

// Reads `text` through the top-level loop; standard output is captured.
// The structure and coordinates stay.
inline ScriptRun run_statements(const std::string& text) { return zeb_run(text); }

// The non-bonded options of the minimisation tests: with the default
// scheme (shifted electrostatics, switched van der Waals) smooth at the cut-off.
inline const std::string kNonbondedOptions = "parameter nbonds cutnb=14 ctonnb=10 ctofnb=12 end end\n";

// Start-up, then a protein of data/proteins ("3al1", "pept", "1hpv") built
// with AMBER99SB-ILDN by SEGMent from its coordinate records, its
// coordinates, the non-bonded options above and `extra` statements.
inline ScriptRun load_protein(const std::string& protein, const std::string& extra = "") {
  start_modules();
  const std::string ff = kSourceRoot + "data/forcefield/amber99sb-ildn";
  const std::string pdb = kSourceRoot + "data/proteins/" + protein + ".pdb";
  return run_statements("set echo off end\ntopology @" + ff + ".top end\nparameter @" + ff +
                        ".par end\nsegment chain @" + ff + "-chain.inp coordinates @" + pdb +
                        " end end\ncoordinates @" + pdb + "\n" + kNonbondedOptions + extra +
                        "\nset echo on end\n");
}

inline bool has(const std::string& out, const std::string& piece) { return out.find(piece) != std::string::npos; }

// The values of the free atoms, in the layout of the minimisers.
inline std::vector<double> free_coordinates() {
  const Mtf& m = mtf();
  const Coord& c = coord();
  std::vector<double> x;
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    if (m.FIXED(i) != 0) continue;
    x.push_back(c.X(i)), x.push_back(c.Y(i)), x.push_back(c.Z(i));
  }
  return x;
}

// The energy of the free atoms as a function of their coordinates.
inline void free_atom_energy(std::span<const double> x, double& f, std::span<double> g) {
  const Mtf& m = mtf();
  Coord& c = coord();
  std::size_t k = 0;
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    if (m.FIXED(i) != 0) continue;
    c.X(i) = x[k], c.Y(i) = x[k + 1], c.Z(i) = x[k + 2];
    k += 3;
  }
  energy();
  f = dener().RENR[slot::ENER];
  const Deriv& d = deriv();
  k = 0;
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    if (m.FIXED(i) != 0) continue;
    g[k] = d.DX(i), g[k + 1] = d.DY(i), g[k + 2] = d.DZ(i);
    k += 3;
  }
}

}  // namespace zeb::test
