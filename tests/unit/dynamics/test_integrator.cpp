// The leap-frog integrator against physics: harmonic period, energy conservation, time reversal,
// temperature control, removal of overall motion, fixed and massless atoms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dyn_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

using namespace test::dyn;

class Integrator : public test::SettingsTest {
 protected:
  void SetUp() override { start_modules(); }
};

std::vector<double> positions() {
  const Coord& c = coord();
  std::vector<double> p;
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) p.insert(p.end(), {c.X(i), c.Y(i), c.Z(i)});
  return p;
}

double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) d = std::max(d, std::abs(a[k] - b[k]));
  return d;
}

TEST_F(Integrator, HarmonicBondOscillatesWithTheAnalyticPeriod) {
  // E = kb (r - b0)^2: force constant 2 kb, reduced mass m1 m2 / (m1 + m2).
  const double kb = 100.0, b0 = 1.5, m1 = 12.0, m2 = 16.0;
  make_molecule({m1, m2}, {{{0, 0, 0}}, {{1.6, 0, 0}}}, {{1, 2, kb, b0}});
  const double mu = m1 * m2 / (m1 + m2);
  const double period_ps = 2.0 * M_PI / std::sqrt(2.0 * kb / mu) * AKMA_PS;
  DcartOptions o;
  o.delta = 0.0001 / AKMA_PS;
  o.nprint = 0;
  o.nstep = static_cast<std::int64_t>(20.5 * period_ps / 0.0001);
  std::vector<double> crossings;  // times at which r - b0 passes zero going down
  double prev = 0.1, prev_t = 0.0;
  run_dynamics(o, [&](std::int64_t n) {
    const double r = coord().X(2) - coord().X(1) - b0;
    const double t = static_cast<double>(n) * 0.0001;
    if (prev > 0.0 && r <= 0.0) crossings.push_back(prev_t + (t - prev_t) * prev / (prev - r));
    prev = r;
    prev_t = t;
  });
  ASSERT_GE(crossings.size(), 20u);
  const double measured = (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
  EXPECT_NEAR(measured / period_ps, 1.0, 1e-3) << "measured " << measured << " ps, analytic " << period_ps;
}

// Largest deviation over the run of the total energy with the kinetic energy
// taken at the full step (mean of the two half steps around it).
// Also returns the mean kinetic energy of the run in kin_mean.
double energy_error(double dt_ps, std::int64_t nstep, double& kin_mean) {
  make_chain(8, 11);
  DcartOptions o;
  o.delta = dt_ps / AKMA_PS;
  o.nprint = 0;
  o.nstep = nstep;
  std::vector<double> pot, kin;
  run_dynamics(o, [&](std::int64_t) {
    pot.push_back(dener().RENR[slot::ENER]);
    kin.push_back(dener().RENR[slot::TOTK]);
  });
  double e0 = 0.0, worst = 0.0;
  kin_mean = 0.0;
  for (const double k : kin) kin_mean += k / static_cast<double>(kin.size());
  for (std::size_t k = 0; k + 1 < pot.size(); ++k) {
    const double e = pot[k] + 0.5 * (kin[k] + kin[k + 1]);
    if (k == 0) e0 = e;
    worst = std::max(worst, std::abs(e - e0));
  }
  return worst;
}

TEST_F(Integrator, TotalEnergyIsConservedToSecondOrderInTheTimeStep) {
  // 1000 steps of 0.5 fs, then the same time in 2000 steps of 0.25 fs.
  double kinetic = 0.0, unused = 0.0;
  const double coarse = energy_error(0.0005, 1000, kinetic);
  const double fine = energy_error(0.00025, 2000, unused);
  // The bound: 1% of the mean kinetic energy at 0.5 fs.
  EXPECT_LT(coarse, 0.01 * kinetic) << "energy error " << coarse << " of kinetic " << kinetic << " kcal/mol";
  EXPECT_GT(coarse / fine, 3.0) << coarse << " / " << fine;
  EXPECT_LT(coarse / fine, 5.0) << coarse << " / " << fine;
}

TEST_F(Integrator, ReversedVelocitiesRetraceThePositions) {
  make_chain(8, 5);
  const std::vector<double> start = positions();
  DcartOptions o;
  o.delta = 0.0005 / AKMA_PS;
  o.nprint = 0;
  o.nstep = 400;
  o.cmremove = false;
  run_dynamics(o);
  EXPECT_GT(max_difference(positions(), start), 0.1);
  // VX holds v(n - 1/2); the run back starts from -v(n + 1/2) = -(v - DX dt / m).
  Deriv& d = deriv();
  const Mtf& m = mtf();
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    const double f = o.delta / m.MASS(i);
    d.VX(i) = -(d.VX(i) - d.DX(i) * f);
    d.VY(i) = -(d.VY(i) - d.DY(i) * f);
    d.VZ(i) = -(d.VZ(i) - d.DZ(i) * f);
  }
  run_dynamics(o);
  EXPECT_LT(max_difference(positions(), start), 1e-9);
}

TEST_F(Integrator, VelocityScalingHoldsTheBathTemperatureAndCouplingApproachesIt) {
  make_chain(10, 3);
  DcartOptions o;
  o.delta = 0.0005 / AKMA_PS;
  o.nprint = 0;
  o.nstep = 50;
  o.vscale = true;
  o.tref = 150.0;
  run_dynamics(o, [&](std::int64_t) { EXPECT_NEAR(dener().RENR[slot::TEMP], 150.0, 1e-9); });
  // Weak coupling with a rate of 50/ps pulls a hot chain down towards the bath.
  make_chain(10, 3);
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) cnstd().FBETA(i) = 50.0;
  o.vscale = false;
  o.tcoupl = true;
  o.tref = 20.0;
  o.nstep = 400;
  std::vector<double> temps;
  run_dynamics(o, [&](std::int64_t) { temps.push_back(dener().RENR[slot::TEMP]); });
  EXPECT_LT(temps.back(), 0.3 * temps.front());
}

