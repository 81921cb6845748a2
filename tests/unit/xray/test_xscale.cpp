// The scaling engine: operand access, scale model, overall scale, restriction, the cycle's edge cases, and scipy/numpy/gemmi results.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "xray/scaling/xscale.hpp"

namespace {

using namespace zeb;
using Cx = std::complex<double>;

// Reflections, columns and a cell; each column one listed set.
struct Data {
  std::vector<std::int64_t> h, k, l;
  std::vector<std::vector<Cx>> comp;
  std::vector<std::vector<double>> real;
  std::array<double, 9> cell{10, 10, 10, 90, 90, 90, 0, 0, 0};
  CellMatrix xrtr{}, xrintr{};
  double volume = 0.0;
  ScaleSource src;

  void finish_cell() { xrfrac_compute(cell, xrtr, xrintr, volume); }
  // Listed sets: 'R' the next real column, 'C' the next complex column.
  void list(const std::string& kinds) {
    src.columns.clear();
    std::size_t ic = 0, ir = 0;
    for (char t : kinds) {
      SetColumn c;
      if (t == 'R') c.type = 2, c.real = real[ir++];
      else c.type = 1, c.comp = comp[ic++];
      src.columns.push_back(c);
    }
  }
  std::vector<std::int64_t> all() const {
    std::vector<std::int64_t> s;
    for (std::size_t r = 1; r <= h.size(); ++r) s.push_back(static_cast<std::int64_t>(r));
    return s;
  }
  ScaleModel model(std::int64_t nset, bool aniso = false) const {
    ScaleModel m;
    m.nset = nset;
    m.itarg = 1;
    m.np = aniso ? 7 : 2;
    m.aniso = aniso;
    m.abcs = {cell[6], cell[7], cell[8]};
    m.xrtr = xrtr;
    m.h = h, m.k = k, m.l = l;
    m.source = &src;
    return m;
  }
};

// (h, 0, 0), h = 1..n, of a 10 A cube: s^2 = h^2 / 100.  Target |F1| =
// 3 exp(-10 s^2 / 4) |F2|, F2 = 100 exp(-s^2) (1 + 0.1 h) e^(i h).
Data axis(int n = 12) {
  Data d;
  d.comp.resize(2);
  d.real.resize(1);
  for (int h = 1; h <= n; ++h) {
    const double s2 = h * h / 100.0;
    d.h.push_back(h), d.k.push_back(0), d.l.push_back(0);
    const Cx f2 = std::polar(100.0 * std::exp(-s2) * (1 + 0.1 * h), 1.0 * h);
    d.comp[0].push_back(f2);
    d.comp[1].push_back(Cx{0.0, 0.0});
    d.real[0].push_back(3.0 * std::exp(-10.0 * s2 / 4.0) * std::abs(f2));
  }
  d.finish_cell();
  d.list("RC");
  return d;
}

// One run of the engine over data d; the K and B tables by data-set number.
struct EngineRun {
  std::vector<double> kscal, bscal;
  std::vector<std::string> labels;
  ScaleRun run;
  EngineRun(Data& d, std::int64_t nset, bool aniso = false) {
    kscal.assign(static_cast<std::size_t>(nset), FREE_MARK);
    bscal.assign(static_cast<std::size_t>(nset * (aniso ? 6 : 1)), FREE_MARK);
    labels.assign(static_cast<std::size_t>(nset), "S     ");
    kscal[0] = -1.0;
    for (int j = 0; j < (aniso ? 6 : 1); ++j) bscal[static_cast<std::size_t>(j)] = 0.0;
    run.kscal = kscal;
    run.bscal = bscal;
    run.h = d.h, run.k = d.k, run.l = d.l;
    run.nset = nset;
    run.itarg = 1;
    for (std::int64_t n = 1; n <= nset; ++n) run.nnset.push_back(n);
    run.source = &d.src;
    run.labels = labels;
    run.prlev = 99;
    run.qaniso = aniso;
    run.xrtr = d.xrtr;
    run.cell = d.cell;
    run.cellvolume = d.volume;
  }
};

// The cycle alone, with its work arrays.
struct Cycle {
  std::vector<Cx> fset;
  std::vector<double> param, dvec, psave, workmat, normat, dscale;
  std::vector<std::int64_t> ifix, ifree, nnset;
  std::vector<std::string> labels;
  ScaleCycle c;
  Cycle(std::int64_t nset, std::int64_t np, std::vector<double> p, std::vector<std::int64_t> fix) {
    const std::size_t npt = static_cast<std::size_t>(nset * np);
    fset.resize(static_cast<std::size_t>(nset));
    param = std::move(p);
    ifix = std::move(fix);
    dvec.resize(npt + 1), psave.resize(npt), workmat.resize(npt * (npt + 1)), normat.resize(npt * (npt + 1));
    dscale.resize(npt + 1), ifree.resize(npt + 1);
    for (std::int64_t n = 1; n <= nset; ++n) nnset.push_back(n);
    labels.assign(static_cast<std::size_t>(nset), "S     ");
    c.prlev = 99;
    c.nnset = nnset, c.labels = labels, c.fset = fset;
    c.param = param, c.dvec = dvec, c.psave = psave, c.workmat = workmat, c.normat = normat, c.dscale = dscale;
    c.ifix = ifix, c.ifree = ifree;
  }
};

TEST(ScaleOperands, ColumnsByTypeAndTheStack) {
  const std::vector<std::int64_t> ints{4, 7};
  const std::vector<double> reals{1.0, 2.5};
  const std::vector<Cx> comps{{1, 2}, {3, -4}};
  std::vector<SetColumn> cols(4);
  cols[0].type = 3, cols[0].inte = ints;
  cols[1].type = 2, cols[1].real = reals;
  cols[2].type = 1, cols[2].comp = comps;
  cols[3].type = 0;  // an object type the engine does not read
  std::array<Cx, 4> f;
  f.fill({9, 9});
  xscdraw(2, f, cols);
  EXPECT_EQ(f[0], Cx(7, 0));
  EXPECT_EQ(f[1], Cx(2.5, 0));
  EXPECT_EQ(f[2], Cx(3, -4));
  EXPECT_EQ(f[3], Cx(0, 0));
  // Two sets from the top of five levels of 3 rows: levels 4 and 5, row of r.
  std::vector<Cx> stack(15);
  for (std::size_t i = 0; i < stack.size(); ++i) stack[i] = {static_cast<double>(i), 0};
  const std::vector<std::int64_t> rowmap{3, 1};
  ScaleSource s;
  s.stack = true, s.value_stack = stack, s.stklev = 5, s.stkrow = 3, s.rowmap = rowmap;
  std::array<Cx, 2> g;
  xscstack(1, g, s);
  EXPECT_EQ(g[0], Cx(11, 0));  // row 3 of level 4
  EXPECT_EQ(g[1], Cx(14, 0));  // row 3 of level 5
}

TEST(ScaleModel, ScaledValuesAndStatistics) {
  Data d = axis();
  d.real[0] = {};
  for (const Cx& f : d.comp[0]) d.real[0].push_back(std::abs(f));
  d.list("RC");
  const ScaleModel m = d.model(2);
  std::array<Cx, 2> f;
  Cx ft, fc;
  // B = 20 scales by exp(-5 s^2): at h = 5 (d = 2 A, s^2 = 0.25) by exp(-1.25).
  const std::vector<double> p{-1, 0, 1, 20};
  const double s2 = xscfcal(m, 5, f, p, ft, fc);
  EXPECT_DOUBLE_EQ(s2, 0.25);
  EXPECT_NEAR(std::abs(fc), std::exp(-1.25) * std::abs(d.comp[0][4]), 1e-12);
  EXPECT_NEAR(std::abs(ft), std::abs(d.comp[0][4]), 1e-12);  // the target's K of -1 leaves its modulus
  // Identical amplitudes: R and T are 0; no boundary: the range results are 0.
  OverallScale o;
  ScaleSums sums;
  const std::vector<std::int64_t> sel = d.all();
  ASSERT_FALSE(xscffko(m, o, sums, f, std::vector<double>{-1, 0, 1, 0}, sel));
  EXPECT_NEAR(o.ffk, 1.0, 1e-12);
  ScaleStats st = xsctarg(m, o, sums, f, std::vector<double>{-1, 0, 1, 0}, sel);
  EXPECT_NEAR(st.rfactor, 0.0, 1e-12);
  EXPECT_NEAR(st.target, 0.0, 1e-12);
  EXPECT_EQ(st.rlow, 0.0);
  EXPECT_EQ(st.thigh, 0.0);
  // Doubling the model's K with the scale held at 1: R = 1, T = 1.
  st = xsctarg(m, o, sums, f, std::vector<double>{-1, 0, 2, 0}, sel);
  EXPECT_NEAR(st.rfactor, 1.0, 1e-12);
  EXPECT_NEAR(st.target, 1.0, 1e-12);
  // The anisotropic model with B11 = B22 = B33 = B in an orthogonal cell is the isotropic one.
  const ScaleModel ma = d.model(2, true);
  Cx fta, fca;
  xscfcal(ma, 7, f, std::vector<double>{-1, 0, 0, 0, 0, 0, 0, 1.3, 17, 17, 17, 0, 0, 0}, fta, fca);
  xscfcal(m, 7, f, std::vector<double>{-1, 0, 1.3, 17}, ft, fc);
  EXPECT_NEAR(std::abs(fca), std::abs(fc), 1e-12 * std::abs(fc));
}

TEST(ScaleOverall, SplitAtABoundaryAndZeroSums) {
  Data d = axis();
  const ScaleModel m = d.model(2);
  std::array<Cx, 2> f;
  ScaleSums sums;
  const std::vector<double> p{-1, 0, 1, 10};  // the model then fits 3 times over
  const std::vector<std::int64_t> sel = d.all();
  struct Case {
    const char* what;
    double resk;
    bool err;
    double ffk1, ffk2;
    double sumlow_reflections;  // how many reflections fall below the boundary
  };
  const Case cases[] = {
      // s^2 of h = 5 is 0.25 exactly: it belongs to the high range.
      {"boundary at h = 5", 0.25, false, 3.0, 3.0, 4},
      {"every reflection high", 0.001, true, 0.0, 3.0, 0},
      {"every reflection low", 10.0, true, 3.0, 0.0, 12},
  };
  for (const Case& c : cases) {
    OverallScale o;
    o.resk = c.resk;
    EXPECT_EQ(xscffko(m, o, sums, f, p, sel), c.err) << c.what;
    EXPECT_NEAR(o.ffk, 3.0, 1e-10) << c.what;
    EXPECT_NEAR(o.ffk1, c.ffk1, 1e-10) << c.what;
    EXPECT_NEAR(o.ffk2, c.ffk2, 1e-10) << c.what;
    double low = 0;
    for (int h = 1; h <= c.sumlow_reflections; ++h) low += d.real[0][static_cast<std::size_t>(h - 1)];
    EXPECT_NEAR(sums.sumlow, low, 1e-9) << c.what;
  }
  // No reflection, or a model of zeros: FFK stays, the error is set.
  OverallScale o;
  o.ffk = 0.7;
  EXPECT_TRUE(xscffko(m, o, sums, f, p, std::vector<std::int64_t>{}));
  EXPECT_EQ(o.ffk, 0.7);
  EXPECT_TRUE(xscffko(m, o, sums, f, std::vector<double>{-1, 0, 0, 0}, sel));
  EXPECT_EQ(o.ffk, 0.7);
  EXPECT_GT(sums.sumo2, 0.0);
}

TEST(ScaleRestriction, ByReciprocalCell) {
  // B11 B22 B33 B12 B13 B23 of set 2; set 1 is the target and is never touched.
  const std::array<double, 6> b{1, 2, 6, 4, 5, 9};
  struct Case {
    const char* what;
    std::array<double, 3> abcs, cabgs;
    const char* restrc;
    bool qiso;
    std::array<double, 6> want;
  };
  const Case cases[] = {
      {"cubic", {0.1, 0.1, 0.1}, {0, 0, 0}, "ALL ", true, {3, 3, 3, 0, 0, 0}},
      {"rhombohedral", {0.1, 0.1, 0.1}, {0.2, 0.2, 0.2}, "ALL ", true, {3, 3, 3, 6, 6, 6}},
      {"monoclinic", {0.1, 0.2, 0.3}, {0, -0.25, 0}, "ALL ", true, {1, 2, 6, 0, 5, 0}},
      {"tetragonal OFFD", {0.1, 0.1, 0.3}, {0, 0, 0}, "OFFD", true, {1, 2, 6, 0, 0, 0}},
      {"tetragonal ALL", {0.1, 0.1, 0.3}, {0, 0, 0}, "ALL ", true, {1.5, 1.5, 6, 0, 0, 0}},
      {"b* = c*", {0.3, 0.1, 0.1}, {0, 0, 0}, "ALL ", true, {1, 4, 4, 0, 0, 0}},
      {"c* = a*", {0.1, 0.3, 0.1}, {0, 0, 0}, "ALL ", true, {3.5, 2, 3.5, 0, 0, 0}},
      {"none", {0.1, 0.1, 0.1}, {0, 0, 0}, "    ", true, {1, 2, 6, 4, 5, 9}},
      {"traceless", {0.1, 0.2, 0.3}, {0.3, 0.4, 0.5}, "    ", false, {-2, -1, 3, 4, 5, 9}},
      {"cubic traceless", {0.1, 0.1, 0.1}, {0, 0, 0}, "ALL ", false, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<double> v{-1, 7, 7, 7, 7, 7, 7, 1};
    v.insert(v.end(), b.begin(), b.end());
    xscrstrc(c.restrc, 2, 1, 7, v, c.abcs, c.cabgs, c.qiso);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(v[i], i == 0 ? -1 : 7) << c.what;
    EXPECT_EQ(v[7], 1) << c.what;
    for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(v[8 + j], c.want[j], 1e-12) << c.what << " element " << j;
  }
}

// The fixture of the scipy, numpy and gemmi results (gen_xscale_oracle.py).
struct Oracle {
  Data d;
  std::map<std::string, std::vector<double>> fit;
  std::map<std::string, std::vector<double>> shift;  // "ISO 0" ...
  struct Group {
    std::string name;
    std::array<double, 6> cell;
    std::vector<std::array<int, 9>> rot;
  };
  std::vector<Group> groups;
};

Oracle read_oracle() {
  Oracle o;
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/xray/xscale_oracle.txt");
  EXPECT_TRUE(in.good()) << "xscale_oracle.txt missing";
  o.d.comp.resize(2);
  o.d.real.resize(2);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string tag;
    s >> tag;
    if (tag == "CELL") {
      for (int i = 0; i < 6; ++i) s >> o.d.cell[static_cast<std::size_t>(i)];
    } else if (tag == "REFL") {
      std::int64_t h, k, l;
      double f1, a, b, c, e, f4;
      s >> h >> k >> l >> f1 >> a >> b >> c >> e >> f4;
      o.d.h.push_back(h), o.d.k.push_back(k), o.d.l.push_back(l);
      o.d.real[0].push_back(f1), o.d.real[1].push_back(f4);
      o.d.comp[0].push_back({a, b}), o.d.comp[1].push_back({c, e});
    } else if (tag == "FIT" || tag == "SHIFT") {
      std::string key, diag;
      s >> key;
      if (tag == "SHIFT") s >> diag, key += " " + diag;
      std::vector<double> v;
      double x;
      while (s >> x) v.push_back(x);
      (tag == "FIT" ? o.fit : o.shift)[key] = v;
    } else if (tag == "GROUP") {
      Oracle::Group g;
      s >> g.name;
      for (double& c : g.cell) s >> c;
      o.groups.push_back(g);
    } else if (tag == "ROT") {
      std::array<int, 9> r{};
      for (int& v : r) s >> v;
      o.groups.back().rot.push_back(r);
    }
  }
  o.d.finish_cell();
  return o;
}

// The parameters at the minimum equal scipy.optimize.least_squares on the
// same residual (the overall scale folded into the K, as the update does).
TEST(ScaleOracle, FitEqualsScipy) {
  Oracle o = read_oracle();
  ASSERT_GT(o.d.h.size(), 100u);
  const std::vector<std::int64_t> sel = o.d.all();
  {
    o.d.list("RCC");
    EngineRun r(o.d, 3);
    r.run.selind = sel;
    r.run.eps = 1e-13;
    r.run.ncyc = 200;
    xscalit(r.run);
    const std::vector<double>& w = o.fit["ISO"];
    ASSERT_EQ(w.size(), 5u);
    EXPECT_NEAR(r.kscal[1], w[0], 1e-5 * w[0]);
    EXPECT_NEAR(r.bscal[1], w[1], 1e-5 * std::abs(w[1]));
    EXPECT_NEAR(r.kscal[2], w[2], 1e-5 * w[2]);
    EXPECT_NEAR(r.bscal[2], w[3], 1e-5 * std::abs(w[3]));
    EXPECT_NEAR(r.run.target_value, w[4], 1e-8 * w[4]);
  }
  {
    // The anisotropic tensor, unrestricted, in the monoclinic cell.
    o.d.real[0] = o.d.real[1];
    o.d.list("RC");
    EngineRun r(o.d, 2, true);
    r.run.selind = sel;
    r.run.eps = 1e-13;
    r.run.ncyc = 200;
    r.run.restrc = "    ";
    xscalit(r.run);
    const std::vector<double>& w = o.fit["ANISO"];
    ASSERT_EQ(w.size(), 8u);
    EXPECT_NEAR(r.kscal[1], w[0], 1e-5 * w[0]);
    for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(r.bscal[6 + j], w[1 + j], 1e-5 * std::max(1.0, std::abs(w[1 + j]))) << j;
    EXPECT_NEAR(r.run.target_value, w[7], 1e-8 * w[7]);
  }
}

// The shifts of one cycle equal numpy's solution of the damped normal
// equations, for each of the three methods (seven free parameters make an
// odd count for the 2 x 2 blocks).
TEST(ScaleOracle, OneCycleShiftsEqualNumpy) {
  Oracle o = read_oracle();
  const std::vector<std::int64_t> sel = o.d.all();
  for (const bool aniso : {false, true}) {
    if (aniso) o.d.real[0] = o.d.real[1], o.d.list("RC");
    else o.d.list("RCC");
    const std::int64_t nset = aniso ? 2 : 3, np = aniso ? 7 : 2;
    const ScaleModel m = o.d.model(nset, aniso);
    for (std::int64_t diag = 0; diag <= 2; ++diag) {
      std::vector<double> p(static_cast<std::size_t>(nset * np), 0.0);
      std::vector<std::int64_t> fix(p.size(), 0);
      for (std::int64_t j = 0; j < nset; ++j) p[static_cast<std::size_t>(j * np)] = 1.0;
      p[0] = -1.0;
      for (std::int64_t i = 0; i < np; ++i) fix[static_cast<std::size_t>(i)] = 1;
      Cycle c(nset, np, p, fix);
      c.c.ncyc = 1, c.c.diag = diag, c.c.restrc = "    ";
      OverallScale ov;
      bool err = true;
      std::int64_t code = -1;
      xsclsq(m, c.c, ov, sel, err, code);
      ASSERT_FALSE(err);
      const std::vector<double>& w = o.shift[std::string(aniso ? "ANISO " : "ISO ") + std::to_string(diag)];
      ASSERT_EQ(w.size(), static_cast<std::size_t>((nset - 1) * np));
      for (std::size_t i = 0; i < w.size(); ++i)
        EXPECT_NEAR(c.dvec[static_cast<std::size_t>(np) + i], w[i], 1e-10 * std::max(1.0, std::abs(w[i])))
            << (aniso ? "aniso" : "iso") << " diag " << diag << " parameter " << i;
    }
  }
}

// A tensor restricted by the reciprocal cell is invariant under every
// rotation of the lattice's point group: R M R' = M for M = D B D, D the
// reciprocal axis lengths (indices transform as h' = R'h).
TEST(ScaleOracle, RestrictedTensorsKeepTheLatticeSymmetry) {
  const Oracle o = read_oracle();
  ASSERT_EQ(o.groups.size(), 4u);
  std::mt19937_64 rng(20261227);
  std::uniform_real_distribution<double> u(-20.0, 20.0);
  for (const Oracle::Group& g : o.groups) {
    std::array<double, 9> cell{g.cell[0], g.cell[1], g.cell[2], g.cell[3], g.cell[4], g.cell[5], 0, 0, 0};
    CellMatrix xrtr{}, xrintr{};
    double vol = 0.0, v2 = 0.0;
    xrfrac_compute(cell, xrtr, xrintr, vol);
    std::array<double, 3> abcs{}, cabgs{};
    xrabcs(abcs, cabgs, cell, xrtr, vol, v2);
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> v(14, 0.0);
      for (std::size_t i = 7; i < 14; ++i) v[i] = u(rng);
      xscrstrc("ALL ", 2, 1, 7, v, abcs, cabgs, true);
      const double* b = v.data() + 8;
      const double B[3][3] = {{b[0], b[3], b[4]}, {b[3], b[1], b[5]}, {b[4], b[5], b[2]}};
      double M[3][3], norm = 0.0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) norm = std::max(norm, std::abs(M[i][j] = abcs[static_cast<std::size_t>(i)] * B[i][j] * abcs[static_cast<std::size_t>(j)]));
      for (const auto& r : g.rot) {
        double worst = 0.0;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int p = 0; p < 3; ++p)
              for (int q = 0; q < 3; ++q) s += r[static_cast<std::size_t>(3 * i + p)] * M[p][q] * r[static_cast<std::size_t>(3 * j + q)];
            worst = std::max(worst, std::abs(s - M[i][j]));
          }
        EXPECT_LE(worst, 1e-12 * norm) << g.name;
      }
    }
  }
}

