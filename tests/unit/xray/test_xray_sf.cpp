// Direct summation of structure factors and its derivative modes, strict NCS against written-out copies, and the association of atoms to classes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "energy/nbonds.hpp"
#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "services/constants.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "unit/common/cpu_units.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;
using Cx = std::complex<double>;

// A small model for the kernel alone: per atom x, y, z, B, Q, weight; per
// class the coefficients; reflections with their set flags.
struct Model {
  std::vector<double> x, y, z, b, q, w;
  std::vector<std::int64_t> list, classes;
  std::vector<std::int64_t> h, k, l, flags;
  ScatCoef scat;
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(XRMSYM * 12, 0);
  std::int64_t nsym = 0;
  CellMatrix frac{1.0 / 12, 0, 0, 0, 1.0 / 14, 0, 0, 0, 1.0 / 16};  // 12 x 14 x 16 A, right angles

  void atom(double X, double Y, double Z, double B, double Q, std::int64_t cls, double weight = 1.0) {
    x.push_back(X), y.push_back(Y), z.push_back(Z), b.push_back(B), q.push_back(Q), w.push_back(weight);
    list.push_back(static_cast<std::int64_t>(x.size()));
    classes.push_back(cls);
  }
  void klass(std::int64_t c, std::array<double, 4> a, std::array<double, 4> bb, double c0, double fp, double fdp) {
    for (std::size_t j = 0; j < 4; ++j) scat.a[j](c) = a[j], scat.b[j](c) = bb[j];
    scat.c(c) = c0, scat.fp(c) = fp, scat.fdp(c) = fdp;
  }
  // An operator: rotation rows r (integers) and translation in 24ths.
  void op(const std::array<std::int64_t, 9>& r, const std::array<std::int64_t, 3>& t) {
    ++nsym;
    for (std::int64_t i = 1; i <= 3; ++i) {
      for (std::int64_t j = 1; j <= 3; ++j)
        symmop_at(symmop, XRMSYM, nsym, i, j) = r[static_cast<std::size_t>(3 * (i - 1) + (j - 1))];
      symmop_at(symmop, XRMSYM, nsym, i, 4) = t[static_cast<std::size_t>(i - 1)];
    }
  }
  void refl(std::int64_t a, std::int64_t bb, std::int64_t c, std::int64_t flag = 1) {
    h.push_back(a), k.push_back(bb), l.push_back(c), flags.push_back(flag);
  }
  DirectSum input() {
    DirectSum in;
    in.testflags = flags, in.h = h, in.k = k, in.l = l;
    in.list = list, in.classes = classes;
    in.weight = w, in.x = x, in.y = y, in.z = z, in.b = b, in.q = q;
    in.scat = &scat;
    in.orthtofrac = frac;
    in.ops = sf_operators(ncs().NCS_NXOP, nsym, symmop, frac);
    return in;
  }
  std::vector<Cx> sf(std::int64_t first, std::int64_t last, bool anom, bool fftc) {
    std::vector<Cx> f(h.size());
    EXPECT_TRUE(xrdrct(input(), false, false, first, last, f, {}, anom, fftc));
    return f;
  }
};

constexpr std::array<std::int64_t, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Two atoms in P2(1) (a 2-fold screw along b) with two classes, one anomalous.
Model screw_model() {
  Model m;
  m.op(kIdentity, {0, 0, 0});
  m.op({-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 12, 0});
  m.klass(1, {2.31, 1.02, 1.5886, 0.865}, {20.8439, 10.2075, 0.5687, 51.6512}, 0.2156, -0.3, 0.0);
  m.klass(2, {3.0485, 2.2868, 1.5463, 0.867}, {13.2771, 5.7011, 0.3239, 32.9089}, 0.2508, 0.4, 1.7);
  m.atom(1.3, 2.9, 4.1, 12.0, 0.8, 1);
  m.atom(7.7, 10.2, 11.5, 25.0, 1.0, 2);
  for (std::int64_t h = -2; h <= 2; ++h)
    for (std::int64_t k = -2; k <= 2; ++k)
      for (std::int64_t l = -1; l <= 2; ++l) m.refl(h, k, l);
  return m;
}

double functional(const std::vector<Cx>& f, const std::vector<Cx>& d) {
  double t = 0.0;
  for (std::size_t r = 0; r < f.size(); ++r) t += d[r].real() * f[r].real() + d[r].imag() * f[r].imag();
  return t;
}

