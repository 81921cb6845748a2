// Torsion-angle dynamics on small molecules: the orientation routines, the body properties and
// degrees of freedom, the integrator's conservation laws and order, temperature control, the
// removal of overall motion, degenerate hinges and bases, and the hand-over between statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "torsion_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

using namespace test::tmd;

// Gives no step count, so it serves to build the tree and the body velocities. Removal of overall
// motion is switched off because it would alter the velocities that the tests compare.
const std::string kPrepare = "dynamics torsion cmremove=false end";

// The second vector must be at least as long as the first. Two empty vectors give 0. A NaN
// difference does not raise the maximum, so tests that expect finite numbers check for that
// separately.
double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) d = std::max(d, std::abs(a[k] - b[k]));
  return d;
}

// Flattens the coordinates to x, y, z of each atom in turn, ready for max_abs_diff.
std::vector<double> positions() {
  std::vector<double> p;
  for (i64 a = 1; a <= mtf().NATOM; ++a) {
    const P3 r = position(a);
    p.insert(p.end(), r.begin(), r.end());
  }
  return p;
}

// Every atom moves with one rigid motion: v = v0 + w x r.
void rigid_velocities(P3 v0, P3 w) {
  for (i64 a = 1; a <= mtf().NATOM; ++a) {
    // The rotation is about the origin, not about the centre of mass. With w = (0, 0, 1), an atom
    // at (1, 0, 0) gets the extra velocity (0, 1, 0).
    const P3 r = position(a), wr = cross3(w, r);
    deriv().VX(a) = v0[0] + wr[0], deriv().VY(a) = v0[1] + wr[1], deriv().VZ(a) = v0[2] + wr[2];
  }
}

// Returns radians, with b as the vertex. The clamp is needed for straight or folded angles, where
// rounding can push the cosine just beyond 1 and acos would return NaN.
double angle_at(i64 a, i64 b, i64 c) {
  const P3 u = sub(position(a), position(b)), w = sub(position(c), position(b));
  return std::acos(std::clamp(dot3(u, w) / (len3(u) * len3(w)), -1.0, 1.0));
}

// Linear momentum and angular momentum about the origin of all atoms.
std::vector<double> momenta() {
  // Entries 0 to 2 hold the linear part and 3 to 5 the angular part. Fixed atoms are not left out.
  std::vector<double> p(6, 0.0);
  for (i64 a = 1; a <= mtf().NATOM; ++a) {
    const double m = mtf().MASS(a);
    const P3 v = velocity(a), l = cross3(position(a), v);
    for (int k = 0; k < 3; ++k) p[static_cast<std::size_t>(k)] += m * v[static_cast<std::size_t>(k)];
    for (int k = 0; k < 3; ++k) p[static_cast<std::size_t>(3 + k)] += m * l[static_cast<std::size_t>(k)];
  }
  return p;
}

// True only for exactly n occurrences, so it also catches a message that is printed too often. The
// search resumes one character after each match.
bool flat_line_count(const std::string& out, const std::string& piece, int n) {
  int k = 0;
  for (std::size_t p = out.find(piece); p != std::string::npos; p = out.find(piece, p + 1)) ++k;
  return k == n;
}

// ---- Orientation ----

