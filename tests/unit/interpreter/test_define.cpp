/*
 * Checks the accounting of the define store and the symbol calls built on it. Each test first
 * calls run_script_text, even with an empty text, because that starts the heap and the reader
 * afresh; the direct calls that follow work on the state this run leaves behind. Records are
 * checked by counting them against DEFMAX, symbols by declaring them and then looking them up with
 * deffindrec or substituting them with wdsub. wdsub and ldeclar rewrite the string they are given,
 * so the tests pass named strings and compare those afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "interpreter/define.hpp"
#include "script_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

// Every record of the store is reachable from the scopes, the pending lines
// or the free list, and a script leaves the scope level where it started.
struct Conservation : test::SettingsTestWithParam<const char*> {};

TEST_P(Conservation, RecordsAddUpAndScopesClose) {
  std::string out = test::run_script_text(GetParam());
  // A record that was unlinked but never given back to the free list would make this count fall
  // short of DEFMAX.
  EXPECT_EQ(defcntrecs(), DEFMAX) << out;
  EXPECT_EQ(DEFINE_STORE().SCOPE_LEVEL, 1) << out;
}

// The scripts take different ways out of a scope: a plain end, calls repeated from a loop, and an
// exit that leaves the loop early. The last one sets abort=off because its calls omit the argument
// or name one that the procedure does not declare.
INSTANTIATE_TEST_SUITE_P(
    Scripts, Conservation,
    ::testing::Values(
        "define ( a=1; b=(x y); c; d.e=2; )\ndisplay &a &b &d.e\n",
        "procedure p ( &a=1; &b; )\n display a=&a b=&b\nendprocedure\ncall p ( b=2; )\ncall p ( b=3; a=4; )\n",
        "procedure p ( &a=1; )\n display &a\nendprocedure\n"
        "for $k in ( 1 2 3 ) loop l\n call p ( a=$k; )\nend loop l\n",
        "procedure q ( &x; )\n define ( y=&x; )\n display &y\nendprocedure\n"
        "loop l\n call q ( x=1; )\n exit l\nend loop l\n",
        "buffer b\n display one\n next\n concatenate two\n dump\nend\nbuffer b\n flush\nend\n",
        "for $i in ( a b c ) loop l\n if ( $i = b ) then\n  display found b\n end if\nend loop l\n",
        "set abort=off end\nprocedure p ( &a; )\n display &a\nendprocedure\ncall p ( )\ncall p ( z=1; )\n"));

// A start after use gives back the store of the first start: every record
// free, handed out from the top down, even after the free list was shuffled.
TEST(Store, StartAgainAfterUseIsAsFresh) {
  test::run_script_text("define ( a=1; )\ndisplay &a\n");
  std::vector<std::int64_t> taken;
  for (int k = 0; k < 3000; ++k) taken.push_back(defnewrec());
  // Freeing every other record gives back 1500 of the 3000, and the next line takes 700 again, so
  // 2200 are still held when defcinit is called. It has to recover these too.
  for (std::size_t k = 0; k < taken.size(); k += 2) deffreerec(taken[k], false);
  for (int k = 0; k < 700; ++k) defnewrec();
  defcinit();
  EXPECT_EQ(defcntrecs(), DEFMAX);
  // The order is part of the check: the first record handed out is DEFMAX and the last is 1, each
  // with its child and continuation links at zero.
  for (std::int64_t want = DEFMAX; want >= 1; --want) {
    const std::int64_t r = defnewrec();
    ASSERT_EQ(r, want);
    ASSERT_EQ(DEFINE_STORE()(r).DEF_CHILD, 0);
    ASSERT_EQ(DEFINE_STORE()(r).DEF_CONT, 0);
  }
  // The loop above took every record without linking it anywhere, so the store is started once
  // more to leave it full.
  defcinit();
  EXPECT_EQ(defcntrecs(), DEFMAX);
}

TEST(Symbols, DeclarReachesInnerScopesThatHoldTheName) {
  test::run_script_text("");
  DefineStore& s = DEFINE_STORE();
  defnewscope();
  defnewscope();  // scope 3
  std::string inner = "RESULT";
  // The last argument puts this copy in scope 2, although scope 3 is the current one.
  decsym(inner, "ST", "local", {}, 0.0, 2);
  declar_string("RESULT", "abc");
  auto value_in = [&](std::int64_t scope) {
    FindResult f = deffindrec("RESULT", scope, KIND_SYMBOL, false, true);
    return f.found ? s(f.record).DEF_TEXT : std::string("<none>");
  };
  EXPECT_EQ(value_in(1), "abc");
  EXPECT_EQ(value_in(2), "abc");
  EXPECT_EQ(value_in(3), "<none>");
  std::string local = "X";
  ldeclar(local, "DP", "", {}, 5.0);
  EXPECT_TRUE(deffindrec("X", 3, KIND_SYMBOL, false, true).found);
  defkilscope();
  EXPECT_FALSE(deffindrec("X", s.SCOPE_LEVEL, KIND_SYMBOL, false, false).found);
  // Pairs with the first defnewscope and brings the scope level back to 1.
  defkilscope();
}

TEST(Symbols, IndexReferencesAreSplicedIntoNames) {
  test::run_script_text("");
  declar_real("I", 3.0);
  declar_string("J", "b");
  // The real 3.0 is spliced in as "3" and the string "b" as "B", so the declared name becomes
  // A_3_B.
  std::string n = "A_$I_$J";
  ldeclar(n, "DP", "", {}, 1.0);
  EXPECT_EQ(n, "A_3_B");
  std::string w = "$A_3_B";
  SubstResult v = wdsub(w, 160);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(w, "1");
}

TEST(Symbols, WholeRealsAreSubstitutedAsDigits) {
  test::run_script_text("");
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1000000.0, "1000000"}, {3.0, "3"}, {-2.25, "-2.25"}, {0.001, "1E-03"}, {1.5e7, "15000000"},
               {1e20, "1E+20"}, {-0.0, "0"}};
  for (const Case& c : cases) {
    // Declaring V again replaces its value, so every case reads the same symbol.
    declar_real("V", c.v);
    std::string w = "$V";
    wdsub(w, 160);
    EXPECT_EQ(w, c.text) << c.v;
  }
}

TEST(Symbols, FormatsAndModifiers) {
  test::run_script_text("");
  declar_real("X", 1.5);
  declar_real("N", 123456.0);
  declar_string("S", "abc");
  declar_complex("Z", {1.0, 2.0});
  struct Case {
    const char* word;
    const char* text;
    bool ok;
  } cases[] = {{"$X[F8.3]", "   1.500", true}, {"$X[I6]", "     1", true},  {"$X[A]", "?", false},
               {"$N[I4]", "*", true},           {"$N[I5]", "A0I3K", true},  {"$S[A2]", "ab", true},
               {"$EXIST%S", "TRUE", true},      {"$EXIST%NOPE", "FALSE", true}, {"$EXIST%DATE", "TRUE", true},
               {"$BLANK%S", "FALSE", true},     {"$BLANK%X", "TRUE", true}, {"$NOPE", "$NOPE", false},
               {"$X[F8.3", "$X[F8.3", false}};
  for (const Case& c : cases) {
    std::string w = c.word;
    SubstResult v = wdsub(w, 160);
    EXPECT_EQ(v.ok, c.ok) << c.word;
    // A "*" in the table means that only the length of the result is compared.
    if (std::string(c.text) == "*") {
      std::string t, m;
      EXPECT_EQ(w.size(), 4u) << c.word;  // hybrid-36 of width 4
    } else {
      EXPECT_EQ(w, c.text) << c.word;
    }
  }
}

}  // namespace
}  // namespace zeb