std::vector<Cx> dtdf(std::size_t n) {
  std::vector<Cx> d(n);
  for (std::size_t r = 0; r < n; ++r) d[r] = {std::cos(0.9 * static_cast<double>(r)) + 0.3, std::sin(0.4 * static_cast<double>(r))};
  return d;
}

TEST(DirectSum, OneAtomInP1IsItsPhaseFactor) {
  test::zeb_fresh_start();
  Model m;
  m.op(kIdentity, {0, 0, 0});
  m.klass(1, {0, 0, 0, 0}, {1, 1, 1, 1}, 1.0, 0.0, 0.0);
  m.atom(3.0, 3.5, 12.0, 0.0, 1.0, 1);  // fractional (1/4, 1/4, 3/4)
  struct Case {
    std::int64_t h, k, l;
    Cx f;
  } cases[] = {{0, 0, 0, {1, 0}}, {1, 0, 0, {0, 1}}, {0, 2, 0, {-1, 0}}, {0, 0, 1, {0, -1}}, {1, 1, 1, {0, 1}}};
  for (const Case& c : cases) m.refl(c.h, c.k, c.l);
  const std::vector<Cx> f = m.sf(1, 1, false, false);
  for (std::size_t r = 0; r < f.size(); ++r) {
    EXPECT_NEAR(f[r].real(), cases[r].f.real(), 1e-12) << r;
    EXPECT_NEAR(f[r].imag(), cases[r].f.imag(), 1e-12) << r;
  }
}

TEST(DirectSum, FlagsRangesAndTheFftComplement) {
  test::zeb_fresh_start();
  Model m = screw_model();
  m.flags[3] = 0;
  const DirectSum in = m.input();
  // Added to what the column holds; a flag 0 and an empty range change nothing.
  std::vector<Cx> f(m.h.size(), Cx{5, -5});
  EXPECT_TRUE(xrdrct(in, false, false, 2, 1, f, {}, true, false));
  for (const Cx& v : f) EXPECT_EQ(v, Cx(5, -5));
  EXPECT_TRUE(xrdrct(in, false, false, 1, 2, f, {}, true, false));
  EXPECT_EQ(f[3], Cx(5, -5));
  const std::vector<Cx> full = m.sf(1, 2, true, false);
  for (std::size_t r = 0; r < f.size(); ++r)
    if (r != 3) { EXPECT_NEAR(std::abs(f[r] - Cx(5, -5) - full[r]), 0.0, 1e-12) << r; }
  // The complement adds only i f'' q exp(i phi); without f'' nothing.
  const std::vector<Cx> real_part = m.sf(1, 2, false, false), fdp_only = m.sf(1, 2, true, true);
  for (std::size_t r = 0; r < full.size(); ++r) EXPECT_NEAR(std::abs(real_part[r] + fdp_only[r] - full[r]), 0.0, 1e-12);
  for (const Cx& v : m.sf(1, 2, false, true)) EXPECT_EQ(v, Cx(0, 0));
}

TEST(DirectSum, AnomalousScatteringBreaksFriedelsLaw) {
  test::zeb_fresh_start();
  Model m = screw_model();
  m.h = {1, -1}, m.k = {2, -2}, m.l = {1, -1}, m.flags = {1, 1};
  const std::vector<Cx> plain = m.sf(1, 2, false, false), anom = m.sf(1, 2, true, false);
  EXPECT_NEAR(std::abs(plain[0] - std::conj(plain[1])), 0.0, 1e-12);
  EXPECT_GT(std::abs(std::abs(anom[0]) - std::abs(anom[1])), 1e-3);
}

