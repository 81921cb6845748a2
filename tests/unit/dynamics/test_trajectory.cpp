// Trajectory files: the item lists of the text form, the writer's records, the reader's frame
// selection across files, and damaged files that must fail cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "dyn_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

using namespace test::dyn;

// ---- Item lists ----

TEST(TrajItemList, AcceptsTheIntegerNotationAndRefusesTheRest) {
  // Expected outcome for one format: whether it is accepted, how many fields it unfolds to, and
  // the field at which a further line starts again.
  struct Case {
    const char* form;
    bool ok;
    std::size_t fields;
    std::size_t revert;
  };
  // A blank item counts as one field: 2X,4(3O9) gives 1 + 4 * 3 = 13 and restarts at field 1,
  // after the blanks. Refused forms include a width of 0, more digits than columns (Z6.7),
  // unbalanced brackets, forms with no number field, and 12Z6,(2X), whose last group would repeat
  // without ever taking a value.
  const Case cases[] = {
      {"12Z6", true, 12, 0},        {"12z6      ", true, 12, 0},  {"10I8", true, 10, 0},
      {"3(Z6,1X)", true, 6, 0},     {"2X,4(3O9)", true, 13, 1},   {"I7,2(B24.20)", true, 3, 1},
      {"6Z6,6Z6", true, 12, 0},     {"12F8.3", false, 0, 0},      {"", false, 0, 0},
      {"3X", false, 0, 0},          {"Z0", false, 0, 0},          {"Z6.7", false, 0, 0},
      {"12Z6,(2X)", false, 0, 0},   {"(12Z6", false, 0, 0},       {"12Z6)", false, 0, 0},
      {"A4", false, 0, 0},          {"99(99(99Z6))", false, 0, 0}, {"X", false, 0, 0},
  };
  for (const Case& c : cases) {
    TrajItemList l;
    std::string why;
    EXPECT_EQ(l.parse(c.form, why), c.ok) << c.form << ": " << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.form;
      // After a refusal only the reason is checked, not the contents of the list.
      continue;
    }
    EXPECT_EQ(l.fields.size(), c.fields) << c.form;
    EXPECT_EQ(l.revert, c.revert) << c.form;
  }
}

TEST(TrajItemList, FieldsOfTheDefaultLayoutAndOverflow) {
  TrajItemList l;
  std::string why;
  ASSERT_TRUE(l.parse("12Z6", why));
  // x = 12.5, -3.25 and -800.5 with SCALE 10000 and OFFSET 800.
  const std::vector<std::int64_t> v{8125000, 7967500, -5000};
  std::vector<std::string> lines;
  std::int64_t over = 0;
  // The third value is negative, and its two's complement pattern has far more than six
  // hexadecimal digits. The field is filled with asterisks and counted in over, and the fields
  // before it stay intact.
  format_frame_ints(l, v, lines, over);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "7BFA4879930C******");
  EXPECT_EQ(over, 1);
  // 14 values: a full line of 12 and a short one; nothing is a blank line.
  std::vector<std::int64_t> many(14, 255);
  format_frame_ints(l, many, lines, over);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 72u);
  EXPECT_EQ(lines[1], "    FF    FF");
  // Reversion to the last top-level group; blanks only before data.
  ASSERT_TRUE(l.parse("I3,2(1X,I2)", why));
  // The first line uses all of I3,2(1X,I2) and takes three values; later lines start again at the
  // bracketed group and take two each. The last line stops after -6, without the blank that would
  // lead to the next field.
  format_frame_ints(l, std::vector<std::int64_t>{1, 2, 3, 4, 5, -6}, lines, over);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  1  2  3");
  EXPECT_EQ(lines[1], "  4  5");
  EXPECT_EQ(lines[2], " -6");
  // An empty list still gives one line, an empty one.
  format_frame_ints(l, std::vector<std::int64_t>{}, lines, over);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "");
}

// ---- Writing and reading ----

class Trajectory : public test::SettingsTest {
 protected:
  void SetUp() override {
    start_modules();
    timer().MESSAGE_LEVEL = 0;
  }

