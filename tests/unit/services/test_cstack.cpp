// Work-space stack: grants, releases, the capacity edge, refused requests, the end-of-run line.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "services/cstack.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

using I64 = std::int64_t;

// The message is written before the abort test, so it is captured even when the run stops.
// ABORT_LEVEL 0 stops at levels of 0 and below; -6 lets a report of level -5 return to its caller.
void test_wrndie(I64 level, std::string_view routine, std::string_view message) {
  wrout(" %" + std::string(routine) + " error encountered: " + std::string(message));
  if (timer().ABORT_LEVEL >= level) die();
}
[[noreturn]] void test_die() { throw RunAborted{1}; }

// What f writes, and whether it stopped the run.
std::string run(const std::function<void()>& f, bool& stopped) {
  // Flushed before the capture starts so that earlier buffered text does not land in it, and again
  // before it is read so that nothing f wrote is missed.
  flush_stdout();
  ::testing::internal::CaptureStdout();
  stopped = false;
  try {
    f();
  } catch (const RunAborted&) {
    stopped = true;
  }
  flush_stdout();
  return ::testing::internal::GetCapturedStdout();
}

class CstackTest : public test::SettingsTest {
 protected:
  void SetUp() override {
    set_report_handlers({test_wrndie, nullptr, test_die});
    timer().MESSAGE_LEVEL = 5;
    timer().ABORT_LEVEL = 0;
    cinist(false);
  }
  // The stack outlives a test, and some tests end with cells still in use, so it is reset here as
  // well as in SetUp.
  void TearDown() override { cinist(false); }
};

TEST_F(CstackTest, GrantsInOrderAndTracksThePeak) {
  // Positions count from 1, and a request for 0 cells returns the next free position without
  // taking it: 1 on an empty stack, 2501 after grants of 2000 and 500.
  EXPECT_EQ(callst(0), 1);
  EXPECT_EQ(cstack().current, 0);
  EXPECT_EQ(cstack().maximum, 0);
  EXPECT_EQ(callst(2000), 1);
  EXPECT_EQ(callst(500), 2001);
  EXPECT_EQ(callst(0), 2501);
  // A release names only a number of cells, taken off the top, so the sizes go back in reverse
  // order. The peak stays at 2500.
  cfrest(500);
  cfrest(2000);
  EXPECT_EQ(cstack().current, 0);
  EXPECT_EQ(cstack().maximum, 2500);
  bool stopped = false;
  EXPECT_EQ(run([] { pristk(); }, stopped), "");
  timer().MESSAGE_LEVEL = 15;
  EXPECT_EQ(run([] { pristk(); }, stopped), " CSTACK: size=  1000000 used=     2500 current=        0\n");
  timer().MESSAGE_LEVEL = 5;
  callst(7);
  EXPECT_EQ(run([] { pristk(); }, stopped), " CSTACK: size=  1000000 used=     2500 current=        7\n");
}

TEST_F(CstackTest, CellsHoldValuesAndText) {
  // With true, fresh cells read as the repeated text STCK. A cell holds four characters, so two
  // cells give eight.
  cinist(true);
  const I64 a = callst(2);
  auto text = cstack_chars(a, 2);
  ASSERT_EQ(text.size(), 8u);
  EXPECT_EQ(std::string(text.begin(), text.end()), "STCKSTCK");
  const I64 b = callst(3);
  auto cells = cstack_cells(b, 3);
  ASSERT_EQ(cells.size(), 3u);
  cells[2] = -42;
  // The first grant took cells 1 and 2, so b is 3 and cells[2] is position 5.
  EXPECT_EQ(cstack_cells(5, 1)[0], -42);
  EXPECT_EQ(cstack_chars(a, 2)[0], 'S');  // the earlier grant is untouched
}

TEST_F(CstackTest, CellAccessStaysInsideThePool) {
  EXPECT_EQ(cstack_cells(1, CSTKSI).size(), static_cast<std::size_t>(CSTKSI));
  EXPECT_EQ(cstack_cells(CSTKSI, 1).size(), 1u);
  EXPECT_TRUE(cstack_cells(0, 1).empty());
  EXPECT_TRUE(cstack_cells(CSTKSI, 2).empty());
  EXPECT_TRUE(cstack_cells(CSTKSI + 1, 1).empty());
  // This range would end at -3 + 5 - 1 = 1, inside the pool, so the start has to be tested as well
  // as the end.
  EXPECT_TRUE(cstack_cells(-3, 5).empty());
  EXPECT_TRUE(cstack_cells(1, -1).empty());
  EXPECT_TRUE(cstack_chars(0, 4).empty());
  EXPECT_TRUE(cstack_chars(2, CSTKSI).empty());
}