TEST_F(Integrator, CouplingFactorIsClampedInsteadOfBecomingNotANumber) {
  make_chain(6, 9);
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) cnstd().FBETA(i) = 1e6;  // 1 + dt beta (T0/T - 1) < 0
  DcartOptions o;
  o.nprint = 0;
  o.nstep = 3;
  o.tcoupl = true;
  o.tref = 1.0;
  run_dynamics(o);
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) {
    ASSERT_TRUE(std::isfinite(deriv().VX(i)) && std::isfinite(coord().X(i))) << "atom " << i;
  }
  EXPECT_TRUE(std::isfinite(dener().RENR[slot::TEMP]));
}

TEST_F(Integrator, RemovalOfOverallMotionKeepsTheVibrationOfCollinearAtoms) {
  // Three atoms on the x axis: a rigid rotation about z and a translation
  // are removed, the stretching along the line stays.
  make_molecule({12, 16, 12}, {{{-1.2, 0, 0}}, {{0, 0, 0}}, {{1.2, 0, 0}}}, {});
  Deriv& d = deriv();
  const double omega = 0.3, shift = 0.05;
  const double vib[3] = {-0.02, 0.0, 0.02};
  const double xs[3] = {-1.2, 0.0, 1.2};
  for (std::int64_t i = 1; i <= 3; ++i) {
    d.VX(i) = vib[i - 1] + shift;
    d.VY(i) = omega * xs[i - 1];
    d.VZ(i) = shift;
  }
  const std::vector<std::int64_t> atoms{1, 2, 3};
  captured([&] { stoprt(atoms, true); });
  for (std::int64_t i = 1; i <= 3; ++i) {
    EXPECT_NEAR(d.VX(i), vib[i - 1], 1e-12) << "atom " << i;
    EXPECT_NEAR(d.VY(i), 0.0, 1e-12) << "atom " << i;
    EXPECT_NEAR(d.VZ(i), 0.0, 1e-12) << "atom " << i;
  }
  // A single atom loses its whole velocity and nothing becomes NaN.
  const std::vector<std::int64_t> one{2};
  d.VX(2) = 1.0, d.VY(2) = -2.0, d.VZ(2) = 0.5;
  const std::string out = captured([&] { stoprt(one, false); });
  EXPECT_TRUE(contains(out, " ROTSTP: CM translation and rotation removed."));
  EXPECT_EQ(d.VX(2), 0.0);
  EXPECT_EQ(d.VY(2), 0.0);
  EXPECT_EQ(d.VZ(2), 0.0);
}

TEST_F(Integrator, FixedAtomsStayAndDoNotCountInTheTemperature) {
  make_chain(6, 2);
  Mtf& m = mtf();
  m.FIXED(1) = 1;
  m.FIXED(6) = 1;
  const double x1 = coord().X(1), v6 = deriv().VY(6);
  DcartOptions o;
  o.nprint = 0;
  o.nstep = 20;
  run_dynamics(o);
  EXPECT_EQ(coord().X(1), x1);
  EXPECT_EQ(deriv().VY(6), v6);
  double kin = 0.0;
  for (std::int64_t i = 2; i <= 5; ++i)
    kin += m.MASS(i) * (deriv().VX(i) * deriv().VX(i) + deriv().VY(i) * deriv().VY(i) + deriv().VZ(i) * deriv().VZ(i));
  EXPECT_NEAR(dener().RENR[slot::TEMP], kin / (3.0 * 4.0 * KBOLTZ), 1e-9);
}

TEST_F(Integrator, AtomsWithoutPositiveMassAreReportedAndLeftOutWhenTheRunGoesOn) {
  make_chain(5, 4);
  mtf().MASS(3) = 0.0;
  const double x3 = coord().X(3);
  DcartOptions o;
  o.nprint = 0;
  o.nstep = 10;
  run_dynamics(o);
  EXPECT_TRUE(reports().has("DCART2: there are atomic masses <= 0"));
  EXPECT_EQ(coord().X(3), x3);
  for (std::int64_t i = 1; i <= 5; ++i) EXPECT_TRUE(std::isfinite(coord().X(i)) && std::isfinite(deriv().VX(i)));
  EXPECT_TRUE(std::isfinite(dener().RENR[slot::TEMP]));
}

TEST_F(Integrator, PrintScheduleAndNoFreeAtoms) {
  make_chain(4, 1);
  DcartOptions o;
  o.nprint = 3;
  o.nstep = 10;
  const std::string out = run_dynamics(o);
  for (const char* s : {" -------------------- step=        3 at", " -------------------- step=        6 at",
                        " -------------------- step=        9 at", " ----------------- final step=       10 at",
                        " -------------------------- Cartesian dynamics start ---------------------------",
                        " CENMAS: Information about center of free masses"})
    EXPECT_TRUE(contains(out, s)) << s;
  EXPECT_FALSE(contains(out, "step=       10 at      0.01000 ps ------------------------"));
  for (std::int64_t i = 1; i <= 4; ++i) mtf().FIXED(i) = 1;
  EXPECT_EQ(run_dynamics(o), "");
}

}  // namespace
}  // namespace zeb
