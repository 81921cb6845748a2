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

struct NbRun {
  std::string out;
  bool aborted = false;
};

// The module state of a fresh run (the start-up initialisers that matter here).
inline void nb_startup() {
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  install_reporters();
  inithp();
  iniprs();
  timer() = Timer{};
  // The heap is new: list storage of an earlier run is gone with it.
  ibnd() = Ibnd{};
  for (const char* n : {"pigrset_init", "nbdset_init", "fnbset_init", "prtini"}) call_routine(n);
  upcod() = LookupFlags{};
  for (const char* n : {"cstres", "eneini"}) call_routine(n);
  energy_cycle() = 0;
  for (const char* n : {"rtfini", "mtfres", "parini"}) call_routine(n);
  timer().MESSAGE_LEVEL = 5;
  timer().ABORT_LEVEL = 0;
  enbond_register();
}

// Reads `text` as the top-level loop would, with the statements these
// tests use; a stopping error ends the run (aborted).
inline NbRun nb_run(const std::string& text, std::int64_t abort_level = 0) {
  static int counter = 0;
  bool err = false;
  timer().ABORT_LEVEL = abort_level;
  const std::string path = "/tmp/zebnb_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + ".inp";
  { std::ofstream(path) << text; }
  vopen(90, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  r.STREAM_LEVEL = 1;
  r.STREAM_UNIT[1] = 90;
  r.INTERACTIVE = false;
  r.INPUT_EOF = false;
  flush_stdout();
  const std::string out_path = path + ".log";
  const int fd = dup(fileno(stdout));
  std::FILE* cap = std::freopen(out_path.c_str(), "w", stdout);
  (void)cap;
  NbRun res;
  try {
    pusend("TEST>");
    while (!r.INPUT_EOF) {
      nextwd("TEST>");
      bool used = false;
      miscom("TEST>", used);
      if (used || r.INPUT_EOF) continue;
      const std::string k = word_key(4);
      if (k == "STRU") mtfprs();
      else if (k == "PARA") parrdr();
      else if (k == "COOR") corman();
      else if (k == "ENER") pgete(energy_cycle());
      else if (k == "FLAG") eflags();
      else if (k == "IGRO") pig();
      else if (k == "TEST") testzeb();
      else if (k == "DO  ") scdo();
      else if (k == "TOPO") rtfrdr();
      else if (k == "SEGM") segmnt();
      else {
        bool done = false;
        chkend("TEST>", done);
      }
    }
  } catch (const RunAborted&) {
    res.aborted = true;
  }
  flush_stdout();
  dup2(fd, fileno(stdout));
  ::close(fd);
  std::clearerr(stdout);
  bool e2 = false;
  vclose(90, "KEEP", e2);
  std::ifstream in(out_path);
  res.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  return res;
}

inline bool has(const std::string& out, const std::string& piece) { return out.find(piece) != std::string::npos; }
inline std::size_t occurrences(const std::string& out, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t p = out.find(piece); p != std::string::npos; p = out.find(piece, p + 1)) ++n;
  return n;
}

}  // namespace zeb::test
