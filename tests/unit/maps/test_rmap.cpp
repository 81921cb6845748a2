// The shared map-file readers rmap1 and rmap2: both forms, the refused headers, and the unit closed on every path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "maps/xmread.hpp"
#include "services/machine_f.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/temp_name.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace {

using namespace zeb;

// Everything one read leaves behind, so that a test can check flags, header, values, printed text
// and the state of the unit together. The values stay empty when the header is refused.
struct Result {
  bool error = false, eof = false;
  MapFileBox box;
  std::array<double, 6> cell{};
  std::vector<double> values;
  std::string out;
  std::int64_t unit = 0;
};

// rmap1, then rmap2 when the header passed; `fill` is what the caller put
// into the array before.
Result read_map(const std::string& path, bool formatted, bool echo = false, double fill = -7.0) {
  Result r;
  r.out = test::capture_stdout([&] {
    rmap1(path, r.unit, r.error, r.eof, r.box, r.cell, echo, formatted);
    // The box of a failed header must not be used to size the array, and rmap2 must not follow a
    // failed rmap1.
    if (r.error || r.eof) return;
    // The array gets its full size here because rmap2 fills what the caller provides. The fill
    // value of -7 makes places that were not read recognisable afterwards.
    r.values.assign(static_cast<std::size_t>(r.box.points()), fill);
    rmap2(r.unit, r.error, r.eof, r.box, r.values, formatted);
  });
  return r;
}

class Rmap : public ::testing::Test {
 protected:
  void SetUp() override {
    test::Silence s;
    test::zeb_fresh_start();
    timer().ABORT_LEVEL = -6;  // the level -5 refusals return
  }
  // The level is shared state that outlives the fixture, so it is put back for the tests that
  // follow.
  void TearDown() override { timer().ABORT_LEVEL = 0; }
};

std::string write_text(const std::string& body) {
  const std::string path = test::fixture_temp_name(".map");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed to a reader.
  std::ofstream(path) << body;
  return path;
}

// The empty line, the title count and one title line come before the grid line, so a case can
// append its own header. It must stay defined above kText, which is built from it during
// initialisation.
const std::string kTitle = "\n       1 !NTITLE\n REMARKS a map\n";

// 2 x 2 x 3 points, AMIN = -3, sections numbered 5, 6, 7, values written in
// the other spellings of a Fortran real.
const std::string kText = kTitle +
                          "      10      -3      -2       8       0       1       6       0       2\n"
                          " 0.12345E+02 0.20000E+02 0.30000E+02 0.90000E+02 0.90000E+02 0.90000E+02\n"
                          "ZYX\n"
                          "       5\n"
                          " 0.10000E+01 0.20000E+01-0.30000E+01 0.40000E+01\n"
                          "       6\n"
                          "          12 0.60000D+01    0.7+01  -.8000E-00\n"
                          "       7\n"
                          " 0.90000E+01 0.10000E+02 0.11000E+02 0.12000E+02\n"
                          "   -9999\n"
                          "  0.0000E+00  0.1000E+01 \n";

// Limits are inclusive: -3 to -2 is 2 points along a, 2 along b and 3 sections, giving 12 values.
TEST_F(Rmap, TextBoxWithNegativeLimitsAndAnySectionNumbers) {
  const Result r = read_map(write_text(kText), true, true);
  ASSERT_FALSE(r.error);
  ASSERT_FALSE(r.eof);
  EXPECT_EQ(r.box.na, 10);
  EXPECT_EQ(r.box.amin, -3);
  EXPECT_EQ(r.box.amax, -2);
  EXPECT_EQ(r.box.points(), 12);
  EXPECT_DOUBLE_EQ(r.cell[0], 12.345);
  // The third value follows the second without a blank, so the line has to be cut into 12-column
  // fields. In the second section 12 without a point stays 12, D+01 and a bare +01 are exponents,
  // and -.8000E-00 is -0.8.
  const std::vector<double> want = {1, 2, -3, 4, 12, 6, 7, -0.8, 9, 10, 11, 12};
  EXPECT_EQ(r.values, want);
  // The offset counts from the lower limits with a fastest: 0 + 2 x (1 + 2 x 1) = 6, the seventh
  // value.
  EXPECT_DOUBLE_EQ(r.values[static_cast<std::size_t>(r.box.offset(-3, 1, 1))], 7.0);
  // The echo is the grid and cell lines as the file holds them; the title is echoed first.
  EXPECT_NE(r.out.find(" REMARKS a map\n"), std::string::npos);
  // The two lines are searched as one string, so they must be adjacent and unchanged in spacing
  // and number format.
  EXPECT_NE(r.out.find("      10      -3      -2       8       0       1       6       0       2\n"
                       " 0.12345E+02 0.20000E+02 0.30000E+02 0.90000E+02 0.90000E+02 0.90000E+02\n"),
            std::string::npos);
  EXPECT_FALSE(unit_is_open(r.unit));
}