// Every derivative mode against central differences of sum Re(conj(D) F).
TEST(DirectSum, DerivativesEqualCentralDifferences) {
  test::zeb_fresh_start();
  for (const bool fftc : {false, true}) {
    Model m = screw_model();
    const std::vector<Cx> d = dtdf(m.h.size());
    auto target = [&](Model& mm) { return functional(mm.sf(1, 2, true, fftc), d); };
    std::vector<double> g[5];
    for (auto& v : g) v.assign(2, 0.0);
    std::vector<Cx> column = d;
    EXPECT_TRUE(xrdrct(m.input(), true, false, 1, 2, column, {g[0], g[1], g[2], g[3], g[4]}, true, fftc));
    std::vector<double> p[5];
    for (auto& v : p) v.assign(2, 0.0);
    EXPECT_TRUE(xrdrct(m.input(), false, true, 1, 2, column, {p[0], p[1], p[2], p[3], p[4]}, true, fftc));
    for (std::size_t i = 0; i < 2; ++i) {
      const auto cls = static_cast<std::int64_t>(i + 1);
      struct Param {
        const char* name;
        double* value;
        double analytic;
        double step;
      } params[] = {{"x", &m.x[i], g[0][i], 1e-5}, {"y", &m.y[i], g[1][i], 1e-5}, {"z", &m.z[i], g[2][i], 1e-5},
                    {"B", &m.b[i], p[3][i], 1e-4}, {"Q", &m.q[i], p[4][i], 1e-5},
                    {"f'", &m.scat.fp(cls), fftc ? 0.0 : p[0][i], 1e-5}, {"f''", &m.scat.fdp(cls), p[1][i], 1e-5}};
      for (const Param& q : params) {
        const double v = *q.value;
        *q.value = v + q.step;
        const double up = target(m);
        *q.value = v - q.step;
        const double down = target(m);
        *q.value = v;
        const double fd = (up - down) / (2 * q.step);
        EXPECT_NEAR(q.analytic, fd, 1e-6 * std::max(1.0, std::abs(fd))) << q.name << " atom " << i + 1 << " fftc " << fftc;
      }
      // The coordinate mode touches arrays 1..3 only, the B mode never array 3.
      EXPECT_EQ(g[3][i], 0.0);
      EXPECT_EQ(g[4][i], 0.0);
      EXPECT_EQ(p[2][i], 0.0);
      if (fftc) { EXPECT_EQ(p[0][i], 0.0); }
    }
  }
}

// Strict NCS: one operator on three atoms gives the structure factors and
// (summed back through the operator) the gradient of the six atoms written out.
TEST(DirectSum, StrictNcsEqualsTheCopiesAsAtoms) {
  test::zeb_fresh_start();
  Model m = screw_model();
  m.atom(4.4, 6.1, 2.2, 18.0, 0.9, 1);
  Ncs& s = ncs();
  const double c = std::cos(0.7), sn = std::sin(0.7);
  NcsOperator op;
  op.rot = {c, sn, 0, -sn, c, 0, 0, 0, 1};  // by columns
  op.trans = {1.5, -2.0, 3.25};
  s.NCSOP[2] = op;
  s.NCS_NOP = s.NCS_NXOP = 2;
  s.NCS_STRICT = true;
  const std::vector<Cx> d = dtdf(m.h.size());
  std::vector<double> g[5];
  for (auto& v : g) v.assign(3, 0.0);
  std::vector<Cx> f(m.h.size()), col = d;
  EXPECT_TRUE(xrdrct(m.input(), false, false, 1, 3, f, {}, true, false));
  EXPECT_TRUE(xrdrct(m.input(), true, false, 1, 3, col, {g[0], g[1], g[2], g[3], g[4]}, true, false));
  s.NCS_NOP = s.NCS_NXOP = 1;
  s.NCS_STRICT = false;
  Model copies = m;
  for (std::size_t i = 0; i < 3; ++i) {
    const double X = m.x[i], Y = m.y[i], Z = m.z[i];
    copies.atom(op.rot[0] * X + op.rot[3] * Y + op.rot[6] * Z + op.trans[0],
                op.rot[1] * X + op.rot[4] * Y + op.rot[7] * Z + op.trans[1],
                op.rot[2] * X + op.rot[5] * Y + op.rot[8] * Z + op.trans[2], m.b[i], m.q[i], m.classes[i]);
  }
  const std::vector<Cx> fc = copies.sf(1, 6, true, false);
  double fmax = 0.0;
  for (std::size_t r = 0; r < f.size(); ++r) fmax = std::max(fmax, std::abs(fc[r]));
  for (std::size_t r = 0; r < f.size(); ++r) EXPECT_LE(std::abs(f[r] - fc[r]), 1e-10 * fmax) << r;
  std::vector<double> gc[5];
  for (auto& v : gc) v.assign(6, 0.0);
  col = d;
  EXPECT_TRUE(xrdrct(copies.input(), true, false, 1, 6, col, {gc[0], gc[1], gc[2], gc[3], gc[4]}, true, false));
  for (std::size_t i = 0; i < 3; ++i) {
    // d/dx of the original = its own + R^T times the copy's.
    const double gx = gc[0][i] + op.rot[0] * gc[0][i + 3] + op.rot[1] * gc[1][i + 3] + op.rot[2] * gc[2][i + 3];
    const double gy = gc[1][i] + op.rot[3] * gc[0][i + 3] + op.rot[4] * gc[1][i + 3] + op.rot[5] * gc[2][i + 3];
    const double gz = gc[2][i] + op.rot[6] * gc[0][i + 3] + op.rot[7] * gc[1][i + 3] + op.rot[8] * gc[2][i + 3];
    EXPECT_NEAR(g[0][i], gx, 1e-10 * std::max(1.0, std::abs(gx)));
    EXPECT_NEAR(g[1][i], gy, 1e-10 * std::max(1.0, std::abs(gy)));
    EXPECT_NEAR(g[2][i], gz, 1e-10 * std::max(1.0, std::abs(gz)));
  }
}