  // A file of nframe frames of natom atoms; frame f puts atom i at
  // (i + 0.25 f, -i - 0.5 f, 0.125 i f); free atoms as given.
  std::string write_file(std::int64_t natom, std::int64_t nframe, const std::vector<std::int64_t>& free,
                         std::int64_t istart, std::int64_t nsavc, bool ascii, std::string hdr = "CORD",
                         std::int64_t first_frame = 0) {
    const std::string path = tmp_path(ascii ? ".txt" : ".dat");
    bool err = false;
    vopen(40, path, ascii ? "FORMATTED" : "UNFORMATTED", "WRITE", err);
    EXPECT_FALSE(err);
    TrajOutput out{40, ascii, "12Z6", 10000.0, 800.0, 0.02, nsavc};
    // Nothing in this loop clears the flag, yet the layout tests find a single header per file:
    // writtc itself has to clear it after the first frame.
    bool first = true;
    std::vector<double> x(static_cast<std::size_t>(natom)), y(x), z(x);
    captured([&] {
      // first_frame shifts the coordinates but not the steps, which start at istart. With
      // first_frame 2 and istart 3, step 3 carries the same coordinates as the third frame of a
      // file that starts at step 1.
      for (std::int64_t f = first_frame; f < first_frame + nframe; ++f) {
        frame(f, x, y, z);
        EXPECT_TRUE(writtc(out, hdr, natom, x, y, z, free, istart + (f - first_frame) * nsavc, first));
      }
    });
    vclose(40, "KEEP", err);
    // Remembered for TearDown, which deletes the files even when a test fails.
    files_.push_back(path);
    return path;
  }

  // The factors are multiples of 1/8, so these small values are exact in single precision as well
  // as in the scaled integers of the text form.
  static void frame(std::int64_t f, std::vector<double>& x, std::vector<double>& y, std::vector<double>& z) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double a = static_cast<double>(i + 1), t = static_cast<double>(f);
      x[i] = a + 0.25 * t, y[i] = -a - 0.5 * t, z[i] = 0.125 * a * t;
    }
  }

  struct Read {
    std::vector<std::vector<double>> x, y, z;
    std::vector<std::int64_t> steps;
    TrajReading rd;
    std::string out;
  };

  // Every frame the reader delivers from the files, with the given options.
  Read read_all(std::int64_t natom, const std::vector<std::string>& paths, bool ascii, std::int64_t begin = 1,
                std::int64_t skip = 1, std::int64_t stop = 999999, const std::string& hdr = "CORD") {
    // Calls readdc until it reports DONE, keeping each frame delivered and, for each call without
    // one, checking that the coordinates were left alone.
    Read res;
    TrajInput in(20);
    bool used = false;
    // The defaults are set first, so that the options below are not overwritten by them.
    dynset("INIT", used, in);
    in.QFORM = ascii;
    in.BEGIN = begin, in.SKIP = skip, in.STOP = stop;
    std::int64_t unit = 50;
    for (const std::string& p : paths) {
      bool err = false;
      vopen(unit, p, ascii ? "FORMATTED" : "UNFORMATTED", "READ", err);
      EXPECT_FALSE(err);
      // Each file gets a unit of its own from 50 upwards, in the order in which the reader is to
      // join them.
      in.FLIST[static_cast<std::size_t>(in.NUNIT++)] = unit++;
    }
    // The filler -7 makes an unwanted write visible even when the very first call fails.
    std::vector<double> x(static_cast<std::size_t>(natom), -7.0), y(x), z(x);
    res.out = captured([&] {
      // The bound ends the test if the reader should never report DONE.
      for (int guard = 0; guard < 1000; ++guard) {
        const std::vector<double> bx = x, by = y, bz = z;
        res.rd.HDR = hdr;
        readdc(natom, x, y, z, res.rd, in);
        if (res.rd.EOF_FLAG || res.rd.ERROR) {
          // No frame delivered: the coordinates are those of the call before.
          EXPECT_EQ(x, bx);
          EXPECT_EQ(y, by);
          EXPECT_EQ(z, bz);
        } else {
          res.x.push_back(x), res.y.push_back(y), res.z.push_back(z);
          res.steps.push_back(res.rd.ISTEP);
        }
        // Tested after the frame is stored, because the frame at STOP is delivered by the same
        // call that ends the reading.
        if (res.rd.DONE) break;
      }
    });
    for (std::int64_t u = 50; u < unit; ++u) {
      bool err = false;
      vclose(u, "KEEP", err);
    }
    return res;
  }

  void TearDown() override {
    // The _1 names may not exist; remove then fails without effect.
    for (const auto& f : files_) {
      std::remove(f.c_str());
      std::remove((f + "_1").c_str());
    }
  }
  std::vector<std::string> files_;
};

