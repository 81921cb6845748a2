// Structure factors and coordinate derivatives by FFT at 3, 2 and 1.6 A: 1hpv in P6(1), the same in a cell 1.2 times longer along each edge, and its unit cell's 9,786 atoms five cells deep in P1.
//
// The models (heavy atoms of tests/data/pdb/1hpv.pdb with their B factors,
// four-Gaussian classes of C, N, O and S):
//   hpv    1hpv in P6(1), 29.8 A^3 per atom of the cell;
//   loose  the same asymmetric unit (orthogonal coordinates kept) in a P6(1)
//          cell of 76.08 x 76.08 x 100.56 A, 51.5 A^3 per atom: the grid,
//          not the atoms, sets the time;
//   stack  the 9,786 atoms of 1hpv's cell, five cells along c, in P1.
// Cases are /MODEL/RESOLUTION x 10/ROW: row 0 the defaults (LOOKup TRUE,
// GRIDsize 1/3, ELIMit 7, BSCAle 20); row 1 HELP's former advice for
// R <= 1e-4 (ELIMit 11.5, LOOKup FALSE); row 2 HELP's settings for the
// resolution (kRecommended below, the table of help/zeb-xray-fft).  Each
// prints R = sum||F| - |F_dir|| / sum|F_dir| against direct summation and
// the derivative error dG = max|G - G_dir| / max|G_dir|, measured once
// outside the timing (on more than 100,000 reflections every 37th).
// ZEB_XFFT_SETTINGS="ELIMit GRIDsize BSCAle" replaces row 2 (to search for
// settings); ZEB_XFFT_ACCURACY=0 leaves R and dG out (timing runs alone).
// bench/bench_xfft_peers.py runs rows 0 and 2 beside gemmi.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "unit/common/silence.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/fft/xfft.hpp"

namespace {

using namespace zeb;

// A case the transform refuses measures nothing: stop the run there.
void must(bool ok) {
  if (ok) return;
  std::fprintf(stderr, "bench_xfft: xfftup refused the case\n");
  std::abort();
}

std::string source_root() { return std::string(ZEB_SOURCE_DIR); }

// Element classes: C, N, O, S (four-Gaussian coefficients).
void fill_classes(ScatCoef& sc) {
  const double a[4][4] = {{2.31, 1.02, 1.5886, 0.865}, {12.2126, 3.1322, 2.0125, 1.1663},
                          {3.0485, 2.2868, 1.5463, 0.867}, {6.9053, 5.2034, 1.4379, 1.5863}};
  const double b[4][4] = {{20.8439, 10.2075, 0.5687, 51.6512}, {0.0057, 9.8933, 28.9975, 0.5826},
                          {13.2771, 5.7011, 0.3239, 32.9089}, {1.4679, 22.2151, 0.2536, 56.172}};
  const double c[4] = {0.2156, -11.529, 0.2508, 0.8669};
  for (std::int64_t k = 1; k <= 4; ++k) {
    for (std::size_t j = 0; j < 4; ++j) {
      sc.a[j](k) = a[k - 1][j];
      sc.b[j](k) = b[k - 1][j];
    }
    sc.c(k) = c[k - 1];
  }
}

enum Model : std::int64_t { kHpv = 0, kLoose = 1, kStack = 2 };
constexpr const char* kModelName[] = {"1hpv", "1hpv_loose", "P1_stack"};
constexpr double kLooseScale = 1.2;  // the loose cell's edges over 1hpv's
constexpr int kDepth = 5;            // cells of the stack along c

struct Case {
  std::vector<std::int64_t> sel, h, k, l, list, classes;
  std::vector<double> w, x, y, z, b, q;
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(static_cast<std::size_t>(XRMSYM * 12), 0);
  ScatCoef sc;
  FftModel in;
  std::vector<double> gx, gy, gz;

