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

namespace zeb::test {

// The root of the source tree (data/forcefield, data/proteins, tests/data).
inline const std::string kSourceRoot = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../../../";

// The module start-up of the main routine (the routines that are not built are skipped).
inline void start_modules() {
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  install_reporters();
  inithp();
  iniprs();
  timer() = Timer{};
  for (const char* n : {"pigrset_init", "nbdset_init", "fnbset_init", "trtini", "prtini", "torini"}) call_routine(n);
  upcod() = LookupFlags{};
  STORE_ARRAYS() = StoreArrays{};
  for (const char* n : {"cstres", "cdiini", "noeini", "xreres", "eneini", "ncsinr", "ncsins", "plninr"})
    call_routine(n);
  energy_cycle() = 0;
  for (const char* n : {"rtfini", "mtfres", "parini", "cheini"}) call_routine(n);
  timer().MESSAGE_LEVEL = 5;
  timer().ABORT_LEVEL = 0;
}

struct ScriptRun {
  std::string out;
  bool aborted = false;
};

// Reads `text` as the top-level loop would, for the statements these tests
// use; standard output is captured.  The structure and coordinates stay.
inline ScriptRun run_statements(const std::string& text) {
  static int counter = 0;
  const std::string path = "/tmp/zebmini_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + ".inp";
  // STOP ends the text as it ends a real script (the end of input is an error).
  { std::ofstream(path) << text << "\nstop\n"; }
  bool err = false;
  Reader& r = rdr();
  r.END_LEVEL = 0;
  r.INPUT_EOF = false;
  r.PARSER_DONE = false;
  r.STREAM_LEVEL = 1;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  vopen(90, path, "FORMATTED", "READ", err);
  r.STREAM_UNIT[1] = 90;
  r.INTERACTIVE = false;
  flush_stdout();
  const std::string out_path = path + ".log";
  const int fd = dup(fileno(stdout));
  std::FILE* cap = std::freopen(out_path.c_str(), "w", stdout);
  (void)cap;
  ScriptRun res;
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
      else if (k == "TOPO") rtfrdr();
      else if (k == "SEGM") segmnt();
      else if (k == "COOR") corman();
      else if (k == "FLAG") eflags();
      else if (k == "ENER") pgete(energy_cycle());
      else if (k == "MINI") minimi();
      else if (word_is("DO")) scdo();
      else if (k == "STOP") break;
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
