// TEST HEAP in-process: a FREE of a live block releases it; a FREE that names no live block releases nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "energy/test.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "services/heap.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"

namespace zeb::test {
namespace {

// Reads `text` as the top level would, handing TEST to its statement; returns the log.
std::string run_test_statement(const std::string& text) {
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  install_reporters();
  iniprs();
  timer() = Timer{};
  timer().ABORT_LEVEL = -6;
  const std::string path = test::fixture_temp_name(".inp");
  { std::ofstream(path) << text; }
  vopen(90, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  r.STREAM_UNIT[1] = 90;
  r.INTERACTIVE = false;
  const std::string out_path = path + ".log";
  {
    const test::StdoutRedirect to_file(out_path);
    pusend("TEST>");
    while (!r.INPUT_EOF) {
      nextwd("TEST>");
      if (r.INPUT_EOF) break;
      if (word_key(4) == "TEST") {
        testzeb();
      } else {
        bool done = false;
        chkend("TEST>", done);
      }
    }
  }
  vclose(90, "KEEP", err);
  std::ifstream in(out_path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  timer() = Timer{};
  return out;
}

TEST(TestHeap, FreeReleasesALiveBlockAndRefusesAnyOther) {
  std::string before, after;
  qryalloc(2, before, 20);  // current bytes
  const std::int64_t index = allhp(100);
  ASSERT_EQ(heap_block_length(index), 100);
  // A wrong length or an index that is no block leaves the heap alone.
  std::string out = run_test_statement("test heap free " + std::to_string(index) + " 99 end\n" +
                                       "test heap free " + std::to_string(index + 3) + " 100 end\n");
  EXPECT_EQ(heap_block_length(index), 100);
  EXPECT_NE(out.find("%FREHP error encountered: corrupt heap"), std::string::npos) << out;
  // The right index and length release it; every step is traced meanwhile.
  out = run_test_statement("test heap free " + std::to_string(index) + " 100 end\n");
  EXPECT_EQ(heap_block_length(index), -1);
  EXPECT_NE(out.find("'FREHP'"), std::string::npos) << out;
  EXPECT_EQ(out.find("corrupt heap"), std::string::npos) << out;
  qryalloc(2, after, 20);
  EXPECT_EQ(after, before);
  EXPECT_EQ(timer().MESSAGE_LEVEL, 5);
}

}  // namespace
}  // namespace zeb::test
