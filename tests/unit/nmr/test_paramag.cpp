// The paramagnetic table and the shift and coupling terms in process: worked values of both kernels, the
// flat bottom, the invariants of the frame, the gradient against central differences (the z axis included),
// the after-last insert with its pointer layout, and the statements' switches and seam.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "nmr/paramagnetic/paramag.hpp"
#include "nmr/paramagnetic/xdipo_pcs.hpp"
#include "nmr/paramagnetic/xdipo_rdc.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

using namespace tensor_role;

// Six atoms, one restraint: metal, Z, X, Y, start and end of v.
struct Six {
  std::array<TorsionVec, 6> at;
};

// A store of one class holding the given restraints, each over atoms 6n+1 .. 6n+6
// in the role order; positions beside it.
struct Case {
  TensorStore s;
  std::vector<double> x, y, z;
  Case(const std::vector<Six>& rs, double k, double a1, double a2, double obs, double err) {
    tensor_init(s);
    s.table.reallocate(PARA_DEFAULT_NRES);
    s.table.runs.default_current();
    s.table.FORCE[1] = static_cast<float>(k);
    s.A1[1] = static_cast<float>(a1);
    s.A2[1] = static_cast<float>(a2);
    std::int64_t base = 0;
    for (const Six& r : rs) {
      for (const TorsionVec& p : r.at) x.push_back(p.x), y.push_back(p.y), z.push_back(p.z);
      s.table.store({base + 1, base + 2, base + 3, base + 4, base + 5, base + 6}, {obs, err});
      base += 6;
    }
  }
  Positions pos() const { return {x, y, z}; }
  double calc(bool distance, std::int64_t n = 1) {
    std::vector<double> c(static_cast<std::size_t>(s.table.runs.COUNT));
    tensor_energy(s, distance, pos(), nullptr, c);
    return c[static_cast<std::size_t>(n - 1)];
  }
  double energy(bool distance) { return tensor_energy(s, distance, pos(), nullptr, {}).energy; }
  std::vector<double> gradient(bool distance) {
    std::vector<double> g(3 * x.size(), 0.0);
    const std::size_t n = x.size();
    Gradient gr{std::span<double>(g.data(), n), std::span<double>(g.data() + n, n),
                std::span<double>(g.data() + 2 * n, n)};
    tensor_energy(s, distance, pos(), &gr, {});
    return g;
  }
};

// The unit frame at the origin with the second atom of v at p (first at the metal for a shift).
Six unit_frame(TorsionVec p, TorsionVec from = {0, 0, 0}) {
  return {{{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, from, p}}};
}

class Paramag : public test::SettingsTest {
 protected:
  void SetUp() override { zeb_fresh_start(); }
};

TEST_F(Paramag, WorkedValuesOfBothTerms) {
  struct Row {
    bool shift;
    TorsionVec p;
    double want;
  };
  const Row rows[] = {
      {true, {2, 0, 0}, -0.0625},           // (1.5 A2 - A1) / r^3
      {true, {3, 0, 4}, 2.38 / 125.0},      // 0.01904
      {true, {1, 1, 0}, -2.0 / std::pow(2.0, 1.5)},
      {false, {1, 0, 0}, -0.5},
      {false, {1, 1, 0}, -2.0},
      {false, {3, 0, 4}, 2.38},
      // the magic angle with 45 degrees between x and y: nothing left
      {true, {1, 1, std::sqrt(1.0)}, 0.0},
  };
  for (const Row& r : rows) {
    Case c({unit_frame(r.p)}, 4.0, 2.0, 1.0, 0.0, 0.01);
    EXPECT_NEAR(c.calc(r.shift), r.want, 1e-12) << r.p.x << " " << r.p.y << " " << r.p.z;
  }
  Case pcs({unit_frame({2, 0, 0})}, 4.0, 2.0, 1.0, 0.0, 0.01);
  EXPECT_NEAR(pcs.energy(true), 0.011025, 1e-12);
  Case rdc({unit_frame({1, 0, 0})}, 4.0, 2.0, 1.0, 0.0, 0.25);
  EXPECT_NEAR(rdc.energy(false), 0.25, 1e-12);
}