  Case(Model model, double dmin) {
    fill_classes(sc);
    const double grow = model == kLoose ? kLooseScale : 1.0;
    const int depth = model == kStack ? kDepth : 1;
    std::array<double, 9> cell{63.4 * grow, 63.4 * grow, 83.8 * grow * depth, 90, 90, 120, 0, 0, 0};
    CellMatrix o2f{}, f2o{};
    double vol = 0;
    xrfrac_compute(cell, o2f, f2o, vol);
    std::array<double, 9> unit{63.4, 63.4, 83.8, 90, 90, 120, 0, 0, 0};
    CellMatrix uo2f{}, uf2o{};
    double uvol = 0;
    xrfrac_compute(unit, uo2f, uf2o, uvol);
    // P6(1): the rotations about c by k 60 degrees and translations k c / 6.
    const int rot[6][4] = {{1, 0, 0, 1}, {1, -1, 1, 0}, {0, -1, 1, -1}, {-1, 0, 0, -1}, {-1, 1, -1, 0}, {0, 1, -1, 1}};
    const int nsym = model == kStack ? 1 : 6;
    auto set_op = [&](std::int64_t s, int op) {
      auto at = [&](std::int64_t i, std::int64_t j) -> std::int64_t& {
        return symmop[static_cast<std::size_t>((s - 1) + XRMSYM * ((i - 1) + 3 * (j - 1)))];
      };
      at(1, 1) = rot[op][0];
      at(1, 2) = rot[op][1];
      at(2, 1) = rot[op][2];
      at(2, 2) = rot[op][3];
      at(3, 3) = 1;
      at(3, 4) = (4 * op) % 24;
    };
    for (int s = 0; s < nsym; ++s) set_op(s + 1, s);
    std::ifstream pdb(source_root() + "/tests/data/pdb/1hpv.pdb");
    std::vector<std::array<double, 5>> atoms;  // x y z (fractional in 1hpv's cell), B, class
    for (std::string line; std::getline(pdb, line);) {
      if (line.rfind("ATOM", 0) != 0 && line.rfind("HETATM", 0) != 0) continue;
      const char e = line.size() > 77 ? line[77] : line[13];
      const double cls = e == 'N' ? 2 : e == 'O' ? 3 : e == 'S' ? 4 : 1;
      const double X = std::stod(line.substr(30, 8)), Y = std::stod(line.substr(38, 8)), Z = std::stod(line.substr(46, 8));
      std::array<double, 3> f{};
      for (std::size_t i = 0; i < 3; ++i) f[i] = uo2f[i] * X + uo2f[i + 3] * Y + uo2f[i + 6] * Z;
      atoms.push_back({f[0], f[1], f[2], std::stod(line.substr(60, 6)), cls});
    }
    auto add_orthogonal = [&](const std::array<double, 3>& o, double bf, double cls) {
      list.push_back(static_cast<std::int64_t>(list.size()) + 1);
      classes.push_back(static_cast<std::int64_t>(cls));
      x.push_back(o[0]);
      y.push_back(o[1]);
      z.push_back(o[2]);
      b.push_back(bf);
      q.push_back(1.0);
      w.push_back(1.0);
    };
    auto orthogonal = [](const CellMatrix& m, const std::array<double, 3>& f) {
      return std::array<double, 3>{m[0] * f[0] + m[3] * f[1] + m[6] * f[2], m[1] * f[0] + m[4] * f[1] + m[7] * f[2],
                                   m[2] * f[0] + m[5] * f[1] + m[8] * f[2]};
    };
    for (const auto& a : atoms) {
      if (model != kStack) {
        add_orthogonal(orthogonal(uf2o, {a[0], a[1], a[2]}), a[3], a[4]);
        continue;
      }
      for (int op = 0; op < 6; ++op)
        for (int c = 0; c < depth; ++c) {
          const double fx = rot[op][0] * a[0] + rot[op][1] * a[1], fy = rot[op][2] * a[0] + rot[op][3] * a[1];
          const double fz = a[2] + op / 6.0;
          add_orthogonal(orthogonal(f2o, {fx, fy, (fz - std::floor(fz) + c) / depth}), a[3], a[4]);
        }
    }
    // Reflections to dmin: a half sphere in P1, h, k, l >= 0 in P6(1).
    const bool p1 = model == kStack;
    std::array<std::int64_t, 3> lim{};
    for (std::size_t i = 0; i < 3; ++i) lim[i] = static_cast<std::int64_t>(cell[i] / dmin * 1.2) + 1;
    for (std::int64_t H = p1 ? -lim[0] : 0; H <= lim[0]; ++H)
      for (std::int64_t K = p1 ? -lim[1] : 0; K <= lim[1]; ++K)
        for (std::int64_t L = 0; L <= lim[2]; ++L) {
          if (p1 && L == 0 && (K < 0 || (K == 0 && H < 0))) continue;
          if (H == 0 && K == 0 && L == 0) continue;
          double s2 = 0;
          for (std::size_t j = 0; j < 3; ++j) {
            const double v = o2f[3 * j] * H + o2f[1 + 3 * j] * K + o2f[2 + 3 * j] * L;
            s2 += v * v;
          }
          if (s2 > 1.0 / (dmin * dmin)) continue;
          h.push_back(H);
          k.push_back(K);
          l.push_back(L);
          sel.push_back(1);
        }
    in.sel = sel;
    in.h = h;
    in.k = k;
    in.l = l;
    in.list = list;
    in.classes = classes;
    in.weight = w;
    in.x = x;
    in.y = y;
    in.z = z;
    in.b = b;
    in.q = q;
    in.scat = &sc;
    in.symmop = symmop;
    in.nsym = nsym;
    in.cell = cell;
    in.mapres = dmin;
    in.volume = vol;
    in.o2f = o2f;
    in.f2o = f2o;
    gx.assign(x.size(), 0.0);
    gy.assign(x.size(), 0.0);
    gz.assign(x.size(), 0.0);
  }
};

Case& model_case(std::int64_t model, std::int64_t tenths) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<Case>> cases;
  auto& c = cases[{model, tenths}];
  if (!c) c = std::make_unique<Case>(static_cast<Model>(model), static_cast<double>(tenths) / 10.0);
  return *c;
}

