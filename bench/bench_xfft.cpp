// Structure factors and coordinate derivatives by FFT: 1hpv in P6(1) and its unit cell's 9,786 atoms five cells deep in P1 (48,930 atoms), at 2 A.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "unit/common/silence.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;

std::string source_root() {
  return std::string(ZEB_SOURCE_DIR);
}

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

struct Case {
  std::vector<std::int64_t> sel, h, k, l, list, classes;
  std::vector<double> w, x, y, z, b, q;
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(static_cast<std::size_t>(XRMSYM * 12), 0);
  ScatCoef sc;
  FftModel in;
  std::vector<double> gx, gy, gz;

  // 1hpv's heavy atoms in P6(1); with `depth` > 0 its six copies in the cell
  // written out as atoms, stacked `depth` cells along c, in P1.
  explicit Case(int depth) {
    fill_classes(sc);
    std::array<double, 9> cell{63.4, 63.4, 83.8 * std::max(depth, 1), 90, 90, 120, 0, 0, 0};
    CellMatrix o2f{}, f2o{};
    double vol = 0;
    xrfrac_compute(cell, o2f, f2o, vol);
    std::array<double, 9> unit{63.4, 63.4, 83.8, 90, 90, 120, 0, 0, 0};
    CellMatrix uo2f{}, uf2o{};
    double uvol = 0;
    xrfrac_compute(unit, uo2f, uf2o, uvol);
    // P6(1): the rotations about c by k 60 degrees and translations k c / 6.
    const int rot[6][4] = {{1, 0, 0, 1}, {1, -1, 1, 0}, {0, -1, 1, -1}, {-1, 0, 0, -1}, {-1, 1, -1, 0}, {0, 1, -1, 1}};
    const int nsym = depth > 0 ? 1 : 6;
    auto set_op = [&](std::int64_t s, int k) {
      auto at = [&](std::int64_t i, std::int64_t j) -> std::int64_t& {
        return symmop[static_cast<std::size_t>((s - 1) + XRMSYM * ((i - 1) + 3 * (j - 1)))];
      };
      at(1, 1) = rot[k][0];
      at(1, 2) = rot[k][1];
      at(2, 1) = rot[k][2];
      at(2, 2) = rot[k][3];
      at(3, 3) = 1;
      at(3, 4) = (4 * k) % 24;
    };
    for (int s = 0; s < nsym; ++s) set_op(s + 1, s);
    std::ifstream pdb(source_root() + "/tests/data/pdb/1hpv.pdb");
    std::vector<std::array<double, 5>> atoms;  // frac x y z, B, class
    for (std::string line; std::getline(pdb, line);) {
      if (line.rfind("ATOM", 0) != 0 && line.rfind("HETATM", 0) != 0) continue;
      const char e = line.size() > 77 ? line[77] : line[13];
      const double cls = e == 'N' ? 2 : e == 'O' ? 3 : e == 'S' ? 4 : 1;
      const double X = std::stod(line.substr(30, 8)), Y = std::stod(line.substr(38, 8)), Z = std::stod(line.substr(46, 8));
      std::array<double, 3> f{};
      for (std::size_t i = 0; i < 3; ++i) f[i] = uo2f[i] * X + uo2f[i + 3] * Y + uo2f[i + 6] * Z;
      atoms.push_back({f[0], f[1], f[2], std::stod(line.substr(60, 6)), cls});
    }
    auto add = [&](const std::array<double, 3>& frac, double bf, double cls) {
      list.push_back(static_cast<std::int64_t>(list.size()) + 1);
      classes.push_back(static_cast<std::int64_t>(cls));
      x.push_back(f2o[0] * frac[0] + f2o[3] * frac[1] + f2o[6] * frac[2]);
      y.push_back(f2o[1] * frac[0] + f2o[4] * frac[1] + f2o[7] * frac[2]);
      z.push_back(f2o[2] * frac[0] + f2o[5] * frac[1] + f2o[8] * frac[2]);
      b.push_back(bf);
      q.push_back(1.0);
      w.push_back(1.0);
    };
    for (const auto& a : atoms) {
      if (depth == 0) {
        add({a[0], a[1], a[2]}, a[3], a[4]);
        continue;
      }
      for (int k = 0; k < 6; ++k)
        for (int c = 0; c < depth; ++c) {
          const double fx = rot[k][0] * a[0] + rot[k][1] * a[1], fy = rot[k][2] * a[0] + rot[k][3] * a[1];
          const double fz = a[2] + k / 6.0;
          add({fx, fy, (fz - std::floor(fz) + c) / depth}, a[3], a[4]);
        }
    }
    // Reflections to 2 A: a half sphere in P1, h, k, l >= 0 in P6(1).
    const std::int64_t hm = 40, km = 40, lm = 45 * std::max(depth, 1);
    for (std::int64_t H = depth > 0 ? -hm : 0; H <= hm; ++H)
      for (std::int64_t K = depth > 0 ? -km : 0; K <= km; ++K)
        for (std::int64_t L = 0; L <= lm; ++L) {
          if (depth > 0 && L == 0 && (K < 0 || (K == 0 && H < 0))) continue;
          if (H == 0 && K == 0 && L == 0) continue;
          double s2 = 0;
          for (std::size_t j = 0; j < 3; ++j) {
            const double v = o2f[3 * j] * H + o2f[1 + 3 * j] * K + o2f[2 + 3 * j] * L;
            s2 += v * v;
          }
          if (s2 > 0.25) continue;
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
    in.mapres = 2.0;
    in.volume = vol;
    in.o2f = o2f;
    in.f2o = f2o;
    gx.assign(x.size(), 0.0);
    gy.assign(x.size(), 0.0);
    gz.assign(x.size(), 0.0);
  }
};

Case& hpv() {
  static Case c(0);
  return c;
}
Case& big() {
  static Case c(5);
  return c;
}

// The settings of a case: range(0) picks one.  0 the defaults (LOOKup);
// 1 ELIMit 10, GRIDsize 1/4 without the table; 2 the settings that bring R
// against direct summation to 1e-4 or less.  ZEB_XFFT_SETTINGS="ELIMit
// GRIDsize BSCAlefactor" replaces row 2 (LOOKup FALSE), to search for them.
struct Settings {
  bool lookup;
  double elimit, gridsize, bscale;
};
Settings settings(std::int64_t row) {
  const CoXfft d{};
  if (row == 0) return {true, d.ELIMIT, d.GRIDSIZE, d.BSCALEFACTOR};
  if (row == 1) return {false, 10.0, 0.25, d.BSCALEFACTOR};
  Settings s{false, 11.5, 1.0 / 3.0, d.BSCALEFACTOR};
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

// The accuracy of a setting against direct summation, measured once per case
// and row outside the timing: R = sum||F| - |F_dir|| / sum|F_dir| and the
// derivative error max|G - G_dir| / max|G_dir|.  On more than 100,000
// reflections every 37th (the derivatives of a target of those alone).
struct Accuracy {
  double r = 0.0, g = 0.0;
};
Accuracy accuracy(Case& c, std::int64_t row) {
  static std::map<std::pair<const Case*, std::int64_t>, Accuracy> done;
  const auto key = std::make_pair(&c, row);
  if (auto it = done.find(key); it != done.end()) return it->second;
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
  apply(settings(row), c);
  in.lookup = c.in.lookup;
  {
    test::Silence quiet;
    xrdrct(ds, false, false, 1, n, fd, {}, false, false);
    xfftup(false, false, 1, n, in, ff, {});
    for (std::size_t r = 0; r < nrefl; ++r) dd[r] = df[r] = sel[r] != 0 ? dtdf(fd[r]) : 0.0;
    xrdrct(ds, true, false, 1, n, dd, {g0[0], g0[1], g0[2], {}, {}}, false, false);
    xfftup(true, false, 1, n, in, df, FftDerivs{g1[0], g1[1], g1[2], {}, {}});
  }
  double num = 0.0, den = 0.0, gmax = 0.0, dg = 0.0;
  for (std::size_t r = 0; r < nrefl; ++r)
    if (sel[r] != 0) num += std::abs(std::abs(ff[r]) - std::abs(fd[r])), den += std::abs(fd[r]);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t a = 0; a < c.x.size(); ++a)
      gmax = std::max(gmax, std::abs(g0[i][a])), dg = std::max(dg, std::abs(g1[i][a] - g0[i][a]));
  return done[key] = Accuracy{num / den, dg / gmax};
}

// Structure factors, then the coordinate derivatives of sum Re(conj(D) F)
// for a D per reflection: one energy-term evaluation.
void run(benchmark::State& state, Case& c) {
  const Accuracy acc = accuracy(c, state.range(0));
  apply(settings(state.range(0)), c);
  std::vector<std::complex<double>> f(c.h.size()), d(c.h.size());
  for (auto _ : state) {
    test::Silence quiet;
    std::fill(f.begin(), f.end(), std::complex<double>{});
    xfftup(false, false, 1, static_cast<std::int64_t>(c.list.size()), c.in, f, {});
    for (std::size_t r = 0; r < d.size(); ++r) d[r] = dtdf(f[r]);
    xfftup(true, false, 1, static_cast<std::int64_t>(c.list.size()), c.in, d, FftDerivs{c.gx, c.gy, c.gz, {}, {}});
    benchmark::DoNotOptimize(c.gx.data());
  }
  state.counters["atoms"] = static_cast<double>(c.list.size());
  state.counters["reflections"] = static_cast<double>(c.h.size());
  state.counters["R"] = acc.r;
  state.counters["dG"] = acc.g;
  const Settings s = settings(state.range(0));
  state.SetLabel(std::string(s.lookup ? "LOOKup " : "") + "ELIMit " + std::to_string(s.elimit).substr(0, 5) +
                 " GRIDsize " + std::to_string(s.gridsize).substr(0, 6) + " BSCAle " + std::to_string(s.bscale).substr(0, 5));
  xfftin();
}

void BM_XfftSfAndDerivatives1hpv(benchmark::State& state) { run(state, hpv()); }
void BM_XfftSfAndDerivatives50k(benchmark::State& state) { run(state, big()); }

BENCHMARK(BM_XfftSfAndDerivatives1hpv)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XfftSfAndDerivatives50k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