TEST_F(Paramag, FlatBottom) {
  struct Row {
    double calc, obs, err, want;
  };
  const Row rows[] = {
      {1.5, 1.0, 0.2, 0.3}, {0.5, 1.0, 0.2, -0.3}, {1.2, 1.0, 0.2, 0.0}, {0.8, 1.0, 0.2, 0.0},
      {1.1, 1.0, 0.2, 0.0}, {1.3, 1.0, 0.0, 0.3},  {0.7, 1.0, 0.0, -0.3},
  };
  for (const Row& r : rows) EXPECT_NEAR(para_excess(r.calc, r.obs, r.err), r.want, 1e-15) << r.calc;
  // |delta| = error exactly: no energy, no gradient, the value still stored.
  Case c({unit_frame({2, 0, 0})}, 4.0, 2.0, 1.0, 0.0, 0.0625);
  EXPECT_EQ(c.energy(true), 0.0);
  for (double g : c.gradient(true)) EXPECT_EQ(g, 0.0);
  EXPECT_NEAR(c.calc(true), -0.0625, 1e-15);
}

TEST_F(Paramag, ClassConstantsAreSinglePrecision) {
  Case c({unit_frame({1, 0, 0})}, 4.0, 0.1, 0.0, 0.0, 0.0);
  // v on x: A1 (3 * 0 - 1) = -A1
  EXPECT_EQ(c.calc(false), -static_cast<double>(0.1f));
  EXPECT_EQ(-c.calc(false), 0.100000001490116119384765625);
}

// Random frames that are not orthogonal, away from the singular points.
Six random_six(std::mt19937& rng, bool shift) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto vec = [&](double s) { return TorsionVec{s * u(rng), s * u(rng), s * u(rng)}; };
  const TorsionVec m = vec(3.0);
  Six s;
  s.at[I] = m;
  s.at[J] = m + TorsionVec{0.1, 0.2, 1.3} + vec(0.3);
  s.at[K] = m + TorsionVec{1.1, -0.1, 0.2} + vec(0.3);
  s.at[L] = m + TorsionVec{0.1, 0.9, -0.2} + vec(0.3);
  s.at[M] = shift ? m : vec(5.0);
  s.at[N] = s.at[M] + TorsionVec{2.0, 1.5, 1.0} + vec(1.5);
  return s;
}

TorsionVec rotate(TorsionVec p) {
  // a rotation about (1, 2, 3) / |.| by 0.7 rad
  const double len = std::sqrt(14.0), c = std::cos(0.7), s = std::sin(0.7);
  const TorsionVec k{1 / len, 2 / len, 3 / len};
  return c * p + s * cross(k, p) + ((1 - c) * dot(k, p)) * k;
}

