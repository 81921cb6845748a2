/*
 * Runs selection texts over small structures built in code and compares flags, count, messages and
 * the word read next with written-out answers. edge_structure fills the shared stores, select_text
 * passes one text to selcta, and a table row or a single test says what must come back. A refused
 * selection keeps the incoming flags, so with the default zero flags it shows as an empty list.
 * The table also serves to compare the two ways of searching names. Stores, levels and search mode
 * are shared, so the fixtures rebuild the structure before each test, and changed modes are set
 * back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "selection_fixture.hpp"
#include "services/heap.hpp"
#include "store/stores.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb {
namespace {

using test::AtomSpec;

// Residue identifiers with insertion codes and hybrid-36, a name that is
// literally C*, a lower-case name, a residue split in two runs, an atom
// with unknown coordinates, hydrogens by mass.
void edge_structure() {
  // The expected lists below name atoms by their place in this table, so a row put in the middle
  // would shift them all. Atoms 1-4 and 13 form one residue, A 1 ALA, while atom 12 has the same
  // number and name in segment B. The last argument makes the groups 1-4, 5-6, 7-10 and 11-14.
  test::make_structure(
      {
          {"A", "1", "ALA", "N", "NH1", 14.007, -0.47, 0, 0, 0},        // 1
          {"A", "1", "ALA", "H", "H", 1.008, 0.31, 1, 0, 0},            // 2
          {"A", "1", "ALA", "CA", "CT1", 12.011, 0.07, 2, 0, 0},        // 3
          {"A", "1", "ALA", "CB", "CT3", 12.011, -0.27, 2, 1, 0},       // 4
          {"A", "10", "GLY", "CA", "CT2", 12.011, -0.02, 5, 0, 0},      // 5
          {"A", "10A", "GLY", "C", "C", 12.011, 0.51, 6, 0, 0},         // 6
          {"A", "11B", "SER", "CAB", "CT1", 12.011, 0.0, 7, 0, 0},      // 7
          {"A", "12", "SER", "H1", "H", 1.008, 0.0, 8, 0, 0},           // 8
          {"A", "12A", "SER", "H12", "H", 1.008, 0.0, 9, 0, 0},         // 9
          {"A", "05", "THR", "HA", "HA", 1.008, 0.0, -0.25, 0.5, 0.5},  // 10
          {"B", "A000", "LYS", "C*", "C", 12.011, 0.0, 20, 0, 0},       // 11
          {"B", "1", "ALA", "N", "NH1", 14.007, 0.0, 30, 0, 0},         // 12
          {"A", "1", "ALA", "OXT", "OC", 15.999, -0.5, 9999, 9999, 9999},  // 13
          {"A", "13", "TIP", "ca", "OT", 15.999, -0.8, 40, 0, 0},       // 14
      },
      {{1, 2}, {1, 3}, {3, 4}, {5, 6}}, {0, 4, 6, 10});
  Coord& c = coord();
  // The last two values bracket the tolerance of comparisons: 30 + 2e-9 still equals 30 and 30 +
  // 4e-9 is greater, so B = 30 gives atoms 3 and 5, and B > 30 gives 4 and 6. Atoms from 7 on keep
  // the value of a fresh store.
  const double b[] = {10, 20, 30, 40, 30 + 2e-9, 30 + 4e-9};
  for (int i = 0; i < 6; ++i) c.B(i + 1) = b[i];
  // Negative, so that DX > 5 misses the atom and ABS DX > 5 finds it.
  deriv().DX(7) = -6.0;
  // ATTR VX compares the converted velocity: VX > 1 must take atom 8 and leave atom 9, though both
  // stored numbers are far below 1.
  deriv().VX(8) = 0.05;   // 1.02 A/ps
  deriv().VX(9) = 0.048;  // 0.98 A/ps
  mtf().ALTID(3) = "B";
}

// One row of the table. The defaults let a row give just the text and its atoms; a null next or
// message skips that check, and a refused row must set whole to false.
struct Case {
  const char* text;
  std::vector<std::int64_t> atoms;
  const char* next = nullptr;     // the word the caller reads next (when checked)
  const char* message = nullptr;  // a text the output must hold
  bool whole = true;              // false: refused (the flags as they came, here none)
};
// Lets the test library show a failing row by its selection text.
std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.text; }

// Every case from a fresh start: a store or a remembered vector of an earlier test is gone.
struct Table : ::testing::TestWithParam<Case> {
  // The reset comes first, so that the structure is built into fresh stores.
  void SetUp() override {
    test::zeb_fresh_start();
    edge_structure();
  }
};

// Runs with the default abort level of select_text, under which a refusal comes back as an outcome
// to compare instead of ending the run.
TEST_P(Table, Selects) {
  const Case& c = GetParam();
  test::SelOutcome o = test::select_text(c.text);
  // Fatal, because after an abort the count and the next word were never filled in properly.
  ASSERT_FALSE(o.aborted) << o.out;
  // No incoming flags are given, so they start at zero and a refused row must yield the empty
  // list.
  EXPECT_EQ(test::selected(o.flags), c.atoms) << o.out;
  EXPECT_EQ(o.count, static_cast<std::int64_t>(c.atoms.size()));
  // The number of selected atoms is also left in the symbol $SELECT, which scripts read; it must
  // agree with the count handed back.
  EXPECT_EQ(test::symbol_value("SELECT"), static_cast<double>(c.atoms.size()));
  EXPECT_EQ(o.whole, c.whole) << o.out;
  if (c.next) { EXPECT_EQ(o.next_word, c.next) << o.out; }
  if (c.message) { EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out; }
}

using V = std::vector<std::int64_t>;
const V kAll{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// Three rows traced. NOT NAME CA AROUND 1.0: CA gives 3 and 5, AROUND widens that to 2-6, and NOT
// comes last, leaving 1 and 7-14. RESI 10 : 12: the insertion code sorts after the bare number, so
// 10A and 11B are inside and 12A is not. RESI 9999 : 10000 finds A000, which is 10000 in
// hybrid-36. Rows with whole false also check that reading resumes after the refused text.
INSTANTIATE_TEST_SUITE_P(
    Language, Table,
    ::testing::Values(
        Case{"( ALL ) x", kAll, "X", " SELRPN:     14 atoms have been selected out of     14"},
        Case{"= ( NAME CA ) x", {3, 5}, "X"}, Case{"( NONE )", {}},
        // Wildcards and quoting.
        Case{"( NAME C* )", {3, 4, 5, 6, 7, 11}}, Case{"( NAME \"C*\" )", {11}}, Case{"( NAME \"ca\" )", {14}},
        Case{"( NAME ca )", {3, 5}}, Case{"( NAME H# )", {2, 8, 9}}, Case{"( NAME H+ )", {8}},
        Case{"( NAME C% )", {3, 4, 5, 11}}, Case{"( TYPE \\C\\* )", {11}},
        // String ranges compare blank-padded texts.
        Case{"( NAME CA : CB )", {3, 4, 5, 7}}, Case{"( SEGI A : A )", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14}},
        Case{"( RESN GLY )", {5, 6}}, Case{"( CHEM CT* )", {3, 4, 5, 7}}, Case{"( ALTI B )", {3}},
        // Residue ranges are numeric with insertion codes; single values are text.
        Case{"( RESI 10 : 12 )", {5, 6, 7, 8}}, Case{"( RESI 5 )", {}}, Case{"( RESI 05 )", {10}},
        Case{"( RESI 9999 : 10000 )", {11}}, Case{"( RESI A000 )", {11}}, Case{"( RESI 10A : 11 )", {6}},
        Case{"( RESI 1* )", {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14}},
        // Atom numbers.
        Case{"( ID 5 )", {5}}, Case{"( ID 5 : 3 )", {}}, Case{"( BYNU 2 : 4 )", {2, 3, 4}},
        Case{"( ID 0 )", {}, nullptr, " %SELRPN-BYNU-ERR: no valid number 0", false},
        Case{"( ID 15 )", {}, nullptr, "no valid number", false},
        // Precedence: NOT binds to a factor, AND before OR, modifiers on factors.
        Case{"( NOT NAME CA AND RESI 1 )", {1, 2, 4, 12, 13}}, Case{"( NAME N OR NAME H AND RESI 1 )", {1, 2, 12}},
        Case{"( NAME N OR NAME H OR NAME CB )", {1, 2, 4, 12}}, Case{"( NOTE ID 1 )", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        Case{"( NOT ( NAME CA OR NAME N ) )", {2, 4, 6, 7, 8, 9, 10, 11, 13, 14}},
        Case{"( NOT NAME CA AND NOT NAME N )", {2, 4, 6, 7, 8, 9, 10, 11, 13, 14}},
        Case{"( NAME CA AROUND 1.0 )", {2, 3, 4, 5, 6}},
        Case{"( NOT NAME CA AROUND 1.0 )", {1, 7, 8, 9, 10, 11, 12, 13, 14}},
        Case{"( NOT NAME CA AROUND 1.0 AROUND 0 )", {1, 7, 8, 9, 10, 11, 12, 14}, nullptr,
             "%SELRPN-AROUnd-ERR: some atom coordinates unknown"},
        // A second modifier is not the factor's: the selection does not
        // parse whole and is refused; its words are passed over to its ")".
        Case{"( NAME CA AROUND 1 AROUND 1 ) x", {}, "X", "selection has to end with a \")\"", false},
        // Parentheses.  A group refused inside nested ones is passed over to
        // the outermost ")"; one never closed ends at an END.
        Case{"( NAME CA ) )", {3, 5}, ")"}, Case{"( NAME CA FOO ) x", {}, "X", "selection has to end with a", false},
        Case{"( NAME CA AND ( ID 1 OR ( ID 2 FOO ) ) ) x", {}, "X", "unbalanced parentheses", false},
        Case{"( NAME CA FOO end", {}, "END", "selection has to end with a", false},
        Case{"( ATTR MASS > 14,5 ) x", {}, "X", "selection has to end with a", false},
        Case{"( ( ( NAME CA ) ) )", {3, 5}}, Case{"( HELP NAME CA ) z", {3, 5}, "Z"},
        // Residues, groups, bonds, tags.
        Case{"( BYRES NAME OXT )", {1, 2, 3, 4, 13}}, Case{"( BYRES ID 12 )", {12}},
        Case{"( BYRES BYRES NAME OXT )", {1, 2, 3, 4, 13}}, Case{"( BYGROUP ID 5 )", {5, 6}},
        Case{"( BYGR ( ID 4 OR ID 11 ) )", {1, 2, 3, 4, 11, 12, 13, 14}}, Case{"( BOND ID 3 )", {1, 4}},
        Case{"( BOND ID 1 )", {2, 3}}, Case{"( BOND ( ID 1 OR ID 2 ) )", {1, 2, 3}},
        Case{"( TAG )", {1, 5, 6, 7, 8, 9, 10, 11, 12, 14}}, Case{"( TAGS )", {}, nullptr, "Unrecognized word TAGS", false},
        // Per-atom properties.
        Case{"( HYDROGEN )", {2, 8, 9, 10}}, Case{"( KNOWN )", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}},
        Case{"( INIT AND NOT KNOW )", {}},
        Case{"( ATTR B > 30 )", {4, 6}}, Case{"( ATTR B >= 30 )", {3, 4, 5, 6}}, Case{"( ATTR B = 30 )", {3, 5}},
        Case{"( ATTR B # 30 )", {1, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        Case{"( ATTR Q = 1 )", kAll}, Case{"( ATTR X < = 3 )", {1, 2, 3, 4, 10}},
        Case{"( ATTR X <= 3 )", {1, 2, 3, 4, 10}}, Case{"( ATTR X LE 3 )", {1, 2, 3, 4, 10}},
        Case{"( ATTR X < 2 )", {1, 2, 10}}, Case{"( ATTR ABS DX > 5 )", {7}}, Case{"( ATTR DX > 5 )", {}},
        Case{"( ATTR VX > 1 )", {8}}, Case{"( ATTR CHARGE < 0 )", {1, 4, 5, 13, 14}},
        Case{"( ATTR MASS GT 15 )", {13, 14}},
        // Negative and signed numbers after each operator, with and without blanks.
        Case{"( ATTR CHARGE > -0.3 )", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        Case{"( ATTR CHARGE>-0.3 )", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        Case{"( ATTR CHARGE < -0.3 )", {1, 13, 14}}, Case{"( ATTR CHARGE<-0.3 )", {1, 13, 14}},
        Case{"( ATTR CHARGE > +0.3 )", {2, 6}}, Case{"( ATTR X < -0.1 ) x", {10}, "X"},
        Case{"( ATTR CHARGE >= -0.47 )", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        Case{"( ATTR CHARGE>=-0.47 )", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        Case{"( ATTR CHARGE <= -0.5 )", {13, 14}}, Case{"( ATTR CHARGE<=-0.5 )", {13, 14}},
        Case{"( ATTR CHARGE # -0.5 )", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}},
        Case{"( ATTR CHARGE#-0.5 )", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}},
        Case{"( ATTR CHARGE = -0.47 )", {1}}, Case{"( ATTR CHARGE LT -0.5 )", {14}},
        // A lone sign before a word that is no number: the selection is refused
        // (never made with 0), and passed over to its ")".
        Case{"( ATTR X > - ) x", {}, "X", "real number expected", false},
        Case{"( ATTR XX > 1 )", {}, nullptr, "unknown attribute", false},
        Case{"( ATTR B ?? 1 )", {}, nullptr, "unknown relational operator", false},
        Case{"( ATTR SCATTER_A1 = 0 )", kAll, nullptr, "SCATTer database undefined."},
        // Names of three fields, and stores.
        Case{"( ATOM A 1 C* )", {3, 4}}, Case{"( ATOM * 1 N )", {1, 12}}, Case{"( ATOM B * * )", {11, 12}},
        Case{"( RECALL1 )", {}, nullptr, " SELRPN: Store empty. No atoms selected."},
        Case{"( RECA 10 )", {}, nullptr, "Store number out of range", false},
        // Geometry on the main set (the default cell is 1 A: fractional = Cartesian).
        Case{"( POINT ( 1 0 0 ) CUT 1.5 )", {1, 2, 3, 4, 10}}, Case{"( POINT ( 1 0 ) CUT 1 )", {1, 2, 3}},
        Case{"( POINT = ( 20 0 0 ) )", {11}},
        // Numbers as other programs print doubles, longer than a Fortran field.
        Case{"( ATTR MASS > 1.500000000000000e+01 )", {13, 14}},
        Case{"( POINT ( 1.000000000000000e+00 0 0 ) CUT 1.500000000000000000000 )", {1, 2, 3, 4, 10}},
        Case{"( ID 1 AROUND 2 )", {1, 2, 3, 10}}, Case{"( ID 13 AROUND 5 )", {}, nullptr, "some atom coordinates unknown"},
        Case{"( ID 1 AROUND 0 )", {1}},
        Case{"( FBOX 0.5 2 0 1 0 1 )", {10}}, Case{"( SFBOX 0.5 2 0 1 0 1 )", {10}},
        Case{"( ID 1 SAROUND 1 )", kAll}, Case{"( ID 13 SAROUND 1 )", {}, nullptr, "SAROund-ERR"}));

// The name tests answer from the index of each field's values as they
// would from testing every atom: the same flags, count, output and next word.
test::SelOutcome select_by(NameSearch how, const std::string& text, const V& incoming = {}) {
  // The search mode is a global setting. It is put back to Index after the call, whatever it was
  // before.
  selection_name_search() = how;
  test::SelOutcome o = test::select_text(text, incoming);
  selection_name_search() = NameSearch::Index;
  return o;
}
// Runs the same text and incoming flags once by each method. There is no expected answer here,
// only agreement, so any text will do, including ones that are refused.
void expect_same_by_both(const std::string& text, const V& incoming = {}) {
  const test::SelOutcome a = select_by(NameSearch::Index, text, incoming);
  const test::SelOutcome b = select_by(NameSearch::EveryAtom, text, incoming);
  EXPECT_EQ(a.flags, b.flags) << text << "\n" << a.out;
  EXPECT_EQ(a.count, b.count) << text;
  // Compares the full output, so warnings must also come in the same number and order from both
  // methods.
  EXPECT_EQ(a.out, b.out) << text;
  EXPECT_EQ(a.next_word, b.next_word) << text;
  EXPECT_EQ(a.aborted, b.aborted) << text;
}

// Reuses the whole table, so a row added there is also compared between the two methods.
TEST_P(Table, SameAsTestingEveryAtom) { expect_same_by_both(GetParam().text); }

// The same starting state as Table, for tests that need incoming flags, other structures or
// several calls in a row.
struct Errors : ::testing::Test {
  void SetUp() override {
    test::zeb_fresh_start();
    edge_structure();
  }
};

// A word that is no number where a primitive needs one: the selection is
// refused, never made with 0 (or the default) in the number's place.
constexpr const char* kBadNumbers[] = {"( ATTR MASS > 1.4X )",       "( ATTR X > - )",       "( POINT ( 1 X 0 ) CUT 1 )",
                                       "( POINT 1 0 0 )",            "( ID 1 AROUND 2X )",   "( POINT ( 1 0 0 ) CUT 1X )",
                                       "( ID 1 SAROUND 2X )",        "( FBOX 0 1 0 1 0 1X )"};

// A selection may fail after some of its operands have been worked out, as in ( NOT ( ID 1 ) FOO
// ). None of those partial results may reach the caller's flags.
TEST_F(Errors, FailedParsesKeepTheIncomingFlags) {
  V in(14, 0);
  // Atoms 2 and 5 are selected, and atom 7 carries a 2 that must come back unchanged. The expected
  // count is therefore 2, not 3.
  in[1] = 1;
  in[4] = 1;
  in[6] = 2;  // not 1: does not count
  // These stop at different points: no opening parenthesis, an unknown word, a missing close, a
  // number out of range, a bad residue bound, and a wrong word after a complete operand.
  std::vector<const char*> texts{"NAME CA",         "( ( NAME CA FOO",  "( FOO )",          "( NAME CA OR ( ID 3 FOO",
                                 "( NAME CA FOO",   "( ID 1 2 )",       "( ATTR XX > 1 )",  "( ATTR B ?? 1 )",
                                 "( NOT ID 15 )",   "( NOT RECA 10 )",  "( RESI 1 : X )",   "( NOT ( ID 1 ) FOO )"};
  texts.insert(texts.end(), std::begin(kBadNumbers), std::end(kBadNumbers));
  for (const char* text : texts) {
    test::SelOutcome o = test::select_text(text, in);
    EXPECT_EQ(o.flags, in) << text << o.out;
    EXPECT_FALSE(o.whole) << text;
    // The count and $SELECT describe the flags that were kept, not the failed selection.
    EXPECT_EQ(o.count, 2) << text;
    EXPECT_EQ(test::symbol_value("SELECT"), 2.0) << text;
  }
  // The loop does not look at messages, so three of the texts are run again for their wording.
  EXPECT_NE(test::select_text("NAME CA", in).out.find("selection has to begin with a \"(\""), std::string::npos);
  EXPECT_NE(test::select_text("( ( NAME CA FOO", in).out.find(" %SELRPN-ERR: unbalanced parentheses."),
            std::string::npos);
  EXPECT_NE(test::select_text("( FOO )", in).out.find(" %SELRPN-ERR: Unrecognized word FOO"), std::string::npos);
}

// Passes abort level 0 as the fourth argument, where the other tests leave -6. The same kinds of
// bad text now end in RunAborted instead of a refusal.
TEST_F(Errors, LevelFiveErrorsStopTheRunUnderTheDefaultAbortLevel) {
  for (const char* text : {"NAME CA", "( FOO )", "( ID 0 )", "( RECA 10 )", "( NAME CA FOO", "( ATTR MASS > 14,5 )",
                           "( ATTR XX > 1 )", "( ATTR B ?? 1 )", "( RESI 1 : X )"})
    EXPECT_TRUE(test::select_text(text, {}, true, 0).aborted) << text;
  for (const char* text : kBadNumbers) EXPECT_TRUE(test::select_text(text, {}, true, 0).aborted) << text;
  // The counter-check: level 0 alone does not stop a valid selection.
  EXPECT_FALSE(test::select_text("( ALL )", {}, true, 0).aborted);
}

TEST_F(Errors, PrevAndItsComplement) {
  V in(14, 0);
  in[1] = 1;
  // Atom 3 holds a 2, which PREV does not take as selected, so it must turn up in the complement.
  in[2] = 2;
  in[4] = 1;
  EXPECT_EQ(test::selected(test::select_text("( PREV )", in).flags), (V{2, 5}));
  EXPECT_EQ(test::selected(test::select_text("( NOT PREV )", in).flags),
            (V{1, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

// A lone ? needs no parentheses. It prints the incoming selection and hands it back unchanged, so
// it counts as no selection of its own.
TEST_F(Errors, QueryListsTheIncomingSelectionByResidue) {
  V in(14, 0);
  // Atoms 1 and 3 share a residue and must be printed on one line; atom 5 is in another and gets
  // its own.
  in[0] = in[2] = in[4] = 1;
  test::SelOutcome o = test::select_text("?", in);
  EXPECT_EQ(o.flags, in);
  EXPECT_EQ(o.count, 3);
  EXPECT_NE(o.out.find(" The following atoms are currently set:\n A    1    ALA  N    CA  \n A    10   GLY  CA  \n"),
            std::string::npos)
      << o.out;
}

TEST_F(Errors, QueryBreaksLongLines) {
  // Fifteen atoms in a single residue, so that their names cannot fit on one line.
  std::vector<AtomSpec> atoms;
  static const char* names[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10", "A11", "A12", "A13", "A14", "A15"};
  for (const char* n : names) atoms.push_back({"S", "1", "RES", n, "C", 12, 0, 0, 0, 0});
  test::make_structure(atoms);
  // With parentheses V(15, 1) is fifteen ones, one per atom; braces would make a vector of the two
  // numbers 15 and 1. The leading = is passed over.
  test::SelOutcome o = test::select_text("= ?", V(15, 1));
  // 14 + 12 names of 5 characters make 74 > 73: the 13th name starts a continuation line.
  EXPECT_NE(o.out.find("\n S    1    RES  A1   A2   A3   A4   A5   A6   A7   A8   A9   A10  A11  A12 \n"
                       "                A13  A14  A15 \n"),
            std::string::npos)
      << o.out;
}

TEST_F(Errors, StoredSelectionsFromTheWordOrTheNextWord) {
  StoreArrays& st = STORE_ARRAYS();
  // The arrays count from 0, so index 2 is the store that the language calls STORE3.
  st.index[2] = allhp(ireal8(14));
  // The length must equal the number of atoms, or the store is turned down as shown further down.
  st.length[2] = 14;
  double* v = heap_r8(st.index[2]);
  for (int i = 0; i < 14; ++i) v[i] = 0.0;
  // The three values lie around the limit for a set store: 1e-9 counts, 1e-11 counts as zero, and
  // -5.0 counts because the size matters and not the sign. That gives atoms 2 and 4.
  v[1] = 1e-9;
  v[2] = 1e-11;
  v[3] = -5.0;
  for (const char* text : {"( STORE3 )", "( STOR 3 )", "( RECA 3 )", "( RECALL3 )", "( ATTR ABS STORE3 > 0.5E-9 )"})
    EXPECT_EQ(test::selected(test::select_text(text).flags), (V{2, 4})) << text;
  // Without ABS the sign matters, so -5.0 drops out and atom 2 is left.
  EXPECT_EQ(test::selected(test::select_text("( ATTR STORE3 > 0.5E-9 )").flags), (V{2}));
  // One less than the 14 atoms, with the heap block itself unchanged.
  st.length[2] = 13;
  test::SelOutcome o = test::select_text("( STORE3 )");
  EXPECT_TRUE(test::selected(o.flags).empty());
  EXPECT_NE(o.out.find("dim. mismatch"), std::string::npos);
  // Freed with the size it was allocated with, 14 numbers, although the length was set to 13 in
  // between.
  frehp(st.index[2], ireal8(14));
  st.length[2] = 0;
}

TEST_F(Errors, PointRemembersItsVector) {
  // The result of this call is not used; it is made for the vector it leaves behind, which is the
  // position of atom 4.
  test::select_text("( POINT ( 2 1 0 ) CUT 0.1 )");
  test::SelOutcome o = test::select_text("( POINT ? CUT 0.1 )");
  EXPECT_EQ(test::selected(o.flags), (V{4}));
  EXPECT_NE(o.out.find(" POINt-vector=(  2.0000      1.0000      0.0000    )"), std::string::npos) << o.out;
}

// Where coordinates may not be used a geometric test refuses the selection.
TEST_F(Errors, WithoutCoordinatesTheGeometricTestsAreRefused) {
  // In the last text ID 2 could be answered without coordinates, but one refused operand refuses
  // the whole selection.
  for (const char* text : {"( POINT ( 0 0 0 ) )", "( FBOX 0 1 0 1 0 1 )", "( ALL AROUND 5 )", "( ALL SAROUND 5 )",
                           "( ID 1 AROUND 5 OR ID 2 )"}) {
    // The third argument is false: selcta still gets the coordinate arrays but is told not to use
    // them.
    test::SelOutcome o = test::select_text(text, {}, false);
    EXPECT_TRUE(test::selected(o.flags).empty()) << text;
    EXPECT_FALSE(o.whole) << text;
    EXPECT_NE(o.out.find("no coordinates present"), std::string::npos) << text;
  }
}

TEST_F(Errors, OperandStackHoldsNineVectors) {
  // Each "a OR ( ..." keeps one left operand pending.
  auto nested = [](int depth) {
    // nested(3) gives "( ID 1 OR ( ID 2 OR ( ID 3 ) ) )". At the innermost ID, depth - 1 operands
    // are waiting, so depth vectors are held at once.
    std::string s = "( ";
    for (int k = 1; k < depth; ++k) s += "ID " + std::to_string(k) + " OR ( ";
    s += "ID " + std::to_string(depth);
    for (int k = 1; k < depth; ++k) s += " )";
    return s + " )";
  };
  // Eight waiting operands and the current one fill the nine places exactly; the next call needs a
  // tenth.
  test::SelOutcome ok = test::select_text(nested(9));
  EXPECT_EQ(test::selected(ok.flags), (V{1, 2, 3, 4, 5, 6, 7, 8, 9})) << ok.out;
  test::SelOutcome full = test::select_text(nested(10));
  EXPECT_TRUE(test::selected(full.flags).empty());
  EXPECT_NE(full.out.find("max. depth of selection expression exceeded"), std::string::npos);
  // BYRE needs a free slot above its operand.
  std::string byre = nested(9);
  // Swaps the innermost operand, which sits in the ninth place. ID 1 alone would still fit there,
  // so the error comes from the extra place that BYRES needs.
  byre.replace(byre.find("ID 9"), 4, "BYRES ID 1");
  test::SelOutcome b = test::select_text(byre);
  EXPECT_NE(b.out.find("max. depth"), std::string::npos) << b.out;
}

TEST_F(Errors, ReturnStackAllowsThirtyTwoNestedParentheses) {
  // Puts `depth` pairs of parentheses inside the selection's own pair, so nested(32) opens 33 in
  // all. The run of blanks has no effect on the meaning.
  auto nested = [](int depth) { return "( " + std::string(2 * depth, ' ') + [&] {
                                  // This inner lambda is called on the spot and yields the middle
                                  // part of the text.
                                  std::string s;
                                  for (int k = 0; k < depth; ++k) s += "( ";
                                  s += "ID 2";
                                  for (int k = 0; k < depth; ++k) s += " )";
                                  return s;
                                }() + " )"; };
  // Just one operand is present, so the operand stack is not what limits the depth here.
  EXPECT_EQ(test::selected(test::select_text(nested(32)).flags), (V{2}));
  test::SelOutcome o = test::select_text(nested(33));
  EXPECT_NE(o.out.find(" %SELRPN-ERR: Return address overflow (RETMAX)"), std::string::npos);
  EXPECT_TRUE(test::selected(o.flags).empty());
}

TEST_F(Errors, NoAtoms) {
  // An empty structure has no groups either, and the flag vector passed to selcta has length zero.
  test::make_structure({});
  // Even NOT, which turns zeros into ones, has nothing to turn. These must end as ordinary
  // selections of 0 atoms and still print the summary line.
  for (const char* text : {"( ALL )", "( NOT NONE )", "( BYRES ALL AROUND 3 )", "( TAG OR HYDROGEN )"}) {
    test::SelOutcome o = test::select_text(text);
    EXPECT_EQ(o.count, 0) << text;
    EXPECT_NE(o.out.find(" SELRPN:      0 atoms have been selected out of      0"), std::string::npos) << o.out;
  }
}

TEST_F(Errors, TagSkipsABlankFirstResidue) {
  // The first two atoms have blank segment, residue number and residue name. TAG marks the first
  // atom of a residue, but this blank one gets no mark and only atom 3 does.
  test::make_structure({{"", "", "", "X", "C", 12, 0, 0, 0, 0},
                        {"", "", "", "Y", "C", 12, 0, 0, 0, 0},
                        {"S", "1", "R", "Z", "C", 12, 0, 0, 0, 0}});
  EXPECT_EQ(test::selected(test::select_text("( TAG )").flags), (V{3}));
}

TEST_F(Errors, InvalidResidueBoundsAreReported) {
  // Here the bound in the text is not a residue number.
  test::SelOutcome o = test::select_text("( RESI A : 10 )");
  EXPECT_NE(o.out.find(" %SELRPN-ERR: invalid RESID A"), std::string::npos) << o.out;
  // Now the bounds are good and an atom's own identifier is not: X is reported for atom 1, and the
  // search goes on to atom 2, whose 3 lies within 1 to 5.
  test::make_structure({{"S", "X", "R", "Z", "C", 12, 0, 0, 0, 0}, {"S", "3", "R", "Z", "C", 12, 0, 0, 0, 0}});
  o = test::select_text("( RESI 1 : 5 )");
  EXPECT_NE(o.out.find(" %SELRPN-ERR: invalid RESId X    for atom         1"), std::string::npos) << o.out;
  EXPECT_EQ(test::selected(o.flags), (V{2}));
}

TEST_F(Errors, MessageLevelZeroIsSilent) {
  // The level is shared state, so it is set back to 5 right after the call and before the checks.
  timer().MESSAGE_LEVEL = 0;
  test::SelOutcome o = test::select_text("( ALL )");
  timer().MESSAGE_LEVEL = 5;
  EXPECT_EQ(o.out.find("SELRPN:"), std::string::npos);
  // Silence must not change the result: the atoms are still selected and counted.
  EXPECT_EQ(o.count, 14);
}

// Selection algebra over random structures: De Morgan, BYRE idempotent.
TEST_F(Errors, AlgebraHolds) {
  std::vector<AtomSpec> atoms;
  static const char* res[] = {"1", "2", "3", "4"};
  static const char* names[] = {"N", "CA", "C", "O", "CB"};
  // The formulas give the same 40 atoms in every run. For i = 5: segment A, residue 35 % 4 = 3,
  // that is "4", name 15 % 5 = 0, that is N, and charge 0.5 - 0.3 = 0.2. Neighbouring atoms fall
  // in different residues, so BYRES must gather atoms that lie apart in the list.
  for (int i = 0; i < 40; ++i)
    atoms.push_back({i % 3 ? "A" : "B", res[(i * 7) % 4], "RES", names[(i * 3) % 5], "C", 12, 0.1 * (i % 7) - 0.3,
                     static_cast<double>(i % 5), static_cast<double>(i % 3), 0.0});
  test::make_structure(atoms);
  const char* pairs[][2] = {{"NAME CA", "ATTR CHARGE > 0"}, {"RESI 2", "SEGI B"}, {"ID 3 : 17", "NAME C*"}};
  for (auto& p : pairs) {
    const std::string a = p[0], b = p[1];
    // The inner parentheses make NOT cover the whole OR. On the other side NOT binds to one
    // factor, so each name or property needs its own.
    auto lhs = test::select_text("( NOT ( " + a + " OR " + b + " ) )").flags;
    auto rhs = test::select_text("( NOT " + a + " AND NOT " + b + " )").flags;
    EXPECT_EQ(lhs, rhs) << a << " / " << b;
    // The parentheses keep `a` a single factor for BYRES, also when it is a range such as ID 3 :
    // 17. Widening to whole residues a second time must add nothing.
    auto once = test::select_text("( BYRES ( " + a + " ) )").flags;
    auto twice = test::select_text("( BYRES BYRES ( " + a + " ) )").flags;
    EXPECT_EQ(once, twice) << a;
  }
}

// Forms the table leaves out: combined tests, a pattern too deep for the
// matcher (it reports per atom: the every-atom pass is taken), the operand
// stack filled by name tests, incoming flags, a short flag vector.
TEST_F(Errors, NameTestsSameAsTestingEveryAtom) {
  // The incoming flags select atoms 2, 3, 5 and 14, which gives the texts with PREV something to
  // work on.
  for (const char* text :
       {"( SEGI A AND RESI 1 AND NAME C* )", "( SEGI A AND ( RESI 10* OR RESI 12* ) AND NOT NAME H* )",
        "( NAME CA OR NAME CB OR NAME N AND SEGI B )", "( ATOM A 1* C% ) x", "( ATOM \"A\" \"1\" \"CA\" )",
        "( ATOM * * C**********************************  )", "( NAME C* AND ATOM * * X*********************************** )",
        "( BYRES ( NAME OXT ) OR NAME HA )", "( NAME CA AROUND 1.0 AND SEGI A )", "( NAME CA AND PREV )",
        "( NOT PREV OR RESN SER )", "( NAME \"\" )", "( SEGI \"A \" )", "( RESI 1 : 10 AND NAME C* )",
        "( NAME C : CB OR CHEM H* )", "( NAME ZZ OR NAME YY )", "( ALTI B OR ALTI \"\" AND RESI 10 )"})
    expect_same_by_both(text, V{0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // Nine rounds after NAME N make ten operands, one more than the stack holds, so both methods
  // must fail alike.
  std::string deep = "( NAME N";
  for (int k = 1; k < 10; ++k) deep += " OR ( NAME C*";
  for (int k = 1; k < 10; ++k) deep += " )";
  expect_same_by_both(deep + " )");
  // Equal results alone could also mean that neither method reached the limit; this makes sure
  // that the indexed one did.
  EXPECT_NE(select_by(NameSearch::Index, deep + " )").out.find("max. depth"), std::string::npos);
  // Flags for the first atoms only: the atoms after them are not candidates.
  for (const char* text : {"( NAME CA )", "( SEGI B OR NAME C* )", "( NOT NAME CA )"}) expect_same_by_both(text, V(6, 0));
  // V(6, 0) is six zeros. Atom 12 is also named N but lies beyond the six flags, so atoms 1, 3 and
  // 5 remain.
  EXPECT_EQ(test::selected(select_by(NameSearch::Index, "( NAME CA OR NAME N )", V(6, 0)).flags), (V{1, 3, 5}));
}

// What the index was built from changes: a renamed atom, a new structure
// with fewer atoms, a whole field replaced.
TEST_F(Errors, NameTestsSeeTheCurrentNames) {
  // This first search matters: it lets an index be built from the old names, so that a stale one
  // would show in the next lines.
  EXPECT_EQ(test::selected(test::select_text("( NAME CA )").flags), (V{3, 5}));
  mtf().NAME(3) = "CX";
  EXPECT_EQ(test::selected(test::select_text("( NAME CA )").flags), (V{5}));
  EXPECT_EQ(test::selected(test::select_text("( NAME CX )").flags), (V{3}));
  // The structure shrinks from 14 atoms to 2; entries left from the old one would point past the
  // end of the new arrays.
  test::make_structure({{"A", "1", "ALA", "CA", "CT1", 12, 0, 0, 0, 0}, {"A", "2", "ALA", "CB", "CT3", 12, 0, 1, 0, 0}});
  EXPECT_EQ(test::selected(test::select_text("( NAME C* )").flags), (V{1, 2}));
  // Changes a name in a copy and then assigns the entire NAME field back, so the structure's own
  // elements are never written one by one.
  Mtf other = mtf();
  other.NAME(1) = "N";
  mtf().NAME = other.NAME;
  EXPECT_EQ(test::selected(test::select_text("( NAME N OR NAME CB )").flags), (V{1, 2}));
  // Writes through the underlying vector, which counts from 0: element 1 is atom 2. This change
  // must be noticed as well.
  mtf().SEGID.vec()[1] = "B";
  EXPECT_EQ(test::selected(test::select_text("( SEGI B )").flags), (V{2}));
}

}  // namespace
}  // namespace zeb