// Atoms 1..n named "A i ATM Ci" for the reports that name them.
void name_atoms(std::int64_t n) {
  Mtf& m = mtf();
  m.NATOM = 0;
  m.reserve_atoms(n);
  m.NATOM = n;
  for (std::int64_t i = 1; i <= n; ++i) {
    m.SEGID(i) = "A", m.RESID(i) = std::to_string(i), m.RESNAME(i) = "ATM", m.NAME(i) = "C" + std::to_string(i);
  }
}

// Images beyond the phases' reach (an atom at -1e305, which counts as
// known, or a strict-NCS copy 1e305 A away) refuse every mode, naming the
// atom, with the column and the derivatives as they were; an atom a million
// cells away is its mate in the cell.
TEST(DirectSum, ImagesBeyondReachAreRefusedAndFarCellMatesAreTheAtom) {
  test::zeb_fresh_start();
  name_atoms(2);
  timer().ABORT_LEVEL = -6;
  const Model cell = screw_model();
  const std::vector<Cx> d = dtdf(cell.h.size());
  struct Case {
    const char* name;
    std::size_t axis;         // of the move
    double atom2, ncs_shift;  // atom 2's coordinate on it (NaN: kept); a second strict-NCS operator's translation (0: none)
    const char* report;
  } cases[] = {
      {"atom at -1e305 along a", 0, -1e305, 0.0, "atom \"A 2 ATM C2\": the fractional coordinate along a=-8.33"},
      {"copy 1e305 A away along a", 0, NAN, 1e305, "strict NCS operator 2 on atom \"A 1 ATM C1\": the fractional coordinate along a=8.33"},
      {"atom at -1e305 along b", 1, -1e305, 0.0, "atom \"A 2 ATM C2\": the fractional coordinate along b=-7.14"},
      {"copy 1e305 A away along b", 1, NAN, 1e305, "strict NCS operator 2 on atom \"A 1 ATM C1\": the fractional coordinate along b=7.14"},
      {"atom at -1e305 along c", 2, -1e305, 0.0, "atom \"A 2 ATM C2\": the fractional coordinate along c=-6.25"},
      {"copy 1e305 A away along c", 2, NAN, 1e305, "strict NCS operator 2 on atom \"A 1 ATM C1\": the fractional coordinate along c=6.25"},
  };
  for (const Case& c : cases) {
    Model m = cell;
    std::vector<double>* xyz[3] = {&m.x, &m.y, &m.z};
    if (!std::isnan(c.atom2)) (*xyz[c.axis])[1] = c.atom2;
    Ncs& s = ncs();
    if (c.ncs_shift != 0.0) {
      NcsOperator op;
      op.trans[c.axis] = c.ncs_shift;
      s.NCSOP[2] = op;
      s.NCS_NOP = s.NCS_NXOP = 2;
      s.NCS_STRICT = true;
    }
    for (int mode = 0; mode < 3; ++mode) {
      std::vector<Cx> column = d;
      std::vector<double> g[5];
      for (auto& v : g) v.assign(2, 7.0);
      bool done = true;
      const std::string out = test::capture_stdout(
          [&] { done = xrdrct(m.input(), mode == 1, mode == 2, 1, 2, column, {g[0], g[1], g[2], g[3], g[4]}, true, false); });
      EXPECT_FALSE(done) << c.name << " mode " << mode;
      EXPECT_NE(out.find(c.report), std::string::npos) << c.name << ": " << out;
      EXPECT_EQ(column, d) << c.name << " mode " << mode;
      for (const auto& v : g) EXPECT_EQ(v, std::vector<double>(2, 7.0)) << c.name << " mode " << mode;
    }
    s.NCS_NOP = s.NCS_NXOP = 1;
    s.NCS_STRICT = false;
  }
  timer().ABORT_LEVEL = 0;
  Model far = cell;
  far.x[1] -= 12e6;  // a million cells along a
  Model base = cell;
  const std::vector<Cx> f0 = base.sf(1, 2, true, false), f1 = far.sf(1, 2, true, false);
  double fmax = 0.0;
  for (const Cx& v : f0) fmax = std::max(fmax, std::abs(v));
  for (std::size_t r = 0; r < f0.size(); ++r) EXPECT_LE(std::abs(f1[r] - f0[r]), 1e-7 * fmax) << r;
  std::vector<double> g0[5], g1[5];
  for (auto& v : g0) v.assign(2, 0.0);
  for (auto& v : g1) v.assign(2, 0.0);
  std::vector<Cx> c0 = d, c1 = d;
  EXPECT_TRUE(xrdrct(base.input(), true, false, 1, 2, c0, {g0[0], g0[1], g0[2], g0[3], g0[4]}, true, false));
  EXPECT_TRUE(xrdrct(far.input(), true, false, 1, 2, c1, {g1[0], g1[1], g1[2], g1[3], g1[4]}, true, false));
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(g1[a][i], g0[a][i], 1e-7 * std::max(1.0, std::abs(g0[a][i])));
}