// Every invariant on shifts and couplings alike, on random frames.
TEST_F(Paramag, InvariantsOfTheFrame) {
  std::mt19937 rng(12);
  for (int trial = 0; trial < 20; ++trial) {
    for (bool shift : {true, false}) {
      SCOPED_TRACE(std::string(shift ? "shift " : "coupling ") + std::to_string(trial));
      const Six base = random_six(rng, shift);
      const double a1 = 2.5, a2 = -1.25;
      auto value_of = [&](const Six& s, double b1, double b2) {
        Case c({s}, 3.0, b1, b2, 0.0, 0.0);
        return c.calc(shift);
      };
      auto value = [&](const Six& s) { return value_of(s, a1, a2); };
      const double v0 = value(base);
      // the gradient of a restraint sums to zero over its atoms
      {
        Case c({base}, 3.0, a1, a2, 0.0, 0.0);
        const std::vector<double> g = c.gradient(shift);
        for (int d = 0; d < 3; ++d) {
          double sum = 0.0, size = 0.0;
          for (int a = 0; a < 6; ++a) sum += g[6 * d + a], size += std::abs(g[6 * d + a]);
          EXPECT_NEAR(sum, 0.0, 1e-12 * std::max(size, 1.0));
        }
      }
      // a rigid rotation (and translation) of all six atoms
      {
        Six r = base;
        for (TorsionVec& p : r.at) p = rotate(p) + TorsionVec{4.0, -2.0, 7.0};
        EXPECT_NEAR(value(r), v0, 1e-12 * std::max(1.0, std::abs(v0)));
      }
      // a pseudo-atom moved along its own axis
      for (std::size_t a : {J, K, L}) {
        Six r = base;
        r.at[a] = r.at[I] + 2.7 * (r.at[a] - r.at[I]);
        EXPECT_NEAR(value(r), v0, 1e-12 * std::max(1.0, std::abs(v0)));
      }
      // X and Y swapped: the A2 part changes sign, the A1 part stays
      {
        Six r = base;
        std::swap(r.at[K], r.at[L]);
        const double axial = value_of(base, a1, 0.0), rhombic = value_of(base, 0.0, a2);
        EXPECT_NEAR(value_of(r, a1, 0.0), axial, 1e-12);
        EXPECT_NEAR(value_of(r, 0.0, a2), -rhombic, 1e-12);
      }
      if (!shift) {
        // coupled and detected exchanged; the detected moved along v
        Six r = base;
        std::swap(r.at[M], r.at[N]);
        EXPECT_NEAR(value(r), v0, 1e-12);
        Six f = base;
        f.at[N] = f.at[M] + 1.8 * (f.at[N] - f.at[M]);
        EXPECT_NEAR(value(f), v0, 1e-12);
      } else {
        // the nucleus moved away along v: the shift falls as 1 / r^3
        Six f = base;
        f.at[N] = f.at[M] + 2.0 * (f.at[N] - f.at[M]);
        EXPECT_NEAR(value(f), v0 / 8.0, 1e-12 * std::max(1.0, std::abs(v0)));
      }
    }
  }
}

// Central differences of the energy against the gradient, every coordinate of the six atoms.
void check_gradient(Case& c, bool shift, double tol) {
  const std::vector<double> g = c.gradient(shift);
  const std::size_t n = c.x.size();
  std::vector<double>* axes[3] = {&c.x, &c.y, &c.z};
  for (int d = 0; d < 3; ++d)
    for (std::size_t a = 0; a < n; ++a) {
      double& q = (*axes[d])[a];
      const double keep = q, h = 1e-6;
      q = keep + h;
      const double ep = c.energy(shift);
      q = keep - h;
      const double em = c.energy(shift);
      q = keep;
      EXPECT_NEAR(g[d * n + a], (ep - em) / (2 * h), tol) << "axis " << d << " atom " << a;
    }
}

TEST_F(Paramag, GradientAgainstDifferences) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 10; ++trial)
    for (bool shift : {true, false}) {
      SCOPED_TRACE(std::string(shift ? "shift " : "coupling ") + std::to_string(trial));
      // far from the observed value, so that no difference crosses the flat-bottom edge
      Case c({random_six(rng, shift)}, 3.0, 2.5, -1.25, shift ? 5.0 : 20.0, 0.1);
      check_gradient(c, shift, 1e-6);
    }
}

TEST_F(Paramag, NucleusOnTheZAxisStaysFinite) {
  for (bool shift : {true, false}) {
    SCOPED_TRACE(shift ? "shift" : "coupling");
    Case c({unit_frame({0, 0, 2})}, 4.0, 2.0, 1.0, 3.0, 0.0);
    const double v = c.calc(shift);
    EXPECT_NEAR(v, shift ? 4.0 / 8.0 : 4.0, 1e-12);  // A1 (3 - 1) [/ r^3]
    for (double g : c.gradient(shift)) EXPECT_TRUE(std::isfinite(g));
    // the A2 term's limit on the axis: differences agree there too
    check_gradient(c, shift, 1e-5);
  }
  // v = 0 or a zero axis adds nothing
  Case zero({unit_frame({0, 0, 0})}, 4.0, 2.0, 1.0, 3.0, 0.0);
  EXPECT_EQ(zero.energy(true), 0.0);
  Six flat = unit_frame({1, 2, 3});
  flat.at[J] = flat.at[I];
  Case axis({flat}, 4.0, 2.0, 1.0, 3.0, 0.0);
  EXPECT_EQ(axis.energy(false), 0.0);
  for (double g : axis.gradient(false)) EXPECT_EQ(g, 0.0);
}

