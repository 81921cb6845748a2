// DO, SHOW and IDENtify over a hand-made structure: stores, conversions, reductions and aborts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "selection/vector.hpp"
#include "selection/vector_func.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/selection/vector_fixture.hpp"

namespace zeb {
namespace {

using test::fresh_session;
using test::make_atoms;
using test::run;
using test::store_value;
using test::symbol_real;
using test::symbol_text;

// Runs each statement as text against eight hand-made atoms and then checks the atom arrays, the
// output that run returns or the symbol RESULT. SetUp rebuilds the session and the atoms, so the
// expected numbers can be written as formulas of the atom index: B starts at 10 + i and X at i,
// and atoms 1, 2 and 3 are named CA, CB and N. The session lives in globals reached through
// coord(), mtf() and deriv(), so a changed value stays until the atoms are made again.
class Atoms : public test::SettingsTest {
 protected:
  void SetUp() override {
    fresh_session();
    make_atoms(8);
  }
};

// B is doubled everywhere, 11 to 22 on atom 1, while X grows by 1 on CA atoms alone: atom 1 goes
// from 1 to 2, and atom 2, a CB, stays at 2. A selection that leaked between the two statements
// would show in X.
TEST_F(Atoms, DoWritesTheTargetOfSelectedAtomsOnly) {
  run("DO ( B = B * 2 ) ( ALL )\nDO ( X = X + 1 ) ( NAME CA )\n");
  for (std::int64_t i = 1; i <= 8; ++i) {
    EXPECT_EQ(coord().B(i), 2.0 * (10.0 + static_cast<double>(i))) << i;
    EXPECT_EQ(coord().X(i), static_cast<double>(i) + (mtf().NAME(i) == "CA" ? 1.0 : 0.0)) << i;
  }
}

TEST_F(Atoms, RealPropertiesRoundTrip) {
  // Every real property can be written and read back through SHOW.
  const char* props[] = {"B", "Q", "BCOMP", "QCOMP", "HARMONIC", "CONSTRAINT", "ZHARMONIC", "MASS", "CHARGE",
                         "FBETA", "X", "Y", "Z", "XCOMP", "YCOMP", "ZCOMP", "DX", "DY", "DZ", "REFX",
                         "REFY", "REFZ", "VX", "VY", "VZ", "RMSD", "STORE4", "RECALL5"};
  for (const char* p : props) {
    // With one atom selected, SUM is the value itself, so the comparison tests the read path and
    // not the reduction. 3.25 is exact in binary and passes through text and back without loss.
    run(std::string("DO ( ") + p + " = 3.25 ) ( ID 2 )\nSHOW SUM ( " + p + " ) ( ID 2 )\n");
    EXPECT_DOUBLE_EQ(symbol_real("RESULT"), 3.25) << p;
  }
  // A write and a read that both went to the same wrong array would still round trip, so two
  // properties are also checked in their own arrays.
  EXPECT_DOUBLE_EQ(cnstd().HARMONIC(2), 3.25);
  EXPECT_DOUBLE_EQ(mtf().CHARGE(2), 3.25);
}

TEST_F(Atoms, VelocitiesAreShownInAngstromPerPicosecond) {
  // The input 1 is stored as TIMFAC and divided back when shown. Both sides are tested, because
  // dropping the factor in both directions would still give RESULT = 1.
  run("DO ( VX = 1 ) ( ALL )\nSHOW AVE ( VX ) ( ALL )\n");
  EXPECT_DOUBLE_EQ(deriv().VX(3), TIMFAC);
  EXPECT_DOUBLE_EQ(symbol_real("RESULT"), 1.0);
}

TEST_F(Atoms, StringPropertiesKeepFourCharacters) {
  // CALCIUM is cut to CALC and ALTID has room for one character, so BX becomes B. Quoted text
  // keeps its lower case. SEGID starts as A and is read and written in one statement, giving AX.
  // IUPAC is another word for NAME, which is why atom 5 is checked through NAME.
  run("DO ( NAME = CALCIUM ) ( ID 1 )\nDO ( RESNAME = \"gly\" ) ( ID 2 )\nDO ( ALTID = \"BX\" ) ( ID 3 )\n"
      "DO ( SEGID = SEGID + \"X\" ) ( ID 4 )\nDO ( IUPAC = \"HA\" ) ( ID 5 )\n");
  EXPECT_EQ(mtf().NAME(1), "CALC");
  EXPECT_EQ(mtf().RESNAME(2), "gly");
  EXPECT_EQ(mtf().ALTID(3), "B");
  EXPECT_EQ(mtf().SEGID(4), "AX");
  EXPECT_EQ(mtf().NAME(5), "HA");
}

TEST_F(Atoms, LongStringConstantsReachEveryAtom) {
  // The saved table keeps whole strings, so the second and later atoms see
  // the same constant as the first.
  run("DO ( NAME = SUBSTR ( \"ABCDEFGH\" , 5 , 8 ) ) ( ALL )\n");
  // Characters 5 to 8 exist only while the constant is still eight long. Cut to the four that a
  // name holds, it would be ABCD, and the substring would come out empty from atom 2 on.
  for (std::int64_t i = 1; i <= 8; ++i) EXPECT_EQ(mtf().NAME(i), "EFGH") << i;
}

TEST_F(Atoms, ChemicalMarksParametersForLookUp) {
  // The flags start false so that a true one below can only come from the assignment.
  upcod() = LookupFlags{false, false, false, false, false};
  run("DO ( CHEMICAL = CT ) ( ID 1 )\n");
  EXPECT_EQ(mtf().CHEMICAL(1), "CT");
  const LookupFlags& f = upcod();
  // One changed chemical type touches five kinds of parameter look-up, so the five flags must rise
  // together.
  EXPECT_TRUE(f.bonds && f.angles && f.dihedrals && f.impropers && f.nonbonded);
}

TEST_F(Atoms, StoresAreCreatedOnceAndKeepUnselectedValues) {
  const std::string empty = run("DO ( STORE2 = 5 ) ( NONE )\n");
  EXPECT_EQ(STORE_ARRAYS().index[1], 0);  // no atom, no store

  run("DO ( STORE1 = 1 ) ( NAME CA )\n");
  // Store n sits at position n - 1 of these arrays, and index 0 means that it has not been
  // created. ASSERT stops here because the reads below need an existing store.
  ASSERT_NE(STORE_ARRAYS().index[0], 0);
  // The store covers the 8 atoms although the selection held just the CA ones; those left out read
  // 0.
  EXPECT_EQ(STORE_ARRAYS().length[0], 8);
  for (std::int64_t i = 1; i <= 8; ++i) EXPECT_EQ(store_value(1, i), mtf().NAME(i) == "CA" ? 1.0 : 0.0) << i;
  // A second write must reuse the store. If it were created afresh, the CA atoms would fall from 1
  // to 0 here. RECALL1 reads the same store, so B takes 1 on CA, 7 on CB and 0 elsewhere.
  run("DO ( STORE1 = 7 ) ( NAME CB )\nDO ( B = RECALL1 ) ( ALL )\n");
  for (std::int64_t i = 1; i <= 8; ++i) {
    const double want = mtf().NAME(i) == "CA" ? 1.0 : mtf().NAME(i) == "CB" ? 7.0 : 0.0;
    EXPECT_EQ(store_value(1, i), want) << i;
    EXPECT_EQ(coord().B(i), want) << i;
  }
}

TEST_F(Atoms, ReadingAMissingStoreAbortsOnTheFirstAtom) {
  // Reading does not create a store, so the first selected atom already fails. The selection
  // starts at 3 to show that the reported index is the atom number and not the position within the
  // selection.
  const std::string out = run("DO ( B = RECALL3 ) ( ID 3 : 8 )\n");
  EXPECT_NE(out.find(" %PUTSTO-ERR: STORE pointer Corruption"), std::string::npos) << out;
  EXPECT_NE(out.find(" %SCPARS-ERR: Assignment aborted."), std::string::npos) << out;
  EXPECT_NE(out.find(" Starting with array index:                     3\n"), std::string::npos) << out;
  // 13 is the starting value 10 + 3: the failed atom is not written.
  EXPECT_EQ(coord().B(3), 13.0);
}

TEST_F(Atoms, AnAbortKeepsTheAtomsBefore) {
  // The mass of atom 4 is 0: MAXWELL stops there, atoms 1..3 have their velocity.
  mtf().MASS(4) = 0.0;
  // Atoms are evaluated and assigned one after another, so a failure halfway leaves the earlier
  // results in place. Nothing is rolled back, and the message gives the first atom that was not
  // done.
  const std::string out = run("DO ( VX = MAXWELL ( 300 ) ) ( ALL )\n");
  EXPECT_NE(out.find(" %XRMAXW-ERR: Zero mass encountered"), std::string::npos) << out;
  EXPECT_NE(out.find(" Starting with array index:                     4"), std::string::npos) << out;
  for (std::int64_t i = 1; i <= 3; ++i) EXPECT_NE(deriv().VX(i), 0.0) << i;
  for (std::int64_t i = 4; i <= 8; ++i) EXPECT_EQ(deriv().VX(i), 0.0) << i;
}

// These statements must be refused with their own message and leave B and the names as they were.
// The causes differ: wrong types, a missing equals sign, an undefined database or store, or a
// qualifier cut too short, as AV is refused where ShowReductions uses AVE.
TEST_F(Atoms, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"DO ( NAME = 5 ) ( ALL )\n", " %XREQU-ERR: Variable type mismatch between both sides of equation."},
      {"DO ( B = ( 1 , 2 ) ) ( ALL )\n", " %XREQU-ERR: Attemped to assign double complex to double precision variable"},
      {"DO ( B = S ) ( ALL )\n", " %XREQU-ERR: Variable type mismatch between both sides of equation."},
      {"DO ( B = SHOW ) ( ALL )\n", " %SCTBVL-ERR: Illegal use of SHOW"},
      {"DO ( B ) ( ALL )\n", " %DO-ERR: Expression error, Calculation not performed."},
      {"DO ( B + 1 ) ( ALL )\n", " %DO-ERR: Expression error, Calculation not performed."},
      {"DO ( B = X Y ) ( ALL )\n", " %DO-ERR: Expression error, Calculation not performed."},
      {"DO ( B = SCATTER_A1 ) ( ALL )\n", " %PUTSCA-ERR: SCATTer database undefined."},
      {"IDENTIFY ( NAME ) ( ALL )\n", " %IDENTIFY-ERR: Expression error, IDEN not performed."},
      {"IDENTIFY ( SHOW ) ( ALL )\n", " %IDENTIFY-ERR: Expression error, IDEN not performed."},
      {"IDENTIFY ( FOO ) ( ALL )\n", " %IDENTIFY-ERR: Expression error, IDEN not performed."},
      {"SHOW AV ( B ) ( ALL )\n", " %SHOW-ERR: Illegal Qualifier."},
      {"SHOW ( X = 1 ) ( ALL )\n", " %SHOW-ERR: Expression error, Show not performed."},
      {"SHOW ( RECALL2 ) ( ALL )\n", " %SHOW-ERR: Assignment aborted:"},
  };
  for (const Case& c : cases) {
    // SetUp is called again for each row, because gtest runs it just once per test. Without it a
    // row that did change an atom would make the rows after it fail too.
    SetUp();
    const std::string out = run(c.text);
    EXPECT_NE(out.find(c.message), std::string::npos) << c.text << out;
    for (std::int64_t i = 1; i <= 8; ++i) {
      EXPECT_EQ(coord().B(i), 10.0 + static_cast<double>(i)) << c.text;
      // Catches an assignment that blanks the name before it finds the type mismatch, as NAME = 5
      // could.
      EXPECT_NE(mtf().NAME(i), "") << c.text;
    }
  }
}

