// Energy and gradient of the conformational database terms over every backbone and side-chain site of
// the protease (1hpv with hydrogens, 3,368 atoms): RAMA with a 4-D class (phi, psi, chi1, chi2; 12 x
// 12 x 6 x 6) on every residue that has the four angles and a 2-D class (phi, psi; 36 x 36) on the
// others, or the 2-D class on all, or a 1-D chi1 class on every side chain; ANGLe with the N-CA-C
// angle and the omega torsion of every residue, with DERIvatives off and on.
//
// The grids are tests/data/nmr/rama_grids.tbl and angledb_grids.tbl.
// bench_dbterms_openmm.py times OpenMM's CMAP torsion maps on the same phi-psi pairs (36 x 36),
// what a user would take for a 2-D surface instead.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "nmr/conformation/angledb.hpp"
#include "nmr/conformation/rama.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}

using Quad = std::array<std::int64_t, 4>;
struct Site {
  Quad phi{}, psi{}, omega{}, chi1{}, chi2{};
  bool has_phi = false, has_psi = false, has_omega = false, has_chi1 = false, has_chi2 = false;
};

// phi, psi, omega, chi1 and chi2 of every residue, as atom numbers.
std::vector<Site> sites() {
  const Mtf& m = mtf();
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> at;
  std::vector<std::pair<std::string, std::string>> residues;
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    at[{m.SEGID(i), m.RESID(i), m.NAME(i)}] = i;
    if (residues.empty() || residues.back() != std::make_pair(m.SEGID(i), m.RESID(i)))
      residues.emplace_back(m.SEGID(i), m.RESID(i));
  }
  auto get = [&](const std::pair<std::string, std::string>& r, const char* name) {
    const auto it = at.find({r.first, r.second, name});
    return it == at.end() ? std::int64_t{0} : it->second;
  };
  auto first = [&](const std::pair<std::string, std::string>& r, std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (std::int64_t a = get(r, n)) return a;
    return std::int64_t{0};
  };
  std::vector<Site> out;
  for (std::size_t k = 0; k < residues.size(); ++k) {
    const auto& r = residues[k];
    const std::int64_t n = get(r, "N"), ca = get(r, "CA"), c = get(r, "C");
    if (!n || !ca || !c) continue;
    Site s;
    if (k > 0 && residues[k - 1].first == r.first)
      if (std::int64_t cp = get(residues[k - 1], "C")) s.phi = {cp, n, ca, c}, s.has_phi = true;
    if (k + 1 < residues.size() && residues[k + 1].first == r.first) {
      const std::int64_t nn = get(residues[k + 1], "N"), cn = get(residues[k + 1], "CA");
      if (nn) s.psi = {n, ca, c, nn}, s.has_psi = true;
      if (nn && cn) s.omega = {ca, c, nn, cn}, s.has_omega = true;
    }
    const std::int64_t cb = get(r, "CB"), g = first(r, {"CG", "SG", "OG1", "OG", "CG1"}),
                       d = first(r, {"CD", "CD1", "ND1", "OD1", "SD"});
    if (cb && g) s.chi1 = {n, ca, cb, g}, s.has_chi1 = true;
    if (cb && g && d) s.chi2 = {ca, cb, g, d}, s.has_chi2 = true;
    out.push_back(s);
  }
  return out;
}

std::string ids(const Quad& q) {
  std::string s;
  for (std::int64_t a : q) s += " (id " + std::to_string(a) + ")";
  return s;
}

bool load() {
  static bool loaded = false;
  if (loaded) return true;
  const std::string root = source_root();
  test::zeb_fresh_start();
  test::Silence q;
  const test::ZebRun r = test::zeb_run("set echo=off message=off end\n"
                                       "topology @" + root + "/data/forcefield/amber99sb-ildn.top end\n"
                                       "parameter @" + root + "/data/forcefield/amber99sb-ildn.par end\n"
                                       "segment chain @" + root + "/data/forcefield/amber99sb-ildn-chain.inp\n"
                                       "  coordinates @" + root + "/data/proteins/1hpv.pdb end end\n"
                                       "coordinates @" + root + "/data/proteins/1hpv.pdb\n");
  loaded = !r.aborted;
  return loaded;
}

