// Small molecules built directly in the structure store, and in-process runs of the dynamics and trajectory statements.
#pragma once

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dynamics/dcartesian.hpp"
#include "dynamics/dynio.hpp"
#include "dynamics/modes.hpp"
#include "energy/energy.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "interpreter/zeb.hpp"
#include "model/corman.hpp"
#include "model/mtfio.hpp"
#include "model/parmio.hpp"
#include "selection/vector.hpp"
#include "services/heap.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test::dyn {

// Fills the global stores with a small molecule or a protein read by script, runs dynamics on it,
// and hands back what was printed, reported or written as binary records. start_modules comes
// first, because it resets the stores and installs the recording reporters; load_protein calls it
// itself, while make_molecule and make_chain do not. run_dynamics then takes its atom count from
// the structure store. The stores and the report list are shared by the whole process, so they
// carry over until the next reset.
inline const std::string kDynData = std::string(ZEB_SOURCE_DIR) + "/tests/scripts/dynamics/";

inline std::string tmp_path(const std::string& ext) { return fixture_temp_name(ext.c_str()); }

// wrndie and dsperr calls of a run as "ROUTINE: message"; wrndie returns
// unless stop_on_error is set, die always throws.
struct Reports {
  std::vector<std::string> errors;
  bool stop_on_error = false;
  bool has(const std::string& piece) const {
    // The search covers the routine name as well as the message, so "ROUTINE:" or the "parse "
    // prefix of a dsperr entry can be looked for too.
    for (const auto& e : errors)
      if (e.find(piece) != std::string::npos) return true;
    return false;
  }
};
inline Reports& reports() {
  // One list for the process: the reporter lambdas capture nothing and reach it through this
  // function.
  static Reports r;
  return r;
}

inline void record_reports() {
  // Clears the errors and also stop_on_error, so a test that wants errors to stop the run sets the
  // flag after start_modules.
  reports() = Reports{};
  ReportHandlers h;
  h.wrndie = [](std::int64_t, std::string_view routine, std::string_view message) {
    // Recorded before the throw, so the message can still be read after the run has stopped.
    reports().errors.push_back(std::string(routine) + ": " + std::string(message));
    if (reports().stop_on_error) throw RunAborted{};
  };
  // A parse error is recorded and control returns to the caller, whatever stop_on_error says.
  h.dsperr = [](std::string_view routine, std::string_view message) {
    reports().errors.push_back("parse " + std::string(routine) + ": " + std::string(message));
  };
  h.die = [] { throw RunAborted{}; };
  set_report_handlers(h);
}

// The module start-up of the main routine (routines not built are skipped),
// with the reporters recording instead of stopping (until the end of the
// test: its fixture is a test::SettingsTest).
inline void start_modules() {
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  // The ordinary reporters serve during start-up; record_reports replaces them as the last step,
  // so the list begins empty for the test.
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
  // These levels have to follow the assignment of Timer{} above, which would put the defaults back
  // over them.
  timer().MESSAGE_LEVEL = 5;
  timer().ABORT_LEVEL = 0;
  record_reports();
}