// ---- Every build of the atom loops ----

// Random atoms of three classes (one with f'') in a space group given by its
// operators; reflections to 2 A in the 12 x 14 x 16 A cell.
struct Group {
  const char* name;
  std::vector<std::pair<std::array<std::int64_t, 9>, std::array<std::int64_t, 3>>> ops;
};

Model random_model(const Group& g, std::size_t atoms, std::uint64_t seed) {
  Model m;
  for (const auto& [r, t] : g.ops) m.op(r, t);
  m.klass(1, {2.31, 1.02, 1.5886, 0.865}, {20.8439, 10.2075, 0.5687, 51.6512}, 0.2156, -0.3, 0.0);
  m.klass(2, {3.0485, 2.2868, 1.5463, 0.867}, {13.2771, 5.7011, 0.3239, 32.9089}, 0.2508, 0.4, 1.7);
  m.klass(3, {6.9053, 5.2034, 1.4379, 1.5863}, {1.4679, 22.2151, 0.2536, 56.172}, 0.8669, 0.1, 0.0);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t i = 0; i < atoms; ++i)
    m.atom(12 * u(rng), 14 * u(rng), 16 * u(rng), 5 + 40 * u(rng), 0.5 + 0.5 * u(rng),
           static_cast<std::int64_t>(1 + i % 3));
  for (std::int64_t h = -6; h <= 6; ++h)
    for (std::int64_t k = -7; k <= 7; ++k)
      for (std::int64_t l = 0; l <= 8; ++l)
        if (h * h / 36.0 + k * k / 49.0 + l * l / 64.0 <= 1.0) m.refl(h, k, l);
  return m;
}

// F, coordinate and B-mode derivatives of one build of the loops.
struct SfRun {
  std::vector<Cx> f;
  std::vector<double> g[5], p[5];
};

SfRun run_direct_sum(Model& m, CpuUnit unit) {
  const test::CpuUnitScope scope(unit);
  const auto n = static_cast<std::int64_t>(m.x.size());
  SfRun r;
  r.f = m.sf(1, n, true, false);
  for (auto& v : r.g) v.assign(m.x.size(), 0.0);
  for (auto& v : r.p) v.assign(m.x.size(), 0.0);
  std::vector<Cx> col = dtdf(m.h.size());
  EXPECT_TRUE(xrdrct(m.input(), true, false, 1, n, col, {r.g[0], r.g[1], r.g[2], r.g[3], r.g[4]}, true, false));
  EXPECT_TRUE(xrdrct(m.input(), false, true, 1, n, col, {r.p[0], r.p[1], r.p[2], r.p[3], r.p[4]}, true, false));
  return r;
}

double max_abs(const std::vector<double>& v) {
  double a = 0.0;
  for (const double x : v) a = std::max(a, std::abs(x));
  return a;
}

class DirectSumUnits : public ::testing::TestWithParam<CpuUnit> {};

