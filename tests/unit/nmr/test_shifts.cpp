// The chemical-shift terms in process: the carbon grid's cell look-up and slope rules, the CARB gradient
// against the table-slope formula, the CARB energy pieces, the PROT gradient against central differences,
// the fast PROT kernel against the plain one on the protease, the class walk with hand-worked energies,
// the invariants of both terms, the analysis leaving the gradient alone, and the report of restraints
// that are not finite.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "energy/etor.hpp"
#include "nmr/couplings/carb.hpp"
#include "nmr/couplings/prot.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/cpu_units.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

constexpr double kPi = 3.14159265358979323846;
double rad(double deg) { return deg * kPi / 180.0; }

std::string root() { return std::string(ZEB_TEST_DATA) + "/../.."; }

// A protein built from the force field, with its hydrogens and bonds.
std::string build(const std::string& pdb) {
  const std::string ff = root() + "/data/forcefield/", p = root() + "/data/proteins/" + pdb;
  return "set echo=off message=off end\ntopology @" + ff + "amber99sb-ildn.top end\nparameter @" + ff +
         "amber99sb-ildn.par end\nsegment chain @" + ff + "amber99sb-ildn-chain.inp coordinates @" + p +
         " end end\ncoordinates @" + p + "\n";
}

ZebRun run(const std::string& script) {
  ZebRun r;
  {
    Silence quiet;
    r = zeb_run(script);
  }
  EXPECT_FALSE(r.aborted) << r.out;
  return r;
}

// Positions and gradient of the whole structure, for direct calls of the kernels.
struct Frame {
  std::vector<double> x, y, z, dx, dy, dz;
  Frame() {
    const Coord& c = coord();
    const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
    x.assign(c.X.data(), c.X.data() + n), y.assign(c.Y.data(), c.Y.data() + n), z.assign(c.Z.data(), c.Z.data() + n);
    dx.assign(n, 0.0), dy.assign(n, 0.0), dz.assign(n, 0.0);
  }
  Positions r() const { return {x, y, z}; }
  Gradient g() { return {dx, dy, dz}; }
  void clear() {
    std::fill(dx.begin(), dx.end(), 0.0), std::fill(dy.begin(), dy.end(), 0.0), std::fill(dz.begin(), dz.end(), 0.0);
  }
  std::array<double, 3> at(std::int64_t a) const {
    const auto k = static_cast<std::size_t>(a - 1);
    return {x[k], y[k], z[k]};
  }
  void set(std::int64_t a, std::array<double, 3> p) {
    const auto k = static_cast<std::size_t>(a - 1);
    x[k] = p[0], y[k] = p[1], z[k] = p[2];
  }
  double* coord_of(std::size_t k, int axis) { return axis == 0 ? &x[k] : axis == 1 ? &y[k] : &z[k]; }
  double grad_of(std::size_t k, int axis) const { return axis == 0 ? dx[k] : axis == 1 ? dy[k] : dz[k]; }

  double carb(bool analyze = false) {
    clear();
    LeftOut lo;
    CarbStore& s = carb_store();
    const double e = ecshift2(s, r(), g(), analyze, s.CALC_CA.span(), s.CALC_CB.span(), lo);
    EXPECT_EQ(lo.count, 0);
    return e;
  }
  double prot(ProtKernel k, LeftOut* out = nullptr) {
    clear();
    LeftOut lo;
    const double e = eprotonshift2(prot_store(), shift_structure(), r(), g(), false, k, {}, out ? *out : lo);
    if (!out) {
      EXPECT_EQ(lo.count, 0);
    }
    return e;
  }
};

