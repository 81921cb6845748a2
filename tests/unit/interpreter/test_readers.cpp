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
        ReaderCase{"set precision==5 end\n", " %PRECision=-ERR: integer number expected:"},
        ReaderCase{"set precision=1.5 end\nset precision=? end\n", " PRECision=       6"},
        ReaderCase{"set precision=? end\ndisplay $result\n", "\n6\n"},
        ReaderCase{"set echo=yes end\n", " %ECHO=-ERR: ON (True) or OFF (False) expected:"},
        ReaderCase{"set echo=truth end\n", " %ECHO=-ERR: ON (True) or OFF (False) expected:"},
        ReaderCase{"set timing=t end\nset timing=? end\n", " TIMIng=TRUE {ON}"},
        ReaderCase{"set timing=falsehood end\nset timing=? end\n", " TIMIng=FALSe {OFF}"},
        ReaderCase{"set timing=? end\ndisplay $result\n", "\nFALSE\n"},
        ReaderCase{"set abort=? end\ndisplay <$result>\n", "<NORM>"},
        ReaderCase{"set message=off end\nset precision=? end\nset message=normal end\ndisplay $result\n", "\n6\n"},
        ReaderCase{"set seed=1d3 end\nset seed=? end\n", " SEED=  1000.0"}));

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