// The wide builds give the plain build's structure factors and derivatives
// to rounding (the fused multiply-adds), in centric and acentric groups,
// with f'' terms and atom counts off the vector widths.
TEST_P(DirectSumUnits, GiveThePlainSums) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  test::zeb_fresh_start();
  constexpr std::array<std::int64_t, 9> inv{-1, 0, 0, 0, -1, 0, 0, 0, -1};
  const Group groups[] = {
      {"P1", {{kIdentity, {0, 0, 0}}}},
      {"P-1", {{kIdentity, {0, 0, 0}}, {inv, {0, 0, 0}}}},
      {"P2(1)/c", {{kIdentity, {0, 0, 0}}, {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 12, 12}}, {inv, {0, 0, 0}},
                   {{1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 12, 12}}}},
      {"P2(1)2(1)2(1)", {{kIdentity, {0, 0, 0}}, {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {12, 0, 12}},
                         {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 12, 12}}, {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {12, 12, 0}}}},
  };
  for (const Group& g : groups)
    for (const std::size_t atoms : {std::size_t{1}, std::size_t{6}, std::size_t{37}}) {
      Model m = random_model(g, atoms, 100 + atoms);
      const SfRun plain = run_direct_sum(m, CpuUnit::Base), wide = run_direct_sum(m, GetParam());
      double fmax = 0.0;
      for (const Cx& f : plain.f) fmax = std::max(fmax, std::abs(f));
      for (std::size_t r = 0; r < plain.f.size(); ++r)
        EXPECT_LE(std::abs(wide.f[r] - plain.f[r]), 1e-12 * fmax) << g.name << " atoms " << atoms << " refl " << r;
      for (std::size_t a = 0; a < 5; ++a) {
        const double gmax = max_abs(plain.g[a]), pmax = max_abs(plain.p[a]);
        for (std::size_t i = 0; i < atoms; ++i) {
          EXPECT_NEAR(wide.g[a][i], plain.g[a][i], 1e-12 * gmax) << g.name << " atoms " << atoms << " array " << a;
          EXPECT_NEAR(wide.p[a][i], plain.p[a][i], 1e-12 * pmax) << g.name << " atoms " << atoms << " array " << a;
        }
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Units, DirectSumUnits, ::testing::ValuesIn(test::kCpuUnits), test::cpu_unit_param_name);

// ---- The association ----

// Atoms at the given orthogonal positions with one residue each, then a
// script (the crystal and the classes) through the top-level loop.
void atoms_and_script(const std::vector<std::array<double, 3>>& xyz, const std::string& script) {
  test::zeb_fresh_start();
  Mtf& m = mtf();
  const auto n = static_cast<std::int64_t>(xyz.size());
  m.NATOM = 0;
  m.reserve_atoms(n);
  m.NATOM = n;
  atmini(1, n);
  for (std::int64_t i = 1; i <= n; ++i) {
    m.NAME(i) = "C" + std::to_string(i);
    m.SEGID(i) = "A";
    m.RESID(i) = std::to_string(i);
    m.RESNAME(i) = "ATM";
    m.CHEMICAL(i) = "CT";
    m.MASS(i) = 12.0;
    coord().X(i) = xyz[static_cast<std::size_t>(i - 1)][0];
    coord().Y(i) = xyz[static_cast<std::size_t>(i - 1)][1];
    coord().Z(i) = xyz[static_cast<std::size_t>(i - 1)][2];
  }
  const test::ZebRun run = test::zeb_run(script);
  ASSERT_FALSE(run.aborted) << run.out;
}

struct Assoc {
  std::vector<std::int64_t> list, classes;
  std::vector<double> weights;
  std::int64_t n = 0, r = 0;
  bool located = false;
  std::string out;
};

// xrassoc on every atom (or the given flags), its output captured.
Assoc associate(std::vector<std::int64_t> sel = {}) {
  const auto n = static_cast<std::size_t>(mtf().NATOM);
  if (sel.empty()) sel.assign(n, 1);
  Assoc a;
  a.list.assign(n, 0), a.classes.assign(n, 0), a.weights.assign(n, -7.0);
  const std::vector<std::int64_t> before = sel;
  std::string path = test::fixture_temp_name(".log");
  flush_stdout();
  {
    const int fd = dup(fileno(stdout));
    std::FILE* cap = std::freopen(path.c_str(), "w", stdout);
    (void)cap;
    a.located = xrassoc(sel, a.list, a.classes, a.weights, a.n, a.r, "FCALC");
    flush_stdout();
    dup2(fd, fileno(stdout));
    ::close(fd);
    std::clearerr(stdout);
  }
  std::ifstream in(path);
  a.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_EQ(sel, before);  // the flags come back as they went in
  return a;
}

const char* kCoef = " 2.31 20.84 1.02 10.21 1.59 0.57 0.87 51.65 0.22";

TEST(Association, AnomalousAtomsComeLastUnlessFriedelsLawHolds) {
  // Atom 1 f'' 0.5, atom 2 f'' exactly 0.1 (not anomalous), atom 3 none.
  atoms_and_script({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}},
                   std::string("xray a=20 b=20 c=20 anomalous=true\n scatter ( id 1 )") + kCoef +
                       " fdp 0.5\n scatter ( id 2 )" + kCoef + " fdp 0.1\n scatter ( id 3 )" + kCoef + "\nend\n");
  Assoc a = associate();
  EXPECT_EQ(a.n, 3);
  EXPECT_EQ(a.r, 2);
  EXPECT_EQ(a.list[0], 2);
  EXPECT_EQ(a.list[1], 3);
  EXPECT_EQ(a.list[2], 1);
  EXPECT_EQ(a.classes[2], 1);
  EXPECT_NE(a.out.find(" FCALC: #scatt.=      3 #anomalous=   1 #special pos.=  0 occupancies=1"), std::string::npos) << a.out;
  // ASELection: atom 3 is anomalous as the script says, whatever its class.
  test::zeb_run("xray aselection=( id 3 ) end\n");
  a = associate();
  EXPECT_EQ(a.r, 2);
  EXPECT_EQ(a.list[2], 3);
  // Friedel's law: list order, no anomalous atom.
  test::zeb_run("xray anomalous=false end\n");
  a = associate();
  EXPECT_EQ(a.r, 3);
  EXPECT_EQ(a.list[0], 1);
  EXPECT_NE(a.out.find("#anomalous=   0"), std::string::npos) << a.out;
}

