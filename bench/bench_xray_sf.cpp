// Direct summation of structure factors and of their coordinate derivatives for 3al1 (P-1) and 1hpv (P6(1)) at 2 A.
//
// The models are the heavy atoms of data/proteins (B 20, the occupancies of
// the files) with four-Gaussian classes of C, N, O and S; the reflections are
// GENErate's asymmetric unit from 20 to 2 A.  With ZEB_SF_PEER_DIR set, each
// case writes its model and reflections there for bench/bench_sf_peers.py,
// which times cctbx's direct algorithm on the same input.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_protein.hpp"
#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;

// Times xrdrct in two modes over the same input: one fills a complex value per reflection, the
// other fills five gradient arrays from preset per-reflection derivatives. load() builds that
// input once per crystal by running the program to generate reflections, copying the result out of
// the program's global crystal state, and adding atoms read from a PDB file. The finished Case is
// cached by name, so both benchmarks of a crystal share it and neither includes the set-up in its
// timed loop. The copies matter because loading the second crystal starts the program afresh and
// refills the same globals.
struct Crystal {
  const char* name;
  const char* pdb;
  const char* cell;
  const char* symmetry;
};

// The cell and symmetry strings serve twice: load() splices them into an xray statement, and the
// peer file gets them as they stand, so they have to remain valid program syntax.
const Crystal k3al1{"3al1", "3al1.pdb", "a=20.544 b=20.859 c=26.055 alpha=101.16 beta=97.03 gamma=118.06",
                    "symmetry=(x,y,z) symmetry=(-x,-y,-z)"};
const Crystal k1hpv{"1hpv", "1hpv.pdb", "a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120",
                    "symmetry=(x,y,z) symmetry=(x-y,x,z+1/6) symmetry=(-y,x-y,z+1/3) symmetry=(-x,-y,z+1/2) "
                    "symmetry=(-x+y,-x,z+2/3) symmetry=(y,-x+y,z+5/6)"};

// Class per element: a1..a4, b1..b4, c.
const double kCoef[4][9] = {{2.31, 1.02, 1.5886, 0.865, 20.8439, 10.2075, 0.5687, 51.6512, 0.2156},
                            {12.2126, 3.1322, 2.0125, 1.1663, 0.0057, 9.8933, 28.9975, 0.5826, -11.529},
                            {3.0485, 2.2868, 1.5463, 0.867, 13.2771, 5.7011, 0.3239, 32.9089, 0.2508},
                            {6.9053, 5.2034, 1.4379, 1.5863, 1.4679, 22.2151, 0.2536, 56.172, 0.8669}};

struct Case {
  std::vector<double> x, y, z, b, q, w;
  std::vector<std::int64_t> list, classes, h, k, l, flags;
  std::vector<std::string> element;
  ScatCoef scat;
  std::vector<std::int64_t> symmop;
  std::int64_t nsym = 0;
  CellMatrix frac{};
  std::string cell;
  DirectSum in;
};