// The dihedral a-b-c-d from atan2 (IUPAC sign), for the references.
double dihedral_ref(const Frame& f, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  const auto p = [&](std::int64_t i) { return f.at(i); };
  auto sub = [](std::array<double, 3> u, std::array<double, 3> v) {
    return std::array<double, 3>{u[0] - v[0], u[1] - v[1], u[2] - v[2]};
  };
  auto cross = [](std::array<double, 3> u, std::array<double, 3> v) {
    return std::array<double, 3>{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  };
  auto dot = [](std::array<double, 3> u, std::array<double, 3> v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  const auto b1 = sub(p(b), p(a)), b2 = sub(p(c), p(b)), b3 = sub(p(d), p(c));
  const auto n1 = cross(b1, b2), n2 = cross(b2, b3);
  return std::atan2(std::sqrt(dot(b2, b2)) * dot(b1, n2), dot(n1, n2));
}

// Sum and torque of a gradient, against its largest component.
void expect_no_net_force(const Frame& f, double tol, const char* what) {
  double s[3] = {0, 0, 0}, t[3] = {0, 0, 0}, big = 0.0;
  for (std::size_t k = 0; k < f.x.size(); ++k) {
    s[0] += f.dx[k], s[1] += f.dy[k], s[2] += f.dz[k];
    t[0] += f.y[k] * f.dz[k] - f.z[k] * f.dy[k];
    t[1] += f.z[k] * f.dx[k] - f.x[k] * f.dz[k];
    t[2] += f.x[k] * f.dy[k] - f.y[k] * f.dx[k];
    big = std::max({big, std::abs(f.dx[k]), std::abs(f.dy[k]), std::abs(f.dz[k])});
  }
  EXPECT_GT(big, 0.0) << what;
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(s[a], 0.0, tol * big) << what;
    EXPECT_NEAR(t[a], 0.0, 100.0 * tol * big) << what;
  }
}

// ---- The carbon grid ----

TEST(CarbonGrid, CellsOfTheNegatedAngles) {
  // The term looks up the negated dihedral t; position i stands for the usual angle 360 i / n - 180.
  struct Case {
    double usual;  // degrees
    std::int64_t steps, cell;
  };
  const Case cases[] = {
      {0.0, 180, 90},     {-178.0, 180, 1},  {180.0, 180, 180}, {-180.0, 180, 180}, {179.5, 180, 180},
      {-179.5, 180, 180}, {-63.0, 36, 12},   {-57.0, 36, 12},   {-120.0, 36, 6},    {140.0, 36, 32},
      {1.0, 1, 1},        {-150.0, 2, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(carb_cell(-rad(c.usual), c.steps), c.cell) << c.usual << " degrees, " << c.steps << " steps";
  EXPECT_EQ(carb_cell(std::numeric_limits<double>::quiet_NaN(), 180), 0);
}

TEST(CarbonGrid, SlopeRules) {
  // A 5 x 3 grid: along phi the neighbours of i are i-1 and i+1 (wrapping), along psi j-1 and j+1.
  constexpr std::int64_t np = 5, nq = 3;
  const double u = NOEXPECTATION;
  const double per_phi = 5.0 / 6.2831853071796, per_psi = 3.0 / 6.2831853071796;
  struct Case {
    const char* what;
    std::array<double, np * nq> grid;  // cell (p, q) at (p-1) + (q-1) np
    std::int64_t i, j;
    bool along_phi;
    double slope;
  };
  const Case cases[] = {
      {"both neighbours", {u, u, u, u, u, 1.0, 2.0, 4.0, u, u, u, u, u, u, u}, 2, 2, true, (4.0 - 1.0) / 2.0 * per_phi},
      {"only the next", {u, u, u, u, u, u, 2.0, 4.0, u, u, u, u, u, u, u}, 2, 2, true, (4.0 - 2.0) * per_phi},
      {"only the previous", {u, u, u, u, u, 1.0, 2.0, u, u, u, u, u, u, u, u}, 2, 2, true, (2.0 - 1.0) * per_phi},
      {"no neighbour", {u, u, u, u, u, u, 2.0, u, u, u, u, u, u, u, u}, 2, 2, true, 0.0},
      {"wrap below 1", {u, u, u, u, u, 3.0, 5.0, u, u, 7.0, u, u, u, u, u}, 1, 2, true, (5.0 - 7.0) / 2.0 * per_phi},
      {"wrap above n", {u, u, u, u, u, 3.0, u, u, 8.0, 6.0, u, u, u, u, u}, 5, 2, true, (3.0 - 8.0) / 2.0 * per_phi},
      {"psi, both", {u, 1.0, u, u, u, u, 2.0, u, u, u, u, 5.0, u, u, u}, 2, 2, false, (5.0 - 1.0) / 2.0 * per_psi},
      {"psi, wrap", {u, 1.0, u, u, u, u, 2.0, u, u, u, u, 5.0, u, u, u}, 2, 1, false, (2.0 - 5.0) / 2.0 * per_psi},
      {"psi, only the next", {u, 1.0, u, u, u, u, 2.0, u, u, u, u, u, u, u, u}, 2, 1, false, (2.0 - 1.0) * per_psi},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(carb_slope(c.grid, np, nq, c.i, c.j, c.along_phi), c.slope, 1e-14) << c.what;
}

// ---- The peptide with its hydrogens ----

class Shifts : public test::SettingsTest {
 protected:
  void SetUp() override {
    zeb_fresh_start();
    run(build("pept.pdb"));
  }
  static std::string nmr() { return std::string(ZEB_TEST_DATA) + "/nmr/"; }
};

TEST_F(Shifts, CarbonGradientFollowsTheTableSlope) {
  run("carbon @" + nmr() + "carb_grid.tbl @" + nmr() + "pept_carb.tbl force 3 end");
  CarbStore& s = carb_store();
  ASSERT_GE(s.runs.COUNT, 4);
  Frame f;
  const std::int64_t np = s.PHISTEPS, nq = s.PSISTEPS;
  const double two_pi = 6.2831853071796;
  auto cell_of = [&](std::int64_t r, bool phi) {
    const std::int64_t q = r - 1;
    const double t = phi ? -dihedral_ref(f, s.SHIFT_ATOM_CPREV[q], s.SHIFT_ATOM_N[q], s.SHIFT_ATOM_CA[q], s.SHIFT_ATOM_C[q])
                         : -dihedral_ref(f, s.SHIFT_ATOM_N[q], s.SHIFT_ATOM_CA[q], s.SHIFT_ATOM_C[q], s.SHIFT_ATOM_NNEXT[q]);
    const std::int64_t i = static_cast<std::int64_t>(std::floor((3.1415926535898 - t) * static_cast<double>(phi ? np : nq) / two_pi + 0.5));
    return i == 0 ? (phi ? np : nq) : i;
  };
  auto index = [&](std::int64_t i, std::int64_t j) { return (i - 1) + (j - 1) * np; };
  // Holes around two restraints: restraint 1 loses its next cell along phi, restraint 2 both along psi.
  {
    const std::int64_t i = cell_of(1, true), j = cell_of(1, false);
    for (HeapArray<double>* g : {&s.EXP_CA, &s.EXP_CB}) (*g)[index(i == np ? 1 : i + 1, j)] = NOEXPECTATION;
    const std::int64_t i2 = cell_of(2, true), j2 = cell_of(2, false);
    for (HeapArray<double>* g : {&s.EXP_CA, &s.EXP_CB}) {
      (*g)[index(i2, j2 == nq ? 1 : j2 + 1)] = NOEXPECTATION;
      (*g)[index(i2, j2 == 1 ? nq : j2 - 1)] = NOEXPECTATION;
    }
  }
  // The slope of a grid by the rules, written out again.
  auto slope = [&](const HeapArray<double>& g, std::int64_t i, std::int64_t j, bool phi) {
    const std::int64_t n = phi ? np : nq, k = phi ? i : j;
    const std::int64_t up = k == n ? 1 : k + 1, down = k == 1 ? n : k - 1;
    const double v = g[index(i, j)], a = phi ? g[index(up, j)] : g[index(i, up)], b = phi ? g[index(down, j)] : g[index(i, down)];
    const bool ha = a < 1e17, hb = b < 1e17;
    const double per = static_cast<double>(n) / two_pi;
    return ha && hb ? (a - b) / 2.0 * per : ha ? (a - v) * per : hb ? (v - b) * per : 0.0;
  };
  for (bool square : {false, true}) {
    s.SHIFT_POTENTIAL = square ? shift_code::SQUARE : shift_code::HARMONIC;
    // Narrow errors so that the square well has components on both sides of them.
    if (square)
      for (HeapArray<double>* g : {&s.ERR_CA, &s.ERR_CB}) std::fill(g->span().begin(), g->span().end(), 0.25);
    f.carb();
    const std::vector<double> gx = f.dx, gy = f.dy, gz = f.dz;
    std::vector<double> want(3 * f.x.size(), 0.0);
    double big = 0.0;
    for (std::int64_t r = 1; r <= s.runs.COUNT; ++r) {
      const std::int64_t q = r - 1, i = cell_of(r, true), j = cell_of(r, false);
      const double a = s.EXP_CA[index(i, j)], b = s.EXP_CB[index(i, j)];
      if (a > 1e17 || b > 1e17) continue;
      const std::int64_t ca = s.SHIFT_ATOM_CA[q];
      const double da = a - (s.OBS_CA[q] - s.RCOIL_CA[ca - 1]), db = b - (s.OBS_CB[q] - s.RCOIL_CB[ca - 1]);
      const double ea = s.ERR_CA[index(i, j)], eb = s.ERR_CB[index(i, j)];
      double wa = da, wb = db;
      if (square) {
        if (std::abs(da) < ea && std::abs(db) < eb) continue;
        wa = (std::abs(da) - ea) * (da >= 0 ? 1.0 : -1.0);
        wb = (std::abs(db) - eb) * (db >= 0 ? 1.0 : -1.0);
      }
      const double k = 3.0;
      const double de_dphi = 2.0 * k * (wa * -slope(s.EXP_CA, i, j, true) + wb * -slope(s.EXP_CB, i, j, true));
      const double de_dpsi = 2.0 * k * (wa * -slope(s.EXP_CA, i, j, false) + wb * -slope(s.EXP_CB, i, j, false));
      // The angles are the negated dihedrals; their derivatives by central differences.
      const std::array<std::int64_t, 5> at = {s.SHIFT_ATOM_CPREV[q], s.SHIFT_ATOM_N[q], ca, s.SHIFT_ATOM_C[q],
                                              s.SHIFT_ATOM_NNEXT[q]};
      for (int which = 0; which < 2; ++which) {
        const double de = which == 0 ? de_dphi : de_dpsi;
        for (int m = 0; m < 4; ++m) {
          const auto k0 = static_cast<std::size_t>(at[static_cast<std::size_t>(which + m)] - 1);
          for (int axis = 0; axis < 3; ++axis) {
            double* c = f.coord_of(k0, axis);
            const double keep = *c, h = 1e-5;
            *c = keep + h;
            const double tp = -dihedral_ref(f, at[static_cast<std::size_t>(which)], at[static_cast<std::size_t>(which + 1)],
                                            at[static_cast<std::size_t>(which + 2)], at[static_cast<std::size_t>(which + 3)]);
            *c = keep - h;
            const double tm = -dihedral_ref(f, at[static_cast<std::size_t>(which)], at[static_cast<std::size_t>(which + 1)],
                                            at[static_cast<std::size_t>(which + 2)], at[static_cast<std::size_t>(which + 3)]);
            *c = keep;
            want[3 * k0 + static_cast<std::size_t>(axis)] += de * (tp - tm) / (2.0 * h);
          }
        }
      }
    }
    for (std::size_t k = 0; k < f.x.size(); ++k)
      big = std::max({big, std::abs(gx[k]), std::abs(gy[k]), std::abs(gz[k])});
    ASSERT_GT(big, 0.0);
    for (std::size_t k = 0; k < f.x.size(); ++k) {
      EXPECT_NEAR(gx[k], want[3 * k], 1e-8 * big) << "atom " << k + 1 << (square ? " square" : " harmonic");
      EXPECT_NEAR(gy[k], want[3 * k + 1], 1e-8 * big) << "atom " << k + 1;
      EXPECT_NEAR(gz[k], want[3 * k + 2], 1e-8 * big) << "atom " << k + 1;
    }
  }
}

TEST_F(Shifts, CarbonEnergyPieces) {
  // One restraint on residue 3, every cell holding the same values: the
  // deviations are those values minus the observed secondary shifts (1.0, -2.0).
  run("carbon rcoil (name CA) 50.0 20.0 force 2 assign (resid 2 and name C) (resid 3 and name N) "
      "(resid 3 and name CA) (resid 3 and name C) (resid 4 and name N) 51.0 18.0 end");
  CarbStore& s = carb_store();
  struct Case {
    const char* what;
    double a, ea, b, eb;
    std::int64_t potential;
    double energy;
  };
  const double u = NOEXPECTATION;
  const Case cases[] = {
      {"harmonic", 1.5, 0.1, -2.5, 0.1, shift_code::HARMONIC, 2.0 * (0.25 + 0.25)},
      {"harmonic inside", 1.1, 1.0, -2.1, 1.0, shift_code::HARMONIC, 2.0 * (0.01 + 0.01)},
      {"square, both inside", 1.1, 1.0, -2.1, 1.0, shift_code::SQUARE, 0.0},
      {"square, both outside", 1.5, 0.1, -2.5, 0.2, shift_code::SQUARE, 2.0 * (0.4 * 0.4 + 0.3 * 0.3)},
      // The component inside its error still counts its (|d| - e)^2.
      {"square, one inside", 1.1, 0.5, -2.5, 0.2, shift_code::SQUARE, 2.0 * (0.4 * 0.4 + 0.3 * 0.3)},
      {"unset CA", u, 0.5, -2.5, 0.2, shift_code::HARMONIC, 0.0},
      {"unset CB", 1.5, 0.5, u, 0.2, shift_code::HARMONIC, 0.0},
  };
  Frame f;
  for (const Case& c : cases) {
    s.SHIFT_POTENTIAL = c.potential;
    std::fill(s.EXP_CA.span().begin(), s.EXP_CA.span().end(), c.a);
    std::fill(s.ERR_CA.span().begin(), s.ERR_CA.span().end(), c.ea);
    std::fill(s.EXP_CB.span().begin(), s.EXP_CB.span().end(), c.b);
    std::fill(s.ERR_CB.span().begin(), s.ERR_CB.span().end(), c.eb);
    EXPECT_NEAR(f.carb(), c.energy, 1e-12) << c.what;
    // A flat table has no slope: no gradient whatever the energy.
    for (double v : f.dx) EXPECT_EQ(v, 0.0) << c.what;
  }
  // An unset random-coil or observed shift drops the restraint.
  std::fill(s.EXP_CA.span().begin(), s.EXP_CA.span().end(), 1.5);
  std::fill(s.EXP_CB.span().begin(), s.EXP_CB.span().end(), -2.5);
  s.SHIFT_POTENTIAL = shift_code::HARMONIC;
  EXPECT_GT(f.carb(), 0.0);
  s.OBS_CB[0] = NOEXPECTATION;
  EXPECT_EQ(f.carb(), 0.0);
  s.OBS_CB[0] = 18.0;
  s.RCOIL_CA[s.SHIFT_ATOM_CA[0] - 1] = NOEXPECTATION;
  EXPECT_EQ(f.carb(), 0.0);
  // The analysis stores the looked-up values, also of a cell without values.
  std::fill(s.EXP_CA.span().begin(), s.EXP_CA.span().end(), NOEXPECTATION);
  f.carb(true);
  EXPECT_EQ(s.CALC_CA[0], NOEXPECTATION);
  EXPECT_EQ(s.CALC_CB[0], -2.5);
}

TEST_F(Shifts, ProtonGradientAgainstCentralDifferences) {
  run("proton @" + nmr() + "pept_prot.tbl classification SING potential square error 0.05 end");
  Frame f;
  f.prot(ProtKernel::Plain);
  const std::vector<double> gx = f.dx, gy = f.dy, gz = f.dz;
  double big = 0.0;
  for (std::size_t k = 0; k < f.x.size(); ++k) big = std::max({big, std::abs(gx[k]), std::abs(gy[k]), std::abs(gz[k])});
  ASSERT_GT(big, 0.0);
  const double h = 1e-6;
  std::size_t checked = 0;
  for (std::size_t k = 0; k < f.x.size(); k += 3) {
    for (int axis = 0; axis < 3; ++axis) {
      double* c = f.coord_of(k, axis);
      const double keep = *c;
      *c = keep + h;
      const double ep = f.prot(ProtKernel::Plain);
      *c = keep - h;
      const double em = f.prot(ProtKernel::Plain);
      *c = keep;
      const double a = axis == 0 ? gx[k] : axis == 1 ? gy[k] : gz[k];
      EXPECT_NEAR(a, (ep - em) / (2.0 * h), 1e-6 * std::max(1.0, std::abs(a))) << "atom " << k + 1 << " axis " << axis;
      ++checked;
    }
  }
  EXPECT_GT(checked, 150u);
}

TEST_F(Shifts, ClassWalkWithHandWorkedEnergies) {
  // No bonds, charges or rings: every calculated shift is its random-coil
  // value.  Class A holds three assignments, B none, C two; the energies are
  // k d^2 with the class's settings (single-precision defaults 0.1 and 0.3).
  run("proton\n"
      " rcoil (resid 3 and name HA) 1.0 rcoil (resid 4 and name HA) 2.0 rcoil (resid 5 and name HA) 3.0\n"
      " rcoil (resid 6 and name HA) 1.0 rcoil (resid 8 and name HA) 1.2\n"
      " class a\n"
      "  observed ((resid 3 or resid 4 or resid 5) and name HA) 2.5\n"   // mean 2.0: d = -0.5
      "  observed (resid 6 and name HA) 1.4\n"                          // d = -0.4
      "  observed (resid 8 and name HA) 1.2\n"                          // d = 0
      " class b\n"
      " class c potential square force 2.0\n"
      "  observed ((resid 3 or resid 4 or resid 5) and name HA) 2.5\n"   // square: 0.2
      "  observed (resid 6 and name HA) 1.1\n"                          // inside the well
      " class d potential multiple force 0.1 0.1\n"
      "  observed (resid 6 and name HA) (resid 8 and name HA) 1.5 1.0\n"
      "end");
  const double k = static_cast<double>(0.1f), e = static_cast<double>(0.3f);
  const double a = k * (0.25 + 0.16);
  const double c = 2.0 * (0.5 - e) * (0.5 - e);
  // cA = 1.0, cB = 1.2, oA = 1.5, oB = 1.0: S = -0.3, |Dc| = 0.2 below Do/2 = 0.25
  // (k1 = k2 = 0.1 as read, not the single-precision default).
  const double d = 0.1 * 0.09 + 0.1 * 0.1 * (0.125 - 0.04);
  Frame f;
  for (ProtKernel kernel : {ProtKernel::Plain, ProtKernel::Fast})
    EXPECT_NEAR(f.prot(kernel), a + c + d, 1e-12);
  EXPECT_NEAR(d, 0.00985, 1e-9);
}

TEST_F(Shifts, TimingAboveTwoReportsEveryProtonsTerms) {
  run("proton observed ((resid 3 or resid 4) and name HA) 4.5 end\nflags exclude * include prot end");
  const std::string steps[] = {" starting anis  CPU=", " starting elec  CPU=", " starting ring  CPU=", " done ring  CPU="};
  for (std::int64_t level : {2, 3}) {
    const ZebRun r = zeb_run("set timer=" + std::to_string(level) + " end\nenergy end\nset timer=0 end\n");
    // Two protons: the four lines twice, in order; none at level 2.
    std::size_t at = 0;
    for (int proton = 0; proton < 2; ++proton)
      for (const std::string& step : steps) {
        at = r.out.find(step, at);
        EXPECT_EQ(at != std::string::npos, level > 2) << level << step << r.out;
        if (at == std::string::npos) break;
        ++at;
      }
  }
}

TEST_F(Shifts, RigidMotionsKeepTheEnergiesAndTheGradientsSumToZero) {
  run("carbon @" + nmr() + "carb_grid.tbl @" + nmr() + "pept_carb.tbl end\nproton @" + nmr() + "pept_prot.tbl end");
  Frame f;
  const double rot[9] = {0.36, 0.48, -0.8, -0.8, 0.6, 0.0, 0.48, 0.64, 0.6};
  Frame moved = f;
  for (std::size_t k = 0; k < f.x.size(); ++k) {
    const double a = f.x[k], b = f.y[k], c = f.z[k];
    moved.x[k] = rot[0] * a + rot[1] * b + rot[2] * c + 3.0;
    moved.y[k] = rot[3] * a + rot[4] * b + rot[5] * c - 7.0;
    moved.z[k] = rot[6] * a + rot[7] * b + rot[8] * c + 1.5;
  }
  const double ec = f.carb();
  expect_no_net_force(f, 1e-10, "CARB");
  EXPECT_NEAR(moved.carb(), ec, 1e-10 * ec);
  for (ProtKernel kernel : {ProtKernel::Plain, ProtKernel::Fast}) {
    const double ep = f.prot(kernel);
    expect_no_net_force(f, 1e-10, kernel == ProtKernel::Plain ? "PROT plain" : "PROT fast");
    EXPECT_NEAR(moved.prot(kernel), ep, 1e-10 * ep);
  }
}

TEST_F(Shifts, AnalysisLeavesTheGradientBitForBit) {
  run("carbon @" + nmr() + "carb_grid.tbl @" + nmr() + "pept_carb.tbl end\nproton @" + nmr() + "pept_prot.tbl end");
  Deriv& d = deriv();
  const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
  for (std::size_t k = 0; k < n; ++k)
    d.DX[k] = 0.1 * static_cast<double>(k), d.DY[k] = -1.0 / (1.0 + static_cast<double>(k)), d.DZ[k] = 3.0;
  const std::vector<double> bx(d.DX.data(), d.DX.data() + n), by(d.DY.data(), d.DY.data() + n),
      bz(d.DZ.data(), d.DZ.data() + n);
  double ec = 0.0, ep = 0.0;
  {
    Silence quiet;
    ecshift(ec, "ANALYZE");
    eprotonshift(ep, "ANALYZE");
  }
  EXPECT_EQ(std::memcmp(bx.data(), d.DX.data(), n * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(by.data(), d.DY.data(), n * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(bz.data(), d.DZ.data(), n * sizeof(double)), 0);
  EXPECT_GT(ec, 0.0);
}

TEST_F(Shifts, NearAndNotFiniteContributions) {
  run("proton @" + nmr() + "pept_prot.tbl end\ncarbon @" + nmr() + "carb_grid.tbl @" + nmr() + "pept_carb.tbl end");
  ProtStore& s = prot_store();
  const ShiftStructure m = shift_structure();
  Frame f;
  // The first single-set assignment of an alpha proton (the amide protons feel no field).
  std::int64_t i = 0;
  while (mtf().NAME(s.HSHIFT_ATOMS[s.HSHIFT_FIRST[i] - 1]) != "HA") ++i;
  const std::int64_t p = s.HSHIFT_ATOMS[s.HSHIFT_FIRST[i] - 1];
  // A proton on a bond centre, on a charge and on a ring centre, each of
  // another residue: those contributions are left out, the shift stays finite.
  std::int64_t bond = 0, charge = 0, ring = 0;
  while (sameresidue(m, p, s.HSHIFT_ANIS_ATOMS[3 * bond + 1])) ++bond;
  while (sameresidue(m, p, s.HSHIFT_CHARGE_ATOMS[charge])) ++charge;
  while (sameresidue(m, p, s.HSHIFT_RINGS[7 * ring])) ++ring;
  const Frame base = f;
  const auto x2 = f.at(s.HSHIFT_ANIS_ATOMS[3 * bond + 1]), x3 = f.at(s.HSHIFT_ANIS_ATOMS[3 * bond + 2]);
  const double c = s.HSHIFT_ANIS_CENTRE[bond];
  const std::int64_t* rg = s.HSHIFT_RINGS.data() + 7 * ring;
  const auto r1 = f.at(rg[0]), r3 = f.at(rg[2]), r5 = f.at(rg[4]);
  const std::array<std::array<double, 3>, 3> places = {
      std::array<double, 3>{x2[0] + c * (x3[0] - x2[0]), x2[1] + c * (x3[1] - x2[1]), x2[2] + c * (x3[2] - x2[2])},
      f.at(s.HSHIFT_CHARGE_ATOMS[charge]),
      std::array<double, 3>{(r1[0] + r3[0] + r5[0]) / 3.0, (r1[1] + r3[1] + r5[1]) / 3.0, (r1[2] + r3[2] + r5[2]) / 3.0}};
  for (const auto& where : places) {
    f = base;
    f.set(p, where);
    for (ProtKernel kernel : {ProtKernel::Plain, ProtKernel::Fast}) {
      LeftOut lo;
      EXPECT_TRUE(std::isfinite(f.prot(kernel, &lo)));
      EXPECT_EQ(lo.count, 0);
      for (double v : f.dx) ASSERT_TRUE(std::isfinite(v));
    }
  }
  // A proton on its bonded partner has no bond direction: its assignment is left out.
  f = base;
  const std::int64_t h = directlybonded(m, p);
  f.set(p, f.at(h));
  for (ProtKernel kernel : {ProtKernel::Plain, ProtKernel::Fast}) {
    LeftOut lo;
    EXPECT_TRUE(std::isfinite(f.prot(kernel, &lo)));
    EXPECT_EQ(lo.count, 1);
    EXPECT_EQ(lo.first, i + 1);
    for (double v : f.dx) ASSERT_TRUE(std::isfinite(v));
  }
  // A ring atom that is not finite: the sets within its candidates are left
  // out, by either kernel alike, and the gradient stays finite.
  {
    Frame nr = base;
    nr.set(rg[1], {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0});
    LeftOut lp, lf;
    const double ep = nr.prot(ProtKernel::Plain, &lp);
    const std::vector<double> px = nr.dx, py = nr.dy, pz = nr.dz;
    const double ef = nr.prot(ProtKernel::Fast, &lf);
    EXPECT_TRUE(std::isfinite(ef));
    EXPECT_NEAR(ef, ep, 1e-12 * std::abs(ep));
    EXPECT_GT(lf.count, 0);
    EXPECT_EQ(lf.count, lp.count);
    for (std::size_t k = 0; k < nr.x.size(); ++k) {
      ASSERT_TRUE(std::isfinite(nr.dx[k]) && std::isfinite(nr.dy[k]) && std::isfinite(nr.dz[k])) << "atom " << k + 1;
      ASSERT_NEAR(nr.dx[k], px[k], 1e-9) << "atom " << k + 1;
    }
  }
  // CARB: a restraint with an atom that is not finite.
  Frame g = base;
  g.set(carb_store().SHIFT_ATOM_CA[1], {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0});
  LeftOut lc;
  CarbStore& cs = carb_store();
  EXPECT_TRUE(std::isfinite(ecshift2(cs, g.r(), g.g(), false, cs.CALC_CA.span(), cs.CALC_CB.span(), lc)));
  EXPECT_EQ(lc.count, 1);
  EXPECT_EQ(lc.first, 2);
  // Through the program: one report per term at level -5 (ABORT=OFF goes on).
  coord().X(p) = coord().X(h), coord().Y(p) = coord().Y(h), coord().Z(p) = coord().Z(h);
  const ZebRun r = zeb_run("set abort=off end\nflags exclude * include prot end\nenergy end\n");
  EXPECT_NE(r.out.find(" %EPROTONSHIFT error encountered: energy or gradient not finite for 1 restraint, first number " +
                       std::to_string(i + 1) + ": left out"),
            std::string::npos)
      << r.out;
  coord().X(cs.SHIFT_ATOM_CA[1]) = std::numeric_limits<double>::quiet_NaN();
  const ZebRun rc = zeb_run("flags exclude * include carb end\nenergy end\n");
  EXPECT_NE(rc.out.find(" %ECSHIFT error encountered: energy or gradient not finite for 1 restraint, first number 2:"
                        " left out"),
            std::string::npos)
      << rc.out;
  timer().ABORT_LEVEL = 0;
}

TEST_F(Shifts, FullAssignmentTableRefusesTheNext) {
  run("proton observed (resid 3 and name HA) 4.5 end");
  ProtStore& s = prot_store();
  // Either table at its compiled capacity (the structure is too small to fill them).
  struct Case {
    const char* what;
    std::int64_t count, atoms;
  };
  for (const Case& c : {Case{"assignments", MAXPROTONS, 1}, Case{"assignment atoms", 1, MAXPROTONS}}) {
    SCOPED_TRACE(c.what);
    const std::int64_t keep_count = s.runs.COUNT, keep_atoms = s.HSHIFT_ATOM_COUNT;
    s.runs.COUNT = c.count;
    s.HSHIFT_ATOM_COUNT = c.atoms;
    const ZebRun r = zeb_run("set abort=off end\nproton observed (resid 4 and name HA) 4.5 end\n");
    EXPECT_NE(r.out.find("No room to add any more proton shift assignments."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Increase MAXPROTONS and recompile."), std::string::npos);
    EXPECT_NE(r.out.find(" %READHSHIFT error encountered: Too many proton shift assignments."), std::string::npos);
    EXPECT_EQ(s.runs.COUNT, c.count);
    EXPECT_EQ(s.HSHIFT_ATOM_COUNT, c.atoms);
    s.runs.COUNT = keep_count;
    s.HSHIFT_ATOM_COUNT = keep_atoms;
    timer().ABORT_LEVEL = 0;
  }
}

// ---- The protease: the fast kernel against the plain one ----

// Each build of the wide pair terms the processor runs (the plain one is
// the same throughout), from the protein as read.
class ShiftsProtease : public test::SettingsTestWithParam<CpuUnit> {
 protected:
  void SetUp() override {
    test::SettingsTest::SetUp();
    zeb_fresh_start();
    run(build("1hpv.pdb") + "proton @" + std::string(ZEB_TEST_DATA) + "/nmr/1hpv_prot.tbl end\n");
  }
};

void expect_kernels_agree(const char* what) {
  Frame plain, fast;
  const double ep = plain.prot(ProtKernel::Plain), ef = fast.prot(ProtKernel::Fast);
  EXPECT_GT(ep, 0.0) << what;
  EXPECT_NEAR(ef, ep, 1e-12 * ep) << what;
  double big = 0.0;
  for (std::size_t k = 0; k < plain.x.size(); ++k)
    big = std::max({big, std::abs(plain.dx[k]), std::abs(plain.dy[k]), std::abs(plain.dz[k])});
  ASSERT_GT(big, 0.0) << what;
  std::size_t off = 0;
  for (std::size_t k = 0; k < plain.x.size(); ++k)
    for (int axis = 0; axis < 3; ++axis)
      if (std::abs(plain.grad_of(k, axis) - fast.grad_of(k, axis)) > 1e-12 * big) {
        if (++off < 5) ADD_FAILURE() << what << ": atom " << k + 1 << " axis " << axis << " plain " << plain.grad_of(k, axis)
                                     << " fast " << fast.grad_of(k, axis);
      }
  EXPECT_EQ(off, 0u) << what;
}

TEST_P(ShiftsProtease, FastKernelEqualsThePlainOne) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  expect_kernels_agree("as read");
  // The square well, a moved chain (the cell lists are rebuilt) and a longer list (the caches too).
  run("proton classification SING potential square error 0.05 end\n"
      "coordinates selection=(segid B) translate vector=(4.0 -2.5 1.0) end\n");
  expect_kernels_agree("square well, chain B moved");
  run("proton anisotropy (segid A and resid 25 and name CB) (segid A and resid 25 and name CG) "
      "(segid A and resid 25 and name OD2) CO COOH SC amide (segid B and name H) end\n");
  expect_kernels_agree("more bonds and charges");
  // Moves within the lists' skin (kept: partners may cross a cut-off) and past it.
  for (const char* move : {"(segid A and resid 20:40 and hydrogen) translate vector=(0.2 0.1 0.05)",
                           "(segid A and resid 20:40) translate vector=(-0.1 0.2 0.0)",
                           "(segid B and resid 1:30) translate vector=(0.0 -0.2 0.1)",
                           "(segid A and resid 20:40 and hydrogen) translate vector=(0.2 0.1 0.05)"}) {
    run(std::string("coordinates selection=") + move + " end\n");
    expect_kernels_agree(move);
  }
  // One proton moved alone into a ring's reach from beyond its lists' (the
  // ring's lists kept, the proton's found again).
  ProtStore& s = prot_store();
  const ShiftStructure m = shift_structure();
  Coord& c = coord();
  bool moved = false;
  for (std::int64_t k = 0; k < s.HSHIFT_NRINGS && !moved; ++k) {
    const std::int64_t* b = s.HSHIFT_RINGS.data() + 7 * k;
    double g[3] = {0, 0, 0};
    for (std::int64_t a : {b[0], b[2], b[4]}) g[0] += c.X(a) / 3.0, g[1] += c.Y(a) / 3.0, g[2] += c.Z(a) / 3.0;
    for (std::int64_t e = 0; e < s.HSHIFT_ATOM_COUNT && !moved; ++e) {
      const std::int64_t p = s.HSHIFT_ATOMS[e];
      if (sameresidue(m, p, b[0])) continue;
      const double d[3] = {c.X(p) - g[0], c.Y(p) - g[1], c.Z(p) - g[2]};
      const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (l < 16.0 || l > 17.0) continue;
      const double f = 14.5 / l;
      c.X(p) = g[0] + f * d[0], c.Y(p) = g[1] + f * d[1], c.Z(p) = g[2] + f * d[2];
      moved = true;
    }
  }
  ASSERT_TRUE(moved);
  expect_kernels_agree("a proton moved into a ring's reach");
}

// Far from the origin, where products of the coordinates themselves would
// cancel, a proton moved to a six- and to a five-membered ring: above its
// centre and at the edge of its reach.
TEST_P(ShiftsProtease, RingsFarFromTheOriginAgree) {
  ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
  const CpuUnitScope unit(GetParam());
  run("coordinates translate vector=(21000.0 -16000.0 13000.0) end\n");
  expect_kernels_agree("far from the origin");
  ProtStore& s = prot_store();
  const ShiftStructure m = shift_structure();
  Coord& c = coord();
  struct Case {
    std::int64_t size;
    double at;  // distance from the ring's centre
  };
  for (const Case& k : {Case{6, 3.0}, Case{6, 14.9}, Case{5, 3.0}, Case{5, 14.9}}) {
    const std::string what = std::to_string(k.size) + " atoms, " + std::to_string(k.at) + " A";
    std::int64_t ring = 0;
    while (ring < s.HSHIFT_NRINGS && s.HSHIFT_RINGS[7 * ring + 6] != k.size) ++ring;
    ASSERT_LT(ring, s.HSHIFT_NRINGS) << what;
    const std::int64_t* b = s.HSHIFT_RINGS.data() + 7 * ring;
    double g[3] = {0, 0, 0};
    for (std::int64_t a : {b[0], b[2], b[4]}) g[0] += c.X(a) / 3.0, g[1] += c.Y(a) / 3.0, g[2] += c.Z(a) / 3.0;
    // Along the ring's normal (atoms 1, 3, 5) from its centre, or in its plane at the edge.
    const double a[3] = {c.X(b[2]) - c.X(b[0]), c.Y(b[2]) - c.Y(b[0]), c.Z(b[2]) - c.Z(b[0])};
    const double v[3] = {c.X(b[4]) - c.X(b[0]), c.Y(b[4]) - c.Y(b[0]), c.Z(b[4]) - c.Z(b[0])};
    const double n[3] = {a[1] * v[2] - a[2] * v[1], a[2] * v[0] - a[0] * v[2], a[0] * v[1] - a[1] * v[0]};
    const double* u = k.at < 5.0 ? n : a;
    const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    std::int64_t e = 0;
    while (e < s.HSHIFT_ATOM_COUNT && sameresidue(m, s.HSHIFT_ATOMS[e], b[0])) ++e;
    const std::int64_t p = s.HSHIFT_ATOMS[e];
    const double keep[3] = {c.X(p), c.Y(p), c.Z(p)};
    c.X(p) = g[0] + k.at / ul * u[0], c.Y(p) = g[1] + k.at / ul * u[1], c.Z(p) = g[2] + k.at / ul * u[2];
    expect_kernels_agree(what.c_str());
    c.X(p) = keep[0], c.Y(p) = keep[1], c.Z(p) = keep[2];
  }
}
INSTANTIATE_TEST_SUITE_P(Units, ShiftsProtease, ::testing::ValuesIn(kCpuUnits), cpu_unit_param_name);

}  // namespace
}  // namespace zeb::test
