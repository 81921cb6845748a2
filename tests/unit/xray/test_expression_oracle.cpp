// Expressions compiled into a target slot one after another, dumped for tests/oracle/test_expression_ast.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "unit/common/shared_state.hpp"
#include "unit/xray/expr_fixture.hpp"
#include "xray/database/xtarg.hpp"

namespace zeb {
namespace {

// ZEB_EXPR_INPUT: the input, for each expression a word E (real or complex)
// or S (logical) and "( expression )", over as many lines as it takes; the
// objects are FA, FB, FC, FD (real) and ZA, ZB, ZC (complex).  ZEB_EXPR_DUMP:
// for each expression "EXPR count depth", then one line per command:
// "word nargs level re im" (the word, its operand count, the level of its
// result and constant 1); the reports go to ZEB_EXPR_DUMP.log.
TEST(ExpressionOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* input = std::getenv("ZEB_EXPR_INPUT");
  const char* dump = std::getenv("ZEB_EXPR_DUMP");
  if (input == nullptr || dump == nullptr) GTEST_SKIP() << "run by tests/oracle/test_expression_ast.py";
  test::expression_session(
      "declare name=fa domain=reci type=real end declare name=fb domain=reci type=real end "
      "declare name=fc domain=reci type=real end declare name=fd domain=reci type=real end "
      "declare name=za domain=reci type=complex end declare name=zb domain=reci type=complex end "
      "declare name=zc domain=reci type=complex end");
  std::ifstream in(input);
  ASSERT_TRUE(in.good()) << input;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::FILE* o = std::fopen(dump, "w");
  ASSERT_NE(o, nullptr);
  ExprSlot slot;
  const std::string log = test::with_input(text, [&] {
    for (;;) {
      nextdo("ORACLE>");
      const std::string mode = rdr().CURRENT_WORD;
      if (mode != "E" && mode != "S") break;
      xexprdef(slot, "ORACLE>", mode == "E" ? "EXPR" : "SELE");
      std::fprintf(o, "EXPR %lld %lld\n", static_cast<long long>(slot.count), static_cast<long long>(slot.depth));
      for (std::int64_t c = 1; c <= slot.count; ++c) {
        const RpnCommand& k = slot.rpn(c);
        std::fprintf(o, "%s %lld %lld %.17g %.17g\n", k.RPNWORD[0].c_str(), static_cast<long long>(k.RPNNARG),
                     static_cast<long long>(k.RPNLEVEL), k.RPNCONST[0].real(), k.RPNCONST[0].imag());
      }
    }
  });
  std::fclose(o);
  std::ofstream(std::string(dump) + ".log") << log;
}

}  // namespace
}  // namespace zeb
