// In-process runs of DO, SHOW, IDENtify and EVALuate over a small hand-made structure.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "selection/vector.hpp"
#include "services/heap.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/temp_name.hpp"

namespace zeb::test {

inline std::string temp_name(const char* ext) { return fixture_temp_name(ext); }

// Fresh reader, heap, levels and stores; no echo of input lines.
inline void fresh_session() {
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  install_reporters();
  inithp();
  iniprs();
  timer() = Timer{};
  seed() = Seed{};
  upcod() = LookupFlags{};
  STORE_ARRAYS() = StoreArrays{};
  scatter_provider() = nullptr;
}

// n atoms: names CA, CB, N, O in turn, residue i, segid "A", mass 12 + i,
// charge i / 10, X = i, Y = 2 i, Z = -i, B = 10 + i.
inline void make_atoms(std::int64_t n) {
  Mtf& m = mtf();
  m.NATOM = 0;
  m.reserve_atoms(n);
  m.NATOM = n;
  atmini(1, n);
  static const char* names[] = {"CA", "CB", "N", "O"};
  for (std::int64_t i = 1; i <= n; ++i) {
    m.NAME(i) = names[(i - 1) % 4];
    m.SEGID(i) = "A";
    m.RESID(i) = std::to_string(i);
    m.RESNAME(i) = "ALA";
    m.CHEMICAL(i) = "C";
    m.ALTID(i) = "";
    m.MASS(i) = 12.0 + static_cast<double>(i);
    m.CHARGE(i) = static_cast<double>(i) / 10.0;
    coord().X(i) = static_cast<double>(i);
    coord().Y(i) = 2.0 * static_cast<double>(i);
    coord().Z(i) = -static_cast<double>(i);
    coord().B(i) = 10.0 + static_cast<double>(i);
  }
}

// Runs the text as the top-level loop would (DO, SHOW, IDENtify and the
// common statements) up to the STOP it appends, and returns standard output.
inline std::string run(const std::string& text) {
  bool err = false;
  std::string path = temp_name(".inp");
  { std::ofstream(path) << text << "\nSTOP\n"; }
  vopen(90, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  r.STREAM_LEVEL = 1;
  r.STREAM_UNIT[1] = 90;
  r.INTERACTIVE = false;
  r.INPUT_EOF = false;
  r.ECHO_FLAG = false;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  std::string out_path = path + ".log";
  const std::int64_t level = r.END_LEVEL;
  {
    const StdoutRedirect to_file(out_path);
    pusend("TEST>");
    while (!r.INPUT_EOF) {
      nextwd("TEST>");
      if (r.INPUT_EOF || word_key(4) == "STOP") break;
      bool used = false;
      miscom("TEST>", used);
      if (used) continue;
      const std::string k = word_key(4);
      if (word_is("DO")) scdo();
      else if (k == "SHOW") scshow();
      else if (k == "IDEN") sciden();
      else {
        bool done = false;
        chkend("TEST>", done);
      }
    }
  }
  r.END_LEVEL = level;
  bool e2 = false;
  vclose(90, "KEEP", e2);
  std::ifstream in(out_path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  return out;
}

// Value of a real $symbol (NaN when it is missing or not real).
inline double symbol_real(const std::string& name) {
  FindResult f = deffindrec(name, DEFINE_STORE().SCOPE_LEVEL, KIND_SYMBOL, false, false);
  if (!f.found || DEFINE_STORE()(f.record).DEF_TYPE != "DP") return std::nan("");
  return DEFINE_STORE()(f.record).DEF_REAL;
}

inline std::string symbol_text(const std::string& name) {
  FindResult f = deffindrec(name, DEFINE_STORE().SCOPE_LEVEL, KIND_SYMBOL, false, false);
  if (!f.found) return "<none>";
  const DefRecord& d = DEFINE_STORE()(f.record);
  return d.DEF_TYPE + ":" + d.DEF_TEXT;
}

inline double store_value(std::int64_t n, std::int64_t i) {
  const StoreArrays& st = STORE_ARRAYS();
  return heap_r8(st.index[static_cast<std::size_t>(n - 1)])[i - 1];
}

}  // namespace zeb::test