// A role holding other than one atom is a fault of the table, not of the input: nothing is evaluated.
TEST_F(Paramag, ARoleOfTwoAtomsStopsTheEvaluation) {
  Case c({unit_frame({2, 0, 0}), unit_frame({1, 0, 0})}, 4.0, 2.0, 1.0, 0.0, 0.0);
  std::int64_t* p = c.s.table.PTR[N].data();
  p[1] = 2, p[2] = 3;  // restraint 1 owns two list entries of role N
  const TensorEval e = tensor_energy(c.s, true, c.pos(), nullptr, {});
  EXPECT_FALSE(e.layout_ok);
}

TEST_F(Paramag, ClassesUseTheirOwnConstants) {
  Case c({unit_frame({1, 0, 0}), unit_frame({1, 0, 0}), unit_frame({1, 0, 0})}, 1.0, 2.0, 1.0, 0.0, 0.0);
  // classes 2 (empty) and 3 after the first restraint: restraint 2 and 3 in class 3
  ClassRuns& runs = c.s.table.runs;
  runs.NCLASSES = 3;
  runs.END[1] = 1, runs.END[2] = 1, runs.END[3] = 3;
  c.s.table.FORCE[3] = 2.0f;
  c.s.A1[3] = 4.0f;
  c.s.A1[2] = 100.0f;
  EXPECT_NEAR(c.calc(false, 1), -0.5, 1e-15);
  EXPECT_NEAR(c.calc(false, 2), -2.5, 1e-15);
  EXPECT_NEAR(c.energy(false), 0.25 + 2 * 2.0 * 2.5 * 2.5, 1e-12);
}

// The after-last insert keeps every role's pointers and lists in step.
TEST_F(Paramag, ReselectedClassTakesRestraintsBehindItsLast) {
  TensorStore s;
  tensor_init(s);
  s.table.reallocate(PARA_DEFAULT_NRES);
  ClassRuns& runs = s.table.runs;
  auto add = [&](std::int64_t a) {
    s.table.store({a, a + 1, a + 2, a + 3, a + 4, a + 5}, {static_cast<double>(a), 0.5});
  };
  for (const char* name : {"A", "B", "C"}) {
    runs.select(name);
    add(10 * static_cast<std::int64_t>(runs.CURRENT));
    add(10 * static_cast<std::int64_t>(runs.CURRENT) + 1);
  }
  runs.select("A");
  add(99);
  EXPECT_EQ(runs.COUNT, 7);
  EXPECT_EQ(runs.END[1], 3);
  EXPECT_EQ(runs.END[2], 5);
  EXPECT_EQ(runs.END[3], 7);
  const std::int64_t first_atoms[] = {10, 11, 99, 20, 21, 30, 31};
  for (std::int64_t n = 1; n <= 7; ++n) {
    for (std::size_t a = 0; a < 6; ++a) {
      EXPECT_EQ(s.table.atoms(a, n), 1);
      EXPECT_EQ(s.table.atom(a, n), first_atoms[n - 1] + static_cast<std::int64_t>(a));
    }
    EXPECT_EQ(s.table.value(tensor_value_of::OBS, n), static_cast<double>(first_atoms[n - 1]));
  }
  EXPECT_EQ(s.table.HIGH, 7);
}