// The rows fix both the formula and the printed field. NORM is the root of the mean square: X = 3
// and 4 give sqrt(25 / 2) = 3.535534. RMS is the deviation from the mean: X = 1, 2, 3 gives sqrt(2
// / 3). A negative maximum and a minimum of 1E5 show that the search does not start from 0. A
// number too wide for its field prints as asterisks, while RESULT keeps its value.
TEST_F(Atoms, ShowReductions) {
  struct Case {
    const char* text;
    const char* line;
    double result;
  } cases[] = {
      {"SHOW SUM ( MASS ) ( ALL )", " SHOW: sum over selected elements =     132.000000", 132.0},
      {"SHOW AVERAGE ( B ) ( ALL )", " SHOW: average of selected elements =      14.500000", 14.5},
      {"SHOW AVE ( B ) ( ID 2 : 3 )", " SHOW: average of selected elements =      12.500000", 12.5},
      {"SHOW NORM ( X ) ( ID 3 : 4 )", " SHOW: norm of selected elements =       3.535534", std::sqrt(12.5)},
      {"SHOW RMS ( X ) ( ID 1 : 3 )", " SHOW: rms deviation from aver of selected elements =       0.816497",
       std::sqrt(2.0 / 3.0)},
      {"SHOW MAX ( Z ) ( ALL )", " SHOW: maximum of selected elements =      -1.000000", -1.0},
      {"SHOW MIN ( X * 1E5 ) ( ALL )", " SHOW: minimum of selected elements =  100000.000000", 1e5},
      {"SHOW MAX ( - 1E12 - X ) ( ALL )", " SHOW: maximum of selected elements = **************", -1e12 - 1},
      {"SHOW RMS ( 0.1 ) ( ALL )", " SHOW: rms deviation from aver of selected elements =       0.000000", 1e-8},
      {"SHOW SUM ( X ) ( NONE )", " SHOW: zero atoms selected", 0.0},
  };
  for (const Case& c : cases) {
    const std::string out = run(std::string(c.text) + "\n");
    // The added newline ties the match to the end of the line, so extra digits or text after the
    // number would fail.
    EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << c.text << "\n" << out;
    // The tolerance is relative above 1 and absolute below it. The RMS row of a constant expects
    // 1e-8 and so accepts 0 to 2e-8, since the root of a tiny rounding residue need not be exactly
    // 0.
    EXPECT_NEAR(symbol_real("RESULT"), c.result, 1e-8 * std::max(1.0, std::fabs(c.result))) << c.text;
  }
}

