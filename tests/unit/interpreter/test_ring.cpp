// The line ring: files that a loop's first pass skipped, recorded at the ring's top on a later pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "interpreter/parser.hpp"
#include "script_fixture.hpp"

namespace zeb {
namespace {

// The position of `text` in `out` after `from` (npos when it is not there).
std::size_t after(const std::string& out, const std::string& text, std::size_t from) {
  return from == std::string::npos ? std::string::npos : out.find(text, from);
}

// A file longer than the ring, first read on the second pass: recording it
// would overwrite the lines the pass still reads after it.  The loop is too
// long (refused by the abort rules); under ABORT=OFF the second pass still
// reads the file and the rest of the body, and the loop then ends.
TEST(Ring, FileLongerThanTheRingOnALaterPassIsRefusedAndThePassReadsOn) {
  const std::string big = test::temp_name(".inp");
  {
    std::ofstream f(big);
    for (std::int64_t i = 0; i < BUFMAX + 100; ++i) f << "set message=normal end\n";
    f << "display end of the long file\n";
  }
  const std::string out = test::run_script_text(
      "set abort=off echo=off end\n"
      "for $p in ( 1 2 3 ) loop l\n"
      "  if ( $p = 2 ) then\n"
      "    @" + big + " display rest of the including line\n"
      "  end if\n"
      "  display pass $p\n"
      "end loop l\n"
      "display after the loop\n"
      "set abort=normal echo=on end\n");
  std::remove(big.c_str());
  std::size_t at = after(out, "pass 1", 0);
  at = after(out, "%BACEND-ERR: loop too long", at);
  at = after(out, "end of the long file", at);
  at = after(out, "rest of the including line", at);
  at = after(out, "pass 2", at);
  at = after(out, "after the loop", at);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("pass 3"), std::string::npos) << out;
  EXPECT_EQ(rdr().END_LEVEL, 1) << out;  // only the fixture's own level is open
}

}  // namespace
}  // namespace zeb