// Statement words through the real loop.
class ParamagStatements : public test::SettingsTest {
 protected:
  void SetUp() override {
    zeb_fresh_start();
    run("topology mass C 12.0 residue TNS\n"
        "  atom OO type=C end atom Z type=C end atom X type=C end atom Y type=C end\n"
        "  atom N1 type=C end atom H1 type=C end atom H2 type=C end\n"
        "end end\n"
        "segment name=M chain sequence TNS end end end\n");
  }
  static ZebRun run(const std::string& script) {
    Silence quiet;
    return zeb_run(script);
  }
};

TEST_F(ParamagStatements, KeywordsOverTheirOwnLength) {
  struct Row {
    const char* words;
    TensorFitSwitches want;
  };
  const Row rows[] = {
      {"font", {1, 0, 0, 0.0, 0}},
      {"fon foff", {0, 0, 0, 0.0, 0}},
      {"sonata", {0, 1, 0, 0.0, 0}},
      {"son soff", {0, 0, 0, 0.0, 0}},
      {"erroneous 50 20", {0, 0, 1, 0.2, 50}},
      {"erron 50 20 erroff", {0, 0, 0, 0.2, 50}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.words);
    xpcsinit();
    xrdcinit();
    run(std::string("xpcs ") + r.words + " end");
    const TensorFitSwitches& f = pcs_store().fit;
    EXPECT_EQ(f.SWITCH, r.want.SWITCH);
    EXPECT_EQ(f.SAVE_SWITCH, r.want.SAVE_SWITCH);
    EXPECT_EQ(f.ERR, r.want.ERR);
    EXPECT_DOUBLE_EQ(f.MC_FRACTION, r.want.MC_FRACTION);
    EXPECT_EQ(f.MC_CYCLES, r.want.MC_CYCLES);
    // the other statement's switches are its own
    EXPECT_EQ(rdc_store().fit.SWITCH + rdc_store().fit.SAVE_SWITCH + rdc_store().fit.ERR, 0);
  }
  run("xrdc toll 1 toll 2 end");
  EXPECT_TRUE(rdc_store().TOLERANCE);
  EXPECT_FALSE(pcs_store().TOLERANCE);
}

TEST_F(ParamagStatements, ResetKeepsTheFitSwitches) {
  run("xrdc fon son erron 10 30 nrestraints 1000 toll 1 class A force 3 coef 4 5\n"
      "  assign (name OO) (name Z) (name X) (name Y) (name N1) (name H1) 1 0.1\n"
      "  reset end");
  const TensorStore& s = rdc_store();
  EXPECT_EQ(s.fit.SWITCH, 1);
  EXPECT_EQ(s.fit.SAVE_SWITCH, 1);
  EXPECT_EQ(s.fit.ERR, 1);
  EXPECT_EQ(s.fit.MC_CYCLES, 10);
  EXPECT_EQ(s.table.NRES, 200);
  EXPECT_EQ(s.table.runs.COUNT, 0);
  EXPECT_EQ(s.table.runs.NCLASSES, 0);
  EXPECT_FALSE(s.TOLERANCE);
  EXPECT_EQ(s.A1[1], 1.0f);
  EXPECT_EQ(s.table.FORCE[1], 5.0f);
}

TEST_F(ParamagStatements, TheFitSeamGetsClassAndFile) {
  std::vector<std::string> calls;
  const TensorFitHooks fits = pcs_fit_hooks();  // the drivers, put back after the test
  pcs_fit_hooks().run = [&](std::int64_t c, const std::string& file) {
    calls.push_back("run " + std::to_string(c) + " " + file);
  };
  pcs_fit_hooks().median = [&](std::int64_t c, double p) {
    calls.push_back("median " + std::to_string(c) + " " + std::to_string(static_cast<int>(p)));
  };
  run("xpcs class A class B frun 2 save fit.out frun 1 frun 3 fmed 30 0 fmed 30 3 end\n"
      "xpcs frun 1 end");
  pcs_fit_hooks() = fits;
  const std::vector<std::string> want = {"run 2 XDIPO_PCS.OUT", "run 1 fit.out", "median 0 30",
                                         "run 1 XDIPO_PCS.OUT"};
  EXPECT_EQ(calls, want);
}