TEST(Association, SpecialPositionsWithinSpecial) {
  // P2 along b: the axis x = 0, z = 0.  Atom 1 on it, atom 2 at
  // fractional x just below 1 on it, atom 3 exactly SPECial/2 off it
  // (its image at SPECial: not special), atom 4 general.
  const double eps = 1e-7 * 20.0;
  atoms_and_script({{0, 3, 0}, {20 - eps, 5, 0}, {0.05, 7, 0}, {4, 4, 4}},
                   std::string("xray a=20 b=20 c=20 symmetry=(x,y,z) symmetry=(-x,y,-z)\n scatter ( all )") + kCoef +
                       "\nend\n");
  ASSERT_DOUBLE_EQ(nbnd().SPEC, 0.1);
  const Assoc a = associate();
  ASSERT_EQ(a.n, 4);
  EXPECT_DOUBLE_EQ(a.weights[0], 0.5);
  EXPECT_DOUBLE_EQ(a.weights[1], 0.5);
  EXPECT_DOUBLE_EQ(a.weights[2], 1.0);
  EXPECT_DOUBLE_EQ(a.weights[3], 1.0);
  EXPECT_NE(a.out.find("#special pos.=  2"), std::string::npos) << a.out;
}

TEST(Association, MissingClassesUnknownCoordinatesAndTheMessageLevel) {
  atoms_and_script({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}},
                   std::string("xray a=20 b=20 c=20\n scatter ( id 1 or id 2 )") + kCoef + "\nend\n");
  timer().ABORT_LEVEL = -6;
  Assoc a = associate();
  EXPECT_EQ(a.n, 2);
  EXPECT_TRUE(a.located);
  // The four-character fields as they are stored.
  EXPECT_NE(a.out.find(" %XRASSOC-ERR: missing SCATter definition for ( A    ATM  3    C3   ) chemical=CT  \n"),
            std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("missing SCATter definition for SELEcted atoms."), std::string::npos);
  // Only atoms without classes: the lines, then the zero count and no summary.
  a = associate({0, 0, 1});
  EXPECT_EQ(a.n, 0);
  EXPECT_TRUE(a.located);  // nothing to compute is not a failure of the list
  EXPECT_NE(a.out.find(" %XRASSOC-ERR: number of selected scattering atoms is zero"), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find("#scatt.="), std::string::npos);
  coord().X(2) = 9999.0;
  a = associate();
  EXPECT_EQ(a.n, 0);
  EXPECT_FALSE(a.located);  // under any abort mode the caller must stop
  EXPECT_NE(a.out.find(" %XRASSOC-ERR: unknown coordinates for atom \"A   -2   -ATM -C2  \""), std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("Unknown coordinates"), std::string::npos);
  coord().X(2) = 2.0;
  coord().Q(1) = 0.5;
  timer().MESSAGE_LEVEL = 4;
  a = associate({1, 1, 0});
  EXPECT_EQ(a.n, 2);
  EXPECT_EQ(a.out.find("#scatt.="), std::string::npos) << a.out;
  timer().MESSAGE_LEVEL = 5;
  a = associate({1, 1, 0});
  EXPECT_NE(a.out.find(" occupancies <> 1"), std::string::npos) << a.out;
  timer().ABORT_LEVEL = 0;
}