// Returns the cached Case for the crystal's name or builds it on first use. The reference stays
// good for the rest of the run.
Case& load(const Crystal& c) {
  // The cache stores pointers, so growing the vector moves the entries but not the Cases that
  // earlier callers hold by reference.
  static std::vector<std::pair<std::string, Case*>> cache;
  for (auto& e : cache)
    if (e.first == c.name) return *e.second;
  // Never deleted: the cache keeps it until the process ends.
  auto* m = new Case;
  // The reflections and the crystal from the program itself.
  {
    test::Silence quiet;
    // A fresh start per crystal keeps the cell, operators and reflections of the one loaded before
    // out of the globals read below.
    test::zeb_fresh_start();
    test::zeb_run(std::string("xray ") + c.cell + " " + c.symmetry + " generate 20 2.0 end\n");
  }
  XCrystI& x = ixcryst();
  // Runs ahead of the copy, so that the count and the indices taken below are those the reduction
  // leaves behind.
  xray_reduce();
  for (std::int64_t r = 0; r < x.NREFL; ++r) {
    m->h.push_back(x.HKLPTR[0][r]), m->k.push_back(x.HKLPTR[1][r]), m->l.push_back(x.HKLPTR[2][r]);
    m->flags.push_back(1);
  }
  m->symmop = x.SYMMOP;
  m->nsym = x.NSYMOP;
  m->frac = dxcryst().ORTHTOFRAC;
  m->cell = c.cell;
  // Classes count from 1 while the rows of kCoef count from 0. For sulphur, e = 4 and j = 1 give
  // a2 = kCoef[3][1] = 5.2034 and b2 = kCoef[3][5] = 22.2151; c is the ninth column.
  for (std::int64_t e = 1; e <= 4; ++e) {
    for (std::size_t j = 0; j < 4; ++j) m->scat.a[j](e) = kCoef[e - 1][j], m->scat.b[j](e) = kCoef[e - 1][4 + j];
    m->scat.c(e) = kCoef[e - 1][8];
  }
  std::ifstream in(bench::source_root() + "/data/proteins/" + c.pdb);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("ATOM", 0) != 0 && line.rfind("HETATM", 0) != 0) continue;
    std::string name = line.substr(12, 4);
    const std::size_t s = name.find_first_not_of(' ');
    // The first non-blank character of the atom name stands for the element: " CA " gives C, class
    // 1, while "1HB " gives the digit 1, which has no class and is dropped below.
    const char el = name[s];
    const std::int64_t cls = el == 'C' ? 1 : el == 'N' ? 2 : el == 'O' ? 3 : el == 'S' ? 4 : 0;
    if (cls == 0) continue;  // hydrogens carry no class
    m->x.push_back(std::stod(line.substr(30, 8)));
    m->y.push_back(std::stod(line.substr(38, 8)));
    m->z.push_back(std::stod(line.substr(46, 8)));
    m->q.push_back(std::stod(line.substr(54, 6)));
    m->b.push_back(20.0);
    m->w.push_back(1.0);
    // Taken after x has grown, so the list is one-based: the first atom kept gets 1.
    m->list.push_back(static_cast<std::int64_t>(m->x.size()));
    m->classes.push_back(cls);
    m->element.push_back(std::string(1, el));
  }
  // The inputs are assigned only after the last push_back, when the arrays have their final length
  // and address.
  m->in.testflags = m->flags, m->in.h = m->h, m->in.k = m->k, m->in.l = m->l;
  m->in.list = m->list, m->in.classes = m->classes;
  m->in.weight = m->w, m->in.x = m->x, m->in.y = m->y, m->in.z = m->z, m->in.b = m->b, m->in.q = m->q;
  m->in.scat = &m->scat;
  m->in.orthtofrac = m->frac;
  m->in.ops = sf_operators(1, m->nsym, m->symmop, m->frac);
  // Runs inside load(), so each crystal is written at most once and outside the timing. The
  // directory must exist already, since fopen does not create it; if the file can't be opened the
  // export is skipped silently and the benchmark goes on.
  if (const char* dir = std::getenv("ZEB_SF_PEER_DIR")) {
    std::FILE* o = std::fopen((std::string(dir) + "/" + c.name + ".txt").c_str(), "w");
    if (o != nullptr) {
      std::fprintf(o, "CELL %s\nSYMM %s\n", c.cell, c.symmetry);
      for (std::size_t i = 0; i < m->x.size(); ++i)
        std::fprintf(o, "ATOM %s %.6f %.6f %.6f %.4f %.4f\n", m->element[i].c_str(), m->x[i], m->y[i], m->z[i], m->b[i],
                     m->q[i]);
      for (std::size_t r = 0; r < m->h.size(); ++r)
        std::fprintf(o, "HKL %lld %lld %lld\n", static_cast<long long>(m->h[r]), static_cast<long long>(m->k[r]),
                     static_cast<long long>(m->l[r]));
      std::fclose(o);
    }
  }
  cache.emplace_back(c.name, m);
  return *m;
}

// Times the forward sum over atoms 1 to n of the one-based list. The gradient argument stays empty
// in this mode.
void structure_factors(benchmark::State& state, const Crystal* c) {
  Case& m = load(*c);
  std::vector<std::complex<double>> f(m.h.size());
  const auto n = static_cast<std::int64_t>(m.list.size());
  for (auto _ : state) {
    // The reset sits inside the timed loop, so each pass starts from zeros and the reported time
    // includes the fill.
    std::fill(f.begin(), f.end(), std::complex<double>{});
    benchmark::DoNotOptimize(xrdrct(m.in, false, false, 1, n, f, {}, false, false));
    // Handing over the data pointer keeps the compiler from dropping the writes to f, which
    // nothing else reads.
    benchmark::DoNotOptimize(f.data());
  }
  state.counters["atoms"] = static_cast<double>(n);
  state.counters["reflections"] = static_cast<double>(m.h.size());
  state.counters["operators"] = static_cast<double>(m.nsym);
}

// Times the reverse direction with the same constant derivative (1, 0.5) for each reflection, so
// no target function enters the measurement.
void derivatives(benchmark::State& state, const Crystal* c) {
  Case& m = load(*c);
  const auto n = static_cast<std::int64_t>(m.list.size());
  std::vector<std::complex<double>> d(m.h.size(), {1.0, 0.5});
  std::vector<double> g[5];
  // The gradients are zeroed once, before the timing starts; their values are not reported, only
  // the time to form them.
  for (auto& v : g) v.assign(m.x.size(), 0.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(xrdrct(m.in, true, false, 1, n, d, {g[0], g[1], g[2], g[3], g[4]}, false, false));
    benchmark::DoNotOptimize(g[0].data());
  }
  state.counters["atoms"] = static_cast<double>(n);
  state.counters["reflections"] = static_cast<double>(m.h.size());
}

BENCHMARK_CAPTURE(structure_factors, 3al1_2A, &k3al1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(derivatives, 3al1_2A, &k3al1)->Unit(benchmark::kMillisecond);
// This crystal has six operators against two for 3al1, so the iteration count is fixed at two
// instead of being left to the library's own search for a stable time.
BENCHMARK_CAPTURE(structure_factors, 1hpv_2A, &k1hpv)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(derivatives, 1hpv_2A, &k1hpv)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
