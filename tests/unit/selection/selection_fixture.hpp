// Feeds a selection text to selcta in-process over a small structure built in code.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "unit/common/temp_name.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "selection/selrpn.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/interpreter/script_fixture.hpp"

namespace zeb::test {

// A plain aggregate, so a test can write one atom as a braced row; the order of the members is
// therefore part of every table of atoms.
struct AtomSpec {
  const char *seg, *res, *resn, *name, *chem;
  double mass, charge, x, y, z;
};

// Replaces the structure by the given atoms (one group each unless groups
// are given as bases) and bonds.
inline void make_structure(const std::vector<AtomSpec>& atoms, const std::vector<std::pair<int, int>>& bonds = {},
                           const std::vector<std::int64_t>& group_bases = {}) {
  Mtf& m = mtf();
  const auto n = static_cast<std::int64_t>(atoms.size());
  // Assigning fresh objects drops whatever an earlier structure left in the shared stores, and it
  // has to come before the reserve and fill below.
  m = Mtf{};
  coord() = Coord{};
  coordc() = CoordC{};
  deriv() = Deriv{};
  cnstd() = Cnstd{};
  m.reserve_atoms(n);
  m.NATOM = n;
  for (std::int64_t i = 1; i <= n; ++i) {
    const AtomSpec& a = atoms[static_cast<std::size_t>(i - 1)];
    m.SEGID(i) = a.seg;
    m.RESID(i) = a.res;
    m.RESNAME(i) = a.resn;
    m.NAME(i) = a.name;
    m.CHEMICAL(i) = a.chem;
    m.MASS(i) = a.mass;
    m.CHARGE(i) = a.charge;
    coord().X(i) = a.x;
    coord().Y(i) = a.y;
    coord().Z(i) = a.z;
    coord().Q(i) = 1.0;
    m.IBLO(i) = 0;
  }
  m.reserve_bonds(static_cast<std::int64_t>(bonds.size()));
  m.NBOND = static_cast<std::int64_t>(bonds.size());
  for (std::size_t b = 0; b < bonds.size(); ++b) {
    m.BOND_I(static_cast<std::int64_t>(b + 1)) = bonds[b].first;
    m.BOND_J(static_cast<std::int64_t>(b + 1)) = bonds[b].second;
  }
  // A base is the number of the last atom before its group. With 14 atoms, {0, 4, 6, 10} gives the
  // groups 1-4, 5-6, 7-10 and 11-14.
  std::vector<std::int64_t> bases = group_bases;
  if (bases.empty())
    for (std::int64_t i = 0; i < n; ++i) bases.push_back(i);
  m.NGRP = n == 0 ? 0 : static_cast<std::int64_t>(bases.size());
  m.reserve_groups(m.NGRP);
  for (std::int64_t g = 1; g <= m.NGRP; ++g) m.GROUP_BASE(g) = bases[static_cast<std::size_t>(g - 1)];
  // The closing entry: group g runs from GROUP_BASE(g) + 1 to GROUP_BASE(g + 1), so the last group
  // also needs an end. With no atoms this writes entry 1 as 0.
  m.GROUP_BASE(m.NGRP + 1) = n;
}

// After an abort next_word stays empty, and count stays -1 unless selcta had already set it.
struct SelOutcome {
  std::vector<std::int64_t> flags;
  std::int64_t count = -1;
  std::string out;        // standard output during the call
  std::string next_word;  // what the caller reads next
  bool aborted = false;   // the run was stopped (RunAborted)
  bool whole = false;     // the selection was read whole (not refused)
};

// Starts the interpreter afresh once per test (run_script_text), then reads
// `text` as the current input.
inline SelOutcome select_text(const std::string& text, std::vector<std::int64_t> incoming = {},
                              bool use_coords = true, std::int64_t abort_level = -6) {
  SelOutcome o;
  const std::int64_t n = mtf().NATOM;
  // A non-empty vector is passed on at its own length, even when that is shorter than NATOM.
  o.flags = incoming.empty() ? std::vector<std::int64_t>(static_cast<std::size_t>(n), 0) : incoming;
  bool err = false;
  std::string path = test::fixture_temp_name(".sel");
  { std::ofstream(path) << text << "\n"; }
  vopen(92, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  r.STREAM_LEVEL = 1;
  r.STREAM_UNIT[1] = 92;
  r.INPUT_EOF = false;
  r.ERROR_FLAG = false;
  // A saved word or the rest of a line from the previous call would otherwise be read ahead of the
  // new text.
  r.WORD_SAVED = false;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  r.ECHO_FLAG = false;
  timer().ABORT_LEVEL = abort_level;
  // Text still buffered must reach the real output before stdout is redirected, or it would end up
  // in the captured log.
  flush_stdout();
  std::string out_path = path + ".log";
  std::fflush(stdout);
  // The duplicate keeps the real output reachable while freopen points stdout at the log; dup2
  // puts it back further down.
  int fd = dup(fileno(stdout));
  std::FILE* cap = std::freopen(out_path.c_str(), "w", stdout);
  (void)cap;
  try {
    Coord& c = coord();
    o.whole = selcta(o.flags, o.count, c.X.span(n), c.Y.span(n), c.Z.span(n), use_coords).whole;
    // Reading one more word shows where the selection stopped in the input. An abort skips this.
    nextwd("NEXT>");
    o.next_word = r.INPUT_EOF ? "<EOF>" : r.CURRENT_WORD;
  } catch (const RunAborted&) {
    o.aborted = true;
  }
  // Both buffers are emptied while stdout still leads to the log; otherwise the end of the output
  // would be missing from `out`.
  flush_stdout();
  std::fflush(stdout);
  dup2(fd, fileno(stdout));
  ::close(fd);
  std::clearerr(stdout);
  bool e2 = false;
  vclose(92, "KEEP", e2);
  std::ifstream in(out_path);
  o.out.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  // These are fixed values, not the ones found on entry, so a test cannot set them once for
  // several calls.
  r.ECHO_FLAG = true;
  timer().ABORT_LEVEL = 0;
  return o;
}

// 1-based numbers of the atoms flagged 1.
inline std::vector<std::int64_t> selected(const std::vector<std::int64_t>& flags) {
  // Other non-zero flags, such as 2, do not count as selected.
  std::vector<std::int64_t> s;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i] == 1) s.push_back(static_cast<std::int64_t>(i + 1));
  return s;
}

inline double symbol_value(const std::string& name) {
  std::string w = "$" + name;
  SubstResult s = wdsub(w, 160);
  return s.real;
}

}  // namespace zeb::test
