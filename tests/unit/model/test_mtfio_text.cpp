#include <gtest/gtest.h>

#include "model/mtfio.hpp"

namespace zeb {
namespace {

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
  for (const char* name : {"O'1", "A\\B", "''", "\\p", "CA", " "})
    EXPECT_EQ(strprimunesc(strprimesc(name, 8), 4), (std::string(name) + "    ").substr(0, 4)) << name;
}

}  // namespace
}  // namespace zeb