struct Settings {
  bool lookup;
  double elimit, gridsize, bscale;
};

// HELP's settings for R <= 1e-4 (help/zeb-xray-fft, measured to 1.2 A): the
// first row whose resolution is at or below dmin.  LOOKup FALSE.
struct Recommended {
  double dmin, elimit, gridsize, bscale;
};
constexpr Recommended kRecommended[] = {
    {2.4, 13.0, 0.33, 40.0},
    {1.8, 13.0, 0.4, 40.0},
    {0.0, 16.0, 0.45, 40.0},
};

Settings settings(std::int64_t row, double dmin) {
  const CoXfft d{};
  if (row == 0) return {true, d.ELIMIT, d.GRIDSIZE, d.BSCALEFACTOR};
  if (row == 1) return {false, 11.5, d.GRIDSIZE, d.BSCALEFACTOR};
  Settings s{false, 0, 0, 0};
  for (const Recommended& r : kRecommended)
    if (dmin >= r.dmin - 1e-9) {
      s = {false, r.elimit, r.gridsize, r.bscale};
      break;
    }
  if (const char* e = std::getenv("ZEB_XFFT_SETTINGS")) std::sscanf(e, "%lf %lf %lf", &s.elimit, &s.gridsize, &s.bscale);
  return s;
}
void apply(const Settings& s, Case& c) {
  xfftin();
  ioxfft().MEMORY = 2000000000;
  c.in.lookup = s.lookup;
  coxfft().ELIMIT = s.elimit;
  coxfft().GRIDSIZE = s.gridsize;
  coxfft().BSCALEFACTOR = s.bscale;
}

// The energy term's dT/dF for structure factors f.
std::complex<double> dtdf(std::complex<double> f) { return std::conj(f) / (1.0 + std::abs(f)); }