TEST(TorsionOrientation, HandWorkedCases) {
  double m[9], t[9];
  q2rot(1, 0, 0, 0, m);
  tq2rot(1, 0, 0, 0, t);
  const std::vector<double> id{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(std::vector<double>(m, m + 9), id);
  EXPECT_EQ(std::vector<double>(t, t + 9), id);
  // The first three of the six components are the linear velocity. They are set to 9 so that using
  // them by mistake would show. Only the angular part counts: for the unit quaternion the rates
  // are half of it, 0.1, -0.2 and 0.3.
  const double w[6] = {9, 9, 9, 0.2, -0.4, 0.6};
  double qv[4];
  av2q(1, 0, 0, 0, w, qv);
  EXPECT_EQ(std::vector<double>(qv, qv + 4), (std::vector<double>{0.0, 0.1, -0.2, 0.3}));

  // A turn by d about z takes the x axis to (cos d, sin d, 0).
  const double d = 0.7;
  // The quaternion takes half the angle. The first three elements of the result are then the image
  // of the x axis, which fixes the storage order that tq2rot uses.
  tq2rot(std::cos(d / 2), 0, 0, std::sin(d / 2), t);
  EXPECT_NEAR(t[0], std::cos(d), 1e-15);
  EXPECT_NEAR(t[1], std::sin(d), 1e-15);
  EXPECT_NEAR(t[2], 0.0, 1e-15);

  // pi about x has no scalar part: the second candidate gives it.
  q2rot(0, 1, 0, 0, m);
  // Starts from zeros, so the expected 1 can only have been written by rot2q.
  double q[4] = {0, 0, 0, 0};
  ASSERT_TRUE(rot2q(m, q));
  EXPECT_EQ(std::vector<double>(q, q + 4), (std::vector<double>{0, 1, 0, 0}));

  // M-transpose M is the identity for a rotation.
  const double s = std::sqrt(0.3 * 0.3 + 0.5 * 0.5 + 0.1 * 0.1 + 0.8 * 0.8);
  // The squares sum to 0.99, so dividing by s is what makes this a unit quaternion. Without it the
  // matrix would not be orthogonal.
  q2rot(0.3 / s, -0.5 / s, 0.1 / s, 0.8 / s, m);
  double c[9];
  // The expected identity shows that rotmul1 takes the transpose of its first argument. The same
  // matrix passed twice would otherwise give a double rotation.
  rotmul1(m, m, c);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(c[k], id[static_cast<std::size_t>(k)], 1e-15) << k;

  // A reflection has a negative first candidate: it is passed over, not rooted.
  const double reflection[9] = {-1, 0, 0, 0, -1, 0, 0, 0, -1.0};
  ASSERT_TRUE(rot2q(reflection, q));
  // Only finiteness is asked for, since no rotation corresponds to this matrix.
  for (double e : q) EXPECT_TRUE(std::isfinite(e));
  // No candidate at all: the quaternion is left alone.
  const double none[9] = {NAN, 0, 0, 0, NAN, 0, 0, 0, NAN};
  // Distinct values that no step has produced, so an untouched quaternion can be recognised when
  // rot2q returns false.
  double keep[4] = {0.1, 0.2, 0.3, 0.4};
  EXPECT_FALSE(rot2q(none, keep));
  EXPECT_EQ(keep[0], 0.1);
}

// ---- Body properties ----

using TorsionBodies = test::SettingsTest;

TEST_F(TorsionBodies, ARigidMotionOfAMoleculeOfManyAtomBodiesIsKeptAndNoHingeTurns) {
  load(butane());
  // All atoms share one rigid motion, so neighbouring bodies have no velocity relative to each
  // other. Turning atom velocities into body velocities and back must then lose nothing.
  rigid_velocities({0.01, -0.02, 0.015}, {0.004, -0.003, 0.006});
  const std::vector<double> before = atom_state();
  run_statements(kPrepare);
  // An ASSERT, because the failure message alone does not make the later numbers meaningful.
  ASSERT_TRUE(reports().errors.empty()) << reports().errors.front();
  EXPECT_LT(max_abs_diff(atom_state(), before), 1e-12);
  const TorsionTree& t = dtorsn();
  // Groups are counted from 1 and the array from 0.
  for (i64 g = 1; g <= t.NGROUP; ++g) EXPECT_NEAR(t.THETADOT[g - 1], 0.0, 1e-12) << "group " << g;
}

TEST_F(TorsionBodies, PreparationMovesNoAtomAndCountsTheDegreesOfFreedom) {
  struct Case {
    const char* name;
    ZMol (*make)();
    // A free base brings six degrees of freedom and each hinge one more: butane has 6 + 3 = 9, and
    // the rigid star has just the six.
    i64 ndof;
  };
  const Case cases[] = {
      {"butane: a base and three hinges", butane, 9},
      {"a branched ether with one-atom bodies", branched_ether, 13},
      {"a rigid body", rigid_star, 6},
  };
  for (const Case& c : cases) {
    load(c.make());
    // The random atom velocities do not fit a motion of rigid bodies and need not survive the
    // preparation, so the test compares positions only.
    random_velocities(300.0, 5);
    const std::vector<double> before = positions();
    run_statements(kPrepare);
    EXPECT_TRUE(reports().errors.empty()) << c.name;
    EXPECT_LT(max_abs_diff(positions(), before), 1e-12) << c.name;
    EXPECT_EQ(dtorsn().NDOF, c.ndof) << c.name;
  }
}

TEST_F(TorsionBodies, EveryOneAtomBodyDrawsThreeRandomNumbers) {
  load(branched_ether());
  // Run before the seed is set, so that building the tree cannot influence the random numbers
  // counted below.
  run_statements(kPrepare);  // the tree, built once
  const TorsionTree& t = dtorsn();
  i64 single = 0;
  for (i64 g = 1; g <= t.NGROUP; ++g) single += t.natoms(g) == 1 ? 1 : 0;
  // Without one-atom bodies the expected number of draws would be zero and the comparison would
  // prove little.
  ASSERT_GT(single, 0);
  seed().RANDOM_SEED = 2024.0;
  // Reassignment prepares the bodies again with the tree already present, so the only draws are
  // those made for one-atom bodies.
  run_statements("dynamics torsion cmremove=false reassign=true end");
  const double after = seed().RANDOM_SEED;
  seed().RANDOM_SEED = 2024.0;
  // Advances the generator three times per one-atom body from the same seed. Equal final seeds
  // mean equal numbers of draws, which is why they are compared exactly.
  for (i64 k = 0; k < 3 * single; ++k) ggubfs();
  EXPECT_EQ(after, seed().RANDOM_SEED);
}

TEST_F(TorsionBodies, ABodyThatCannotBePreparedStopsTheRunAndTheNextStatementTriesAgain) {
  struct Case {
    const char* name;
    // Applied after the molecule is loaded, since loading would replace the spoiled value. The
    // mass case clears atoms 2, 6, 7 and 8 together: the body must have no mass at all, and one
    // remaining atom would be enough to give it some.
    std::function<void()> spoil;
    std::string report, line;
  };
  const Case cases[] = {
      {"unknown coordinates", [] { coord().X(3) = UNKNOWN_COORD; }, "GRPROP: Unknown coordinates",
       " %GRPROP-ERR: unknown coordinates for atom \"MOL -1   -MOL -A3  \""},
      {"a body without mass", [] { for (i64 a : {2, 6, 7, 8}) mtf().MASS(a) = 0.0; },
       "GRPROP: FATAL ERROR: MASS OF A BODY IS ZERO", "FATAL ERROR: MASS OF A BODY IS ZERO"},
  };
  for (const Case& c : cases) {
    load(ethane());
    c.spoil();
    const std::vector<double> before = atom_state();
    // Lets the script continue after the error, so that the message of the dynamics statement
    // itself can be checked.
    timer().ABORT_LEVEL = -6;
    const ScriptRun r = run_statements("dynamics torsion nstep=5 end");
    EXPECT_TRUE(reports().has(c.report)) << c.name;
    EXPECT_TRUE(contains(r.out, c.line + "\n")) << c.name << r.out;
    EXPECT_TRUE(contains(r.out, " TORMD3: a body could not be prepared; no step is made.")) << c.name;
    // The run must stop before it reports its degrees of freedom, which comes ahead of the first
    // step.
    EXPECT_FALSE(contains(r.out, "degrees of freedom")) << c.name;
    EXPECT_LT(max_abs_diff(atom_state(), before), 1e-12) << c.name;
    // The flag stays set after a failure, so the next statement takes its start from the atoms
    // again instead of trusting a half-prepared tree. The molecule is still spoiled at that point,
    // so only the attempt is checked.
    EXPECT_TRUE(dtorsn().REASSIGN) << c.name;
    const ScriptRun again = run_statements("dynamics torsion end");
    EXPECT_TRUE(contains(again.out, "main coordinates (x,y,z) and velocities (vx, vy, vz).")) << c.name;
  }
}

// ---- The run ----

// The total energy recomputed at the end of every step, and what the run keeps constant.
struct RunRecord {
  // Filled by the observer in free_run. The first energy is the one measured before the run, so
  // drift() refers to the starting state.
  std::vector<double> etot;
  double worst_intra = 0.0, worst_bond = 0.0, worst_angle = 0.0, worst_momentum = 0.0, momentum_scale = 0.0;
  // The largest distance from the first energy over the whole run. A deviation that later cancels
  // out still counts.
  double drift() const {
    double d = 0.0;
    for (double e : etot) d = std::max(d, std::abs(e - etot.front()));
    return d;
  }
};

// nstep steps of dt ps without coupling from a start at 300 K.
RunRecord free_run(const ZMol& mol, double dt, i64 nstep) {
  load(mol);
  random_velocities(300.0, 7);
  // The tree takes from random atom velocities far more than 300 K: one rescaled step first.
  run_statements("dynamics torsion nstep=1 vscaling=true temperature=300 nprint=0 end");
  // References to the live stores, so the observer sees the current state at each step.
  const Mtf& m = mtf();
  const TorsionTree& t = dtorsn();
  // Pairs of atoms within one body. Their distances are constant by construction, so a change
  // there is a fault of the rotation or of its rounding.
  std::vector<std::pair<i64, i64>> intra;
  for (i64 g = 1; g <= t.NGROUP; ++g) {
    const auto a = t.atoms(g);
    for (std::size_t x = 0; x < a.size(); ++x)
      for (std::size_t y = x + 1; y < a.size(); ++y) intra.emplace_back(a[x], a[y]);
  }
  // Reference values are taken after the rescaled step and before the measured run. The
  // preliminary step has already moved the atoms.
  std::vector<double> d0, b0, a0;
  for (auto [a, b] : intra) d0.push_back(distance(a, b));
  for (i64 k = 1; k <= m.NBOND; ++k) b0.push_back(distance(m.BOND_I(k), m.BOND_J(k)));
  for (i64 k = 1; k <= m.NTHETA; ++k) a0.push_back(angle_at(m.ANGLE_I(k), m.ANGLE_J(k), m.ANGLE_K(k)));
  const std::vector<double> p0 = momenta();
  RunRecord rec;
  // A sum of absolute values as a yardstick for the momentum error. The 1 stands for the linear
  // part and the position length for the angular part, so it stays positive even when the momenta
  // themselves nearly cancel.
  for (i64 a = 1; a <= m.NATOM; ++a) rec.momentum_scale += m.MASS(a) * len3(velocity(a)) * (1.0 + len3(position(a)));
  // Evaluates potential and kinetic energy at the atoms as they now stand, because the table after
  // a step belongs to an earlier evaluation. The step number is not needed.
  auto measure = [&](i64) {
    energy();
    tdynkin();
    rec.etot.push_back(dener().RENR[slot::TOTE]);
    for (std::size_t k = 0; k < intra.size(); ++k)
      rec.worst_intra = std::max(rec.worst_intra, std::abs(distance(intra[k].first, intra[k].second) - d0[k]));
    for (i64 k = 1; k <= m.NBOND; ++k)
      rec.worst_bond = std::max(rec.worst_bond, std::abs(distance(m.BOND_I(k), m.BOND_J(k)) - b0[k - 1]));
    for (i64 k = 1; k <= m.NTHETA; ++k)
      rec.worst_angle =
          std::max(rec.worst_angle, std::abs(angle_at(m.ANGLE_I(k), m.ANGLE_J(k), m.ANGLE_K(k)) - a0[k - 1]));
    rec.worst_momentum = std::max(rec.worst_momentum, max_abs_diff(momenta(), p0));
  };
  // Called by hand once, so etot.front() is the energy before the first step.
  measure(0);
  // Declared just before the run, which calls it once per step. It stays in force until the
  // function returns.
  ObservedRun obs(measure);
  // to_string writes six decimals. That is exact for 0.001 and 0.0005, but a step below about 1e-6
  // would be written as zero.
  run_statements("dynamics torsion cmremove=false nprint=0 nstep=" + std::to_string(nstep) +
                 " timestep=" + std::to_string(dt) + " end");
  EXPECT_TRUE(reports().errors.empty()) << reports().errors.front();
  return rec;
}

using TorsionRun = test::SettingsTest;

TEST_F(TorsionRun, AThousandStepsKeepTheGeometryAndTheErrorsAreOfFourthOrder) {
  for (const auto& mol : {butane(), branched_ether()}) {
    // Both runs cover the same time, 1000 * 0.001 = 2000 * 0.0005 = 1 ps, so their errors can be
    // compared directly.
    const RunRecord coarse = free_run(mol, 0.001, 1000), fine = free_run(mol, 0.0005, 2000);
    for (const RunRecord* r : {&coarse, &fine}) {
      EXPECT_LT(r->worst_intra, 1e-10);
      EXPECT_LT(r->worst_bond, 1e-9);
      EXPECT_LT(r->worst_angle, 1e-9);
      // No outside force: momentum and angular momentum stay to integration accuracy.
      EXPECT_LT(r->worst_momentum, 1e-7 * r->momentum_scale);
    }
    EXPECT_GT(coarse.drift(), 1e-10) << "the integrator is not exact";
    // For a fourth-order method, halving the step divides the error by 2^4 = 16. The bounds of 11
    // and 24 bracket that value and exclude third order (8) and fifth order (32). The drift check
    // above keeps rounding noise out of the quotient.
    const double ratio = coarse.drift() / fine.drift();
    EXPECT_GT(ratio, 11.0);
    EXPECT_LT(ratio, 24.0);
    // Momentum is held only to integration accuracy, so its error must shrink with the step as
    // well.
    EXPECT_GT(coarse.worst_momentum / fine.worst_momentum, 8.0);
  }
}

TEST_F(TorsionRun, TheEnergiesAfterAStepAreThoseOfTheLastEvaluationWithTheFinalKineticEnergy) {
  load(butane());
  random_velocities(300.0, 12);
  run_statements("dynamics torsion nstep=1 vscaling=true temperature=300 nprint=0 end");
  double worst_kin = 0.0, least_shift = 1e300;
  ObservedRun obs([&](i64) {
    // Both values are read first, since the call to energy() below overwrites the table.
    const double printed = dener().RENR[slot::ENER], kin = dener().RENR[slot::TOTK];
    double k = 0.0;
    // The kinetic energy is summed from the atom velocities at the end of the step, independently
    // of tdynkin.
    for (i64 a = 1; a <= mtf().NATOM; ++a) k += 0.5 * mtf().MASS(a) * dot3(velocity(a), velocity(a));
    worst_kin = std::max(worst_kin, std::abs(kin - k));
    energy();  // at the final coordinates: not what the step printed
    // Keeps the smallest difference, so the later check demands that the two energies differ after
    // every step.
    least_shift = std::min(least_shift, std::abs(dener().RENR[slot::ENER] - printed));
  });
  // The fairly long time step makes the atoms move far enough between the last evaluation and the
  // end of the step for the difference to show.
  run_statements("dynamics torsion nstep=20 timestep=0.004 nprint=0 cmremove=false end");
  EXPECT_LT(worst_kin, 1e-12);
  EXPECT_GT(least_shift, 1e-9);
}

TEST_F(TorsionRun, NoVelocityAndNoForceMoveNothing) {
  load(branched_ether());
  // Switches all energy terms off. Together with atoms at rest this leaves nothing that could
  // accelerate a body.
  enaccm().TERMFLAG.fill(false);
  const std::vector<double> before = positions();
  run_statements("dynamics torsion nstep=20 timestep=0.005 nprint=0 end");
  EXPECT_TRUE(reports().errors.empty());
  EXPECT_LT(max_abs_diff(positions(), before), 1e-12);
  const TorsionTree& t = dtorsn();
  for (i64 g = 1; g <= t.NGROUP; ++g) {
    EXPECT_EQ(t.THETADDOT[g - 1], 0.0);
    // ALPHA holds six numbers per group, so group g begins at 6 * (g - 1). The comparison is
    // exact: without forces there is no rounding to excuse.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(t.ALPHA[6 * (g - 1) + k], 0.0);
  }
}

TEST_F(TorsionRun, ASingleFreeBodyKeepsAUnitQuaternion) {
  load(rigid_star());
  rigid_velocities({0.02, 0.0, -0.01}, {0.2, -0.1, 0.15});
  run_statements("dynamics torsion nstep=300 timestep=0.004 nprint=0 cmremove=false end");
  const TorsionTree& t = dtorsn();
  // With a single group the quaternion components are all found at index 0.
  ASSERT_EQ(t.NGROUP, 1);
  // The squared length. Integration error over 300 steps would show up here unless the length is
  // kept at 1 throughout.
  const double n = t.QUAT1[0] * t.QUAT1[0] + t.QUAT2[0] * t.QUAT2[0] + t.QUAT3[0] * t.QUAT3[0] + t.QUAT4[0] * t.QUAT4[0];
  EXPECT_NEAR(n, 1.0, 1e-15);
}

TEST_F(TorsionRun, TorsionAnglesAreNotWrapped) {
  load(ethane());
  enaccm().TERMFLAG.fill(false);
  // The second methyl spins about the C-C bond, about 3 turns in 1 ps.
  const P3 axis = unit3(sub(position(2), position(1)));
  // A time unit is about 0.0489 ps, so 1 ps is about 20.5 units and 0.9 rad per unit gives some 18
  // rad, close to three turns.
  const P3 w{0.9 * axis[0], 0.9 * axis[1], 0.9 * axis[2]};
  // Atom 2 is the carbon on the axis. Velocities are taken relative to it, so it stays at rest and
  // its three hydrogens circle around the bond.
  for (i64 a : {2, 6, 7, 8}) {
    const P3 v = cross3(w, sub(position(a), position(2)));
    deriv().VX(a) = v[0], deriv().VY(a) = v[1], deriv().VZ(a) = v[2];
  }
  const double d0 = distance(3, 6);
  double turned = 0.0;
  ObservedRun obs([&](i64) {
    const TorsionTree& t = dtorsn();
    // Keeps the largest absolute angle over all groups and steps, whichever group the tree makes
    // the moving one and whichever way it turns.
    for (i64 g = 1; g <= t.NGROUP; ++g) turned = std::max(turned, std::abs(t.TWRK5[g - 1]));
  });
  run_statements("dynamics torsion nstep=250 timestep=0.004 nprint=0 cmremove=false end");
  // More than two full turns. An angle folded back into one turn could never reach this.
  EXPECT_GT(turned, 4.0 * M_PI);
  // Atoms 3 and 6 belong to different methyl groups, so their distance changes only if the hinge
  // has really turned.
  EXPECT_NE(distance(3, 6), d0);
}

TEST_F(TorsionRun, StepLinesComeEveryNprintStepsWithTheTime) {
  load(butane());
  random_velocities(300.0, 3);
  // With nprint=3, steps 3 and 6 are printed at 3 * 0.001 = 0.003 ps and 0.006 ps. The energies of
  // the start come in a table of their own.
  ScriptRun r = run_statements("dynamics torsion nstep=6 nprint=3 timestep=0.001 end");
  EXPECT_TRUE(contains(r.out, " TORMD3: number of degrees of freedom=       9\n"));
  EXPECT_TRUE(contains(r.out, " -------------------------- Initial Conditions ---------------------------------\n"));
  EXPECT_TRUE(contains(r.out, " --------------- step=        3 at      0.00300 ps -----------------------------\n"));
  EXPECT_TRUE(contains(r.out, " --------------- step=        6 at      0.00600 ps -----------------------------\n"));
  EXPECT_FALSE(contains(r.out, "step=        5"));
  r = run_statements("dynamics torsion nstep=5 nprint=0 timestep=0.002 end");
  EXPECT_TRUE(contains(r.out, "Initial Conditions"));
  // nprint=0 suppresses the step lines but not the initial table.
  EXPECT_FALSE(contains(r.out, " step="));
  // At MESSAGE_LEVEL 10 the centre of mass is reported before every step and after every print.
  timer().MESSAGE_LEVEL = 10;
  r = run_statements("dynamics torsion nstep=4 nprint=2 cmremove=false end");
  // Four reports before the four steps and two after the prints at steps 2 and 4 make six.
  EXPECT_TRUE(flat_line_count(r.out, " CENMAS: Information about center of free masses", 6)) << r.out;
}

TEST_F(TorsionRun, ZeroStepsOnlyRemoveTheOverallMotionAndCloseTheTrajectory) {
  load(butane());
  random_velocities(300.0, 3);
  // A value no evaluation would produce. Finding it afterwards proves that the energy was not
  // computed.
  dener().RENR[slot::ENER] = 12345.0;
  const std::string path = tmp_path(".trj");
  const ScriptRun r = run_statements("dynamics torsion nstep=0 nsavc=1 trajectory=" + path + " end");
  EXPECT_EQ(dener().RENR[slot::ENER], 12345.0) << "no energy evaluation";
  EXPECT_TRUE(flat_line_count(r.out, " ROTSTP: CM translation and rotation removed.", 1));
  EXPECT_FALSE(contains(r.out, "Initial Conditions"));
  // The file must exist and be empty: with zero steps it is still opened and closed, but no frame
  // is written.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof()) << "no frame";
  // Closed before removal, which some platforms refuse for an open file.
  in.close();
  std::remove(path.c_str());
  // The unit is closed: a second statement may write the same name again.
  run_statements("dynamics torsion nstep=0 end");
  EXPECT_TRUE(reports().errors.empty());
}

// ---- Degenerate bodies ----

// 2-butyne: the two middle carbons lie on one line with their neighbours,
// so their hinges have no moment about the axis.
ZMol butyne() {
  ZMol m;
  const i64 c1 = m.place({0.1, 0.2, -0.1}, 12.0);
  const i64 c2 = m.place({1.56, 0.3, 0.1}, 12.0);
  m.bond(c1, c2);
  // The unit vector from c1 to c2. Placing c3 and c4 along it puts the four carbons exactly on one
  // line.
  const P3 u = unit3(sub(m.at(c2), m.at(c1)));
  const i64 c3 = m.place({m.at(c2)[0] + 1.2 * u[0], m.at(c2)[1] + 1.2 * u[1], m.at(c2)[2] + 1.2 * u[2]}, 12.0);
  m.bond(c2, c3);
  const i64 c4 = m.place({m.at(c3)[0] + 1.46 * u[0], m.at(c3)[1] + 1.46 * u[1], m.at(c3)[2] + 1.46 * u[2]}, 12.0);
  m.bond(c3, c4);
  const i64 ref = m.place({0.0, 1.5, 0.0}, 1.008);  // a hydrogen on c1 gives the others a plane
  m.bond(c1, ref);
  // The new hydrogen is bonded to c1 and placed by its distance, its angle to c2 and its dihedral
  // against ref. With ref itself, the dihedrals 0, 120 and -120 complete the methyl group.
  m.add(c1, c2, ref, 1.09, 109.5, 120.0, 1.008);
  m.add(c1, c2, ref, 1.09, 109.5, -120.0, 1.008);
  // The second methyl is turned by 40 degrees against the first, so the dihedral term added at the
  // end does not start from an eclipsed arrangement.
  m.add(c4, c3, ref, 1.09, 109.5, 40.0, 1.008);
  m.add(c4, c3, ref, 1.09, 109.5, 160.0, 1.008);
  m.add(c4, c3, ref, 1.09, 109.5, -80.0, 1.008);
  // Lists all angles, the straight ones along the carbon line included, so the filter below has to
  // follow it.
  m.all_angles();
  // The straight angles have no gradient that an angle term can give.
  std::erase_if(m.angles, [](const AngleSpec& a) { return a.t0_deg > 179.0; });
  m.dihedral(ref, c1, c4, 8, 0.5);  // a coupling of the two methyls
  return m;
}

// Three atoms on one line, bonded in a row: one rigid body.
ZMol linear_triatomic() {
  // The second and third positions are one and two times (1.2, 0.4, 0.2), so the atoms lie on one
  // line through the origin.
  ZMol m;
  m.place({0, 0, 0}, 12.0);
  m.place({1.2, 0.4, 0.2}, 12.0);
  m.place({2.4, 0.8, 0.4}, 16.0);
  m.bond(1, 2);
  m.bond(2, 3);
  return m;
}

using TorsionDegenerate = test::SettingsTest;

TEST_F(TorsionDegenerate, AHingeWithoutMomentGetsNoAccelerationAndOneWarning) {
  load(butyne());
  random_velocities(300.0, 11);
  const ScriptRun r = run_statements("dynamics torsion nstep=20 nprint=0 vscaling=true temperature=300 end");
  EXPECT_TRUE(reports().errors.empty()) << reports().errors.front();
  // Exactly one line, although two hinges are affected on each of 20 steps, so the warning must
  // not be repeated.
  EXPECT_TRUE(flat_line_count(r.out, "has no moment about its axis; its torsion acceleration is set to 0.", 1)) << r.out;
  const TorsionTree& t = dtorsn();
  i64 locked = 0;
  // The two middle carbons form one-atom bodies without a moment. Their acceleration must be
  // exactly zero, as it is set and not calculated.
  for (i64 g = 1; g <= t.NGROUP; ++g) locked += t.natoms(g) == 1 && t.THETADDOT[g - 1] == 0.0 ? 1 : 0;
  EXPECT_EQ(locked, 2);
  for (double x : positions()) ASSERT_TRUE(std::isfinite(x));
  // The carbons must still be in line at the end. The last term is the initial distance from c1 to
  // c2, about 1.477, which makes the total about 4.137.
  EXPECT_NEAR(distance(1, 4), 1.46 + 1.2 + std::sqrt(1.46 * 1.46 + 0.1 * 0.1 + 0.2 * 0.2), 1e-9);
}

TEST_F(TorsionDegenerate, ALinearBaseWithoutChildrenIsReportedAndDoesNotAccelerate) {
  // One rigid body, linear (5 degrees of freedom), with a singular inertia.
  load(linear_triatomic());
  rigid_velocities({0.01, 0.0, 0.0}, {0.0, 0.0, 0.05});
  // Keeps the script running after the determinant error, so that the state it leaves can be
  // examined.
  timer().ABORT_LEVEL = -6;
  run_statements("dynamics torsion nstep=2 nprint=0 cmremove=false end");
  // Three translations and two rotations. Turning about the line through the atoms moves none of
  // them.
  EXPECT_EQ(dtorsn().NDOF, 5);
  EXPECT_TRUE(reports().has("SWEEPOUT2: THERE IS A ZERO DETERMINANT"));
  // All six components are zero, the linear ones too: the body receives no acceleration at all
  // instead of a result from a singular matrix.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(dtorsn().ALPHA[k], 0.0);
  for (double x : positions()) ASSERT_TRUE(std::isfinite(x));
}

// A tree the set-up makes only from hand-laid groups: a base of three atoms,
// then a one-atom body X (atom 4) and a one-atom leaf Y (atom 5), which the
// set-up drops from the chain for X to carry.
void lay_out_carried_leaf() {
  ZMol m;
  m.place({0.0, 0.0, 0.0}, 12.0);
  m.place({1.5, 0.2, 0.1}, 14.0);
  m.bond(1, 2);
  m.place({2.1, 1.5, -0.3}, 12.0);
  m.bond(2, 3);
  m.bond(1, 3);
  m.add(3, 2, 1, 1.45, 112.0, 70.0, 16.0);
  m.add(4, 3, 2, 1.40, 108.0, -100.0, 12.0);
  m.angle(3, 4, 5);
  m.dihedral(2, 3, 4, 5, 2.0, 3, 0.0);
  load(m);
  TorsionTree& t = dtorsn();
  t.NGROUP = 3;
  t.MAXTREE = t.MAXCHAIN = t.MAXLENGTH = 1;
  t.GRPPTR = HeapArray<i64>(7);
  t.GRPLIST = HeapArray<i64>(5);
  // Offsets into GRPLIST: the groups hold atoms 1 to 3, atom 4 and atom 5. Since GRPLIST is simply
  // 1 to 5, positions and atom numbers agree.
  const i64 ptr[4] = {0, 3, 4, 5};
  for (i64 k = 0; k < 4; ++k) t.GRPPTR[k] = ptr[k];
  for (i64 k = 0; k < 5; ++k) t.GRPLIST[k] = k + 1;
  // Follows the group lists and maxima and precedes the first write to the chain arrays.
  torhp(5, false);
  t.NTREE = 1;
  // One tree with one chain, which starts with three links, one per group.
  t.CHAINBASE[0] = 0, t.NCHAIN[0] = 1, t.LINKBASE[0] = 0, t.CHAINLEN[0] = 3;
  // Each link names the atom it leaves through, and the next entry of INATM names the atom it
  // enters: 3 to 4, then 4 to 5. A 0 marks the ends of the chain, where there is no such atom.
  const i64 grp[3] = {1, 2, 3}, in[4] = {0, 4, 5, 0}, out[3] = {3, 4, 0}, joints[3] = {1, 2, 1};
  for (i64 k = 0; k < 3; ++k) {
    t.LINKGRP[k] = grp[k], t.OUTATM[k] = out[k];
    t.NAM1[k] = t.natoms(k + 1) - 1, t.NJOINT[k] = joints[k];
  }
  for (i64 k = 0; k < 4; ++k) t.INATM[k] = in[k];
  // setup() shortens the chain from three links to two and records one carried group for the
  // second body. The next two checks confirm this before a test relies on it.
  ASSERT_TRUE(setup());
  ASSERT_EQ(t.chainlen(1, 1), 2);
  ASSERT_EQ(t.GRPSET[1], 1);
  // Keeps the hand-laid tree in use for the next statement, while REASSIGN makes that statement
  // take its start from the atoms.
  t.QTOPO = false;
  t.REASSIGN = true;
}

TEST_F(TorsionDegenerate, ADroppedOneAtomLeafMovesOnlyWithItsCarrier) {
  lay_out_carried_leaf();
  random_velocities(300.0, 17);
  const double d45 = distance(4, 5), d34 = distance(3, 4), a345 = angle_at(3, 4, 5);
  const P3 r5 = position(5);
  double worst = 0.0;
  ObservedRun obs([&](i64) {
    // The leaf's bond, the carrier's bond and the angle between them must all hold, which means
    // that atom 5 moves rigidly with atom 4.
    worst = std::max({worst, std::abs(distance(4, 5) - d45), std::abs(distance(3, 4) - d34),
                      std::abs(angle_at(3, 4, 5) - a345)});
  });
  const ScriptRun r = run_statements("dynamics torsion nstep=200 nprint=0 timestep=0.002 end");
  EXPECT_TRUE(reports().errors.empty()) << r.out;
  // Six for the base and one for the hinge between atoms 3 and 4. The dropped leaf adds none.
  EXPECT_EQ(dtorsn().NDOF, 7);
  EXPECT_LT(worst, 1e-10);
  // The leaf must also travel, otherwise a frozen molecule would pass the geometry check.
  EXPECT_GT(len3(sub(position(5), r5)), 0.05) << "the leaf moved";
  // Its velocity is that of the carrier's motion.
  const TorsionTree& t = dtorsn();
  // The carrier is group 2, so its centre is at index 1 and its six velocities start at index 6:
  // linear in 6 to 8 and angular in 9 to 11. The expected velocity is v + w x (r5 - c).
  const P3 v5 = velocity(5), c{t.XCM[1], t.YCM[1], t.ZCM[1]};
  const P3 w{t.VBODY[9], t.VBODY[10], t.VBODY[11]}, wr = cross3(w, sub(position(5), c));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(v5[static_cast<std::size_t>(k)], t.VBODY[6 + k] + wr[static_cast<std::size_t>(k)], 1e-12);
}

// ---- Temperature ----

using TorsionTemperature = test::SettingsTest;

TEST_F(TorsionTemperature, KineticEnergyOverTheDegreesOfFreedom) {
  load(ethane());
  Deriv& d = deriv();
  // Clears all velocities first, so that atom 1 is the sole source of kinetic energy among the
  // free atoms.
  for (i64 a = 1; a <= mtf().NATOM; ++a) d.VX(a) = d.VY(a) = d.VZ(a) = 0.0;
  // 3 KBOLTZ kcal/mol over 6 degrees of freedom is 1 K; a fixed atom adds nothing.
  d.VX(1) = std::sqrt(2.0 * 3.0 * KBOLTZ / mtf().MASS(1));
  // Atom 8 is given a large velocity and then fixed. If it were counted, the temperature would be
  // far from 1 K.
  d.VY(8) = 5.0;
  mtf().FIXED(8) = 1;
  dtorsn().NDOF = 6;
  dener().RENR[slot::ENER] = 2.0;
  tdynkin();
  EXPECT_NEAR(dener().RENR[slot::TEMP], 1.0, 1e-12);
  EXPECT_NEAR(dener().RENR[slot::TOTK], 3.0 * KBOLTZ, 1e-15);
  EXPECT_NEAR(dener().RENR[slot::TOTE], 2.0 + 3.0 * KBOLTZ, 1e-15);
  // Without degrees of freedom the temperature is defined as 0, which avoids a division by zero.
  dtorsn().NDOF = 0;
  tdynkin();
  EXPECT_EQ(dener().RENR[slot::TEMP], 0.0);
}

TEST_F(TorsionTemperature, RescalingHoldsTheBathTemperatureAndIsSkippedAtZero) {
  load(branched_ether());
  random_velocities(300.0, 21);
  std::vector<double> temps;
  {
    // The inner block ends the observer before the second run, so temps holds only the ten steps
    // of the first one.
    ObservedRun obs([&](i64) { temps.push_back(dener().RENR[slot::TEMP]); });
    run_statements("dynamics torsion nstep=10 nprint=0 vscaling=true temperature=450 end");
  }
  ASSERT_EQ(temps.size(), 10u);
  for (double t : temps) EXPECT_NEAR(t, 450.0, 1e-9);

  // At rest the temperature is 0: one warning for the run, and nothing changes.
  load(branched_ether());
  // With all terms off and no velocities assigned after the reload, the molecule stays at rest and
  // there is nothing to rescale. A factor formed from a temperature of 0 would not be finite.
  enaccm().TERMFLAG.fill(false);
  const ScriptRun r = run_statements("dynamics torsion nstep=4 nprint=0 vscaling=true end");
  // Four steps, but only one line: the warning is given once per run.
  EXPECT_TRUE(flat_line_count(r.out, " TORMD3-warning: the temperature is 0; velocities are not rescaled.", 1));
  EXPECT_EQ(dener().RENR[slot::TEMP], 0.0);
}

TEST_F(TorsionTemperature, RescalingTakesTheFixedAtomsAlong) {
  load(butane());
  random_velocities(300.0, 2);
  run_statements(kPrepare);
  mtf().FIXED(14) = 1;  // after the build: the velocity of a fixed atom is scaled all the same
  // Set after the preparation, so the tree does not replace it. tdynkin leaves the fixed atom out,
  // but tscvel multiplies its velocity too.
  deriv().VX(14) = 1.0;
  tdynkin();
  // Kinetic energy goes with the square of the velocity, so a bath four times as hot gives a
  // factor of sqrt(4) = 2, and 1.0 becomes 2.0.
  dener().TBATH = 4.0 * dener().RENR[slot::TEMP];
  ASSERT_TRUE(tscvel());
  EXPECT_NEAR(deriv().VX(14), 2.0, 1e-14);
  tdynkin();
  EXPECT_NEAR(dener().RENR[slot::TEMP], dener().TBATH, 1e-9 * dener().TBATH);
}

TEST_F(TorsionTemperature, CouplingPullsTowardsTheBathAndWarnsWithoutFriction) {
  load(butane());
  random_velocities(300.0, 4);
  // Brings the molecule to 100 K, well away from the bath at 600 K, so the coupling has something
  // to do.
  run_statements("dynamics torsion nstep=1 vscaling=true temperature=100 nprint=0 end");
  ScriptRun r = run_statements("dynamics torsion nstep=2 tcoupling=true temperature=600 nprint=0 end");
  EXPECT_TRUE(contains(r.out, " TORMD3-warning: every free atom has FBETA 0; the temperature coupling has no effect."));
  // Gives every atom a friction coefficient, without which the coupling does nothing, as the
  // warning above says.
  for (i64 a = 1; a <= mtf().NATOM; ++a) cnstd().FBETA(a) = 50.0;
  double mean = 0.0;
  {
    // Skips the first 300 of 600 steps as the approach and averages over the 300 that follow,
    // hence the division by 300.
    ObservedRun obs([&](i64 n) {
      if (n > 300) mean += dener().RENR[slot::TEMP] / 300.0;
    });
    r = run_statements("dynamics torsion nstep=600 tcoupling=true temperature=600 nprint=0 timestep=0.002 end");
  }
  EXPECT_FALSE(contains(r.out, "FBETA 0"));
  // 350 K is halfway between start and bath. A small molecule fluctuates strongly, so the test
  // asks for a clear trend and not for 600 K.
  EXPECT_GT(mean, 350.0) << "from 100 K towards 600 K";
}

// ---- Overall motion ----

using TorsionMotion = test::SettingsTest;

TEST_F(TorsionMotion, RemovalLeavesNoOverallMotionAndKeepsTheTorsionVelocities) {
  load(branched_ether());
  random_velocities(300.0, 8);
  run_statements(kPrepare);
  const TorsionTree& t = dtorsn();
  // A copy, because t refers to the live tree that the next statement works on.
  const std::vector<double> td(t.THETADOT.span().begin(), t.THETADOT.span().end());
  const ScriptRun r = run_statements("dynamics torsion end");  // CMREmove is on by default
  // One report before the removal and one after it.
  EXPECT_TRUE(flat_line_count(r.out, " CENMAS: Information about center of free masses", 2));
  const i64 n = mtf().NATOM;
  // Recomputes the centre-of-mass motion straight from the atom arrays, independently of the
  // printed reports.
  const CenterOfMass c = cenmas(n, coord().X.span(n), coord().Y.span(n), coord().Z.span(n), deriv().VX.span(n),
                                deriv().VY.span(n), deriv().VZ.span(n), mtf().MASS.span(n), mtf().FIXED.span(n), false);
  EXPECT_LT(std::abs(c.vx) + std::abs(c.vy) + std::abs(c.vz), 1e-10);
  EXPECT_LT(std::abs(c.ax) + std::abs(c.ay) + std::abs(c.az), 1e-10);
  // Exact equality: the removal acts on the overall motion and must not recompute the hinge
  // velocities.
  EXPECT_EQ(std::vector<double>(t.THETADOT.span().begin(), t.THETADOT.span().end()), td);
}

TEST_F(TorsionMotion, AtomsOnOneLineLoseTheirMotionWithoutDividingByZero) {
  load(linear_triatomic());
  rigid_velocities({0.01, -0.02, 0.03}, {0.0, 0.04, 0.05});
  // The preparation keeps the rigid motion, as cmremove=false leaves it in, so that rtstop() has
  // something to remove when called directly.
  run_statements(kPrepare);
  // Atoms in a line have no moment about that line, so one principal moment is zero and must not
  // be used as a divisor.
  rtstop();
  for (i64 a = 1; a <= 3; ++a)
    for (double v : velocity(a)) EXPECT_NEAR(v, 0.0, 1e-12);
}

// ---- From one statement to the next ----

using TorsionHandOver = test::SettingsTest;

TEST_F(TorsionHandOver, TwoStatementsContinueAsOneRun) {
  load(branched_ether());
  random_velocities(300.0, 9);
  run_statements("dynamics torsion nstep=1 vscaling=true temperature=300 nprint=0 end");
  // Kept to prove further down that the second preparation reaches the same start. Without that,
  // the final comparison would say nothing about the hand-over.
  const std::vector<double> start = atom_state();
  run_statements("dynamics torsion nstep=30 cmremove=false nprint=0 timestep=0.002 end");
  const std::vector<double> once = atom_state();

  load(branched_ether());
  random_velocities(300.0, 9);
  run_statements("dynamics torsion nstep=1 vscaling=true temperature=300 nprint=0 end");
  ASSERT_LT(max_abs_diff(atom_state(), start), 1e-12);
  // 12 and 18 steps add up to the 30 of the single run, with the same time step.
  run_statements("dynamics torsion nstep=12 cmremove=false nprint=0 timestep=0.002 end");
  const ScriptRun r = run_statements("dynamics torsion nstep=18 cmremove=false nprint=0 timestep=0.002 end");
  // The second statement must go on from the stored body state. Deriving the bodies from the atoms
  // again would add rounding or lose part of the velocities.
  EXPECT_TRUE(contains(r.out, " Info: Velocities and coordinates taken from last torsion angle dynamics step."));
  EXPECT_FALSE(contains(r.out, "TORMD3-warning"));
  EXPECT_LT(max_abs_diff(atom_state(), once), 1e-11);
}

TEST_F(TorsionHandOver, ChangedAtomsAreWarnedAboutAndTheRunGoesOnFromTheStoredState) {
  load(butane());
  random_velocities(300.0, 6);
  run_statements("dynamics torsion nstep=3 nprint=0 end");
  const std::vector<double> left = atom_state();
  // Moves the atoms behind the back of the tree, so they no longer agree with the stored state.
  run_statements("do ( x = x + 0.3 ) ( all )");
  ScriptRun r = run_statements("dynamics torsion nstep=0 cmremove=false end");
  EXPECT_TRUE(contains(r.out, " TORMD3-warning: coordinates or velocities changed since the last torsion angle dynamics step;"));
  EXPECT_TRUE(contains(r.out, "REASsign=TRUE"));
  // Equality without a tolerance: the stored state is written back over the displaced atoms, so
  // the shift of 0.3 is gone.
  EXPECT_EQ(atom_state(), left);
  // With REASsign=TRUE the moved atoms are the start, and the degrees of freedom are counted again.
  run_statements("do ( x = x + 0.3 ) ( all )");
  const std::vector<double> moved = positions();
  // A false count. Finding 9 afterwards, which is 6 for the base and 3 hinges, shows that
  // reassignment counts anew.
  dtorsn().NDOF = 99;
  r = run_statements("dynamics torsion nstep=0 cmremove=false reassign=true end");
  EXPECT_FALSE(contains(r.out, "TORMD3-warning"));
  EXPECT_LT(max_abs_diff(positions(), moved), 1e-12);
  EXPECT_EQ(dtorsn().NDOF, 9);
}

}  // namespace
}  // namespace zeb
