// Coordinate-file lines: decoding by columns and the written layouts.
#include <gtest/gtest.h>

#include <string>

#include "model/coorio.hpp"

namespace zeb {
namespace {

// One field with its expected reading. decimals is the number of implied decimal places; value is
// compared when ok is true, so the 0 in the refused rows means nothing.
struct RealCase {
  const char* field;
  int decimals;
  bool ok;
  double value;
};

TEST(CoorFields, FixedColumnReals) {
  // A field without a decimal point is scaled by the implied decimals: "    1000" with 3 reads as
  // 1.0, and "  15E1" with 2 as 0.15 * 10 = 1.5. A written point overrides them. Blanks inside a
  // number are skipped, an empty or blank field is 0, and an exponent may lack its E, so "  1.0+2"
  // is 100. Too large a value is refused, while too small a one becomes 0.
  const RealCase cases[] = {
      {"   1.000", 3, true, 1.0},     {"    1000", 3, true, 1.0},   {"   -2000", 3, true, -2.0},
      {"  4 .5  ", 3, true, 4.5},     {"        ", 3, true, 0.0},   {"", 2, true, 0.0},
      {"   .75", 2, true, 0.75},      {"    75", 2, true, 0.75},    {" 1.5E2", 2, true, 150.0},
      {"  15E1", 2, true, 1.5},       {"  1.0+2", 2, true, 100.0},  {"-12.345", 3, true, -12.345},
      {"  1.0x0", 3, false, 0},       {"    -  ", 3, false, 0},     {"  1.2.3", 3, false, 0},
      {"   1.0E", 3, false, 0},       {"  abc", 2, false, 0},
      // beyond the doubles: no number the field can hold (it read as infinity)
      {"  9E9999", 3, false, 0},      {" -1.E999", 3, false, 0},    {"  1E-999", 3, true, 0.0},
  };
  for (const RealCase& c : cases) {
    // No case expects -1, so a reader that reports success without storing a value is caught.
    double v = -1;
    EXPECT_EQ(read_fixed_real(c.field, c.decimals, v), c.ok) << "'" << c.field << "'";
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << "'" << c.field << "'";
    }
  }
}

// Builds a record by columns: name in 13-16, residue name in 18-21, chain in 22, resfield in
// 23-27, x, y, z in 31-54, occupancy in 55-60 and B in 61-66. rest begins at column 67, so six
// blanks before "SEG1" put the segment ID in columns 73-76.
std::string pdb(const char* name, const char* resname, char chain, const char* resfield, const char* rest = "") {
  char buf[128];
  std::snprintf(buf, sizeof buf, "ATOM      1 %-4s %-4s%c%-5s   %8.3f%8.3f%8.3f%6.2f%6.2f%s", name, resname, chain,
                resfield, 1.5, -2.25, 3.0, 0.5, 12.25, rest);
  return buf;
}

struct ResidueCase {
  const char* field;  // columns 23-27
  const char* resid;
  bool too_wide;
};

TEST(CoorFields, ResidueIdFromColumns23To27) {
  // Blanks around the ID are dropped, whichever column it starts in. An ID has room for four
  // characters: "1000A" fills all five columns, so its last four are kept and the flag is set. The
  // record is still accepted.
  const ResidueCase cases[] = {
      {"   1 ", "1", false},     {"9999 ", "9999", false}, {" 12A ", "12A", false},  {"  12A", "12A", false},
      {" 999B", "999B", false}, {"A000 ", "A000", false}, {"1000A", "000A", true}, {"     ", "", false},
  };
  for (const ResidueCase& c : cases) {
    AtomRecord rec;
    ASSERT_TRUE(decode_atom_line(pdb(" CA", "ALA", 'A', c.field), true, rec));
    EXPECT_EQ(rec.resid, c.resid) << c.field;
    EXPECT_EQ(rec.resid_too_wide, c.too_wide) << c.field;
  }
}

TEST(CoorFields, NamesChainAndSegment) {
  // The flag after the line selects the chain as segment ID. With a blank chain the segment
  // columns are used even then; their trailing blanks go but a leading one stays, so " S  " gives
  // " S".
  AtomRecord rec;
  ASSERT_TRUE(decode_atom_line(pdb(" CA", " ALA", 'B', "  12", "      SEG1"), true, rec));
  EXPECT_EQ(rec.name, "CA");
  EXPECT_EQ(rec.resname, "ALA");
  EXPECT_EQ(rec.segid, "B");  // the chain replaces the segment ID
  ASSERT_TRUE(decode_atom_line(pdb(" CA", "ALA", 'B', "  12", "      SEG1"), false, rec));
  EXPECT_EQ(rec.segid, "SEG1");
  ASSERT_TRUE(decode_atom_line(pdb(" CA", "ALA", ' ', "  12", "       S  "), true, rec));
  EXPECT_EQ(rec.segid, " S");  // taken unchanged
  EXPECT_DOUBLE_EQ(rec.x, 1.5);
  EXPECT_DOUBLE_EQ(rec.y, -2.25);
  EXPECT_DOUBLE_EQ(rec.q, 0.5);
  EXPECT_DOUBLE_EQ(rec.b, 12.25);
  // A line that ends after the coordinates has occupancy and B of 0.
  ASSERT_TRUE(decode_atom_line(pdb(" CA", "ALA", 'A', "   1").substr(0, 54), true, rec));
  EXPECT_EQ(rec.q, 0.0);
  EXPECT_EQ(rec.b, 0.0);
  // Index 33 is column 34, the leading digit of x, so the x field becomes "   x.500".
  EXPECT_FALSE(decode_atom_line(pdb(" CA", "ALA", 'A', "   1").replace(33, 1, "x"), true, rec));
}

// Lines that are refused, with what is wrong with them; the coordinates of
// a refused line are never taken.
TEST(CoorFields, RefusedRecordsSayWhy) {
  const std::string good = pdb(" CA", "ALA", 'A', "   1");
  struct Case {
    std::string line;
    const char* why;
  };
  // The z field ends in column 54, the shortest length accepted, so 53 characters are one too few.
  // The length message names z even where the cut falls in x or y. Indices 33, 50 and 63 hit a
  // character inside the x, z and B fields.
  const Case cases[] = {
      {good.substr(0, 34), "the record ends in column 34, before its z field does (column 54)"},
      {good.substr(0, 46), "the record ends in column 46, before its z field does (column 54)"},
      {good.substr(0, 53), "the record ends in column 53, before its z field does (column 54)"},
      {std::string(good).replace(33, 1, "x"), "the x field \"   x.500\" is not a number"},
      {std::string(good).replace(50, 1, "?"), "the z field \"   3?000\" is not a number"},
      {std::string(good).replace(63, 1, "b"), "the B field \" 12b25\" is not a number"},
  };
  for (const Case& c : cases) {
    // A new record per case, so the reason of the previous line cannot pass for this one.
    AtomRecord rec;
    EXPECT_FALSE(decode_atom_line(c.line, true, rec)) << c.line;
    EXPECT_EQ(rec.why, c.why) << c.line;
  }
}

// ---- Written lines ----

std::string line_of(CoorLayout layout, std::int64_t serial, const char* name, const char* resid, const char* segid,
                    const char* chem, bool* wide = nullptr, double x = 1.0) {
  AtomLineFields f;
  f.serial = serial;
  f.name = name;
  f.resname = "ALA";
  f.resid = resid;
  f.segid = segid;
  f.chemical = chem;
  f.x = x;
  f.y = -2.5;
  f.z = 3.25;
  f.q = 1.0;
  f.b = 20.5;
  std::string line, msg;
  // An overfull field is reported through this flag while atom_line still returns true and
  // delivers a line, so the flag has to be checked separately.
  bool too_wide = false;
  EXPECT_TRUE(atom_line(f, layout, line, too_wide, msg)) << msg;
  if (wide) *wide = too_wide;
  return line;
}

TEST(CoorLines, ZebLayout) {
  // A name of up to three letters starts in column 14 and a four-letter one in column 13. Serial
  // 100000 no longer fits five digits and is written as A0000.
  EXPECT_EQ(line_of(CoorLayout::Zeb, 1, "CA", "1", "A", "CT"),
            "ATOM      1  CA  ALA     1       1.000  -2.500   3.250  1.00 20.50      A   ");
  EXPECT_EQ(line_of(CoorLayout::Zeb, 100000, "HD11", "12A", "SEG1", "H"),
            "ATOM  A0000 HD11 ALA    12A      1.000  -2.500   3.250  1.00 20.50      SEG1");
}

struct FieldCase {
  const char* resid;
  const char* columns23to27;
};

TEST(CoorLines, ResidueFieldPlacement) {
  // Plain numbers end in column 26 and leave column 27 blank. In "12A" the letter after the digits
  // goes to column 27, whereas "A000" and "ABC", which start with a letter, stay within columns
  // 23-26.
  const FieldCase cases[] = {{"1", "   1 "}, {"12A", "  12A"}, {"A000", "A000 "}, {"9999", "9999 "},
                             {"ABC", " ABC "}, {"", "     "},   {"-5", "  -5 "}};
  for (const FieldCase& c : cases)
    EXPECT_EQ(line_of(CoorLayout::Zeb, 1, "N", c.resid, "A", "N").substr(22, 5), c.columns23to27) << c.resid;
}

struct ElementCase {
  const char* name;
  const char* chem;
  const char* columns13to16;
  const char* element_and_charge;  // columns 77-80
};

TEST(CoorLines, ElementAndChargeOfThePdbLayouts) {
  // The chemical type decides between one- and two-letter elements. "Ca" makes the atom CA
  // calcium, with its name from column 13; "CT" makes it carbon, with the name from column 14. The
  // charge of "FE+3" shows up for the name FE1 but not for plain FE.
  const ElementCase cases[] = {
      {"FE1", "FE+3", "FE1 ", "FE+3"}, {"FE", "FE+3", "FE  ", "FE  "}, {"ZN1", "Zn", "ZN1 ", "ZN  "},
      {"CA", "CT", " CA ", " C  "},    {"CA", "Ca", "CA  ", "CA  "},   {"HD11", "H", "HD11", " H  "},
      {"FE1", "FE", " FE1", " F  "},   {"C", "C", " C  ", " C  "},     {"OW", "O", " OW ", " O  "},
  };
  for (const ElementCase& c : cases) {
    const std::string l = line_of(CoorLayout::Pdbo, 1, c.name, "1", "A", c.chem);
    EXPECT_EQ(l.size(), 80u);
    EXPECT_EQ(l.substr(12, 4), c.columns13to16) << c.name << " " << c.chem;
    EXPECT_EQ(l.substr(76, 4), c.element_and_charge) << c.name << " " << c.chem;
  }
}

TEST(CoorLines, RecordNameAndChain) {
  EXPECT_EQ(line_of(CoorLayout::Pdbh, 7, "OW", "7", "W", "O").substr(0, 22), "HETATM    7  OW  ALA W");
  EXPECT_EQ(line_of(CoorLayout::Pdba, 7, "OW", "7", "W", "O").substr(0, 6), "ATOM  ");
  // Index 21 is column 22, the chain. Blanks around a one-letter segment ID are dropped; a longer
  // or empty ID leaves the column blank, as does the Zeb layout.
  EXPECT_EQ(line_of(CoorLayout::Pdbo, 7, "OW", "7", " W  ", "O")[21], 'W');
  EXPECT_EQ(line_of(CoorLayout::Pdbo, 7, "OW", "7", "WA", "O")[21], ' ');
  EXPECT_EQ(line_of(CoorLayout::Pdbo, 7, "OW", "7", "", "O")[21], ' ');
  EXPECT_EQ(line_of(CoorLayout::Zeb, 7, "OW", "7", "W", "O")[21], ' ');
}

TEST(CoorLines, TooWideValueIsStarredAndFlagged) {
  bool wide = false;
  // 123456.000 needs ten characters and the field has eight, so it is filled with stars. 9999.000
  // below takes exactly eight and fits.
  const std::string l = line_of(CoorLayout::Zeb, 1, "CA", "1", "A", "C", &wide, 123456.0);
  EXPECT_TRUE(wide);
  EXPECT_EQ(l.substr(30, 8), "********");
  line_of(CoorLayout::Zeb, 1, "CA", "1", "A", "C", &wide, 9999.0);
  EXPECT_FALSE(wide);
}

}  // namespace
}  // namespace zeb