TEST_F(Trajectory, BinaryRecordsFollowTheLayout) {
  const std::string path = write_file(5, 3, {2, 4}, 10, 5, false);
  const auto recs = raw_records(path);
  // Four records come before the frames: header, title, atom count and free-atom list. Each of the
  // three frames adds one record each for x, y and z.
  ASSERT_EQ(recs.size(), 4u + 3u * 3u);
  ASSERT_EQ(recs[0].size(), 156u);
  EXPECT_EQ(std::string(recs[0].begin(), recs[0].begin() + 4), "CORD");
  // Word k, counted from 1, lies after the four letters, so the header is 4 + 19 * 8 = 156 bytes
  // long. The words are not aligned, which is why memcpy is used.
  auto word = [&](const std::vector<unsigned char>& r, std::size_t k) {
    std::int64_t v = 0;
    std::memcpy(&v, &r[4 + 8 * (k - 1)], 8);
    return v;
  };
  EXPECT_EQ(word(recs[0], 2), 10);
  EXPECT_EQ(word(recs[0], 3), 5);
  // Five atoms less the two free ones.
  EXPECT_EQ(word(recs[0], 9), 3);  // fixed atoms
  double delta = 0.0;
  std::memcpy(&delta, &recs[0][4 + 8 * 9], 8);
  EXPECT_DOUBLE_EQ(delta, 0.02);
  std::int64_t ntitle = 0;
  std::memcpy(&ntitle, recs[1].data(), 8);
  // An 8-byte count is followed by title lines of 80 characters.
  EXPECT_EQ(recs[1].size(), 8u + 80u * static_cast<std::size_t>(ntitle));
  EXPECT_EQ(recs[2].size(), 8u);
  // Two free-atom numbers of 8 bytes each.
  EXPECT_EQ(recs[3].size(), 16u);
  EXPECT_EQ(recs[4].size(), 20u);  // first frame: all five atoms
  EXPECT_EQ(recs[7].size(), 8u);   // later frames: the two free atoms
  float f = 0;
  // Records 4 to 6 are the first frame and 7 to 9 the second, so record 8 is its y. Atom 4 is the
  // second free atom, at byte 4, and its value is -4 - 0.5 = -4.5.
  std::memcpy(&f, &recs[8][4], 4);  // y of atom 4 in frame 1
  EXPECT_FLOAT_EQ(f, -4.5f);
  // No free-atom record when every atom is free.
  EXPECT_EQ(raw_records(write_file(3, 1, {1, 2, 3}, 1, 1, false)).size(), 3u + 3u);
}

TEST_F(Trajectory, TextLayoutStartsEveryLaterFrameWithTheHeaderWord) {
  const std::string path = write_file(5, 2, {1, 3}, 1, 1, true);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::size_t k = 0;
  while (k < lines.size() && lines[k].find(" !NTITLE") == std::string::npos) ++k;
  ASSERT_LT(k + 1, lines.size());
  // The number of title lines is not fixed here, so it is read from the file to find where the
  // header starts.
  const std::int64_t ntitle = std::stoll(lines[k].substr(0, 8));
  std::size_t h = k + 1 + static_cast<std::size_t>(ntitle);
  EXPECT_EQ(lines[h], " CORD       1      1      0      5  0.200000E-01");
  EXPECT_EQ(lines[h + 1], "   10000.0       800.000    12Z6      ");
  // The count of free atoms comes first, then their numbers.
  EXPECT_EQ(lines[h + 2], "      2      1      3");
  EXPECT_EQ(lines[h + 3], "CORD");
  // Five atoms give 15 values: 12 fill a line of 72 columns and 3 take 18 columns of the next.
  EXPECT_EQ(lines[h + 4].size(), 72u);  // atoms 1-4 of the first frame
  EXPECT_EQ(lines[h + 5].size(), 18u);  // atom 5
  EXPECT_EQ(lines[h + 6], "CORD");
  // Later frames hold the free atoms only: 2 * 3 values of six columns.
  EXPECT_EQ(lines[h + 7].size(), 36u);  // the two free atoms
  EXPECT_EQ(h + 8, lines.size());
}

