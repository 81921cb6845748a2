// LEARn and REDUce: learned means and spreads, the +-180 degree cut, and reduction into new table keys.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model/parmio.hpp"
#include "parm_fixture.hpp"
#include "store/initia.hpp"

namespace {

using namespace zeb;
using namespace zeb::test;

constexpr double kKT = 0.296091459;

// Atom 4 of I-J-K-L placed so that the dihedral is phi degrees (either sign convention: |phi| is what counts).
void place_dihedral(double phi_deg) {
  Coord& c = coord();
  const double p = phi_deg * kDeg;
  c.X(4) = 1.0, c.Y(4) = std::cos(p), c.Z(4) = std::sin(p);
}

// I=(0,1,0) J=(0,0,0) K=(1,0,0) L, plus a fifth atom on the far side of J for a straight angle.
void torsion_molecule() {
  make_structure({{"C1", "CT", 0, 1, 0}, {"C2", "CT", 0, 0, 0}, {"C3", "CT", 1, 0, 0}, {"C4", "CT", 1, 1, 0},
                  {"C5", "CT", -1.5, 0, 0}},
                 {{2, 3}}, {{5, 2, 3}}, {{1, 2, 3, 4}}, {{1, 2, 3, 4}});
}

TEST(ParmLearn, MeanAcrossTheCutAndItsSpread) {
  reset_parameters();
  torsion_molecule();
  place_dihedral(179.0);
  const RunResult r = run_parm("parameter learn init ? end end\n");
  ASSERT_FALSE(r.aborted) << r.out;
  EXPECT_TRUE(has(r.out, " Number of selected atoms=     5    MODE=STAT"));
  parlea2("ACCU");
  place_dihedral(-179.0);
  coord().X(3) = 1.2;  // bond 2-3 grows from 1.0 to 1.2
  parlea2("ACCU");
  parlea2("TERM");
  const Mtf& m = mtf();
  EXPECT_NEAR(std::fabs(m.DIHEDRAL_MINIMUM_ANGLE(1)), 180.0 * kDeg, 1e-12);
  EXPECT_NEAR(m.DIHEDRAL_ENERGY_CONSTANT(1), kKT / (kDeg * kDeg), 1e-6 * kKT / (kDeg * kDeg));
  EXPECT_EQ(m.DIHEDRAL_PERIODICITY(1), 0);
  EXPECT_FALSE(m.DIHEDRAL_PERIODICITY_T(1));
  EXPECT_NEAR(m.BOND_MINIMUM_DISTANCE(1), 1.1, 1e-12);
  EXPECT_NEAR(m.BOND_ENERGY_CONSTANT(1), kKT / 0.01, 1e-6);
  EXPECT_FALSE(m.BOND_ENERGY_CONSTANT_T(1));
  // A straight angle learns 180 degrees; its constant comes from no spread.
  EXPECT_NEAR(m.ANGLE_MINIMUM_ANGLE(1), 180.0 * kDeg, 1e-12);
  EXPECT_EQ(m.ANGLE_ENERGY_CONSTANT(1), 999999.0);
  EXPECT_EQ(m.UB_ENERGY_CONSTANT(1), 0.0);
  EXPECT_FALSE(m.UB_MINIMUM_DISTANCE_T(1));
  EXPECT_TRUE(qlearn().LEARN_UNINITIALISED);
  EXPECT_EQ(ilearn().LEARN_SELECTION, 0);
}

TEST(ParmLearn, OneStructureWarnsAndModesDecideTheConstants) {
  reset_parameters();
  torsion_molecule();
  Mtf& m = mtf();
  m.BOND_ENERGY_CONSTANT(1) = 123.0;
  const RunResult r = run_parm(
      "parameter learn init mode=nost selection=(name C2 or name C3) end\n"
      " learn accumulate end learn terminate end end\n");
  ASSERT_FALSE(r.aborted) << r.out;
  EXPECT_NEAR(m.BOND_MINIMUM_DISTANCE(1), 1.0, 1e-12);
  EXPECT_EQ(m.BOND_ENERGY_CONSTANT(1), 123.0);  // not learned outside statistics mode
  EXPECT_TRUE(m.BOND_ENERGY_CONSTANT_T(1));
  EXPECT_TRUE(m.ANGLE_MINIMUM_ANGLE_T(1));  // atom C5 is not selected: the angle is left alone
  EXPECT_FALSE(has(r.out, "variances below"));

  reset_parameters();
  torsion_molecule();
  const RunResult s = run_parm("parameter learn init end learn accumulate end learn terminate end end\n");
  EXPECT_TRUE(has(s.out, " PARLEA2-warning: 1 bond variances below 1e-10: force constants set to 999999.0"))
      << s.out;
  EXPECT_EQ(mtf().BOND_ENERGY_CONSTANT(1), 999999.0);
}

TEST(ParmLearn, TerminateWithoutStructuresAndAtomListChange) {
  reset_parameters();
  torsion_molecule();
  Mtf& m = mtf();
  const RunResult r = run_parm("parameter learn init end learn terminate end end\n");
  EXPECT_TRUE(has(r.out, " %PARLEA2-ERR: no structure accumulated: no parameters learned.")) << r.out;
  EXPECT_TRUE(std::isfinite(m.BOND_MINIMUM_DISTANCE(1)));
  EXPECT_TRUE(qlearn().LEARN_UNINITIALISED);

  // The atom list changes while learning: the sums are no parameters, the
  // learned terms go back to the type-based look-up.
  reset_parameters();
  torsion_molecule();
  const RunResult i = run_parm("parameter learn init end end\n");
  ASSERT_FALSE(i.aborted);
  parlea2("ACCU");
  EXPECT_FALSE(m.BOND_MINIMUM_DISTANCE_T(1));
  scratc();
  EXPECT_TRUE(m.BOND_MINIMUM_DISTANCE_T(1));
  EXPECT_TRUE(m.DIHEDRAL_ENERGY_CONSTANT_T(1));
  EXPECT_TRUE(m.UB_ENERGY_CONSTANT_T(1));
  EXPECT_TRUE(qlearn().LEARN_UNINITIALISED);
}

// Terms given straight values (atom-based), so no look-up is needed.
void reduce_molecule(int nh) {
  std::vector<TestAtom> atoms = {{"C1", "CT", 0, 0, 0}};
  std::vector<std::array<std::int64_t, 2>> bonds;
  for (int k = 1; k <= nh; ++k) {
    atoms.push_back({"H", "HA", 0, 0, 0});
    bonds.push_back({1, k + 1});
  }
  atoms.push_back({"C2", "CT", 0, 0, 0});
  atoms.push_back({"C3", "CT", 0, 0, 0});
  atoms.push_back({"C4", "CT", 0, 0, 0});
  const std::int64_t c2 = nh + 2;
  bonds.push_back({1, c2});
  make_structure(atoms, bonds, {}, {{1, c2, c2 + 1, c2 + 2}, {1, c2, c2 + 1, c2 + 2}, {c2 + 2, c2 + 1, c2, 1}}, {});
  Mtf& m = mtf();
  for (std::int64_t b = 1; b <= m.NBOND; ++b) {
    m.BOND_MINIMUM_DISTANCE(b) = 1.09;
    m.BOND_ENERGY_CONSTANT(b) = 300.0 + static_cast<double>(b);
    m.BOND_MINIMUM_DISTANCE_T(b) = m.BOND_ENERGY_CONSTANT_T(b) = false;
  }
  const double phase[] = {179.0, 10.0, -179.0};
  for (std::int64_t t = 1; t <= 3; ++t) {
    m.DIHEDRAL_MINIMUM_ANGLE(t) = phase[t - 1] * kDeg;
    m.DIHEDRAL_ENERGY_CONSTANT(t) = static_cast<double>(t);
    m.DIHEDRAL_PERIODICITY(t) = t == 2 ? 2 : 3;
    m.DIHEDRAL_MINIMUM_ANGLE_T(t) = m.DIHEDRAL_ENERGY_CONSTANT_T(t) = m.DIHEDRAL_PERIODICITY_T(t) = false;
  }
}

TEST(ParmReduce, StatisticsAverageAndTermNumbers) {
  reset_parameters();
  reduce_molecule(10);
  const RunResult r = run_parm("parameter reduce ? end end\n");
  ASSERT_FALSE(r.aborted) << r.out;
  EXPECT_TRUE(has(r.out, " Number of selected atoms=    14   OVERwrite=T   MODE=STAT"));
  EXPECT_TRUE(has(r.out, " REDUCE: creating    2 new bond parameters"));
  EXPECT_TRUE(has(r.out, " REDUCE: creating    2 new dihedral parameters"));
  const Ipara& ip = ipara();
  const Para& p = para();
  const Cpara& c = cpara();
  ASSERT_EQ(ip.NCB, 2);
  // sorted: CT CT before CT HA
  EXPECT_EQ(c.CB_TYPES(2)[1], "HA");
  EXPECT_NEAR(p.CB_MINIMUM_DISTANCE(2), 1.09, 1e-14);
  EXPECT_EQ(p.CB_ENERGY_CONSTANT(2), 999999.0);
  // The dihedral held twice gives two entries of one key, in term order; the
  // reversed third entry is term 1 again and joins the first entry.
  ASSERT_EQ(ip.NCP, 2);
  EXPECT_EQ(ip.CP_PERIODICITY(1), 3);
  EXPECT_EQ(ip.CP_PERIODICITY(2), 2);
  EXPECT_NEAR(std::fabs(p.CP_MINIMUM_ANGLE(1)), 180.0 * kDeg, 1e-12);  // 179 and -179 meet across the cut
  EXPECT_NEAR(p.CP_ENERGY_CONSTANT(1), kKT / (kDeg * kDeg), 1e-6 * kKT / (kDeg * kDeg));

  reset_parameters();
  reduce_molecule(10);
  const RunResult a = run_parm("parameter reduce mode=aver end end\n");
  EXPECT_NEAR(para().CB_ENERGY_CONSTANT(2), 305.5, 1e-12);  // mean of 301..310
  EXPECT_NEAR(para().CP_ENERGY_CONSTANT(1), 2.0, 1e-12);    // mean of 1 and 3
}

TEST(ParmReduce, WithoutOverwriteOnlyNewKeysAreMade) {
  reset_parameters();
  reduce_molecule(3);
  const RunResult r = run_parm(
      "parameter bond CT CT 111 1.11 dihedral CT CT CT CT 5 3 0\n"
      " reduce overwrite=false selection=(not name C4) end end\n");
  ASSERT_FALSE(r.aborted) << r.out;
  EXPECT_TRUE(has(r.out, " REDUCE: creating    1 new bond parameters")) << r.out;
  EXPECT_FALSE(has(r.out, "new dihedral parameters"));  // C4 unselected: no dihedral takes part
  const Para& p = para();
  EXPECT_EQ(ipara().NCB, 2);
  EXPECT_EQ(p.CB_ENERGY_CONSTANT(1), 111.0);
  EXPECT_EQ(p.CB_MINIMUM_DISTANCE(1), 1.11);
  EXPECT_EQ(p.CB_ENERGY_CONSTANT(2), 999999.0);

  // A kind whose energy term is off is not reduced.
  reset_parameters();
  reduce_molecule(3);
  enaccm().TERMFLAG[slot::BOND] = false;
  const RunResult off = run_parm("parameter reduce end end\n");
  EXPECT_EQ(ipara().NCB, 0);
  EXPECT_EQ(ipara().NCP, 2);
  enaccm() = Enaccm{};
}

}  // namespace
