#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/machine_f.hpp"

namespace zeb {
namespace {

namespace fs = std::filesystem;

struct Versions : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    bool err = false;
    vopen(0, "$$INITIAL$$", "", "", err);
    dir = fs::temp_directory_path() / ("zebver_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string name(const std::string& n) { return (dir / n).string(); }
  void write(const std::string& path, const std::string& text) {
    bool err = false;
    vopen(20, path, "FORMATTED", "WRITE", err);
    ASSERT_FALSE(err) << path;
    EXPECT_TRUE(unit_write_line(20, text)) << path;
    vclose(20, "KEEP", err);
  }
  std::string content(const std::string& path) {
    std::ifstream in(path);
    std::string l;
    std::getline(in, l);
    return l;
  }
};

TEST_F(Versions, OlderFilesShiftUpAndGapsAreKept) {
  std::string f = name("out.pdb");
  write(f, "one");
  write(f, "two");
  EXPECT_EQ(content(f), "two");
  EXPECT_EQ(content(f + "_1"), "one");
  { std::ofstream(f + "_3") << "three\n"; }
  write(f, "new");
  EXPECT_EQ(content(f), "new");
  EXPECT_EQ(content(f + "_1"), "two");
  EXPECT_EQ(content(f + "_2"), "one");
  EXPECT_EQ(content(f + "_3"), "three");  // above the first free number: untouched
}

TEST_F(Versions, NinetyNineVersionsAndTheHundredth) {
  std::string f = name("run");
  for (int k = 0; k < 100; ++k) write(f, "v" + std::to_string(k));
  EXPECT_EQ(content(f), "v99");
  EXPECT_EQ(content(f + "_1"), "v98");
  EXPECT_EQ(content(f + "_9"), "v90");
  EXPECT_EQ(content(f + "_10"), "v89");
  EXPECT_EQ(content(f + "_99"), "v0");
  // name and name_1 .. name_99 exist: the next write is refused and nothing moves.
  bool err = false;
  testing::internal::CaptureStdout();
  vopen(20, f, "FORMATTED", "WRITE", err);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err);
  EXPECT_NE(out.find(" %VOPEN-ERR: > 99 versions present"), std::string::npos);
  EXPECT_EQ(content(f), "v99");
  EXPECT_EQ(content(f + "_99"), "v0");
}

// A file being written sits under a temporary name in its folder: the
// requested name keeps the old file (and gets no version) until the unit
// closes, yet the open file is found by that name.  Closed with DELETE, it
// never takes the name.  A name or a version another writer takes while it is
// open is shifted up, never replaced.
TEST_F(Versions, WrittenUnderATemporaryNameUntilClosed) {
  const std::string f = name("map.txt");
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& p : fs::directory_iterator(dir)) names.push_back(p.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto open_new = [&](const char* text) {
    bool err = false;
    vopen(20, f, "FORMATTED", "WRITE", err);
    ASSERT_FALSE(err);
    EXPECT_TRUE(unit_write_line(20, text));
    EXPECT_TRUE(unit_flush(20));
  };
  auto close_as = [&](const char* disposition) {
    bool err = false;
    vclose(20, disposition, err);
    EXPECT_FALSE(err);
  };
  write(f, "old");
  open_new("new");
  EXPECT_EQ(content(f), "old");
  EXPECT_FALSE(fs::exists(f + "_1"));
  std::string probe = f, n;
  std::int64_t len = 0, unit = 0;
  bool opened = false, formatted = false, writing = false;
  vinqre("FILE", probe, 132, len, opened, formatted, writing, unit);
  EXPECT_TRUE(opened && writing);
  EXPECT_EQ(unit, 20);
  vinqre("UNIT", n, 132, len, opened, formatted, writing, unit);
  EXPECT_EQ(n, "map.txt");
  close_as("KEEP");
  EXPECT_EQ(content(f), "new");
  EXPECT_EQ(content(f + "_1"), "old");
  EXPECT_EQ(listing(), (std::vector<std::string>{"map.txt", "map.txt_1"}));

  open_new("dropped");
  close_as("DELETE");
  EXPECT_EQ(listing(), (std::vector<std::string>{"map.txt", "map.txt_1"}));
  EXPECT_EQ(content(f), "new");

  // Another writer makes map.txt_2 while this one writes: it becomes _3.
  open_new("newest");
  { std::ofstream(f + "_2") << "other\n"; }
  close_as("KEEP");
  EXPECT_EQ(content(f), "newest");
  EXPECT_EQ(content(f + "_1"), "new");
  EXPECT_EQ(content(f + "_2"), "old");
  EXPECT_EQ(content(f + "_3"), "other");

  // A name that did not exist at the open, taken before the close.
  const std::string g = name("fresh.txt");
  bool err = false;
  vopen(21, g, "FORMATTED", "WRITE", err);
  ASSERT_FALSE(err);
  EXPECT_TRUE(unit_write_line(21, "mine"));
  { std::ofstream(g) << "theirs\n"; }
  vclose(21, "KEEP", err);
  EXPECT_FALSE(err);
  EXPECT_EQ(content(g), "mine");
  EXPECT_EQ(content(g + "_1"), "theirs");
  for (const std::string& e : listing()) EXPECT_EQ(e.find(".tmp"), std::string::npos) << e;
}

TEST_F(Versions, OnlyRegularFilesAreVersioned) {
  fs::create_directories(dir / "adir");
  bool err = false;
  vopen(20, name("adir"), "FORMATTED", "WRITE", err);
  EXPECT_TRUE(err);  // a directory cannot be written, and it is not renamed
  EXPECT_TRUE(fs::is_directory(dir / "adir"));
  EXPECT_FALSE(fs::exists(dir / "adir_1"));
}

TEST_F(Versions, QualifiersAndMissingFiles) {
  bool err = false;
  testing::internal::CaptureStdout();
  vopen(20, name("x"), "BINARY", "READ", err);
  EXPECT_TRUE(err);
  vopen(20, name("x"), "FORMATTED", "UPDATE", err);
  EXPECT_TRUE(err);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" %VOPEN-ERR: unknown format qualifier \"BINARY\""), std::string::npos);
  EXPECT_NE(out.find(" %VOPEN-ERR: unknown access qualilifer \"UPDATE\""), std::string::npos);
  vopen(20, name("missing"), "FORMATTED", "READ", err);
  EXPECT_TRUE(err);
}

