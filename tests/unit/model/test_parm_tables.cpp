// Parameter tables: canonical keys, the stable sort, the Lennard-Jones pair rules, look-ups and the error paths.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "energy/codes.hpp"
#include "energy/nbonds.hpp"
#include "model/parmio.hpp"
#include "parm_fixture.hpp"

namespace {

using namespace zeb;
using namespace zeb::test;

// A key and its reverse mean the same term, so each canon function picks one direction and
// reverses the whole key or leaves it alone. For the dihedral A C B D the centre pair C, B is out
// of order, which gives D B C A even though the outer types then descend.
TEST(ParmKeys, CanonicalOrderOfEveryKind) {
  const struct {
    // Bonds fill two and angles three of the four strings; the rest stay empty and are not
    // compared.
    std::array<std::string, 4> in, out;
    int kind;  // 2 bond, 3 angle, 4 dihedral, 5 improper
  } cases[] = {
      {{"B", "A"}, {"A", "B"}, 2},
      {{"A", "B"}, {"A", "B"}, 2},
      {{"CA", "CA1"}, {"CA", "CA1"}, 2},  // blank sorts before any digit
      {{"C", "B", "A"}, {"A", "B", "C"}, 3},
      {{"A", "Z", "A"}, {"A", "Z", "A"}, 3},
      {{"A", "C", "B", "D"}, {"D", "B", "C", "A"}, 4},  // central pair decides
      {{"D", "B", "B", "A"}, {"A", "B", "B", "D"}, 4},  // equal centre: outer pair
      {{"A", "B", "B", "D"}, {"A", "B", "B", "D"}, 4},
      {{"D", "C", "B", "A"}, {"A", "B", "C", "D"}, 5},  // outer pair decides
      {{"A", "C", "B", "A"}, {"A", "B", "C", "A"}, 5},  // equal outer: T2 against T3
      {{"A", "Z", "Z", "B"}, {"A", "Z", "Z", "B"}, 5},
  };
  for (const auto& c : cases) {
    if (c.kind == 2) {
      // The canon functions work in place on an array of the exact size, so the types are copied
      // out of the const table first.
      std::array<std::string, 2> t{c.in[0], c.in[1]};
      canon_bond(t);
      EXPECT_EQ(t[0], c.out[0]);
      EXPECT_EQ(t[1], c.out[1]);
    } else if (c.kind == 3) {
      std::array<std::string, 3> t{c.in[0], c.in[1], c.in[2]};
      canon_angle(t);
      EXPECT_EQ((std::array<std::string, 3>{c.out[0], c.out[1], c.out[2]}), t);
    } else {
      std::array<std::string, 4> t = c.in;
      if (c.kind == 4) canon_dihedral(t);
      else canon_improper(t);
      EXPECT_EQ(t, c.out) << c.in[0] << c.in[1] << c.in[2] << c.in[3];
    }
  }
}

// Goes from eps and sigma to A and B and back. The tolerances are relative because A grows with
// the twelfth power of sigma: with eps 0.2, sigma 1.0 gives A = 0.8 and sigma 4.1 gives a value
// millions of times larger.
TEST(ParmLj, ConversionsAndTheirDomain) {
  for (double eps : {0.01, 0.2, 1.5}) {
    for (double sigma : {1.0, 3.2, 4.1}) {
      double a = 0, b = 0, e = 0, s = 0;
      ljabes(a, b, eps, sigma);
      EXPECT_NEAR(a, 4 * eps * std::pow(sigma, 12), 1e-12 * a);
      ljesab(e, s, a, b);
      EXPECT_NEAR(e, eps, 1e-12 * eps);
      EXPECT_NEAR(s, sigma, 1e-12 * sigma);
    }
  }
  // For zero, negative, vanishingly small or NaN coefficients ljesab has to give eps and sigma of
  // zero instead of dividing or taking a root.
  const double bad[][2] = {{0.0, 5.0}, {5.0, 0.0}, {-1.0, 2.0}, {1e-30, 1e-30}, {std::nan(""), 1.0}};
  for (const auto& ab : bad) {
    // Starting from 9 proves that the zeros were written by the call.
    double e = 9, s = 9;
    ljesab(e, s, ab[0], ab[1]);
    EXPECT_EQ(e, 0.0);
    EXPECT_EQ(s, 0.0);
  }
}

// The order among equal keys carries meaning, because the look-up hands the terms of a multiple
// dihedral out in table order. An unstable sort would shuffle them.
TEST(ParmSort, EqualKeysKeepEntryOrderAndDuplicatesAreReported) {
  reset_parameters();
  clear_structure();
  const RunResult r = run_parm(
      "parameter\n"
      " dihedral CT CT CT CT 1.0 2 0.0\n"
      " bond B A 1 1\n bond A B 2 2\n bond A B 3 3\n"
      " dihedral A A A A 5 1 0\n"
      " dihedral CT CT CT CT 2.0 3 0.0\n"
      " dihedral CT CT CT CT 3.0 4 0.0\n"
      " nonbonded Q 0.1 3 0.1 3\n nonbonded Q 0.1 3 0.1 3\n nonbonded Q 0.1 3 0.1 3\n"
      "end\n");
  ASSERT_FALSE(r.aborted) << r.out;
  const Ipara& ip = ipara();
  ASSERT_EQ(ip.NCP, 4);
  // A A A A was entered second but sorts before CT CT CT CT, so it takes entry 1.
  EXPECT_EQ(ip.CP_PERIODICITY(1), 1);
  for (std::int64_t e = 2; e <= 4; ++e) EXPECT_EQ(ip.CP_PERIODICITY(e), e) << e;  // 2, 3, 4 in entry order
  // B A is stored as A B, so all three bonds share one key and still keep their entry order, with
  // constants 1, 2 and 3.
  EXPECT_EQ(para().CB_ENERGY_CONSTANT(1), 1.0);
  EXPECT_EQ(para().CB_ENERGY_CONSTANT(3), 3.0);
  // Three equal bonds give two reports, but three equal nonbonded entries give three, as many as
  // there are pairs among them.
  EXPECT_EQ(occurrences(r.out, " %PARRDR-info: duplication of bond A    B"), 2u);
  EXPECT_EQ(occurrences(r.out, " %PARRDR-info: duplication of nonbonded entry Q"), 3u);
  EXPECT_EQ(occurrences(r.out, "multiple dihedral entry"), 0u);  // only at message level 10

  reset_parameters();
  // The last argument is the message level. At 10 the second and third term of the key are each
  // announced, hence two reports.
  const RunResult r10 = run_parm("parameter dihedral C C C C 1 1 0 dihedral C C C C 1 2 0 dihedral C C C C 1 3 0 end\n",
                                 0, 10);
  EXPECT_EQ(occurrences(r10.out, " PARRDR-info: multiple dihedral entry for C    C    C    C"), 2u);
}

// Types are numbered upwards from 1 (A, Z, B) and atom-based slots downwards from 1000, both as
// indices into the same pair tables. Every new entry is combined with the entries already there.
TEST(ParmLj, PairTablesOfTypesSlotsAndNbfix) {
  reset_parameters();
  make_structure({{"O1", "OH", 0, 0, 0}, {"O2", "OH", 1, 0, 0}}, {}, {}, {}, {});
  const RunResult r = run_parm(
      "parameter\n"
      " nonbonded A 0.2 3.0 0.1 2.8\n"
      " nonbonded Z 0.0 2.0 0.0 2.0\n"  // eps 0: its pairs get A = B = 0
      " nbfix A Z 100.0 10.0 50.0 5.0\n"
      " nonbonded B 0.3 3.4 0.3 3.4\n"  // a later type leaves the NBFIx pair alone
      " nonbonded (name O1) 0.1 3.2 0.05 3.1\n"
      " nonbonded (name O1) 0.1 3.2 0.05 3.1\n"  // the same atoms: the slot is replaced
      " nonbonded (name O1 or name O2) 0.4 3.6 0.4 3.6\n"
      "end\n", 0, 10);
  ASSERT_FALSE(r.aborted) << r.out;
  const Para& p = para();
  const Ipara& ip = ipara();
  EXPECT_EQ(ip.NCN, 3);
  // Three atom-based statements leave two slots: the repeated selection reuses 1000 and the wider
  // one takes 999.
  EXPECT_EQ(ip.NCN_ATOM, 2);
  EXPECT_EQ(occurrences(r.out, "PARRD2-INFO: replacing previous nonbonded slot."), 1u);
  // O1 is in both selections and ends on the slot of the later statement.
  EXPECT_EQ(mtf().NONB_TYPE(1), 999);
  // A cleared _T flag marks a value set for the atom itself, which the type-based look-up then
  // leaves alone.
  EXPECT_FALSE(mtf().NONB_TYPE_T(2));
  const double f56 = rmin_factor();
  EXPECT_EQ(p.NB_A(1, 2), 100.0);
  // NBFIx gives A, B, A14 and B14 in that order, and the pair can be read from either side.
  EXPECT_EQ(p.NB_B14(2, 1), 5.0);
  EXPECT_EQ(p.NB_A(1, 3), p.NB_A(3, 1));
  EXPECT_EQ(p.NB_A(2, 3), 0.0);
  // RMIN scales with the sum of both sigmas, and a type with eps 0 adds nothing: 0 + 3.4 for Z
  // with B, not 2.0 + 3.4. For A with itself the sum is 3.0 + 3.0.
  EXPECT_NEAR(p.NB_RMIN(2, 3), 3.4 * f56, 1e-14);  // the partner's sigma alone
  EXPECT_NEAR(p.NB_RMIN(1, 1), 6.0 * f56, 1e-14);
  // slot 1000 (O1 alone) combined with type B
  double a = 0, b = 0;
  // The pair rule is the geometric mean of the eps values and the arithmetic mean of the sigmas,
  // here 3.3.
  ljabes(a, b, std::sqrt(0.1 * 0.3), (3.2 + 3.4) / 2);
  EXPECT_NEAR(p.NB_A(1000, 3), a, 1e-9 * a);
  EXPECT_NEAR(p.NB_B(3, 1000), b, 1e-9 * b);
  ljabes(a, b, 0.4, 3.6);
  EXPECT_NEAR(p.NB_A(999, 999), a, 1e-9 * a);
}

// Atoms are listed in both directions on purpose: bond 3-2 reads CA CT while the table entry says
// CT CA, so a match depends on both sides being brought to one canonical key.
TEST(ParmLookup, KeysWildcardsAndMultipleTerms) {
  reset_parameters();
  // C1-C2-C3-C4 with the dihedral listed three times, H on C1, O on C4.
  make_structure({{"C1", "CT", 0, 0, 0}, {"C2", "CT", 1, 0, 0}, {"C3", "CA", 2, 0, 0}, {"C4", "CT", 3, 0, 0},
                  {"H1", "HA", 0, 1, 0}, {"O1", "OH", 3, 1, 0}},
                 {{2, 1}, {3, 2}, {4, 6}}, {{3, 2, 1}}, {{4, 3, 2, 1}, {4, 3, 2, 1}, {4, 3, 2, 1}, {5, 1, 2, 3}},
                 {{1, 5, 2, 3}, {6, 4, 3, 2}});
  const RunResult r = run_parm(
      "parameter\n"
      " bond CT CT 100 1.5  bond CT CA 200 1.4  bond CT OH 300 1.3\n"
      " angle CT CT CA 40 110 UB 5 2.5\n"
      " dihedral CT CT CA CT mult 3 1 1 0 2 2 180 3 3 0\n"
      " dihedral X CT CT X 9 3 0\n"
      " improper CT HA CT CA 50 0 10\n"
      " improper X CA CT X 60 0 20\n"
      "end\n");
  ASSERT_FALSE(r.aborted) << r.out;
  // These fill the constants of the molecule's terms from the type tables, so they have to run
  // after the parameters are read and before the checks below.
  codbon();
  codang();
  coddih();
  codimp();
  const Mtf& m = mtf();
  EXPECT_EQ(m.BOND_ENERGY_CONSTANT(1), 100);
  EXPECT_EQ(m.BOND_ENERGY_CONSTANT(2), 200);
  EXPECT_EQ(m.BOND_MINIMUM_DISTANCE(3), 1.3);
  EXPECT_NEAR(m.ANGLE_MINIMUM_ANGLE(1), 110 * kDeg, 1e-15);
  EXPECT_EQ(m.UB_MINIMUM_DISTANCE(1), 2.5);
  for (std::int64_t t = 1; t <= 3; ++t) {
    EXPECT_EQ(m.DIHEDRAL_PERIODICITY(t), t);  // the q-th copy gets the q-th term, reversed list order
    EXPECT_EQ(m.DIHEDRAL_ENERGY_CONSTANT(t), static_cast<double>(t));
  }
  EXPECT_EQ(m.DIHEDRAL_ENERGY_CONSTANT(4), 9);  // HA CT CT CA: the X CT CT X wildcard
  EXPECT_EQ(m.IMPROPER_ENERGY_CONSTANT(1), 50);  // exact key, given in the other orientation
  EXPECT_EQ(m.IMPROPER_ENERGY_CONSTANT(2), 60);  // OH CT CA CT: the X CT CA X wildcard (reversed X CA CT X)

  // A fourth copy of the dihedral (entries 1 2 3 and 4 together): the key has
  // no fourth term and no wildcard term 4, so it is reported missing.
  Mtf& mm = mtf();
  // The count and the arrays grow first. The wildcard dihedral then moves from entry 4 to 5, and
  // entry 4 becomes another 4-3-2-1, because copies are counted over consecutive entries.
  mm.NPHI = 5;
  mm.reserve_dihedrals(5);
  mm.DIHEDRAL_I(5) = 5, mm.DIHEDRAL_J(5) = 1, mm.DIHEDRAL_K(5) = 2, mm.DIHEDRAL_L(5) = 3;
  mm.DIHEDRAL_I(4) = 4, mm.DIHEDRAL_J(4) = 3, mm.DIHEDRAL_K(4) = 2, mm.DIHEDRAL_L(4) = 1;
  // Abort level -6 lets the run go on after the error, so the full listing can be inspected.
  const RunResult miss = run_parm("parameter verbose end\n", -6);
  EXPECT_FALSE(miss.aborted);
  EXPECT_EQ(occurrences(miss.out, " %CODDIH-ERR: missing dihedral parameters %%%%%%%%%%%%%%%%%%%%%"), 1u) << miss.out;
  EXPECT_TRUE(has(miss.out, "  periodicity missing."));
  EXPECT_TRUE(has(miss.out, "  ATOM4: SEGId=\"A   \",  RESId=\"1   \",  NAME=\"C1  \",  CHEMical=\"CT  \""));
}

TEST(ParmLookup, MissingParametersAreListedAndStopTheRun) {
  reset_parameters();
  make_structure({{"C1", "CT", 0, 0, 0}, {"N1", "NX", 1, 0, 0}}, {{1, 2}}, {}, {}, {});
  const RunResult r = run_parm("parameter bond CT CT 1 1 end\n");
  // Reading parameters that do not cover the molecule is no error by itself; the gap for the CT NX
  // bond comes up when the terms are looked up.
  ASSERT_FALSE(r.aborted);
  // The look-up through the writer's listing, with the real reporters.
  const RunResult v = run_parm("parameter verbose end\n");
  EXPECT_TRUE(v.aborted);
  EXPECT_TRUE(has(v.out, " %CODBON-ERR: missing bond parameters %%%%%%%%%%%%%%%%%%%%%%%%%%")) << v.out;
  EXPECT_TRUE(has(v.out, "  bond energy constant missing."));
  EXPECT_TRUE(has(v.out, "  target bond length missing."));
  EXPECT_TRUE(has(v.out, "  ATOM2: SEGId=\"A   \",  RESId=\"1   \",  NAME=\"N1  \",  CHEMical=\"NX  \""));
  EXPECT_TRUE(has(v.out, " %CODBON error encountered: program will be aborted."));
}

// Error cases of the statements: what each reports and whether the run stops.
TEST(ParmErrors, TableOfCases) {
  // Each row gives a script, the abort level to run it at, a text that has to appear in the
  // output, and whether the run stops. Some errors are reported and input goes on even at level 0,
  // so the report and the stop are checked separately.
  const struct {
    const char* script;
    std::int64_t abort_level;
    bool coordinates;  // the molecule has known coordinates
    const char* report;
    bool stops;
  } cases[] = {
      {"parameter dihedral A B C D mult 11 1 1 0 end\n", 0, true, " %DIHE> error encountered: multiplicity too large",
       true},
      {"parameter nonbonded A 0.1 3 0.1 3 nbfix A QQ 1 2 3 4 nonbonded B 0.1 3 0.1 3 end\n", 0, true,
       " %NBFIX-ERR: nonbonded entries for atom types A    QQ   not found", false},
      {"parameter nbfix (name C1) (name C2) 1 2 3 4 end\n", 0, true,
       " %NBFIX-ERR: atom-based nonbonded entry for first selection not found.", false},
      {"parameter learn accumulate end end\n", 0, true, " %PARLEAR error encountered: INITialization missing", true},
      {"parameter learn terminate end end\n", 0, true, " %PARLEAR error encountered: INITialization missing", true},
      {"parameter learn init end learn init end end\n", 0, true,
       " %PARLEAR error encountered: INITialization already performed", true},
      {"parameter learn init end learn accumulate end end\n", 0, false,
       " %PARLEA2-ERR: unknown coordinates for atom \"A   -1   -MOL -C1  \"", true},
      {"parameter learn fooo end\n", 0, true, " %PARAmeter LEARn-ERR: unknown qualifier", false},
      {"parameter bond CT CT 1 1 improper CT CT CT CT 1 0 0 nonbonded CA 0.1 3 0.1 3 verbose end\n", 0, true,
       "  ATOM: SEGId=\"A   \",  RESId=\"1   \",  NAME=\"C4  \",  CHEMical=\"CT  \"", true},
      // With aborts off the atom-based entry of 11 terms is dropped and the input stays in step.
      {"parameter improper (name C1) (name C2) (name C3) (name C4) mult 11 "
       "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 bond A B 1 1 ? end\n",
       -6, true, " BOND  A    B          1.000 {sd=     0.544}      1.000", false},
  };
  for (const auto& c : cases) {
    // Tables, learning state and molecule are rebuilt for each row, otherwise an INITialization or
    // a parameter from one row would change the outcome of the next.
    reset_parameters();
    make_structure({{"C1", "CT", 0, 0, 0}, {"C2", "CT", 1.5, 0, 0}, {"C3", "CT", 2, 1, 0}, {"C4", "CT", 3, 1, 1}},
                   {{1, 2}}, {}, {}, {{1, 2, 3, 4}});
    // One unknown coordinate on one atom is enough to make LEARn ACCUmulate refuse the structure.
    if (!c.coordinates) coord().X(1) = UNKNOWN_COORD;
    const RunResult r = run_parm(c.script, c.abort_level);
    EXPECT_TRUE(has(r.out, c.report)) << c.script << r.out;
    EXPECT_EQ(r.aborted, c.stops) << c.script << r.out;
  }
  // The molecule seen here is that of the last row, since every row rebuilds it. The row with the
  // rejected atom-based improper therefore has to stay last.
  EXPECT_EQ(mtf().IMPROPER_ENERGY_CONSTANT_T(1), true);  // the rejected entry wrote nothing
}

// Overfills two tables by different statements. With aborts off the surplus entry has to be
// reported and dropped, with the count held at the capacity.
TEST(ParmErrors, NothingIsStoredPastACapacity) {
  reset_parameters();
  clear_structure();
  std::string s = "parameter\n";
  // The two numbers make every key distinct: k = 1999 gives A99 B19 and k = 2000 gives A0 B20. No
  // entry is a duplicate of another.
  for (int k = 0; k < 2001; ++k) s += " bond A" + std::to_string(k % 100) + " B" + std::to_string(k / 100) + " 1 1\n";
  s += "end\n";
  const RunResult r = run_parm(s, -6);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(ipara().NCB, MAXCB);
  EXPECT_TRUE(has(r.out, "exceeded MAXCB (PARAM) parameter --> recompile program"));

  reset_parameters();
  std::string n = "parameter\n";
  for (int k = 0; k < 1001; ++k) n += " nonbonded T" + std::to_string(k) + " 0.1 3 0.1 3\n";
  n += "end\n";
  const RunResult rn = run_parm(n, -6);
  // Atom-based slots are taken from the top of this same index range, so a count beyond MAXCN
  // would leave the pair tables.
  EXPECT_EQ(ipara().NCN, MAXCN);
  EXPECT_TRUE(has(rn.out, "exceeded MAXCN (PARAM) parameter --> recompile program"));
}

// Statements with atom selections write straight into the matching terms of the molecule instead
// of adding a table entry.
TEST(ParmAtomBased, SelectionsTokenAndMultipleTerms) {
  reset_parameters();
  make_structure({{"C1", "CT", 0, 0, 0}, {"C2", "CT", 1, 0, 0}, {"C3", "CT", 2, 0, 0}, {"C4", "CT", 3, 0, 0}},
                 {{1, 2}, {2, 3}}, {{3, 2, 1}, {1, 2, 3}}, {{1, 2, 3, 4}, {1, 2, 3, 4}, {4, 3, 2, 1}}, {});
  Mtf& m = mtf();
  // Sets a recognisable value first, to show that token leaves both the value and its flag
  // untouched.
  m.BOND_ENERGY_CONSTANT(1) = 7.0;
  const RunResult r = run_parm(
      "parameter\n"
      " bond (name C2) (name C1) token 1.25\n"
      " angle (name C1) (name C2) (name C3) 30 100\n"
      " dihedral (name C1) (name C2) (name C3) (name C4) mult 2 1.5 2 10 token 3 token\n"
      "end\n");
  ASSERT_FALSE(r.aborted) << r.out;
  EXPECT_EQ(m.BOND_ENERGY_CONSTANT(1), 7.0);
  // The two halves of a bond are independent: the constant is still looked up by type while the
  // length 1.25 now belongs to the atoms.
  EXPECT_TRUE(m.BOND_ENERGY_CONSTANT_T(1));
  EXPECT_EQ(m.BOND_MINIMUM_DISTANCE(1), 1.25);
  EXPECT_FALSE(m.BOND_MINIMUM_DISTANCE_T(1));
  // Bond 2-3 lies outside the selections and keeps its type-based length.
  EXPECT_TRUE(m.BOND_MINIMUM_DISTANCE_T(2));
  for (std::int64_t a = 1; a <= 2; ++a) {  // both orientations match
    EXPECT_NEAR(m.ANGLE_MINIMUM_ANGLE(a), 100 * kDeg, 1e-15);
    EXPECT_FALSE(m.UB_ENERGY_CONSTANT_T(a));  // no UB: zero and atom-based
    EXPECT_EQ(m.UB_MINIMUM_DISTANCE(a), 0.0);
  }
  // The values of a term come as constant, periodicity, phase. Entries 1 and 2 are consecutive
  // copies, so they take 1.5 2 10 and token 3 token in turn.
  EXPECT_EQ(m.DIHEDRAL_ENERGY_CONSTANT(1), 1.5);
  EXPECT_EQ(m.DIHEDRAL_PERIODICITY(1), 2);
  EXPECT_EQ(m.DIHEDRAL_PERIODICITY(2), 3);
  // In the second term the periodicity alone was given, so constant and phase still come from the
  // type tables.
  EXPECT_TRUE(m.DIHEDRAL_ENERGY_CONSTANT_T(2));
  EXPECT_TRUE(m.DIHEDRAL_MINIMUM_ANGLE_T(2));
  // The third entry (reversed atoms) matches anew and gets term 1; it is
  // not the next copy of the first, so term 2 stops there.
  EXPECT_EQ(m.DIHEDRAL_PERIODICITY(3), 2);
  EXPECT_NEAR(m.DIHEDRAL_MINIMUM_ANGLE(3), 10 * kDeg, 1e-15);

  const RunResult reset = run_parm("parameter reset atom end\n");
  // Resetting the atom-based values sets the flags back to true, so the next look-up may fill
  // these terms by type again.
  EXPECT_TRUE(m.BOND_MINIMUM_DISTANCE_T(1));
  EXPECT_TRUE(m.DIHEDRAL_PERIODICITY_T(3));
}

}  // namespace