// The same map as records: 4-byte length words around each record.
std::string write_records(const std::vector<std::vector<char>>& recs) {
  const std::string path = test::fixture_temp_name(".bin");
  std::ofstream o(path, std::ios::binary);
  for (const auto& r : recs) {
    // The length counts only the data, not the two length words. It is taken from the current
    // size, so a record shortened by a test is still well formed and only its content is too
    // small.
    const std::int32_t n = static_cast<std::int32_t>(r.size());
    o.write(reinterpret_cast<const char*>(&n), 4);
    o.write(r.data(), static_cast<std::streamsize>(r.size()));
    o.write(reinterpret_cast<const char*>(&n), 4);
  }
  return path;
}
// The raw bytes are copied in the byte order of the machine, so T must be a plain number type; the
// tests use 64-bit integers and doubles.
template <class T>
std::vector<char> rec(const std::vector<T>& v) {
  std::vector<char> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}
std::vector<char> text_rec(const std::string& s) { return {s.begin(), s.end()}; }

// The box has 3 points along a and 1 along b, so each section is a number record followed by 3
// doubles. The limits along c and the number of sections written are independent, and callers must
// make them agree for a valid map. Tests that damage a record rely on the order title, grid, cell,
// mode, sections.
std::vector<std::vector<char>> record_map(std::int64_t cmin, std::int64_t cmax, int sections) {
  std::vector<std::vector<char>> r;
  std::vector<char> title = rec(std::vector<std::int64_t>{1});
  std::string line = " REMARKS a map";
  // The title record is the count followed by lines of exactly 80 characters, so a shorter line is
  // padded with blanks.
  line.resize(80, ' ');
  title.insert(title.end(), line.begin(), line.end());
  r.push_back(title);
  r.push_back(rec(std::vector<std::int64_t>{4, 1, 3, 4, 0, 0, 4, cmin, cmax}));
  r.push_back(rec(std::vector<double>{10.000000000001, 10, 10, 90, 90, 90}));
  r.push_back(text_rec("ZYX"));
  for (int k = 0; k < sections; ++k) {
    r.push_back(rec(std::vector<std::int64_t>{k}));
    r.push_back(rec(std::vector<double>{0.1 + k, 0.2 + k, 1.0 / 3.0 + k}));
  }
  return r;
}

TEST_F(Rmap, RecordsKeepFullPrecision) {
  const Result r = read_map(write_records(record_map(0, 1, 2)), false);
  ASSERT_FALSE(r.error || r.eof) << r.out;
  EXPECT_EQ(r.box.nx(), 3);
  // Exact equality is intended: a cell edge of 10.000000000001 would lose its last digit in the
  // five-decimal fields of the text form.
  EXPECT_EQ(r.cell[0], 10.000000000001);
  const std::vector<double> want = {0.1, 0.2, 1.0 / 3.0, 1.1, 1.2, 1.0 / 3.0 + 1};
  EXPECT_EQ(r.values, want);
  EXPECT_FALSE(unit_is_open(r.unit));
}

// Limits of 1 to 0 along c mean zero sections and are accepted with no values, whereas a reversed
// range along a is refused in the table below.
TEST_F(Rmap, NoSectionsReadsTheModeWordOnly) {
  const Result r = read_map(write_records(record_map(1, 0, 0)), false);
  EXPECT_FALSE(r.error || r.eof);
  EXPECT_TRUE(r.values.empty());
  EXPECT_FALSE(unit_is_open(r.unit));
}

