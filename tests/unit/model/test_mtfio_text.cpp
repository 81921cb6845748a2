/*
 * Checks the text helpers for writing and reading a molecule's structure, and the summary that
 * show prints. strcrunch squeezes padded columns, while strprimesc and strprimunesc turn quotes
 * and backslashes in names into two-character codes and back. The summary test sets counts in the
 * global tables and compares the captured output character by character, so column widths count
 * too.
 */
#include <gtest/gtest.h>

#include "model/mtfio.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/temp_name.hpp"

namespace zeb {
namespace {

// A quoted name of blanks keeps one blank, while an empty pair of quotes stays empty.
TEST(MtfText, Crunch) {
  const std::pair<const char*, const char*> cases[] = {
      {"       1 'SEG1    ' '1       ' 'ALA     ' 'N       ' 'NH1     '     -0.300000       12.0000    ",
       "1 'SEG1' '1' 'ALA' 'N' 'NH1' -0.300000 12.0000"},
      {"      -1 '        ' '        ' '        ' '        ' '        '      -1.00000      -1.00000    ",
       "-1 ' ' ' ' ' ' ' ' ' ' -1.00000 -1.00000"},
      {"       1        2", "1 2"},
      {"'A B   '", "'A B'"},  // blanks inside a name stay, trailing ones go
      {"''", "''"},
      {"    ", " "},
      {"x  ", "x"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(strcrunch(in), out) << in;
}

TEST(MtfText, EscapeAndUnescape) {
  EXPECT_EQ(strprimesc("O'1", 8), "O\\p1    ");
  EXPECT_EQ(strprimesc("A\\B", 8), "A\\\\B    ");
  EXPECT_EQ(strprimesc("''''", 8), "\\p\\p\\p\\p");
  EXPECT_EQ(strprimesc("'''''", 8), "\\p\\p\\p\\p");  // stops when full
  EXPECT_EQ(strprimesc("abc'", 4), "abc\\");         // also in the middle of a pair
  EXPECT_EQ(strprimunesc("O\\p1", 4), "O'1 ");
  EXPECT_EQ(strprimunesc("O\\P1", 4), "O'1 ");
  EXPECT_EQ(strprimunesc("A\\\\B", 4), "A\\B ");
  EXPECT_EQ(strprimunesc("A\\x", 4), "A\\x ");  // a lone backslash is copied
  // Width 8 is enough for the round trip, since a four-character name at most doubles when every
  // character is escaped.
  for (const char* name : {"O'1", "A\\B", "''", "\\p", "CA", " "})
    EXPECT_EQ(strprimunesc(strprimesc(name, 8), 4), (std::string(name) + "    ").substr(0, 4)) << name;
}

}  // namespace
}  // namespace zeb

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "services/output.hpp"
#include "services/state.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

std::string captured(void (*f)()) { return test::capture_stdout(f); }

TEST(Show, FiveLinesFromLevelFive) {
  Mtf& m = mtf();
  // Starts from empty tables so that the counts not set below print as 0; the second call leaves
  // them empty for later tests.
  mtfres();
  m.NATOM = 245;
  m.NBOND = 500000;
  m.NGRP = 3;
  timer().MESSAGE_LEVEL = 4;
  EXPECT_EQ(captured(show), "");
  timer().MESSAGE_LEVEL = 5;
  EXPECT_EQ(captured(show),
            " Status of internal molecular topology database:\n"
            " -> NATOM=        245(MAXA=      500000)  NBOND=     500000(MAXB=      500000)\n"
            " -> NTHETA=         0(MAXT=     1000000)  NGRP=           3(MAXGRP=    500000)\n"
            " -> NPHI=           0(MAXP=     1000000)  NIMPHI=         0(MAXIMP=    500000)\n"
            " -> NNB=            0(MAXNB=     500000) \n");
  mtfres();
  EXPECT_EQ(m.NATOM + m.NBOND + m.NGRP, 0);
}

}  // namespace
}  // namespace zeb
