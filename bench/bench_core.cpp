// zeb beside OpenMM's CPU platform (one thread) on 1hpv and on 20k and 50k atoms of 1hpv copies at 8 and 12 A:
// non-bonded energy and gradient, one pair-list build, one Cartesian dynamics step, each with the ratio.
//
// OpenMM runs in a peer process (bench/openmm_peer.py under /usr/bin/python3 with
// Debian's python3-simtk) that gets the same PDB file; the two are timed in turn,
// five rounds, and each figure is the best round.  Pin the run to one core:
//   taskset -c 3 build/bench/zeb_bench --benchmark_filter=Core
// Counters: zeb_ms and openmm_ms per evaluation or step, ratio = zeb / OpenMM
// (below 1: zeb is faster); for a list build `evals` = its time in zeb
// evaluations; for dynamics `searches` = list searches per 1,000 steps.
// BM_CorePrune: what pruning the pair list again adds to an evaluation, in
// ns a listed pair (prune_ns), zeb alone.
// BM_CoreListSmall: one list search of the 200-atom peptide of
// examples/nmr_anneal.inp (search_us), and in its evaluations.
// zeb: switched van der Waals from CUT - 1 A, shifted electrostatics, the list
// to CUT + 1 A with TOLErance 0.5 A.  OpenMM: NonbondedForce with
// CutoffNonPeriodic (reaction field), switched from CUT - 1 A; the dynamics
// step has every force of both (bonds, angles, torsions, non-bonded).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_protein.hpp"
#include "dynamics/dcartesian.hpp"
#include "energy/fastnb.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace {

using namespace zeb;
using clock_type = std::chrono::steady_clock;

// The OpenMM peer: one process for the whole run, asked line by line.
class Peer {
 public:
  static Peer& get() {
    static Peer p;
    return p;
  }
  bool ok() const { return pid_ > 0; }
  // The answer to one command ("" when the peer is gone).
  std::string ask(const std::string& command) {
    if (!ok()) return "";
    const std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return stop();
    std::string answer;
    char c;
    for (;;) {
      const ssize_t n = read(from_, &c, 1);
      if (n <= 0) return stop();
      if (c == '\n') break;
      answer += c;
    }
    return answer;
  }
  // The time in ms of an answer "ms T", or a negative value.
  double ms(const std::string& command) {
    const std::string a = ask(command);
    return a.rfind("ms ", 0) == 0 ? std::stod(a.substr(3)) : -1.0;
  }
  ~Peer() {
    if (!ok()) return;
    ask("quit");
    stop();
  }