TEST_F(CstackTest, TheLastCellIsGrantedAndOneMoreOverflows) {
  bool stopped = false;
  // The first grant covers 1 to CSTKSI - 10; the second starts at CSTKSI - 9 and ends exactly on
  // the last cell.
  EXPECT_EQ(run([] { EXPECT_EQ(callst(CSTKSI - 10), 1); EXPECT_EQ(callst(10), CSTKSI - 9); }, stopped), "");
  EXPECT_FALSE(stopped);
  EXPECT_EQ(cstack().current, CSTKSI);
  EXPECT_EQ(run([] { callst(1); }, stopped), " %<CALLST> error encountered: C-Stack overflow, increase CSTKSI\n");
  EXPECT_TRUE(stopped);
  EXPECT_EQ(cstack().current, CSTKSI);
}

// With ABORT=OFF the reports return; the refused request hands out nothing
// and the use stays within 0 .. CSTKSI.
TEST_F(CstackTest, RefusedRequestsWhenTheRunGoesOn) {
  timer().ABORT_LEVEL = -6;
  struct Case {
    const char* name;
    I64 in_use;
    std::function<void()> call;
    std::string message;
  };
  I64 got = -1;
  // The huge request comes with 10 cells in use, so adding it to the current use would overflow.
  // The cfrest rows set got to 0 themselves, having no position to return, so the checks in the
  // loop serve all rows.
  const std::vector<Case> cases{
      {"overflow by one", CSTKSI, [&] { got = callst(1); }, " %<CALLST> error encountered: C-Stack overflow, increase CSTKSI\n"},
      {"overflow from half", CSTKSI / 2, [&] { got = callst(CSTKSI / 2 + 1); },
       " %<CALLST> error encountered: C-Stack overflow, increase CSTKSI\n"},
      {"huge request", 10, [&] { got = callst(INT64_MAX); }, " %<CALLST> error encountered: C-Stack overflow, increase CSTKSI\n"},
      {"negative request", 10, [&] { got = callst(-1); }, " %<CALLST> error encountered: Allocation less than zero\n"},
      {"underflow", 10, [&] { got = 0; cfrest(11); }, " %<CFREST> error encountered: Stack underflow\n"},
      {"negative release", 10, [&] { got = 0; cfrest(-2); }, " %<CFREST> error encountered: Number of words less than zero\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cinist(false);
    if (c.in_use > 0) callst(c.in_use);
    bool stopped = false;
    EXPECT_EQ(run(c.call, stopped), c.message);
    EXPECT_FALSE(stopped);
    // 0 is no valid position, as grants start at 1, and cell access with it yields an empty span.
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(cstack_cells(got, 1).empty());
    EXPECT_EQ(cstack().current, c.in_use);
    // A refused request must not raise the peak either.
    EXPECT_EQ(cstack().maximum, c.in_use);
  }
}

// A block of names: blank cells on the stack, given back at the end of its
// scope, blocks in the reverse order; refused, in ordinary memory and nothing given back.
TEST_F(CstackTest, NameBlocks) {
  {
    // a takes cells 1 to 3 and b cells 4 and 5; C++ destroys b first, which suits a stack that
    // releases from the top. A name fills one cell, cut or padded with blanks to four characters.
    StackNames a(3);
    StackNames b(2);
    EXPECT_EQ(cstack().current, 5);
    EXPECT_EQ(a.name(2), "    ");
    a.set(0, "LONGER");
    a.set(1, "X");
    b.set(1, "ABCD");
    EXPECT_EQ(a.name(0), "LONG");
    EXPECT_EQ(a.name(1), "X   ");
    EXPECT_EQ(std::string(cstack_chars(1, 3).data(), 12), "LONGX       ");
    EXPECT_EQ(std::string(cstack_chars(4, 2).data(), 8), "    ABCD");
  }
  EXPECT_EQ(cstack().current, 0);
  EXPECT_EQ(cstack().maximum, 5);

  timer().ABORT_LEVEL = -6;
  // Leaves one free cell, so a block of two is refused. The block is destroyed inside the lambda;
  // had it released its two cells, the last check would find CSTKSI - 3.
  callst(CSTKSI - 1);
  bool stopped = false;
  const std::string out = run([] {
    StackNames c(2);
    EXPECT_EQ(cstack().current, CSTKSI - 1);
    c.set(1, "B");
    EXPECT_EQ(c.name(0), "    ");
    EXPECT_EQ(c.name(1), "B   ");
  }, stopped);
  EXPECT_EQ(out, " %<CALLST> error encountered: C-Stack overflow, increase CSTKSI\n");
  EXPECT_EQ(cstack().current, CSTKSI - 1);  // nothing given back for the refused block
}

TEST_F(CstackTest, ReportsStopTheRunAtNormalAbortLevel) {
  bool stopped = false;
  // The stop comes before any cell is taken, so the stack is still empty and releasing a single
  // cell underflows.
  EXPECT_EQ(run([] { callst(-5); }, stopped), " %<CALLST> error encountered: Allocation less than zero\n");
  EXPECT_TRUE(stopped);
  EXPECT_EQ(run([] { cfrest(1); }, stopped), " %<CFREST> error encountered: Stack underflow\n");
  EXPECT_TRUE(stopped);
  EXPECT_EQ(cstack().current, 0);
}

}  // namespace
}  // namespace zeb
