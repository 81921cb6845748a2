// Templates into atoms: residue generation, SEGMent numbering and rule matching.
#include <gtest/gtest.h>

#include "rtf_fixture.hpp"
#include "store/coord.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb::test {
namespace {

// Each test starts from a fresh model holding the one topology loaded here, makes residues through
// genres() or a segment statement, and reads the generated atoms back from mtf() and coord(). The
// templates are built to collide: names alike in their first four characters, omitted entries, two
// residues called TWO, several groups in one residue. Atom and entry indices count from 1.
class Generation : public SettingsTest {
 protected:
  void SetUp() override {
    fresh_model();
    run_model(R"(topology
      mass X 1.0
      residue NAM
        atom N type=X end  atom CA12Y type=X end  atom CA12Z type=X end
        atom O type=X exclusion=( N N CA12Z ) end
        bond N CA12Q  angle N CA12Y O
      end
      residue OMI
        atom A type=X end  atom B type=X end  atom C type=X end  atom E type=X end  omit atom D type=X end
        bond A B  bond B C  omit bond C E  omit angle A B C  angle B C A  omit dihedral A B C E
      end
      residue TWO  atom P type=X end  end
      residue TWO  atom Q type=X end  atom R type=X end  end
      residue GRP  group atom A type=X end atom B type=X end group atom C type=X end  end
      residue L1  atom A type=X end end
      residue L2  atom A type=X end end
      presidue LA  bond -A +A end
      presidue LB  add atom +X type=X end  end
    end)");
  }
};

TEST_F(Generation, NamesMatchOnFourCharactersAndTheFirstAtomWins) {
  genres("NAM", "1", "S");
  const Mtf& m = mtf();
  ASSERT_EQ(m.NATOM, 4);
  EXPECT_EQ(m.NAME(2), "CA12");
  EXPECT_EQ(m.NAME(3), "CA12");
  // CA12Q binds to the first CA12.
  ASSERT_EQ(m.NBOND, 1);
  EXPECT_EQ(m.BOND_J(1), 2);
  ASSERT_EQ(m.NTHETA, 1);
  EXPECT_EQ(m.ANGLE_J(1), 2);
  // Exclusions stay with O, a name listed twice twice.
  EXPECT_EQ(m.NNB, 3);
  // IBLO holds running ends: atom 4 owns INB entries IBLO(3)+1 to IBLO(4), here 1 to 3. They read
  // 1, 1, 2 because CA12Z, cut to CA12, finds atom 2 and not atom 3.
  EXPECT_EQ(m.IBLO(3), 0);
  EXPECT_EQ(m.IBLO(4), 3);
  EXPECT_EQ(m.INB(1), 1);
  EXPECT_EQ(m.INB(2), 1);
  EXPECT_EQ(m.INB(3), 2);
  EXPECT_TRUE(m.BOND_MINIMUM_DISTANCE_T(1) && m.ANGLE_ENERGY_CONSTANT_T(1));
  EXPECT_EQ(coord().X(1), UNKNOWN_COORD);
  EXPECT_DOUBLE_EQ(coord().Q(1), 1.0);
}

TEST_F(Generation, OmittedEntriesAreNeverGenerated) {
  genres("OMI", "1", "S");
  const Mtf& m = mtf();
  EXPECT_EQ(m.NATOM, 4);
  EXPECT_EQ(m.NBOND, 2);
  ASSERT_EQ(m.NTHETA, 1);
  // Starting at atom 2 (B) identifies the survivor as B C A; the omitted A B C would start at atom
  // 1.
  EXPECT_EQ(m.ANGLE_I(1), 2);
  EXPECT_EQ(m.NPHI, 0);
}

TEST_F(Generation, TheFirstOfTwoTemplatesOfOneNameIsUsedAndResiduesRepeat) {
  genres("TWO", "1", "S");
  genres("TWO", "1", "S");
  const Mtf& m = mtf();
  // The second TWO would add Q and R, so two atoms in all show that both calls took the first
  // template.
  ASSERT_EQ(m.NATOM, 2);
  EXPECT_EQ(m.NAME(1), "P");
  EXPECT_EQ(m.NAME(2), "P");
  EXPECT_EQ(m.NGRP, 2);
}

TEST_F(Generation, EachGroupChangeStartsAGroup) {
  genres("GRP", "1", "S");
  genres("GRP", "2", "S");
  const Mtf& m = mtf();
  ASSERT_EQ(m.NGRP, 4);
  // GROUP_BASE(g) is the last atom before group g. The groups are 1-2, 3, 4-5 and 6, and entry
  // NGRP+1 closes the list at 6.
  EXPECT_EQ(m.GROUP_BASE(2), 2);
  EXPECT_EQ(m.GROUP_BASE(3), 3);
  EXPECT_EQ(m.GROUP_BASE(4), 5);
  EXPECT_EQ(m.GROUP_BASE(5), 6);
}

TEST_F(Generation, SequenceNumbersRunOnAndDuplicatesPassTheirNumberOn) {
  run_model("segment name=S chain sequence GRP GRP end sequence GRP end end end");
  run_model("segment name=S chain sequence GRP TWO end end end");
  const Mtf& m = mtf();
  EXPECT_EQ(m.RESID(m.NATOM), "1");  // TWO took the number the duplicate GRP 1 gave back
  EXPECT_EQ(m.RESNAME(m.NATOM), "TWO");
  // Three atoms per GRP put atom 7 in the third residue, so the second sequence went on from 2
  // instead of restarting.
  EXPECT_EQ(m.RESID(7), "3");
}

TEST_F(Generation, MoleculeCopiesKeepTheirNumbersWhenOneIsRejected) {
  run_model("segment name=W molecule name=TWO number=2 end end");
  // Numbering restarts at 1 in this statement. L1 1 is accepted although W already has a TWO 1.
  run_model("segment name=W molecule name=L1 number=1 end molecule name=TWO number=3 end end");
  const Mtf& m = mtf();
  // Second statement: L1 is 1; TWO copies 2 (duplicate, skipped), 3 and 4.
  ASSERT_EQ(m.NATOM, 5);
  EXPECT_EQ(m.RESNAME(3), "L1");
  EXPECT_EQ(m.RESID(4), "3");
  EXPECT_EQ(m.RESID(5), "4");
}

TEST_F(Generation, LinkRulesNameOneResidueTypeEachAndTheFirstMatchWins) {
  // Default residues fields "*" match only residues named "*".
  run_model("segment name=A chain link LA end sequence L1 L2 end end end");
  EXPECT_EQ(mtf().NBOND, 0);
  // The residues stand in the order L2 L1, so a rule for L1 followed by L2 finds no pair.
  run_model("segment name=B chain link LA head - L1 tail + L2 end sequence L2 L1 end end end");
  EXPECT_EQ(mtf().NBOND, 0);
  run_model("segment name=C chain link LB head - L1 tail + L2 end link LA head - L1 tail + L2 end "
            "sequence L1 L2 end end end");
  // LA fits the pair too, but LB comes first and adds only an atom, so no bond appears.
  EXPECT_EQ(mtf().NBOND, 0);
  EXPECT_EQ(mtf().NAME(mtf().NATOM), "X");
}

TEST_F(Generation, CoordinateRecordsGiveResiduesNotPositions) {
  run_model("segment name=C chain coordinates\n"
            "ATOM      1  P   TWO     5      11.104   6.134  -6.504  1.00  0.00      C   \n"
            "END\nend end\n");
  const Mtf& m = mtf();
  ASSERT_EQ(m.NATOM, 1);
  // The number comes from the record; counting would have given 1.
  EXPECT_EQ(m.RESID(1), "5");
  EXPECT_EQ(coord().X(1), UNKNOWN_COORD);
  EXPECT_EQ(coord().Z(1), UNKNOWN_COORD);
}

}  // namespace
}  // namespace zeb::test