TEST_F(Atoms, RmsOfEqualValuesIsNeverNaN) {
  // The mean of squares minus the squared mean can round below zero.
  const char* values[] = {"0.1", "0.3", "0.7", "1.1", "123.456", "1E-3", "3.3333333"};
  for (const char* v : values) {
    run(std::string("SHOW RMS ( ") + v + " ) ( ALL )\n");
    const double r = symbol_real("RESULT");
    // A comparison with NaN is false, so r >= 0 also rejects NaN. The upper bound is not 0 because
    // a residue of 1e-16 under the root already gives 1e-8.
    EXPECT_TRUE(r >= 0.0 && r < 1e-6) << v << " " << r;
  }
}

TEST_F(Atoms, ShowListsElementsAndKeepsTheLast) {
  // Without a qualifier SHOW lists the elements. SUM has no meaning for text, so it falls back to
  // the same listing instead of failing.
  const std::string out = run("SHOW ( X * 1.5 ) ( ID 1 : 2 )\nSHOW SUM ( NAME ) ( ID 3 )\n");
  EXPECT_NE(out.find(" ( A    ALA  1    CA   )    1.5000    \n ( A    ALA  2    CB   )    3.0000    \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" SHOW: SUM  not valid for strings. Mode set to ELEM.\n ( A    ALA  3    N    )  N   \n"),
            std::string::npos)
      << out;
  // The text carries the type in front, so this also shows that RESULT became a string and no
  // longer holds the earlier number.
  EXPECT_EQ(symbol_text("RESULT"), "ST:N");
  run("SHOW ( X * 1.5 ) ( ID 1 : 2 )\n");
  // The last element listed stays in RESULT: atom 2 gives 2 * 1.5 = 3.
  EXPECT_DOUBLE_EQ(symbol_real("RESULT"), 3.0);

  // Below NORMal nothing is printed; $RESULT is still set.
  const std::string quiet = run("SET MESSAGE=OFF END\nSHOW SUM ( MASS ) ( ALL )\n");
  EXPECT_EQ(quiet.find("SHOW:"), std::string::npos) << quiet;
  EXPECT_DOUBLE_EQ(symbol_real("RESULT"), 132.0);
}

TEST_F(Atoms, DoShowPrintsOneLinePerAtom) {
  // SHOW as the target of DO prints the value and stores nothing, and the number or text layout
  // follows the type of the right side.
  const std::string out = run("DO ( SHOW = X * 2 ) ( ID 1 : 2 )\nDO ( SHOW = NAME ) ( ID 3 )\n");
  EXPECT_NE(out.find(" SHOW =      2.000    \n SHOW =      4.000    \n"), std::string::npos) << out;
  EXPECT_NE(out.find(" SHOW = N\n"), std::string::npos) << out;
  // X is merely read, so atom 1 still has 1 after 2.000 was printed for it.
  EXPECT_EQ(coord().X(1), 1.0);
}

TEST_F(Atoms, IdentifyWritesAtomNumbers) {
  // IDENTIFY writes the atom number on selected atoms and 0 on the rest. Filling the store with 99
  // first proves that the zeros are written and not just left over. With NONE selected, B becomes
  // 0 throughout.
  run("DO ( STORE1 = 99 ) ( ALL )\nIDENTIFY ( STORE1 ) ( NAME CA )\nIDENTIFY ( B ) ( NONE )\n");
  for (std::int64_t i = 1; i <= 8; ++i) {
    EXPECT_EQ(store_value(1, i), mtf().NAME(i) == "CA" ? static_cast<double>(i) : 0.0) << i;
    EXPECT_EQ(coord().B(i), 0.0) << i;
  }
}

TEST_F(Atoms, ScatteringCoefficientsBelongToClasses) {
  // Atoms 1..4 have classes 1, 2, 1, 2; the others none.
  static std::vector<std::int64_t> atoms = {1, 2, 3, 4}, classes = {1, 2, 1, 2};
  static std::vector<double> cols[11];
  for (auto& c : cols) c.assign(400, 0.0);
  cols[0][1] = 4.5;  // a1 of class 2
  scatter_provider() = [] {
    ScatterView v;
    v.atoms = atoms;
    v.classes = classes;
    for (std::size_t c = 0; c < 11; ++c) v.columns[c] = cols[c];
    return v;
  };
  // The value goes to the class of atom 1, at position 0 of the column, and not to the atom.
  // Reading SCATTER_A1 goes the other way: atoms 2 and 4 share class 2 and both get 4.5.
  run("DO ( SCATTER_FDP = 2 ) ( ID 1 )\nDO ( STORE1 = SCATTER_A1 ) ( ALL )\n");
  EXPECT_EQ(cols[10][0], 2.0);
  EXPECT_EQ(cols[10][1], 0.0);
  EXPECT_EQ(store_value(1, 2), 4.5);
  EXPECT_EQ(store_value(1, 4), 4.5);
  EXPECT_EQ(store_value(1, 1), 0.0);
  EXPECT_EQ(store_value(1, 7), 0.0);  // no class: reads 0
  // Atoms 3 and 4 have classes 1 and 2 and are written; atom 5 has none and stops the statement.
  // Reading without a class gives 0, but writing without one is an error.
  const std::string out = run("DO ( SCATTER_C = 1 ) ( ID 3 : 6 )\n");
  EXPECT_NE(out.find(" %PUTSCA-ERR: Selection is incompatible with SCATter definition."), std::string::npos) << out;
  EXPECT_NE(out.find("index:                     5"), std::string::npos) << out;
  EXPECT_EQ(cols[8][0], 1.0);
  EXPECT_EQ(cols[8][1], 1.0);
  // The provider is global state and would go on serving these columns after the test, so it is
  // cleared by hand.
  scatter_provider() = nullptr;
}

// A class value selected through several of its atoms changes once, whether the
// classes come from the atom list (a later entry of an atom wins) or from the
// per-atom table.
TEST_F(Atoms, ClassCoefficientChangesOncePerStatement) {
  // Atoms 1..6 in classes 1, 2, 1, 2, 1, 1 (atom 6 first listed in class 2);
  // atoms 7 and 8 have none.
  static std::vector<std::int64_t> atoms = {1, 2, 3, 4, 5, 6, 6}, classes = {1, 2, 1, 2, 1, 2, 1};
  // Entry i - 1 holds the class of atom i, and 0 means none. Atom 6 has class 1, in agreement with
  // its later entry in the list above, so both forms describe the same classes.
  static std::vector<std::int64_t> class_of = {1, 2, 1, 2, 1, 1, 0, 0};
  static std::vector<double> cols[11];
  static bool per_atom_table = false;
  scatter_provider() = [] {
    ScatterView v;
    v.atoms = atoms;
    v.classes = classes;
    // Left empty, class_of sends the look-up to the atom and class lists; filled, it is the
    // per-atom table. The flag is static because the lambda captures nothing.
    if (per_atom_table) v.class_of = class_of;
    for (std::size_t c = 0; c < 11; ++c) v.columns[c] = cols[c];
    return v;
  };
  struct Case {
    const char* statement;
    std::size_t column;       // 0 a1 ... 8 c, 9 fp, 10 fdp
    double class1, class2;    // after the statement, from 0.21 and 0.6 in every column
  };
  const Case cases[] = {
      {"DO ( SCATTER_FP = SCATTER_FP + 0.1 ) ( ID 1 : 6 )\n", 9, 0.31, 0.7},
      {"DO ( SCATTER_FDP = SCATTER_FDP * 2 ) ( ID 1 OR ID 3 OR ID 5 )\n", 10, 0.42, 0.6},
      {"DO ( SCATTER_A1 = SCATTER_A1 - 0.01 ) ( ID 2 : 8 )\n", 0, 0.2, 0.59},
      {"DO ( SCATTER_C = 1 ) ( ALL )\nDO ( SCATTER_C = SCATTER_C + 1 ) ( ID 6 OR ID 1 )\n", 8, 2.0, 1.0},
  };
  for (const bool table : {false, true}) {
    per_atom_table = table;
    for (const Case& c : cases) {
      // Each row starts from the same numbers in every column, because the statements add to or
      // scale what they find.
      for (auto& col : cols) {
        col.assign(400, 0.0);
        col[0] = 0.21;
        col[1] = 0.6;
      }
      run(c.statement);
      // Class 1 is reached through atoms 1, 3, 5 and 6, yet 0.21 + 0.1 must give 0.31; one
      // addition per atom would give 0.61. The last row runs two statements, 1 and then 1 + 1 = 2,
      // so the limit holds per statement and not for the whole run.
      EXPECT_NEAR(cols[c.column][0], c.class1, 1e-12) << c.statement << " table " << table;
      EXPECT_NEAR(cols[c.column][1], c.class2, 1e-12) << c.statement << " table " << table;
    }
  }
  scatter_provider() = nullptr;
}

TEST(Invariants, ManyAtomsEqualSingleAtomsAndSumEqualsCountTimesAverage) {
  fresh_session();
  make_atoms(40);
  // The expression mixes reals, functions with several arguments and a string property, so a table
  // not fully restored between atoms would change some later result.
  const std::string expr = "( B = SQRT ( X * X + Y ) * MAXIMUM ( CHARGE , 2 ) - MOD ( Z , 3 ) + LEN ( NAME ) )";
  run("DO " + expr + " ( ALL )\n");
  // One extra element lets the atom number serve as the index.
  std::vector<double> all(41);
  for (std::int64_t i = 1; i <= 40; ++i) all[static_cast<std::size_t>(i)] = coord().B(i);
  // Making the atoms again puts B back to its start, so the second pass cannot pass on values left
  // by the first.
  make_atoms(40);
  std::string singles;
  for (std::int64_t i = 1; i <= 40; ++i) singles += "DO " + expr + " ( ID " + std::to_string(i) + " )\n";
  run(singles);
  // Exact equality is right here: both ways do the same arithmetic on the same inputs, so any
  // difference means state carried over from one atom to the next.
  for (std::int64_t i = 1; i <= 40; ++i) EXPECT_EQ(coord().B(i), all[static_cast<std::size_t>(i)]) << i;

  run("SHOW SUM ( B ) ( ALL )\n");
  const double sum = symbol_real("RESULT");
  run("SHOW AVE ( B ) ( ALL )\n");
  EXPECT_NEAR(sum, 40.0 * symbol_real("RESULT"), 1e-12 * std::fabs(sum));
}

TEST(Invariants, MaxwellVelocitiesHaveTheTemperature) {
  fresh_session();
  const std::int64_t n = 20000;
  make_atoms(n);
  // Masses run from 1 to 20, so velocities drawn without regard to mass would miss the mean below.
  for (std::int64_t i = 1; i <= n; ++i) mtf().MASS(i) = 1.0 + static_cast<double>(i % 20);
  run("DO ( VX = MAXWELL ( 300 ) ) ( ALL )\n");
  double s = 0.0;
  for (std::int64_t i = 1; i <= n; ++i) s += mtf().MASS(i) * deriv().VX(i) * deriv().VX(i);
  const double kt = KBOLTZ * 300.0;
  const double mean = s / static_cast<double>(n);
  // For a normal velocity, m v * v has mean kT and standard deviation sqrt(2) kT. Over 20000 atoms
  // the mean is uncertain by kT * sqrt(2 / 20000) = 0.01 kT, so the bound is four standard errors,
  // or 4 percent.
  EXPECT_NEAR(mean, kt, 4.0 * kt * std::sqrt(2.0 / static_cast<double>(n)));
}

}  // namespace
}  // namespace zeb
