#include <gtest/gtest.h>

#include <sstream>

#include "script_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

// The typed readers with a separate "=" word, "?" and bad words, seen from a
// script through SET (integers, logicals, keywords) and DISPLAY of $RESULT.
struct ReaderCase {
  const char* script;
  const char* expect;  // a line the output must hold
};

struct TypedReaders : test::SettingsTestWithParam<ReaderCase> {};

TEST_P(TypedReaders, Output) {
  std::string out = test::run_script_text(GetParam().script);
  EXPECT_NE(out.find(GetParam().expect), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TypedReaders,
    ::testing::Values(
        ReaderCase{"set precision=5 end\nset precision=? end\n", " PRECision=       5"},
        ReaderCase{"set precision = 5 end\nset precision=? end\n", " PRECision=       5"},
        ReaderCase{"set precision 5 end\nset precision=? end\n", " PRECision=       5"},
        // A word that is no number stops the run (the statement never goes on
        // with 0 in its place); under ABORT=OFF the value stays as it was.
        ReaderCase{"set precision==5 end\n", " %PRECision= error encountered: not a number: ="},
        ReaderCase{"set precision=5x end\nset precision=? end\n", " Program will stop immediately."},
        ReaderCase{"set abort=off end\nset precision==5 end\n", " %PRECision=-ERR: integer number expected:"},
        ReaderCase{"set abort=off end\nset precision=5x end\nset precision=? end\n", " PRECision=       6"},
        ReaderCase{"set seed=x end\n", " %SEED= error encountered: not a number: X"},
        // Numbers as other programs print doubles, longer than a Fortran field.
        ReaderCase{"set seed=1.234567890123456789012e+03 end\nset seed=? end\n", " SEED=  1234.6"},
        ReaderCase{"set abort=off end\nset precision=1.5 end\nset precision=? end\n", " PRECision=       6"},
        ReaderCase{"set precision=? end\ndisplay $result\n", "\n6\n"},
        ReaderCase{"set echo=yes end\n", " %ECHO=-ERR: ON (True) or OFF (False) expected:"},
        ReaderCase{"set echo=truth end\n", " %ECHO=-ERR: ON (True) or OFF (False) expected:"},
        ReaderCase{"set timing=t end\nset timing=? end\n", " TIMIng=TRUE {ON}"},
        ReaderCase{"set timing=falsehood end\nset timing=? end\n", " TIMIng=FALSe {OFF}"},
        ReaderCase{"set timing=? end\ndisplay $result\n", "\nFALSE\n"},
        ReaderCase{"set abort=? end\ndisplay <$result>\n", "<NORM>"},
        ReaderCase{"set message=off end\nset precision=? end\nset message=normal end\ndisplay $result\n", "\n6\n"},
        ReaderCase{"set seed=1d3 end\nset seed=? end\n", " SEED=  1000.0"}));

// A vector is set only when it is read whole: a word that is no number stops
// the run, and where the run goes on the vector keeps its value (it got 0 in
// that component).  Numbers of any length are read.
TEST(VectorReader, SetOnlyWhenReadWhole) {
  const test::KeepSettings keep;
  struct Case {
    const char* script;
    double v[3];
    const char* expect;  // a text the output must hold ("" none)
  } cases[] = {
      {"vector=( 1.5E-3 , -2 3.141592653589793238462643e+00 )", {0.0015, -2, 3.141592653589793}, ""},
      {"vector=( 1 )", {1, 0, 0}, ""},
      {"set abort=off end vector=( 1 X 3 )", {7, 8, 9}, " %VECTor=-ERR: numerical value expected:"},
      {"set abort=off end vector=( 1 2 3 4 )", {7, 8, 9}, "dimension of vector greater 3"},
      {"vector=( 1 X 3 )", {7, 8, 9}, " Program will stop immediately."},
      {"vector=1", {7, 8, 9}, "vector statement has to start with"},
  };
  for (const Case& c : cases) {
    double v[3] = {7, 8, 9};
    const std::string out = test::run_script_text(std::string(c.script) + "\n", [&] {
      if (word_key(4) != "VECT") return false;
      nextvf("VECTor=", v);
      return true;
    });
    for (int k = 0; k < 3; ++k) EXPECT_EQ(v[k], c.v[k]) << c.script << " " << k << "\n" << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.script << "\n" << out;
  }
}

TEST(Loops, CallsInsideNestedLoopsMatchTheUnrolledScript) {
  const test::KeepSettings keep;
  const std::string proc = "procedure p ( &a; &b=x; )\n display a=&a b=&b\nendprocedure\n";
  std::string looped = proc +
                       "for $i in ( 1 2 ) loop outer\n"
                       "  for $j in ( u v ) loop inner\n"
                       "    call p ( a=$i; b=$j; )\n"
                       "  end loop inner\n"
                       "  call p ( a=$i; )\n"
                       "end loop outer\n";
  std::string unrolled = proc +
                         "call p ( a=1; b=U; )\ncall p ( a=1; b=V; )\ncall p ( a=1; )\n"
                         "call p ( a=2; b=U; )\ncall p ( a=2; b=V; )\ncall p ( a=2; )\n";
  auto displayed = [](const std::string& out) {
    std::istringstream in(out);
    std::string result;
    for (std::string l; std::getline(in, l);)
      if (l.rfind("a=", 0) == 0) result += l.substr(0, l.find_last_not_of(' ') + 1) + "\n";
    return result;
  };
  std::string a = displayed(test::run_script_text("set message=off end\n" + looped));
  std::string b = displayed(test::run_script_text("set message=off end\n" + unrolled));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, "a=1 b=U\na=1 b=V\na=1 b=x\na=2 b=U\na=2 b=V\na=2 b=x\n");
}

}  // namespace
}  // namespace zeb