struct Accuracy {
  double r = 0.0, g = 0.0;
};
Accuracy accuracy(Case& c, const Settings& s) {
  const std::size_t nrefl = c.h.size();
  const std::size_t every = nrefl > 100000 ? 37 : 1;
  std::vector<std::int64_t> sel(nrefl, 0);
  for (std::size_t r = 0; r < nrefl; r += every) sel[r] = 1;
  const auto n = static_cast<std::int64_t>(c.list.size());
  DirectSum ds;
  ds.testflags = sel, ds.h = c.h, ds.k = c.k, ds.l = c.l, ds.list = c.list, ds.classes = c.classes;
  ds.weight = c.w, ds.x = c.x, ds.y = c.y, ds.z = c.z, ds.b = c.b, ds.q = c.q, ds.scat = &c.sc;
  ds.orthtofrac = c.in.o2f;
  ds.ops = sf_operators(1, c.in.nsym, c.symmop, c.in.o2f);
  std::vector<std::complex<double>> fd(nrefl), ff(nrefl), dd(nrefl), df(nrefl);
  std::vector<double> g0[3], g1[3];
  for (auto* g : {g0, g1})
    for (std::size_t i = 0; i < 3; ++i) g[i].assign(c.x.size(), 0.0);
  FftModel in = c.in;
  in.sel = sel;
  apply(s, c);
  in.lookup = c.in.lookup;
  {
    test::Silence quiet;
    benchmark::DoNotOptimize(xrdrct(ds, false, false, 1, n, fd, {}, false, false));
    must(xfftup(false, false, 1, n, in, ff, {}));
    for (std::size_t r = 0; r < nrefl; ++r) dd[r] = df[r] = sel[r] != 0 ? dtdf(fd[r]) : 0.0;
    benchmark::DoNotOptimize(xrdrct(ds, true, false, 1, n, dd, {g0[0], g0[1], g0[2], {}, {}}, false, false));
    must(xfftup(true, false, 1, n, in, df, FftDerivs{g1[0], g1[1], g1[2], {}, {}}));
  }
  double num = 0.0, den = 0.0, gmax = 0.0, dg = 0.0;
  for (std::size_t r = 0; r < nrefl; ++r)
    if (sel[r] != 0) num += std::abs(std::abs(ff[r]) - std::abs(fd[r])), den += std::abs(fd[r]);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t a = 0; a < c.x.size(); ++a)
      gmax = std::max(gmax, std::abs(g0[i][a])), dg = std::max(dg, std::abs(g1[i][a] - g0[i][a]));
  return Accuracy{num / den, dg / gmax};
}

// Structure factors, then the coordinate derivatives of sum Re(conj(D) F)
// for a D per reflection: one energy-term evaluation.
void BM_XfftSfAndDerivatives(benchmark::State& state) {
  const std::int64_t model = state.range(0), tenths = state.range(1);
  Case& c = model_case(model, tenths);
  const Settings s = settings(state.range(2), static_cast<double>(tenths) / 10.0);
  const char* acc_env = std::getenv("ZEB_XFFT_ACCURACY");
  const bool measure = acc_env == nullptr || std::strcmp(acc_env, "0") != 0;
  const Accuracy acc = measure ? accuracy(c, s) : Accuracy{};
  apply(s, c);
  std::vector<std::complex<double>> f(c.h.size()), d(c.h.size());
  for (auto _ : state) {
    test::Silence quiet;
    std::fill(f.begin(), f.end(), std::complex<double>{});
    must(xfftup(false, false, 1, static_cast<std::int64_t>(c.list.size()), c.in, f, {}));
    for (std::size_t r = 0; r < d.size(); ++r) d[r] = dtdf(f[r]);
    must(xfftup(true, false, 1, static_cast<std::int64_t>(c.list.size()), c.in, d, FftDerivs{c.gx, c.gy, c.gz, {}, {}}));
    benchmark::DoNotOptimize(c.gx.data());
  }
  state.counters["atoms"] = static_cast<double>(c.list.size());
  state.counters["reflections"] = static_cast<double>(c.h.size());
  if (measure) {
    state.counters["R"] = acc.r;
    state.counters["dG"] = acc.g;
  }
  char label[160];
  std::snprintf(label, sizeof label, "%s %.1f A: %sELIMit %g GRIDsize %.4g BSCAle %g", kModelName[model],
                static_cast<double>(tenths) / 10.0, s.lookup ? "LOOKup " : "", s.elimit, s.gridsize, s.bscale);
  state.SetLabel(label);
  xfftin();
}

void cases(benchmark::internal::Benchmark* b) {
  for (std::int64_t model : {kHpv, kLoose, kStack})
    for (std::int64_t tenths : {30, 20, 16})
      for (std::int64_t row : {0, 1, 2}) b->Args({model, tenths, row});
}
BENCHMARK(BM_XfftSfAndDerivatives)->Apply(cases)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