// The ends of a run: the end codes and what the caller's arrays hold.
TEST(ScaleEngine, EndCodesAndWriteBack) {
  struct Case {
    const char* what;
    std::int64_t ncyc, diag, unif;
    double ksmin, bmax;
    bool k2_fixed, zero_set3;
    bool err;
    std::int64_t code;
  };
  const Case cases[] = {
      {"NCYC 0", 0, 0, 0, 0, 500, false, false, false, 0},
      {"converged", 30, 0, 0, 0, 500, false, false, false, 0},
      {"all fixed", 30, 0, 0, 0, 500, true, false, true, 20},
      {"zero column, full matrix", 30, 0, 0, 0, 500, false, true, true, 40},
      {"zero column, diagonal", 30, 1, 0, 0, 500, false, true, false, 0},
      {"UNIF 3 over a zero column", 30, 0, 3, 0, 500, false, true, false, 0},
      {"B bound", 30, 0, 0, 0, 4, false, false, false, 0},
      {"K bound", 30, 0, 0, 5, 500, false, false, false, 0},
  };
  for (const Case& c : cases) {
    Data d = axis();
    d.list(c.zero_set3 ? "RCC" : "RC");
    const std::int64_t nset = c.zero_set3 ? 3 : 2;
    const ScaleModel m = d.model(nset);
    std::vector<double> p(static_cast<std::size_t>(2 * nset), 0.0);
    std::vector<std::int64_t> fix(p.size(), 0);
    p[0] = -1, fix[0] = fix[1] = 1;
    for (std::int64_t j = 1; j < nset; ++j) p[static_cast<std::size_t>(2 * j)] = 1.0;
    if (c.k2_fixed) fix[2] = fix[3] = 1;
    if (c.zero_set3) fix[5] = 1;  // only its K is free
    Cycle cy(nset, 2, p, fix);
    cy.c.ncyc = c.ncyc, cy.c.diag = c.diag, cy.c.unif = c.unif, cy.c.ksmin = c.ksmin, cy.c.bmax = c.bmax;
    OverallScale o;
    bool err = false;
    std::int64_t code = -1;
    xsclsq(m, cy.c, o, d.all(), err, code);
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
    if (c.ncyc == 0) {
      EXPECT_EQ(cy.param[2], 1.0) << c.what;
    }
    if (std::string(c.what) == "converged") {  // it stops once T is below 1e-6
      EXPECT_NEAR(cy.param[2] * o.ffk, 3.0, 1e-2);
      EXPECT_NEAR(cy.param[3], 10.0, 0.05);
    }
    if (c.diag == 1 && c.zero_set3) {
      EXPECT_EQ(cy.param[4], 1.0) << "a column of zeros gets no shift";
    }
    if (c.unif == 3) {
      EXPECT_EQ(cy.param[4], cy.param[2]) << "the free K are one";
    }
    if (c.bmax < 500) {
      EXPECT_EQ(cy.param[3], 4.0) << c.what;
    }
    if (c.ksmin > 0) {
      EXPECT_GE(cy.param[2], 5.0) << c.what;
    }
  }
}

