// In-process runs of structure, parameter, coordinate and energy statements for the non-bonded tests.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "energy/enbond.hpp"
#include "energy/energy.hpp"
#include "energy/nbonds.hpp"
#include "energy/pig.hpp"
#include "energy/test.hpp"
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
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"

#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {

// The protein fixture (tests/data/nonbonded, written by make_protein.py).
inline std::string protein_file(const char* ext) { return std::string(ZEB_TEST_DATA) + "/nonbonded/protein." + ext; }
inline std::string protein_load_script() {
  return "structure @" + protein_file("psf") + " end\nparameter @" + protein_file("par") + " end\ncoor @" +
         protein_file("pdb") + "\nflags exclude * include vdw elec end\n";
}

// The prepared protein of data/proteins built with the force field of
// data/forcefield (root: the source tree).
inline std::string forcefield_protein_script(const std::string& root, const char* protein = "1hpv") {
  const std::string ff = root + "/data/forcefield/amber99sb-ildn", pdb = root + "/data/proteins/" + protein + ".pdb";
  return "set echo=off end\ntopology @" + ff + ".top end\nparameter @" + ff + ".par end\nsegment chain @" + ff +
         "-chain.inp coordinates @" + pdb + " end end\ncoordinates @" + pdb +
         "\nset echo=on end\nflags exclude * include vdw elec end\n";
}

using NbRun = ZebRun;

// The module state of a fresh run.
inline void nb_startup() {
  // The heap is new: list storage of an earlier run is gone with it.
  ibnd() = Ibnd{};
  zeb_fresh_start();
  enbond_register();
}

// Reads `text` through the top-level loop; a stopping error ends the run (aborted).
inline NbRun nb_run(const std::string& text, std::int64_t abort_level = 0) {
  timer().ABORT_LEVEL = abort_level;
  return zeb_run(text);
}

inline bool has(const std::string& out, const std::string& piece) { return out.find(piece) != std::string::npos; }
inline std::size_t occurrences(const std::string& out, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t p = out.find(piece); p != std::string::npos; p = out.find(piece, p + 1)) ++n;
  return n;
}

}  // namespace zeb::test