// Headers refused before anything is allocated from them, and bodies that fail.
TEST_F(Rmap, RefusedHeadersAndBodies) {
  // Only the grid line varies, and no section follows the mode word, so these cases must fail on
  // the header itself.
  auto grid = [](const std::string& g) {
    return kTitle + g + "\n 0.10000E+02 0.10000E+02 0.10000E+02 0.90000E+02 0.90000E+02 0.90000E+02\nZYX\n";
  };
  // The case of 10000 points along each axis would make read_map ask for 8 x 10^12 bytes if the
  // header passed. In the blank-separated case the first 8-column field is "4 0 1 4 ", which is no
  // integer, although splitting on blanks would give nine good numbers.
  struct Case {
    const char* what;
    std::string text;
    bool error, eof;
    const char* message;
  } cases[] = {
      {"NA 0", grid("       0       0       1       4       0       1       4       0       0"), true, false,
       " %RMAP1-ERR: error during read"},
      {"AMAX below AMIN", grid("       4       2       1       4       0       1       4       0       0"), true, false,
       " %RMAP1-ERR: error during read"},
      {"10^12 points in a short file",
       grid("    10000       0    9999   10000       0    9999   10000       0    9999"), true, false,
       " %RMAP1-ERR: error during read"},
      {"letters in the grid line", grid("       4       0      x1       4       0       1       4       0       0"),
       true, false, " %RMAP1-ERR: error during read"},
      {"grid split on blanks, not in its fields", grid("4 0 1 4 0 1 4 0 0"), true, false,
       " %RMAP1-ERR: error during read"},
      {"end after the title", kTitle, false, true, " %RMAP2-ERR: EOF during read"},
      {"lower-case mode word", kTitle +
           "       4       0       0       4       0       0       4       0       0\n"
           " 0.10000E+02 0.10000E+02 0.10000E+02 0.90000E+02 0.90000E+02 0.90000E+02\nzyx\n       0\n 0.1\n",
       true, false, "error in matrix mode"},
      {"letters in the other order", kTitle +
           "       4       0       0       4       0       0       4       0       0\n"
           " 0.10000E+02 0.10000E+02 0.10000E+02 0.90000E+02 0.90000E+02 0.90000E+02\nXYZ\n       0\n 0.1\n",
       true, false, "error in matrix mode"},
      {"a malformed value", kTitle +
           "       4       0       1       4       0       0       4       0       0\n"
           " 0.10000E+02 0.10000E+02 0.10000E+02 0.90000E+02 0.90000E+02 0.90000E+02\nZYX\n"
           "       0\n 0.10000E+01 0.2000xE+01\n",
       true, false, " %RMAP2-ERR: error during read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write_text(c.text);
    const Result r = read_map(path, true);
    EXPECT_EQ(r.error, c.error) << r.out;
    EXPECT_EQ(r.eof, c.eof) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Every failure path has to close the unit, whether the header or the body was at fault.
    EXPECT_FALSE(unit_is_open(r.unit)) << "the file stays open after the failure";
  }
}

// Lines hold six values, so the seventh of a section stands on a line of its own, and the file
// ends where that line of section 1 should be.
TEST_F(Rmap, ATruncatedSectionKeepsTheSectionsReadAndTheCallersValues) {
  // Section 0 complete (7 values), section 1 ends after 6 values.
  const std::string path = write_text(kTitle +
                                      "       4       0       6       4       0       0       4       0       2\n"
                                      " 0.10000E+02 0.10000E+02 0.10000E+02 0.90000E+02 0.90000E+02 0.90000E+02\nZYX\n"
                                      "       0\n 0.10000E+01 0.20000E+01 0.30000E+01 0.40000E+01 0.50000E+01 0.60000E+01\n"
                                      " 0.70000E+01\n       1\n 0.10000E+01 0.20000E+01 0.30000E+01 0.40000E+01 0.50000E+01 0.60000E+01\n");
  const Result r = read_map(path, true, false, -7.0);
  EXPECT_TRUE(r.eof);
  // The size is 7 x 1 x 3 = 21, set from the header before the end of the file was met.
  ASSERT_EQ(r.values.size(), 21u);
  EXPECT_EQ(r.values[6], 7.0);
  // Index 12 is the sixth value of section 1, on a line that was complete, so it is kept even
  // though its section is not.
  EXPECT_EQ(r.values[7 + 5], 6.0);  // read before the end
  EXPECT_EQ(r.values[20], -7.0);    // the third section: the caller's value
  // The file was closed: the same file read again starts from its title.
  const Result again = read_map(path, true);
  EXPECT_TRUE(again.eof);
  EXPECT_EQ(again.box.na, 4);
}

TEST_F(Rmap, ATitleBlockBeyondTheStoreWarnsAndTheHeaderReads) {
  std::string t = "\n    2001 !NTITLE\n";
  for (int i = 0; i < 2001; ++i) t += " REMARKS line " + std::to_string(i) + "\n";
  // The one-line title block is cut off the front of kText and replaced by the long one.
  const Result r = read_map(write_text(t + kText.substr(kTitle.size())), true);
  EXPECT_FALSE(r.error || r.eof) << r.out.substr(r.out.size() - 500);
  EXPECT_NE(r.out.find(" %RDTITB-WRN: title block of 2001 lines, the first 2000 kept"), std::string::npos);
  // The line past the 2000 kept must still be read and passed over; left unread, it would be taken
  // for the grid line and the header would fail.
  EXPECT_EQ(r.box.na, 10);
  EXPECT_EQ(r.values.size(), 12u);
}

TEST_F(Rmap, MissingFileAndDamagedRecords) {
  // The name is made up but no file is created under it. Failing to open counts as an error, not
  // as an end of file.
  Result r = read_map(test::fixture_temp_name(".none"), true);
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.out.find(" %RMAP1-ERR: error during read"), std::string::npos);
  // A record map whose value record is shorter than its section.
  auto recs = record_map(0, 0, 1);
  // The section needs 3 doubles, 24 bytes; 16 bytes leave two of them.
  recs.back().resize(16);
  r = read_map(write_records(recs), false);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(unit_is_open(r.unit));
  // A record header of eight integers.
  recs = record_map(0, 0, 1);
  // The grid record holds nine 8-byte integers, 72 bytes, so 64 bytes drop the upper limit along
  // c.
  recs[1].resize(64);
  r = read_map(write_records(recs), false);
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.out.find(" %RMAP1-ERR: error during read"), std::string::npos);
  // Read as text, a record file is refused, not misread.
  r = read_map(write_records(record_map(0, 1, 2)), true);
  // Either flag will do, since it depends on the bytes whether the text reader meets a bad field
  // or the end first.
  EXPECT_TRUE(r.error || r.eof);
}

}  // namespace