 private:
  Peer() {
    const std::string script = bench::source_root() + "/bench/openmm_peer.py";
    int in[2], out[2];
    if (access("/usr/bin/python3", X_OK) != 0 || pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  std::string stop() {
    if (pid_ > 0) {
      close(to_);
      close(from_);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return "";
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

struct System {
  const char* name;
  int copies;
};
constexpr System kSystems[] = {{"1hpv", 1}, {"20k", 6}, {"50k", 15}};
constexpr int kCuts[] = {8, 12};

std::string key(const System& s, int cut) { return std::string(s.name) + "_" + std::to_string(cut); }

// zeb with the system loaded and the non-bonded options of the cut-off; the
// first evaluation builds the lists.
void load(const System& s, int cut, const std::string& flags = "vdw elec") {
  bench::load_protein(s.copies);
  test::Silence quiet;
  const std::string c = std::to_string(cut);
  test::nb_run("flags exclude * include " + flags + " end\nparameter nbonds cdie shift cutnb=" +
               std::to_string(cut + 1) + " ctofnb=" + c + " ctonnb=" + std::to_string(cut - 1) +
               " tolerance=0.5 end end\nenergy end\n");
}

// OpenMM's systems of the same file and cut-off, built once.
bool peer_load(const System& s, int cut) {
  static std::map<std::string, bool> done;
  const std::string k = key(s, cut);
  if (!done.count(k)) {
    Peer& p = Peer::get();
    done[k] = p.ok() && p.ask("load " + k + " " + bench::protein_copies_pdb(s.copies) + " " + std::to_string(cut))
                                .rfind("ok", 0) == 0;
  }
  return done[k];
}

double seconds_of(const std::function<void()>& f) {
  const auto t = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

int repeats_for(const System& s) { return s.copies >= 15 ? 3 : s.copies >= 6 ? 5 : 20; }

// Five rounds of zeb then OpenMM; the best of each.
void rounds(benchmark::State& st, const std::function<double()>& zeb_ms, const std::function<double()>& peer_ms) {
  double best = 1e300, best_peer = 1e300;
  for (int round = 0; round < 5; ++round) {
    best = std::min(best, zeb_ms());
    const double p = peer_ms ? peer_ms() : -1.0;
    if (p > 0.0) best_peer = std::min(best_peer, p);
  }
  st.SetIterationTime(best / 1e3);
  st.counters["zeb_ms"] = best;
  if (best_peer < 1e300) {
    st.counters["openmm_ms"] = best_peer;
    st.counters["ratio"] = best / best_peer;
  }
}

void BM_CoreEnergy(benchmark::State& st, System s, int cut) {
  load(s, cut);
  const bool peer = peer_load(s, cut);
  const int n = repeats_for(s);
  for (auto _ : st) {
    rounds(
        st,
        [&] {
          return 1e3 * seconds_of([&] {
                   for (int k = 0; k < n; ++k) energy();
                 }) / n;
        },
        peer ? std::function<double()>([&] { return Peer::get().ms("energy " + key(s, cut) + " " + std::to_string(n)); })
             : nullptr);
  }
  st.counters["atoms"] = static_cast<double>(mtf().NATOM);
  st.counters["pairs"] = static_cast<double>(ibnd().INTRA_COUNT(1));
}

// An evaluation that prunes the intra list again (as after a search) beside
// one over the pruned copy: prune_ns is the difference per
// pair of the intra list.
void BM_CorePrune(benchmark::State& st, System s, int cut) {
  load(s, cut);
  const int n = repeats_for(s);
  double plain = 1e300, pruned = 1e300;
  for (auto _ : st) {
    for (int round = 0; round < 5; ++round) {
      plain = std::min(plain, seconds_of([&] {
                for (int k = 0; k < n; ++k) energy();
              }) / n);
      pruned = std::min(pruned, seconds_of([&] {
                 for (int k = 0; k < n; ++k) {
                   ++ibnd().INTRA_WRITES(1);
                   energy();
                 }
               }) / n);
    }
    st.SetIterationTime(pruned);
  }
  const double pairs = static_cast<double>(ibnd().INTRA_COUNT(1));
  st.counters["eval_ms"] = 1e3 * plain;
  st.counters["prune_eval_ms"] = 1e3 * pruned;
  st.counters["prune_ns"] = 1e9 * (pruned - plain) / pairs;
  st.counters["pairs"] = pairs;
}

// Rounds of `evals` evaluations and `searches` searches of the lists after
// atom movement (rewritten in place), by the grid (FASTnb GRID) or the plain
// search: the best round's search is the benchmark's time, and `evals` its
// time in evaluations of the same run.
void search_rounds(benchmark::State& st, int searches, int evals, bool grid) {
  double eval_ms = 1e300;
  for (auto _ : st) {
    test::Silence quiet;
    rounds(
        st,
        [&] {
          eval_ms = std::min(eval_ms, 1e3 * seconds_of([&] {
                                        for (int k = 0; k < evals; ++k) energy();
                                      }) / evals);
          return 1e3 * seconds_of([&] {
                   for (int k = 0; k < searches; ++k) {
                     lbnd().REBUILD_ALL(1) = false;
                     if (grid) fxpsear(1, 1);
                     else xpsear(1, 1);
                   }
                 }) / searches;
        },
        nullptr);
  }
  st.counters["evals"] = st.counters["zeb_ms"] / eval_ms;
  st.counters["pairs"] = static_cast<double>(ibnd().INTRA_COUNT(1));
}

void BM_CoreListBuild(benchmark::State& st, System s, int cut, bool grid) {
  load(s, cut);
  fnb().FNB_GRID = grid;
  search_rounds(st, std::max(1, repeats_for(s) / 2), 1, grid);
  fnb().FNB_GRID = false;
}

// Cartesian dynamics, 1 fs steps, every covalent and non-bonded term, the
// lists updated when an atom has moved by more than the tolerance.
void BM_CoreDynamicsStep(benchmark::State& st, System s, int cut) {
  load(s, cut, "bond angl dihe impr vdw elec");
  {
    test::Silence quiet;
    test::nb_run("set seed=11 end\ndo (vx = maxwell(300)) (all)\ndo (vy = maxwell(300)) (all)\n"
                 "do (vz = maxwell(300)) (all)\n");
  }
  const bool peer = peer_load(s, cut);
  const int nstep = s.copies >= 15 ? 10 : s.copies >= 6 ? 20 : 50;
  DcartOptions o;
  o.nstep = nstep;
  o.nprint = 0;
  o.cmremove = false;
  const std::int64_t natom = mtf().NATOM;
  std::vector<std::int64_t> sel(static_cast<std::size_t>(natom)), freelist(static_cast<std::size_t>(natom));
  for (std::int64_t i = 0; i < natom; ++i) sel[static_cast<std::size_t>(i)] = i + 1;
  std::int64_t searches = 0, steps = 0;
  for (auto _ : st) {
    rounds(
        st,
        [&] {
          // Steps after the first of the run (which evaluates once more before it starts).
          clock_type::time_point first, last;
          {
            test::Silence quiet;
            bool f = true;
            dcart2(o, sel, f, 0, freelist, [&](std::int64_t k) {
              if (k == 1) first = clock_type::now();
              if (k == nstep) last = clock_type::now();
              // A search saves the coordinates it was made with.
              const Ibnd& b = ibnd();
              if (b.XOLD_PTR != 0 && heap_r8(b.XOLD_PTR)[0] == coord().X(1) && heap_r8(b.YOLD_PTR)[0] == coord().Y(1))
                ++searches;
              ++steps;
            });
          }
          return 1e3 * std::chrono::duration<double>(last - first).count() / (nstep - 1);
        },
        peer ? std::function<double()>([&] { return Peer::get().ms("step " + key(s, cut) + " " + std::to_string(nstep) + " 0.001"); })
             : nullptr);
  }
  st.counters["atoms"] = static_cast<double>(natom);
  st.counters["searches"] = 1000.0 * static_cast<double>(searches) / static_cast<double>(std::max<std::int64_t>(steps, 1));
}

// The list search of a small system: the 13-residue peptide of
// examples/nmr_anneal.inp (200 atoms) with its non-bonded options (repulsion
// only, CUTNB 4.5 A), in microseconds per search and in its evaluations.
// Registered after the protein cases: it loads a structure of its own.
void BM_CoreListSmall(benchmark::State& st) {
  test::nb_startup();
  {
    test::Silence quiet;
    const std::string root = bench::source_root(), ff = root + "/data/forcefield/amber99sb-ildn",
                      pdb = root + "/data/nmr/pept_extended.pdb";
    test::nb_run("set echo=off end\ntopology @" + ff + ".top end\nparameter @" + ff + ".par end\nsegment chain @" +
                 ff + "-chain.inp coordinates @" + pdb + " end end\ncoordinates @" + pdb +
                 "\nflags exclude * include bond angle improper vdw end\nparameter nbonds nbxmod=4 repel=0.8 "
                 "rexponent=2 irexponent=2 rconstant=0.003 cutnb=4.5 tolerance=0.5 wmin=0.25 end end\nenergy end\n");
  }
  search_rounds(st, 2000, 200, false);
  st.counters["search_us"] = 1e3 * st.counters["zeb_ms"];
  st.counters["atoms"] = static_cast<double>(mtf().NATOM);
}

const bool registered = [] {
  for (const System& s : kSystems)
    for (const int cut : kCuts) {
      const std::string k = key(s, cut);
      benchmark::RegisterBenchmark(("BM_CoreEnergy/" + k).c_str(), BM_CoreEnergy, s, cut)
          ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_CoreListGrid/" + k).c_str(), BM_CoreListBuild, s, cut, true)
          ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_CoreListPlain/" + k).c_str(), BM_CoreListBuild, s, cut, false)
          ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_CoreDynamicsStep/" + k).c_str(), BM_CoreDynamicsStep, s, cut)
          ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_CorePrune/" + k).c_str(), BM_CorePrune, s, cut)
          ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
  benchmark::RegisterBenchmark("BM_CoreListSmall/pept", BM_CoreListSmall)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
