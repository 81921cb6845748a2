// Energy and gradient of the orientation terms with 1,000 restraints each on the protease (1hpv, 3,372 atoms
// with the four pseudo-atoms of its frame): DANI (harmonic, five classes of diffusion tensors) and SANI (square
// well) on its N-H bonds, VEAN on pairs of N-H bonds; each term as the energy driver calls it.
//
// The frame is tests/data/nmr/1hpv_frame.inp; the restraints cycle over the 186 amide N-H bonds (VEAN: bond k
// against bond 7k + 3), with observed values off the calculated ones so that every restraint counts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nmr/orientation/diff_anis.hpp"
#include "nmr/orientation/susc_anis.hpp"
#include "nmr/orientation/vectangl.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

constexpr int kRestraints = 1000;

std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}

std::string id(std::int64_t a) { return "(id " + std::to_string(a) + ")"; }

bool load() {
  static bool loaded = false, ok = false;
  if (loaded) return ok;
  loaded = true;
  const std::string root = source_root();
  test::zeb_fresh_start();
  test::Silence q;
  test::ZebRun r = test::zeb_run("set echo=off message=off end\n"
                                 "topology @" + root + "/data/forcefield/amber99sb-ildn.top end\n"
                                 "parameter @" + root + "/data/forcefield/amber99sb-ildn.par end\n"
                                 "segment chain @" + root + "/data/forcefield/amber99sb-ildn-chain.inp\n"
                                 "  coordinates @" + root + "/data/proteins/1hpv.pdb end end\n"
                                 "coordinates @" + root + "/data/proteins/1hpv.pdb\n"
                                 "@" + root + "/tests/data/nmr/1hpv_frame.inp\n");
  if (r.aborted) return false;
  // The amide N-H bonds and the frame's atoms.
  const Mtf& m = mtf();
  std::vector<std::pair<std::int64_t, std::int64_t>> nh;
  std::int64_t frame[4] = {0, 0, 0, 0};
  const char* names[4] = {"OO", "Z", "X", "Y"};
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    if (m.NAME(i) == "H" && i > 1)
      for (std::int64_t j = i - 1; j >= std::max<std::int64_t>(1, i - 3); --j)
        if (m.NAME(j) == "N" && m.RESID(j) == m.RESID(i) && m.SEGID(j) == m.SEGID(i)) nh.emplace_back(j, i);
    for (int k = 0; k < 4; ++k)
      if (m.SEGID(i) == "ANI" && m.NAME(i) == names[k]) frame[k] = i;
  }
  if (nh.empty() || !frame[3]) return false;
  const std::string f = id(frame[0]) + " " + id(frame[1]) + " " + id(frame[2]) + " " + id(frame[3]);
  std::string dani = "dani nrestraints " + std::to_string(kRestraints) + " potential harmonic\n";
  std::string sani = "sani nrestraints " + std::to_string(kRestraints) + "\n";
  std::string vean = "vean nrestraints " + std::to_string(kRestraints) + "\n";
  const std::size_t n = nh.size();
  for (int k = 0; k < kRestraints; ++k) {
    if (k % 200 == 0) {
      const std::string c = std::to_string(k / 200);
      dani += " class d" + c + " coefficient " + std::to_string(6 + k / 200) + " 1.3 0.2 600.13 60.82\n";
      sani += " class s" + c + "\n";
      vean += " class v" + c + "\n";
    }
    const auto& b = nh[static_cast<std::size_t>(k) % n];
    const auto& o = nh[(7 * static_cast<std::size_t>(k) + 3) % n];
    dani += " assign " + f + " " + id(b.first) + " " + id(b.second) + " 2.0 0.1\n";
    sani += " assign " + f + " " + id(b.first) + " " + id(b.second) + " 9.0 0.1\n";
    vean += " assign " + id(b.second) + " " + id(b.first) + " " + id(o.second) + " " + id(o.first) +
            " 100 2 110 2\n";
  }
  r = test::zeb_run(dani + "end\n" + sani + "end\n" + vean + "end\n");
  ok = !r.aborted && dani_store().runs.COUNT == kRestraints && sani_store().runs.COUNT == kRestraints &&
       vean_store().runs.COUNT == kRestraints;
  return ok;
}

template <void (*Term)(double&, std::string_view)>
void run_term(benchmark::State& st) {
  if (!load()) {
    st.SkipWithError("the protease, its frame or the restraints did not load");
    return;
  }
  double e = 0.0;
  for (auto _ : st) {
    Term(e, "ENERGY ");
    benchmark::DoNotOptimize(e);
  }
  st.counters["restraints"] = kRestraints;
  st.counters["energy"] = e;
}

void BM_DaniEnergy(benchmark::State& st) { run_term<edani>(st); }
void BM_SaniEnergy(benchmark::State& st) { run_term<esani>(st); }
void BM_VeanEnergy(benchmark::State& st) { run_term<evean>(st); }
BENCHMARK(BM_DaniEnergy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaniEnergy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VeanEnergy)->Unit(benchmark::kMicrosecond);

}  // namespace
