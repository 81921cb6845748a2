// The prepared protein 1hpv with AMBER99SB-ILDN, alone or as copies side by side, loaded once for the benchmarks that share it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "unit/common/silence.hpp"
#include "energy/enbond.hpp"
#include "energy/nblist.hpp"

namespace zeb::bench {

inline std::string source_root() { return ZEB_SOURCE_DIR; }
inline std::string bench_data_dir() { return source_root() + "/tests/data"; }

}  // namespace zeb::bench

#ifndef ZEB_TEST_DATA
#define ZEB_TEST_DATA zeb::bench::bench_data_dir()
#endif
#include "energy/test_nonbonded_fixture.hpp"

namespace zeb::bench {

// data/proteins/1hpv.pdb (3,368 atoms) repeated `copies` times on a grid of
// 64 A cells (more than the protein's extent, so the copies do not overlap),
// each copy with segment names A<k>, B<k>, W<k> and chain letters of its own,
// written to /tmp.  One copy is the file itself.
inline std::string protein_copies_pdb(int copies) {
  const std::string src = source_root() + "/data/proteins/1hpv.pdb";
  if (copies <= 1) return src;
  const std::string path = "/tmp/zeb_bench_1hpv_x" + std::to_string(copies) + ".pdb";
  std::ifstream in(src);
  std::string line, body;
  std::ostringstream out;
  static const char kChains[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::ostringstream atoms;
  {
    std::stringstream all;
    all << in.rdbuf();
    body = all.str();
  }
  long serial = 0;
  for (int k = 0; k < copies; ++k) {
    const double sx = 64.0 * (k % 3), sy = 64.0 * ((k / 3) % 5), sz = 64.0 * (k / 15);
    std::istringstream lines(body);
    int chain = 0;
    char last_seg = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("TER", 0) == 0) {
        out << "TER\n";
        continue;
      }
      if (line.rfind("ATOM", 0) != 0 || line.size() < 76) continue;
      const char seg = line[72];
      if (last_seg != 0 && seg != last_seg) ++chain;
      last_seg = seg;
      const double x = std::stod(line.substr(30, 8)) + sx, y = std::stod(line.substr(38, 8)) + sy,
                   z = std::stod(line.substr(46, 8)) + sz;
      char num[16], xyz[40], seg4[16];
      std::snprintf(num, sizeof num, "%5ld", ++serial % 100000);
      std::snprintf(xyz, sizeof xyz, "%8.3f%8.3f%8.3f", x, y, z);
      std::snprintf(seg4, sizeof seg4, "%c%-3d", seg, k + 1);
      std::string l = line;
      l.replace(6, 5, num);
      l[21] = kChains[(3 * k + chain) % (sizeof kChains - 1)];
      l.replace(30, 24, xyz);
      l.replace(72, 4, seg4);
      out << l << "\n";
    }
  }
  out << "END\n";
  // Written whole under another name first: a run beside this one may read it.
  const std::string part = path + "." + std::to_string(::getpid());
  std::ofstream(part) << out.str();
  std::rename(part.c_str(), path.c_str());
  return path;
}

// The structure of `copies` copies with its parameters and coordinates;
// nothing is done when it is loaded already.  The non-bonded options are
// reset to the defaults and the energy flags to VDW and ELEC.
inline void load_protein(int copies) {
  static int loaded = 0;
  if (loaded == copies) return;
  test::nb_startup();
  const std::string ff = source_root() + "/data/forcefield/amber99sb-ildn", pdb = protein_copies_pdb(copies);
  const test::NbRun r = test::nb_run("set echo=off end\ntopology @" + ff + ".top end\nparameter @" + ff +
                                     ".par end\nsegment chain @" + ff + "-chain.inp coordinates @" + pdb +
                                     " end end\ncoordinates convert=false @" + pdb + "\nflags exclude * include vdw elec end\n");
  if (r.aborted) std::fprintf(stderr, "%s\n", r.out.c_str());
  loaded = copies;
}

}  // namespace zeb::bench