// Standard output of f, captured.
inline std::string captured(const std::function<void()>& f) {
  // Text still pending belongs to the old output and has to leave before stdout is pointed at the
  // file.
  flush_stdout();
  const std::string path = tmp_path(".log");
  // Keeps a second descriptor on the old target, since freopen gives up the one stdout holds.
  const int fd = dup(fileno(stdout));
  std::FILE* cap = std::freopen(path.c_str(), "w", stdout);
  (void)cap;
  // An exception from f, such as RunAborted, passes on to the caller, but only after stdout is
  // back. The text captured so far is not returned in that case.
  try {
    f();
  } catch (...) {
    flush_stdout();
    dup2(fd, fileno(stdout));
    ::close(fd);
    std::clearerr(stdout);
    throw;
  }
  // The flush must precede dup2, or the last of the captured text would go to the restored output
  // and be absent from the file read below.
  flush_stdout();
  dup2(fd, fileno(stdout));
  ::close(fd);
  std::clearerr(stdout);
  std::ifstream in(path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return out;
}

inline bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// ---- Molecules in the store ----

struct BondSpec {
  // Atom numbers count from 1, as in the store: the first bond of a chain is {1, 2}.
  std::int64_t i, j;
  double kb, b0;
};
// The angle is given in degrees here and stored in radians by make_molecule, so 112 becomes about
// 1.955.
struct AngleSpec {
  std::int64_t i, j, k;
  double kt, t0_deg;
};
// Four atom numbers from 1, a constant, a periodicity and a phase in degrees; a phase of 180 is
// stored as pi.
struct TorsionSpec {
  std::int64_t i, j, k, l;
  double kp;
  std::int64_t n;
  double phase_deg;
};

// A structure of the given masses and positions with atom-based term
// parameters (no type look-ups); only the bonded terms are on.
inline void make_molecule(const std::vector<double>& mass, const std::vector<std::array<double, 3>>& pos,
                          const std::vector<BondSpec>& bonds, const std::vector<AngleSpec>& angles = {},
                          const std::vector<TorsionSpec>& dihedrals = {}) {
  Mtf& m = mtf();
  const auto n = static_cast<std::int64_t>(mass.size());
  m.reserve_atoms(n);
  m.NATOM = n;
  atmini(1, n);
  Coord& c = coord();
  for (std::int64_t i = 1; i <= n; ++i) {
    m.NAME(i) = "A" + std::to_string(i);
    m.SEGID(i) = "MOL";
    m.RESID(i) = "1";
    m.RESNAME(i) = "MOL";
    m.CHEMICAL(i) = "CT";
    // The store counts from 1 and the vectors from 0, so atom 1 takes mass[0] and pos[0]. `pos`
    // needs at least as many entries as `mass`, which sets the atom count.
    m.MASS(i) = mass[static_cast<std::size_t>(i - 1)];
    m.FIXED(i) = 0;
    c.X(i) = pos[static_cast<std::size_t>(i - 1)][0];
    c.Y(i) = pos[static_cast<std::size_t>(i - 1)][1];
    c.Z(i) = pos[static_cast<std::size_t>(i - 1)][2];
  }
  m.NBOND = static_cast<std::int64_t>(bonds.size());
  m.reserve_bonds(m.NBOND);
  for (std::int64_t t = 1; t <= m.NBOND; ++t) {
    const BondSpec& b = bonds[static_cast<std::size_t>(t - 1)];
    m.BOND_I(t) = b.i, m.BOND_J(t) = b.j;
    m.BOND_ENERGY_CONSTANT(t) = b.kb, m.BOND_MINIMUM_DISTANCE(t) = b.b0;
    // Together with the cleared upcod() flags below, this keeps the constants just stored in use
    // instead of values looked up by atom type.
    m.BOND_ENERGY_CONSTANT_T(t) = false, m.BOND_MINIMUM_DISTANCE_T(t) = false;
  }
  m.NTHETA = static_cast<std::int64_t>(angles.size());
  m.reserve_angles(m.NTHETA);
  for (std::int64_t t = 1; t <= m.NTHETA; ++t) {
    const AngleSpec& a = angles[static_cast<std::size_t>(t - 1)];
    m.ANGLE_I(t) = a.i, m.ANGLE_J(t) = a.j, m.ANGLE_K(t) = a.k;
    m.ANGLE_ENERGY_CONSTANT(t) = a.kt, m.ANGLE_MINIMUM_ANGLE(t) = a.t0_deg * M_PI / 180.0;
    m.UB_ENERGY_CONSTANT(t) = 0.0, m.UB_MINIMUM_DISTANCE(t) = 0.0;
    m.ANGLE_ENERGY_CONSTANT_T(t) = m.ANGLE_MINIMUM_ANGLE_T(t) = false;
    m.UB_ENERGY_CONSTANT_T(t) = m.UB_MINIMUM_DISTANCE_T(t) = false;
  }
  m.NPHI = static_cast<std::int64_t>(dihedrals.size());
  m.reserve_dihedrals(m.NPHI);
  for (std::int64_t t = 1; t <= m.NPHI; ++t) {
    const TorsionSpec& d = dihedrals[static_cast<std::size_t>(t - 1)];
    m.DIHEDRAL_I(t) = d.i, m.DIHEDRAL_J(t) = d.j, m.DIHEDRAL_K(t) = d.k, m.DIHEDRAL_L(t) = d.l;
    m.DIHEDRAL_ENERGY_CONSTANT(t) = d.kp, m.DIHEDRAL_PERIODICITY(t) = d.n;
    m.DIHEDRAL_MINIMUM_ANGLE(t) = d.phase_deg * M_PI / 180.0;
    m.DIHEDRAL_ENERGY_CONSTANT_T(t) = m.DIHEDRAL_MINIMUM_ANGLE_T(t) = m.DIHEDRAL_PERIODICITY_T(t) = false;
  }
  m.NIMPHI = 0;
  m.NNB = 0;
  m.IBLO.ensure(n, 0);
  m.NGRP = 1;
  m.reserve_groups(1);
  // The bases 0 and n put atoms 1 to n in the single group; one group needs two bases, its start
  // and its end.
  m.GROUP_BASE(1) = 0, m.GROUP_BASE(2) = n;
  upcod().bonds = upcod().angles = upcod().dihedrals = upcod().impropers = false;
  auto& f = enaccm().TERMFLAG;
  // Clearing everything first drops flags left by earlier work, so exactly the three terms named
  // next are on.
  f.fill(false);
  for (int s : {slot::BOND, slot::ANGL, slot::DIHE}) f[static_cast<std::size_t>(s)] = true;
  // make_chain writes its velocities into these arrays after this call, so they need room for n
  // atoms here.
  deriv().VX.ensure(n, 0.0), deriv().VY.ensure(n, 0.0), deriv().VZ.ensure(n, 0.0);
  cnstd().FBETA.ensure(n, 0.0);
}

// A bent chain of n carbon-like atoms with bonds, angles and dihedrals,
// slightly off its minimum, and Maxwell-like velocities of a few hundred K.
inline void make_chain(std::int64_t n, std::uint32_t seed) {
  std::vector<double> mass(static_cast<std::size_t>(n), 12.0);
  std::vector<std::array<double, 3>> pos;
  // One generator serves the positions and then the velocities, so an added or reordered draw
  // changes everything drawn after it for the same seed.
  std::mt19937 g(seed);
  std::normal_distribution<double> jitter(0.0, 0.05);
  for (std::int64_t i = 0; i < n; ++i) {
    // Before the jitter y alternates 0, 0.9, 0, 0.9 and every third atom is lifted by 0.4. The
    // first two atoms are then sqrt(1.25² + 0.9²) = 1.54 apart, close to the bond minimum of 1.53.
    const double x = 1.25 * static_cast<double>(i), y = (i % 2) * 0.9, z = (i % 3 == 2) ? 0.4 : 0.0;
    pos.push_back({x + jitter(g), y + jitter(g), z + jitter(g)});
  }
  std::vector<BondSpec> bonds;
  std::vector<AngleSpec> angles;
  std::vector<TorsionSpec> dihedrals;
  // For n = 4 the three loops give 3 bonds, 2 angles and 1 dihedral; a chain too short for a term
  // gets none of it.
  for (std::int64_t i = 1; i < n; ++i) bonds.push_back({i, i + 1, 300.0, 1.53});
  for (std::int64_t i = 1; i + 2 <= n; ++i) angles.push_back({i, i + 1, i + 2, 60.0, 112.0});
  for (std::int64_t i = 1; i + 3 <= n; ++i) dihedrals.push_back({i, i + 1, i + 2, i + 3, 1.5, 3, 0.0});
  make_molecule(mass, pos, bonds, angles, dihedrals);
  // Each component has the standard deviation sqrt(kT/m) at 300 K. The 12.0 has to match the mass
  // given to the atoms above. The draws are not corrected afterwards, so the chain can drift and
  // rotate as a whole.
  std::normal_distribution<double> v(0.0, std::sqrt(KBOLTZ * 300.0 / 12.0));
  Deriv& d = deriv();
  for (std::int64_t i = 1; i <= n; ++i) d.VX(i) = v(g), d.VY(i) = v(g), d.VZ(i) = v(g);
}

// dcart2 with o over the whole structure, quietly; observer after every step.
inline std::string run_dynamics(const DcartOptions& o, const StepObserver& observer = nullptr) {
  const std::int64_t n = mtf().NATOM;
  std::vector<std::int64_t> sel(static_cast<std::size_t>(n)), freelist(static_cast<std::size_t>(n));
  // Selects every atom by its number from 1, so n = 3 gives 1, 2, 3; `freelist` only gets its size
  // here.
  for (std::int64_t i = 0; i < n; ++i) sel[static_cast<std::size_t>(i)] = i + 1;
  bool first = true;
  return captured([&] { dcart2(o, sel, first, 0, freelist, observer); });
}

// ---- Scripts ----

using ScriptRun = ZebRun;

// Reads text through the top-level loop; standard output is captured.
inline ScriptRun run_statements(const std::string& text) { return zeb_run(text); }

// The protein fixture (structure, parameters, coordinates) with the bonded terms only.
inline ScriptRun load_protein() {
  start_modules();
  const std::string d = kDynData + "protein";
  // Messages are off while the files load and on again at the end, so later statements print as
  // usual. Since the recording wrndie returns, a problem in loading may show only in reports().
  return run_statements("set echo off message=off end\nstructure @" + d + ".mtf end\nparameter @" + d +
                        ".par end\ncoor @" + d + ".pdb\nflags exclude vdw elec end\nset echo on message=on end\n");
}

// ---- Raw records of a binary file ----

inline std::vector<std::vector<unsigned char>> raw_records(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<unsigned char>> recs;
  std::size_t p = 0;
  // A record is a 4-byte length, its data and 4 closing bytes. A length of 84 at offset 0 puts the
  // data at bytes 4 to 87 and the next record at 92. A missing or empty file gives no records.
  while (p + 4 <= all.size()) {
    std::int32_t n = 0;
    std::memcpy(&n, &all[p], 4);
    recs.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(p + 4),
                      all.begin() + static_cast<std::ptrdiff_t>(p + 4 + static_cast<std::size_t>(n)));
    p += 8 + static_cast<std::size_t>(n);
  }
  return recs;
}

}  // namespace zeb::test::dyn
