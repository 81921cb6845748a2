// Energy and gradient of the coupling terms with 2,000 restraints each on the protease (1hpv): COUP in
// HARMonic, SQUAre and MULTiple classes, ONEB with the square well and the harmonic potential.
//
// The restraints cycle over the backbone dihedrals (phi for COUP; phi and psi for ONEB).
// bench/bench_couplings_openmm.py times OpenMM's CPU platform (one thread) on the same
// restraints written as a CustomTorsionForce and a CustomCompoundBondForce.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "nmr/couplings/coup.hpp"
#include "nmr/couplings/onebond.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

constexpr int kRestraints = 2000;

std::string data_dir() {
  return std::string(ZEB_SOURCE_DIR) + "/tests/data";
}

// phi (C-N-CA-C) and psi (N-CA-C-N) of every residue that has both, as atom numbers.
struct Backbone {
  // Both lists are filled together, so the same index means the same residue in each.
  std::vector<std::array<std::int64_t, 4>> phi, psi;
};

Backbone backbone() {
  const Mtf& m = mtf();
  // Looks for a named atom within 40 atoms either side of the CA instead of scanning the whole
  // structure. Atom numbers start at 1, so 0 can mean not found.
  auto find = [&](std::int64_t from, const std::string& seg, const std::string& res, const char* name) {
    for (std::int64_t i = std::max<std::int64_t>(from - 40, 1); i <= std::min(m.NATOM, from + 40); ++i)
      if (m.SEGID(i) == seg && m.RESID(i) == res && m.NAME(i) == name) return i;
    return std::int64_t{0};
  };
  Backbone b;
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    if (m.NAME(i) != "CA") continue;
    const std::string seg = m.SEGID(i), res = m.RESID(i);
    const std::int64_t n = find(i, seg, res, "N"), c = find(i, seg, res, "C");
    // Neighbours are found by residue number, so RESID has to begin with an integer; std::stol
    // throws otherwise. The segment must match too, which keeps a dihedral from joining two
    // chains.
    const std::string prev = std::to_string(std::stol(res) - 1), next = std::to_string(std::stol(res) + 1);
    const std::int64_t cp = find(i, seg, prev, "C"), nn = find(i, seg, next, "N");
    // A residue at a chain end lacks a neighbour, gets a 0 from the search and is left out of both
    // lists.
    if (n && c && cp && nn) b.phi.push_back({cp, n, i, c}), b.psi.push_back({n, i, c, nn});
  }
  return b;
}

std::string ids(const std::array<std::int64_t, 4>& q) {
  std::string s;
  for (std::int64_t a : q) s += " (id " + std::to_string(a) + ")";
  return s;
}

// Either benchmark may run first, or alone under a filter, so each calls this and only the first
// call does the work.
void load() {
  static bool loaded = false;
  if (loaded) return;
  test::Silence quiet;
  test::zeb_fresh_start();
  test::zeb_run("set message=off echo=off end\nstructure @" + data_dir() + "/coor/1hpv.mtf end\ncoor @" + data_dir() +
                "/pdb/1hpv.pdb\n");
  // This scans the atom table, so the structure must have been read by the script above.
  const Backbone b = backbone();
  const std::size_t nb = b.phi.size();
  std::string s = "coupling nrestraints " + std::to_string(kRestraints) +
                  "\n class harm force 1.0\n class squa potential square force 2.0"
                  "\n class mult potential multiple force 1.5 0.5\n";
  const char* classes[] = {"harm", "squa", "mult"};
  for (int c = 0; c < 3; ++c) {
    s += " class " + std::string(classes[c]) + "\n";
    // The classes get 700, 700 and 600 restraints, which adds up to the 2,000 reserved.
    const int count = c == 2 ? kRestraints - 2 * 700 : 700;
    for (int k = 0; k < count; ++k) {
      // The modulus is nb - 1 because the multiple class also takes residue r + 1. If nb were 196,
      // r would stay within 0 to 194, and the third class would start at 1400 % 195 = 35.
      const std::size_t r = static_cast<std::size_t>(k + 700 * c) % (nb - 1);
      // Observed couplings run from 4.0 to 9.0 in steps of 0.5 and repeat after 11 restraints. The
      // second value of the multiple class lies 2.0 lower, from 2.0 to 7.0.
      const double j = 4.0 + static_cast<double>(k % 11) * 0.5;
      s += " assign" + ids(b.phi[r]);
      if (c == 2) s += "\n  " + ids(b.phi[r + 1]) + " " + std::to_string(j) + " 0.5 " + std::to_string(j - 2.0) + " 0.5";
      else s += " " + std::to_string(j) + " 0.4";
      s += "\n";
    }
  }
  s += "end\nonebond nrestraints " + std::to_string(kRestraints) + "\n";
  for (int k = 0; k < kRestraints; ++k) {
    // Here phi and psi come from one residue, so the full nb can be used. The observed values run
    // from 139.0 to 143.8 in steps of 0.6.
    const std::size_t r = static_cast<std::size_t>(k) % nb;
    s += " assign" + ids(b.phi[r]) + "\n  " + ids(b.psi[r]) + " " + std::to_string(139.0 + (k % 9) * 0.6) + " 0.8\n";
  }
  s += "end\n";
  test::zeb_run(s);
  loaded = true;
}

struct Arrays {
  std::vector<double> dx, dy, dz, calc;
  Arrays() {
    // The gradient arrays take their length from the loaded structure, so load() must come before
    // an Arrays is made.
    const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
    dx.assign(n, 0.0), dy.assign(n, 0.0), dz.assign(n, 0.0), calc.assign(2 * kRestraints, 0.0);
  }
};

Positions main_positions() {
  const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
  const Coord& c = coord();
  // These are views of the main coordinates, not copies; they hold only while that storage stays
  // in place.
  return {{c.X.data(), n}, {c.Y.data(), n}, {c.Z.data(), n}};
}

void BM_CoupEnergy(benchmark::State& st) {
  load();
  Arrays a;
  const Positions r = main_positions();
  LeftOut lo;
  double e = 0.0;
  for (auto _ : st) {
    // The term is called directly with gradient arrays of its own, so the energy driver is not
    // part of the time.
    e = ecoup2(coup_store(), r, {a.dx, a.dy, a.dz}, false, {}, lo);
    benchmark::DoNotOptimize(e);
  }
  st.counters["restraints"] = static_cast<double>(coup_store().runs.COUNT);
  st.counters["atoms"] = static_cast<double>(mtf().NATOM);
}
BENCHMARK(BM_CoupEnergy)->Unit(benchmark::kMicrosecond);

void BM_OnebondEnergy(benchmark::State& st) {
  load();
  // The potential is a setting of the global store and outlasts a case, so each case sets its own,
  // after load() has filled the store. Both cases then time the same restraints.
  one_store().ONE_POTENTIAL = st.range(0) == 0 ? one_code::SQUARE : one_code::HARMONIC;
  Arrays a;
  const Positions r = main_positions();
  LeftOut lo;
  double e = 0.0;
  for (auto _ : st) {
    e = eonebond2(one_store(), r, {a.dx, a.dy, a.dz}, false, {}, lo);
    benchmark::DoNotOptimize(e);
  }
  st.counters["restraints"] = static_cast<double>(one_store().runs.COUNT);
}
// 0: square well, 1: harmonic.
BENCHMARK(BM_OnebondEnergy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