TEST(NextVersion, Names) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"run", "run_1"}, {"run_9", "run_10"}, {"run_12", "run_13"}, {"run_", "run__1"}, {"a_1", "a_1_1"}};
  for (const Case& c : cases) {
    std::string n = c.in;
    nextversion(n);
    EXPECT_EQ(n, c.out) << c.in;
  }
}

TEST(Records, UnformattedRoundTripAndDamage) {
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  std::string path = (fs::temp_directory_path() / ("zebrec_" + std::to_string(::getpid()))).string();
  fs::remove(path);
  vopen(21, path, "UNFORMATTED", "WRITE", err);
  RecordBuilder b;
  b.put_i8(42).put_r4(1.5f).put_text("CORD", 4);
  ASSERT_TRUE(unit_write_record(21, b.bytes()));
  vclose(21, "KEEP", err);
  // The gfortran layout: 4-byte length, data, 4-byte length.
  EXPECT_EQ(fs::file_size(path), 4u + 16u + 4u);
  vopen(21, path, "UNFORMATTED", "READ", err);
  std::vector<std::byte> rec;
  bool eof = false;
  ASSERT_TRUE(unit_read_record(21, rec, eof));
  RecordParser p(rec);
  std::int64_t i = 0;
  float r = 0;
  std::string t;
  EXPECT_TRUE(p.get_i8(i) && p.get_r4(r) && p.get_text(t, 4));
  EXPECT_EQ(i, 42);
  EXPECT_EQ(r, 1.5f);
  EXPECT_EQ(t, "CORD");
  EXPECT_FALSE(p.get_i8(i));  // beyond the record
  EXPECT_FALSE(unit_read_record(21, rec, eof));
  EXPECT_TRUE(eof);
  vclose(21, "KEEP", err);
  fs::resize_file(path, 10);  // truncated: a read error, not a clean end
  vopen(21, path, "UNFORMATTED", "READ", err);
  EXPECT_FALSE(unit_read_record(21, rec, eof));
  EXPECT_FALSE(eof);
  vclose(21, "DELETE", err);
}

// Lines as the command reader gets them: trailing blanks dropped, one blank
// appended, a carriage return before the newline dropped, a last line without
// its newline kept, a record longer than the room cut (and trimmed again) with
// a warning; every line comes out whole after a much longer one, and again
// after a step back over it.
TEST_F(Versions, LinesReadForTheCommandReader) {
  const std::string long_tail = std::string(261, 'x') + "   yyy";  // the cut falls on blanks
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
    bool warned;
  } cases[] = {
      {"plain", "abc\ndef\n", {"abc ", "def "}, false},
      {"trailing blanks", "abc   \n  \n", {"abc ", " "}, false},
      {"empty lines", "\n\nx\n", {" ", " ", "x "}, false},
      {"no final newline", "abc\nlast", {"abc ", "last "}, false},
      {"carriage returns", "abc\r\nd\r\n", {"abc ", "d "}, false},
      {"embedded NUL", std::string("a\0b\n", 4), {std::string("a\0b ", 4)}, false},
      {"empty file", "", {}, false},
      {"long record cut on blanks", long_tail + "\nz\n", {std::string(261, 'x') + " ", "z "}, true},
      {"very long record then a short one", std::string(100000, 'q') + "\nok\n",
       {std::string(264, 'q') + " ", "ok "}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f = name("lines.inp");
    { std::ofstream(f, std::ios::binary) << c.bytes; }
    bool err = false;
    vopen(22, f, "FORMATTED", "READ", err);
    ASSERT_FALSE(err);
    for (int pass = 0; pass < 2; ++pass) {  // a rewound unit reads the same lines
      std::fflush(stdout);
      ::testing::internal::CaptureStdout();
      std::vector<std::string> got;
      for (;;) {
        std::string line;
        std::int64_t len = 0;
        bool eof = false, error = false;
        getlin(22, line, 265, len, eof, error);
        EXPECT_FALSE(error);
        if (eof) {
          EXPECT_EQ(line, " ");
          break;
        }
        EXPECT_EQ(len, static_cast<std::int64_t>(line.size()));
        if (pass == 1) {
          // Stepped back over, the line reads again (its offset as the lines before it left it).
          ASSERT_TRUE(unit_backspace(22));
          std::string again;
          getlin(22, again, 265, len, eof, error);
          EXPECT_EQ(again, line);
        }
        got.push_back(line);
        ASSERT_LT(got.size(), 10u);
      }
      std::fflush(stdout);
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(got, c.lines);
      EXPECT_EQ(out.find("%GETLIN-WRN") != std::string::npos, c.warned) << out;
      EXPECT_TRUE(unit_rewind(22));
    }
    vclose(22, "KEEP", err);
    fs::remove(f);
  }
}

}  // namespace
}  // namespace zeb