TEST_F(Trajectory, RoundTripKeepsFixedAtomsFromTheFirstFrame) {
  for (const bool ascii : {false, true}) {
    const std::string path = write_file(6, 4, {2, 5}, 1, 1, ascii);
    const Read r = read_all(6, {path}, ascii);
    ASSERT_EQ(r.x.size(), 4u) << ascii << r.out;
    EXPECT_EQ(r.steps, (std::vector<std::int64_t>{1, 2, 3, 4}));
    std::vector<double> x(6), y(6), z(6), x0(6), y0(6), z0(6);
    // Fixed atoms are written in the first frame only, so in every later frame they are expected
    // at their frame 0 positions.
    frame(0, x0, y0, z0);
    // The text form stores steps of 1/10000, so its tolerance is just above 1e-4; the binary form
    // is limited by single precision.
    const double tol = ascii ? 1.01e-4 : 1e-5;
    for (std::size_t f = 0; f < 4; ++f) {
      frame(static_cast<std::int64_t>(f), x, y, z);
      for (std::size_t i = 0; i < 6; ++i) {
        // Indices 1 and 4 are atoms 2 and 5.
        const bool free = i == 1 || i == 4;
        EXPECT_NEAR(r.x[f][i], free ? x[i] : x0[i], tol) << "frame " << f << " atom " << i + 1;
        EXPECT_NEAR(r.y[f][i], free ? y[i] : y0[i], tol);
        EXPECT_NEAR(r.z[f][i], free ? z[i] : z0[i], tol);
      }
    }
    // The default STOP lies far beyond step 4, so the reading ends at the end of the file, and
    // that is not an error.
    EXPECT_TRUE(r.rd.EOF_FLAG);
    EXPECT_FALSE(r.rd.ERROR);
  }
}

TEST_F(Trajectory, SelectionIsMovedOntoTheStepGrid) {
  const std::string path = write_file(2, 5, {1, 2}, 100, 10, false);
  // The file has steps 100 to 140 in tens, while the defaults are 1, 1 and 999999. They are moved
  // to 100, 10 and 999990, the last step of the grid not above STOP.
  Read r = read_all(2, {path}, false);
  EXPECT_TRUE(contains(r.out, " READC: BEGIN not compatible. Modified"));
  EXPECT_TRUE(contains(r.out, " READC: SKIP not compatible. Modified"));
  EXPECT_TRUE(contains(r.out, " READC: STOP not compatible. Modified"));
  EXPECT_TRUE(contains(r.out, " READC: BEGIn=     100  SKIP=      10  STOP=  999990"));
  // Step 150 is the next one after the last frame, still below STOP.
  EXPECT_TRUE(contains(r.out, " READC: EOF on file=   1  while trying to read step=     150"));
  EXPECT_TRUE(contains(r.out, " READC: complete.        5 coordinate sets were passed to calling routine"));
  EXPECT_EQ(r.steps, (std::vector<std::int64_t>{100, 110, 120, 130, 140}));
  // BEGIn, SKIP and STOP as steps: the frame at STOP ends the reading.
  r = read_all(2, {path}, false, 110, 20, 130);
  EXPECT_EQ(r.steps, (std::vector<std::int64_t>{110, 130}));
  // The frame at 130 satisfied STOP, so the reader never ran into the end of the file.
  EXPECT_FALSE(r.rd.EOF_FLAG);
}