TEST_F(ParamagStatements, NrestraintsBelowTheCountIsRefused) {
  run("xpcs\n"
      "  assign (name OO) (name Z) (name X) (name Y) (name H1) 1 0.1\n"
      "  assign (name OO) (name Z) (name X) (name Y) (name H2) 2 0.1\n"
      "  nrestraints 1\n"
      "end");
  EXPECT_EQ(pcs_store().table.NRES, 200);
  EXPECT_EQ(pcs_store().table.runs.COUNT, 2);
  run("xpcs nrestraints 2 end");
  EXPECT_EQ(pcs_store().table.NRES, 2);
  run("xpcs assign (name OO) (name Z) (name X) (name Y) (name N1) 3 0.1 end");
  EXPECT_EQ(pcs_store().table.NRES, 102);
  for (std::int64_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(pcs_store().table.value(tensor_value_of::OBS, n), static_cast<double>(n));
    EXPECT_EQ(pcs_store().table.atom(M, n), pcs_store().table.atom(I, n));  // the metal twice
  }
}

TEST_F(ParamagStatements, AFailedSelectionDropsTheRestraint) {
  run("xrdc class A\n"
      "  assign (name OO) (name Z) (name X) (name Y) (name N1) (name H1) 1 0.1\n"
      "  class B\n"
      "  assign (name OO) (name Z) (name X) (name Y) (name N1) (name H1) 2 0.1\n"
      "  class A\n"
      "  assign (name OO) (name Z) (name X) (name Y) (name NONE) (name H1) 3 0.1\n"
      "  assign (name OO) (name Z) (name X) (name Y) (name H*) (name N1) 4 0.1\n"
      "end");
  const TensorTable& t = rdc_store().table;
  EXPECT_EQ(t.runs.COUNT, 3);
  EXPECT_EQ(t.runs.END[1], 2);
  EXPECT_EQ(t.runs.END[2], 3);
  EXPECT_EQ(t.value(tensor_value_of::OBS, 2), 4.0);
  EXPECT_EQ(mtf().NAME(t.atom(M, 2)), "H1");  // the lowest-numbered of H1, H2
  EXPECT_EQ(t.value(tensor_value_of::OBS, 3), 2.0);
}

TEST_F(ParamagStatements, AnalysisLeavesTheGradientAlone) {
  run("do (x=0) (all) do (y=0) (all) do (z=0) (all)\n"
      "do (z=1) (name Z) do (x=1) (name X) do (y=1) (name Y)\n"
      "do (x=2) (name H1) do (x=0.3) (name N1) do (y=0.4) (name N1) do (z=0.2) (name H2)\n"
      "xpcs assign (name OO) (name Z) (name X) (name Y) (name H1) 1 0.1 end\n"
      "xrdc assign (name OO) (name Z) (name X) (name Y) (name N1) (name H1) 1 0.1 end\n"
      "flags exclude * include xpcs xrdc end\n"
      "energy end\n");
  Deriv& d = deriv();
  const std::int64_t n = mtf().NATOM;
  std::vector<double> before;
  for (std::int64_t a = 0; a < n; ++a) before.push_back(d.DX.span(n)[a]);
  const double epcs = pcs_store().ENERGY, erdc = rdc_store().ENERGY;
  run("xpcs print threshold 0 all end xrdc print threshold 0 all end");
  for (std::int64_t a = 0; a < n; ++a) EXPECT_EQ(d.DX.span(n)[a], before[static_cast<std::size_t>(a)]);
  EXPECT_EQ(pcs_store().ENERGY, epcs);
  EXPECT_EQ(rdc_store().ENERGY, erdc);
  EXPECT_NEAR(pcs_store().table.value(tensor_value_of::CALC, 1), 0.0625, 1e-12);  // A1 = A2 = 1
}

}  // namespace
}  // namespace zeb::test
