// Runs PARAmeter scripts in-process on a small molecule filled straight into the structure store.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "model/parmio.hpp"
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

inline std::string parm_temp_name(const char* ext) { return fixture_temp_name(ext); }

using RunResult = ZebRun;

// Reads `text` through the top-level loop with a fresh reader (the parameter
// tables and the structure stay); a stopping error ends the run (aborted).
inline RunResult run_parm(const std::string& text, std::int64_t abort_level = 0, std::int64_t message_level = 5) {
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  install_reporters();
  inithp();
  iniprs();
  // A default Timer drops the levels an earlier run left. The two requested levels go in
  // afterwards and must be in place before zeb_run reads the text.
  timer() = Timer{};
  timer().ABORT_LEVEL = abort_level;
  timer().MESSAGE_LEVEL = message_level;
  RunResult res = zeb_run(text);
  // Back to the defaults, so that the levels of this run do not reach the next test.
  timer() = Timer{};
  return res;
}

inline bool has(const std::string& out, const std::string& piece) { return out.find(piece) != std::string::npos; }
inline std::size_t occurrences(const std::string& out, const std::string& piece) {
  // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  std::size_t n = 0;
  for (std::size_t p = out.find(piece); p != std::string::npos; p = out.find(piece, p + 1)) ++n;
  return n;
}

// Empty parameter tables and look-up flags set, as after start-up.
inline void reset_parameters() {
  // run_parm keeps the parameter tables from one call to the next, so a test that must not see
  // earlier parameters calls this first.
  parini();
  upcod() = LookupFlags{};
  prtfre();
  enaccm() = Enaccm{};
}

struct TestAtom {
  const char* name;
  const char* chem;
  double x, y, z;
};

// A structure of the given atoms (segment A, residue 1 MOL) and terms.
inline void make_structure(const std::vector<TestAtom>& atoms, const std::vector<std::array<std::int64_t, 2>>& bonds,
                           const std::vector<std::array<std::int64_t, 3>>& angles,
                           const std::vector<std::array<std::int64_t, 4>>& dihedrals,
                           const std::vector<std::array<std::int64_t, 4>>& impropers) {
  // Assigning a default Mtf drops the atoms and terms of the previous structure. Each list below
  // is reserved before its loop writes through the 1-based accessors.
  Mtf& m = mtf();
  m = Mtf{};
  const auto n = static_cast<std::int64_t>(atoms.size());
  m.reserve_atoms(n);
  m.NATOM = n;
  Coord& c = coord();
  for (std::int64_t i = 1; i <= n; ++i) {
    // Atom i of the store comes from element i - 1 of the list. Of the coordinate store this loop
    // writes X, Y and Z and nothing else.
    const TestAtom& a = atoms[static_cast<std::size_t>(i - 1)];
    m.NAME(i) = a.name;
    m.CHEMICAL(i) = a.chem;
    m.SEGID(i) = "A";
    m.RESID(i) = "1";
    m.RESNAME(i) = "MOL";
    m.NONB_TYPE(i) = 0;
    m.NONB_TYPE_T(i) = true;
    c.X(i) = a.x, c.Y(i) = a.y, c.Z(i) = a.z;
  }
  m.NBOND = static_cast<std::int64_t>(bonds.size());
  m.reserve_bonds(m.NBOND);
  for (std::int64_t t = 1; t <= m.NBOND; ++t) {
    // Term lists hold 1-based atom numbers, copied as they stand: {1, 2} bonds the first two
    // atoms. They are not compared with NATOM, so a test has to keep them within the atoms it
    // gives.
    m.BOND_I(t) = bonds[static_cast<std::size_t>(t - 1)][0];
    m.BOND_J(t) = bonds[static_cast<std::size_t>(t - 1)][1];
  }
  m.NTHETA = static_cast<std::int64_t>(angles.size());
  m.reserve_angles(m.NTHETA);
  for (std::int64_t t = 1; t <= m.NTHETA; ++t) {
    const auto& a = angles[static_cast<std::size_t>(t - 1)];
    m.ANGLE_I(t) = a[0], m.ANGLE_J(t) = a[1], m.ANGLE_K(t) = a[2];
  }
  m.NPHI = static_cast<std::int64_t>(dihedrals.size());
  m.reserve_dihedrals(m.NPHI);
  for (std::int64_t t = 1; t <= m.NPHI; ++t) {
    const auto& a = dihedrals[static_cast<std::size_t>(t - 1)];
    m.DIHEDRAL_I(t) = a[0], m.DIHEDRAL_J(t) = a[1], m.DIHEDRAL_K(t) = a[2], m.DIHEDRAL_L(t) = a[3];
  }
  m.NIMPHI = static_cast<std::int64_t>(impropers.size());
  m.reserve_impropers(m.NIMPHI);
  for (std::int64_t t = 1; t <= m.NIMPHI; ++t) {
    const auto& a = impropers[static_cast<std::size_t>(t - 1)];
    m.IMPROPER_I(t) = a[0], m.IMPROPER_J(t) = a[1], m.IMPROPER_K(t) = a[2], m.IMPROPER_L(t) = a[3];
  }
}

// Empty lists give zero counts, so none of the filling loops runs.
inline void clear_structure() { make_structure({}, {}, {}, {}, {}); }

constexpr double kDeg = 0.017453292519943334;

}  // namespace zeb::test