TEST_F(Trajectory, FilesOfOneRunAreJoinedAndChecked) {
  // Overlap: the second file repeats the last frame of the first.
  const std::string a = write_file(3, 3, {1, 2, 3}, 1, 1, false);
  const std::string b = write_file(3, 3, {1, 2, 3}, 3, 1, false, "CORD", 2);
  Read r = read_all(3, {a, b}, false);
  // File a ends at step 3 and b starts there; the repeated frame is passed over, so step 3 is
  // delivered once.
  EXPECT_TRUE(contains(r.out, " READC: mismatch correction; file-number=   2"));
  EXPECT_EQ(r.steps, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // The fourth frame delivered is frame 3, the second one of b, with x = 1.75 for atom 1.
  EXPECT_NEAR(r.x[3][0], 1.0 + 0.25 * 3, 1e-6);
  // A gap of one frame.
  const std::string c = write_file(3, 2, {1, 2, 3}, 5, 1, false);
  r = read_all(3, {a, c}, false);
  // File c starts at step 5 where 4 was expected. The reader goes on from 5 and does not stop.
  EXPECT_TRUE(contains(r.out, " READC: mismatch error; file-number=   2"));
  EXPECT_TRUE(contains(r.out, " READC: missing coordinate sets skipped.  Now at step       5"));
  EXPECT_EQ(r.steps, (std::vector<std::int64_t>{1, 2, 3, 5, 6}));
  // As an ensemble the steps go on counting and nothing is corrected.
  r = read_all(3, {a, c}, false, 1, 1, 999999, "ENSE");
  EXPECT_FALSE(contains(r.out, "mismatch"));
  // The frames of c are steps 5 and 6 in the file but are delivered as 4 and 5.
  EXPECT_EQ(r.steps, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // A different step interval is a header mismatch.
  const std::string d = write_file(3, 2, {1, 2, 3}, 4, 2, false);
  r = read_all(3, {a, d}, false);
  EXPECT_TRUE(contains(r.out, " READC: header mismatch on file   2"));
  EXPECT_TRUE(r.rd.ERROR);
  // The frames of the first file were already delivered before the second header was found not to
  // match.
  EXPECT_EQ(r.steps.size(), 3u);
}

TEST_F(Trajectory, WrongAtomCountAndMissingFilesAreErrors) {
  const std::string a = write_file(4, 2, {1, 2, 3, 4}, 1, 1, false);
  Read r = read_all(5, {a}, false);
  // The file has 4 atoms and the caller 5; no frame may be delivered, because the arrays would not
  // match.
  EXPECT_TRUE(contains(r.out, " READC: number of atoms do not match"));
  EXPECT_TRUE(r.rd.ERROR && r.rd.DONE);
  EXPECT_TRUE(r.x.empty());
  r = read_all(4, {}, false);
  // An empty file list has to end the reading at once, or the loop in read_all would run to its
  // bound.
  EXPECT_TRUE(contains(r.out, " %READC-ERR: NUNIt=0"));
  EXPECT_TRUE(r.rd.DONE);
  // A text file read as binary fails at once.
  const std::string t = write_file(4, 2, {1, 2, 3, 4}, 1, 1, true);
  r = read_all(4, {t}, false);
  EXPECT_TRUE(r.rd.ERROR);
  EXPECT_TRUE(r.x.empty());
}

// Copies of a good file cut at every length: each gives the frames that are
// complete and then an end of file exactly at a frame boundary, else an error.
TEST_F(Trajectory, TruncatedFilesGiveReadErrorsAndLeaveTheCoordinates) {
  for (const bool ascii : {false, true}) {
    const std::string good = write_file(3, 3, {1, 3}, 1, 1, ascii);
    // Opened in binary mode so that the lengths are true byte counts for the text file too.
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Read whole = read_all(3, {good}, ascii);
    ASSERT_EQ(whole.x.size(), 3u);
    std::size_t errors = 0, clean = 0;
    // The loop starts with an empty file and stops one byte short of the complete one.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      const std::string cut = tmp_path(".cut");
      files_.push_back(cut);
      { std::ofstream(cut, std::ios::binary) << bytes.substr(0, len); }
      const Read r = read_all(3, {cut}, ascii);  // read_all checks the coordinates of failed calls
      ASSERT_TRUE(r.rd.DONE) << len;
      ASSERT_LE(r.x.size(), 3u);
      // A frame that is delivered must be complete and equal to the one from the whole file; a cut
      // may reduce the number of frames but not change their values.
      for (std::size_t f = 0; f < r.x.size(); ++f) ASSERT_EQ(r.x[f], whole.x[f]) << "length " << len;
      if (r.rd.ERROR) ++errors;
      else ++clean;
    }
    // Most cuts fall inside a record or line and must give errors, while at least one falls on a
    // boundary and ends normally.
    EXPECT_GT(errors, bytes.size() / 2) << ascii;
    EXPECT_GE(clean, 1u);
  }
}

// Header values that would index outside the arrays are errors, not writes.
TEST_F(Trajectory, DamagedHeaderValuesAreRefused) {
  const std::string good = write_file(4, 2, {2, 3}, 1, 1, false);
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto recs = raw_records(good);
  // Each record has a 4-byte length before and after it. The title data therefore starts after the
  // length, 156 bytes and length of the header, plus its own leading length: 168.
  const std::size_t title = 4 + 156 + 4 + 4;
  const std::size_t natom_rec = title + recs[1].size() + 8;
  // The free-atom list follows the 8 bytes of the atom count and the two lengths between the
  // records.
  const std::size_t free_rec = natom_rec + 8 + 8;
  auto patch = [&](std::size_t at, std::int64_t v) {
    std::string b = bytes;
    std::memcpy(&b[at], &v, 8);
    const std::string p = tmp_path(".bad");
    files_.push_back(p);
    std::ofstream(p, std::ios::binary) << b;
    return p;
  };
  struct Case {
    const char* what;
    std::size_t at;
    std::int64_t value;
    const char* message;
  };
  // Offsets into the header are the leading length, the four letters, then 8 bytes per word: 16
  // reaches word 3, the step interval, and 64 word 9, the number of fixed atoms. Writing 2 as the
  // second free atom turns the list 2, 3 into 2, 2, which does not increase.
  const Case cases[] = {
      {"NSAVC 0", 4 + 4 + 16, 0, "step interval"},
      {"fixed atoms -1", 4 + 4 + 64, -1, "number of fixed atoms"},
      {"fixed atoms 9", 4 + 4 + 64, 9, "number of fixed atoms"},
      {"title count", title, 1000000, "title record"},
      {"negative title count", title, -3, "title record"},
      {"free atom 0", free_rec, 0, "free-atom list"},
      {"free atom 5", free_rec + 8, 5, "free-atom list"},
      {"free atoms not increasing", free_rec + 8, 2, "free-atom list"},
      {"record length", 0, 157, "header record"},
  };
  for (const Case& c : cases) {
    std::string p;
    // A record length has only 4 bytes; the 8-byte patch would also overwrite the letters that
    // follow it.
    if (c.at == 0) {
      std::string b = bytes;
      const std::int32_t len = static_cast<std::int32_t>(c.value);
      std::memcpy(&b[0], &len, 4);
      p = tmp_path(".bad");
      files_.push_back(p);
      std::ofstream(p, std::ios::binary) << b;
    } else {
      p = patch(c.at, c.value);
    }
    const Read r = read_all(4, {p}, false);
    EXPECT_TRUE(r.rd.ERROR) << c.what;
    EXPECT_TRUE(r.x.empty()) << c.what;
    EXPECT_TRUE(contains(r.out, c.message)) << c.what << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, " %READC-ERROR file    1")) << c.what;
  }
}