// ---- The term's first-order shortcut ----

namespace {

// xrener once, with whether it evaluated in full (the association summary).
struct Call {
  double energy = -1.0;
  bool full = false;
  std::string out;
};
Call xref_call() {
  Call c;
  const std::string path = test::fixture_temp_name(".log");
  flush_stdout();
  const int fd = dup(fileno(stdout));
  std::FILE* cap = std::freopen(path.c_str(), "w", stdout);
  (void)cap;
  xrener(c.energy);
  flush_stdout();
  dup2(fd, fileno(stdout));
  ::close(fd);
  std::clearerr(stdout);
  std::ifstream in(path);
  c.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  c.full = c.out.find("#scatt.=") != std::string::npos;
  return c;
}

}  // namespace

TEST(XrefTerm, FullEvaluationsFollowTheLargestShiftPerAxis) {
  atoms_and_script({{1, 1, 1}, {4, 2, 3}, {2, 5, 4}},
                   std::string("xray a=12 b=13 c=14 method=direct\n scatter ( all )") + kCoef +
                       "\n declare name=fobs domain=reci type=comp end declare name=fpart domain=reci type=comp end"
                       "\n generate 10 2.5 do (fobs = 10*exp(-s^2)) (all) do (fpart = 0) (all) monitor=() tolerance=0.5"
                       "\nend\n");
  struct Step {
    const char* what;
    double dx, dy;  // moves of atom 2 from the position of the last full evaluation
    bool full;
  } steps[] = {{"first call", 0, 0, true},      {"unchanged", 0, 0, false},   {"0.3 along x and y", 0.3, 0.3, false},
               {"just below TOLErance", 0.4999999, 0, false}, {"exactly TOLErance", 0.5, 0, true}};
  XTarg& t = xtarg();
  Vec1<double>& x = coord().X;
  Vec1<double>& y = coord().Y;
  double e0 = 0.0, gx = 0.0, gy = 0.0, x0 = x(2), y0 = y(2);
  for (const Step& s : steps) {
    x(2) = x0 + s.dx;
    y(2) = y0 + s.dy;
    deriv().DX(2) = deriv().DY(2) = 0.0;
    const Call c = xref_call();
    EXPECT_EQ(c.full, s.full) << s.what << "\n" << c.out;
    if (c.full) {
      e0 = t.XRAYE0, gx = t.XRAYGRADX[1], gy = t.XRAYGRADY[1];
      x0 = x(2), y0 = y(2);
      EXPECT_EQ(c.energy, e0) << s.what;
    } else {
      EXPECT_DOUBLE_EQ(c.energy, e0 + gx * s.dx + gy * s.dy) << s.what;
    }
    // The stored gradient is added, never the slot's own.
    EXPECT_EQ(deriv().DX(2), gx) << s.what;
  }
  EXPECT_GT(e0, 0.0);
  // Both refusals pending: only the atom-count one.
  t.ATOMSCHANGED = true;
  const std::int64_t nrefl = ixcryst().NREFL;
  ixcryst().NREFL = 0;
  timer().ABORT_LEVEL = -6;
  const Call c = xref_call();
  EXPECT_EQ(c.energy, 0.0);
  EXPECT_NE(c.out.find(" %XRAY-ERR: atom numbers have changed."), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("XENER-err"), std::string::npos) << c.out;
  timer().ABORT_LEVEL = 0;
  ixcryst().NREFL = nrefl;
  t.ATOMSCHANGED = false;
}

}  // namespace