TEST(ScaleEngine, DriverSetUpUpdateAndTarget) {
  Data d = axis();
  d.comp[1] = d.comp[0];
  d.list("RCC");
  const std::vector<std::int64_t> sel = d.all();
  // A monoclinic reciprocal cell fixes B12 and B23 of every set at 0, in the caller's table too.
  {
    Data m = axis();
    m.cell = {40, 50, 60, 90, 105, 90, 0, 0, 0};
    m.finish_cell();
    EngineRun r(m, 2, true);
    r.bscal[6 + 3] = 2.5;  // B12 of set 2, given
    std::vector<double> param(14);
    std::vector<std::int64_t> ifix(14);
    std::array<double, 3> abcs{}, cabgs{};
    double v = 0;
    xrabcs(abcs, cabgs, m.cell, m.xrtr, m.volume, v);
    xscparm(r.run, 7, param, ifix, cabgs);
    for (const std::size_t pos : {4u, 6u, 11u, 13u}) EXPECT_EQ(ifix[pos], 1) << pos;
    EXPECT_EQ(ifix[12], 0);  // B13 of set 2 stays free
    EXPECT_EQ(r.bscal[6 + 3], 0.0);
    EXPECT_EQ(param[11], 0.0);
  }
  // The update multiplies the K of every set but the target by FFK.
  {
    EngineRun r(d, 3);
    r.run.selind = sel;
    xscalit(r.run);
    EXPECT_EQ(r.kscal[0], -1.0);
    EXPECT_NEAR(r.kscal[1] + r.kscal[2], 3.0, 1e-2);  // two copies of F2 share the scale
  }
  // A target word other than TARG and TLOW: nothing written back.
  {
    EngineRun r(d, 2);
    d.list("RC");
    r.run.selind = sel;
    r.run.mode = "TBAD";
    xscalit(r.run);
    EXPECT_EQ(r.kscal[1], FREE_MARK);
    EXPECT_EQ(r.bscal[1], FREE_MARK);
  }
  // No reflection: free K become 1 (then times FFK), free B 0.
  {
    EngineRun r(d, 2);
    r.run.ffk = 0.5;
    xscalit(r.run);
    EXPECT_EQ(r.kscal[1], 0.5);
    EXPECT_EQ(r.bscal[1], 0.0);
  }
}

}  // namespace