TEST_F(Trajectory, DamagedTextFieldsAreRefused) {
  const std::string good = write_file(2, 2, {1, 2}, 1, 1, true);
  std::ifstream in(good);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The last three lines are the first frame, the header word and the second frame, which puts the
  // free-atom line at frame_line - 2 and the scale and format line at frame_line - 3.
  const std::size_t frame_line = lines.size() - 3;  // first frame: one line of two atoms
  struct Case {
    const char* what;
    std::size_t line;
    std::size_t col;
    const char* text;
  };
  // Column 30 is the sixth field of the frame line, z of atom 2, and column 28 is where the item
  // list starts. The letter case puts a G, no hexadecimal digit, into the second field.
  const Case cases[] = {
      {"asterisks", frame_line, 0, "******"},  {"letter", frame_line, 6, "7A1G00"},
      {"blank field", frame_line, 30, "      "}, {"free count", frame_line - 2, 0, "    99"},
      {"bad format", frame_line - 3, 28, "12F6.1"}, {"no scale", frame_line - 3, 0, "          0.0 "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> l = lines;
    // Replaces as many characters as it inserts, so all other columns stay in place and only the
    // chosen field is damaged.
    l[c.line].replace(c.col, std::strlen(c.text), c.text);
    const std::string p = tmp_path(".bad");
    files_.push_back(p);
    {
      // The inner block closes the stream, so the text is on disk before the reader opens the
      // file.
      std::ofstream o(p);
      for (const auto& s : l) o << s << "\n";
    }
    const Read r = read_all(2, {p}, true);
    EXPECT_TRUE(r.rd.ERROR) << c.what << "\n" << r.out;
    EXPECT_TRUE(r.x.empty()) << c.what;
  }
}

}  // namespace
}  // namespace zeb