// The RAMA restraints of one layout: 4 the 4-D class where the four angles
// exist and the 2-D class elsewhere, 2 the 2-D class on all, 1 chi1 alone.
std::int64_t rama_restraints(int layout) {
  const std::string nmr = source_root() + "/tests/data/nmr/";
  std::string s = "rama reset nrestraints 2000 @" + nmr + "rama_grids.tbl\n";
  for (const Site& t : sites()) {
    const bool backbone = t.has_phi && t.has_psi;
    if (layout == 1) {
      if (t.has_chi1) s += " class chi assign" + ids(t.chi1) + "\n";
    } else if (layout == 4 && backbone && t.has_chi1 && t.has_chi2) {
      s += " class rotamer assign" + ids(t.phi) + ids(t.psi) + "\n" + ids(t.chi1) + ids(t.chi2) + "\n";
    } else if (backbone) {
      s += " class phipsi assign" + ids(t.phi) + ids(t.psi) + "\n";
    }
  }
  test::Silence q;
  test::zeb_run(s + "end\n");
  return rama_store().RAMA_NRESTRAINTS;
}

std::int64_t angledb_restraints(bool derivatives) {
  static bool loaded = false;
  if (!loaded) {
    const std::string nmr = source_root() + "/tests/data/nmr/";
    std::string s = "angle reset nrestraints 2000 @" + nmr + "angledb_grids.tbl\n";
    for (const Site& t : sites()) {
      if (!t.has_phi || !t.has_psi) continue;
      const Quad& p = t.phi;
      s += " class tau assign" + ids(t.phi) + ids(t.psi) + "\n (id " + std::to_string(p[1]) + ") (id " +
           std::to_string(p[2]) + ") (id " + std::to_string(p[3]) + ")\n";
      if (t.has_omega) s += " class omega assign" + ids(t.phi) + ids(t.psi) + "\n" + ids(t.omega) + "\n";
    }
    test::Silence q;
    test::zeb_run(s + "end\n");
    loaded = true;
  }
  AngleDbStore& a = angledb_store();
  for (std::size_t c = 1; c <= 2; ++c) a.ANGLEDB_DERIV[c] = derivatives;
  return a.runs.COUNT;
}

struct Frame {
  std::vector<double> dx, dy, dz;
  Positions r;
  Frame() : dx(n(), 0.0), dy(n(), 0.0), dz(n(), 0.0), r{{coord().X.data(), n()}, {coord().Y.data(), n()},
                                                           {coord().Z.data(), n()}} {}
  static std::size_t n() { return static_cast<std::size_t>(mtf().NATOM); }
  Gradient g() { return {dx, dy, dz}; }
};

void BM_RamaEnergy(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease did not load");
    return;
  }
  const std::int64_t n = rama_restraints(static_cast<int>(st.range(0)));
  Frame f;
  LeftOut lo;
  std::int64_t outside = 0;
  double e = 0.0;
  for (auto _ : st) {
    e = erama2(rama_store(), f.r, f.g(), false, {}, lo, outside);
    benchmark::DoNotOptimize(e);
  }
  st.counters["restraints"] = static_cast<double>(n);
  st.counters["atoms"] = static_cast<double>(mtf().NATOM);
}
// 4: 4-D rotamer class (2-D where a residue lacks chi2), 2: phi-psi only, 1: chi1 only.
BENCHMARK(BM_RamaEnergy)->Arg(4)->Arg(2)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AngleDbEnergy(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease did not load");
    return;
  }
  const std::int64_t n = angledb_restraints(st.range(0) != 0);
  Frame f;
  LeftOut lo;
  std::int64_t outside = 0;
  double e = 0.0;
  for (auto _ : st) {
    e = eangledb2(angledb_store(), f.r, f.g(), false, {}, lo, outside);
    benchmark::DoNotOptimize(e);
  }
  st.counters["restraints"] = static_cast<double>(n);
}
// 0: DERIvatives OFF, 1: ON.
BENCHMARK(BM_AngleDbEnergy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The PRINt listing's analysis pass: every restraint of both terms, angles stored, no gradient.
void BM_DbTermsAnalysis(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease did not load");
    return;
  }
  rama_restraints(4);
  angledb_restraints(false);
  for (auto _ : st) {
    double e = 0.0;
    erama(e, "ANALYZE");
    eangledb(e, "ANALYZE");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DbTermsAnalysis)->Unit(benchmark::kMicrosecond);

}  // namespace
