#include <gtest/gtest.h>

#include "script_fixture.hpp"

namespace zeb {
namespace {

struct LexCase {
  const char* input;
  bool operator_mode;
  std::vector<std::string> words;
};

std::ostream& operator<<(std::ostream& o, const LexCase& c) { return o << c.input; }

struct Lexer : ::testing::TestWithParam<LexCase> {};

TEST_P(Lexer, Words) {
  const LexCase& c = GetParam();
  std::vector<std::string> got;
  for (auto& [w, q] : test::lex_words(c.input, c.operator_mode)) got.push_back(w);
  EXPECT_EQ(got, c.words);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lexer,
    ::testing::Values(
        LexCase{"x=1\n", false, {"X", "=", "1"}}, LexCase{"(a)\n", false, {"(", "A", ")"}},
        LexCase{"a-b\n", false, {"A-B"}}, LexCase{"a-b\n", true, {"A", "-", "B"}},
        LexCase{"1.5E-3\n", true, {"1.5E-3"}}, LexCase{"A-3\n", true, {"A", "-", "3"}},
        LexCase{"CE-1\n", true, {"CE", "-", "1"}}, LexCase{"b>20.0\n", true, {"B", ">", "20.0"}},
        LexCase{"b>20.0\n", false, {"B>20.0"}}, LexCase{"x<=5\n", false, {"X<", "=", "5"}},
        LexCase{"(1,2)\n", true, {"(", "1", ",", "2", ")"}}, LexCase{"(1,2)\n", false, {"(", "1,2", ")"}},
        LexCase{"coor {comment} sele\n", false, {"COOR", "SELE"}}, LexCase{"ab{c}d\n", false, {"ABD"}},
        LexCase{"a } b { c\n", false, {"A", "C"}}, LexCase{"x ! y\nz\n", false, {"X", "Z"}},
        LexCase{"{ a {nested} comment\n spanning lines } w\n", false, {"W"}},
        LexCase{"\"ab c\"\n", false, {"ab c"}}, LexCase{"x \"\"\"\"\n", false, {"X", "\"\""}},
        LexCase{"x \"\"\"\n", false, {"X", "\""}}, LexCase{"a\\=b\n", false, {"A\\=B"}},
        LexCase{"a\\xb\n", false, {"A\\xB"}}, LexCase{"a\\ b\n", false, {"A", "B"}},
        LexCase{"a\tb\n", false, {"A", "B"}}, LexCase{"stop STOP\n", false, {"STOP", "STOP"}},
        LexCase{"a:b;c\n", false, {"A", ":", "B", ";", "C"}},
        // Marks and unprintable bytes inside and between words.
        LexCase{"ab$c d&\n", false, {"AB$C", "D&"}}, LexCase{"ab\x01" "cd\n", false, {"AB", "CD"}},
        LexCase{"\xe9x\xffy\n", false, {"X", "Y"}}, LexCase{"  ab{c}d!e\n", false, {"ABD"}},
        LexCase{"a\\\tb\n", false, {"A", "B"}}, LexCase{"x=-1.5e+2,y\n", true, {"X", "=", "-", "1.5E+2", ",", "Y"}}));

// The words of the rest of a line read at once are the words nextwd reads
// one by one, each with the line position after it; a line that holds
// anything but plain characters gives none.  The lines run past one and two
// blocks of 64 characters, with words and "=" across the block ends.
TEST(Lexer, PlainLineWordsAreTheLexersWords) {
  const std::string wide(58, ' ');
  const struct {
    std::string rest;  // after the word LINE
    bool plain;
  } cases[] = {
      {" INDE     8 -112    5 FOBS=   473.221   198.913 SIGMA=     4.134", true},
      {" inde 1 2 3 fobs=1.0 2.0 sigma=.5E-3", true},
      {" a==b = c= =d", true},
      {wide + "ABCDEFGHIJ KL", true},
      {wide + "     =" + "X", true},
      {wide + "      Y", true},
      {std::string(63, ' ') + "Z", true},
      {" " + std::string(62, 'w') + " v", true},
      {" 1 2 3 " + std::string(60, ' ') + "4 5 6" + std::string(60, ' ') + "=7 8= 9", true},
      {std::string(70, ' ') + "+1.5-3 -.5 A.B", true},
      {" a b c" + std::string(70, ' ') + "d,e", false},
      {" a\tb", false},
      {" x \xe9", false},
      {" {c} d", false},
      {" $x", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::int64_t>> at_once, one_by_one;
    bool seen = false;
    // The word on the next line ends the line's words read one by one, so
    // that a word the fast splitter leaves out shows in the count.
    test::run_script_text("line" + c.rest + "\nnextline\n", [&] {
      Reader& r = rdr();
      if (seen || r.CURRENT_WORD != "LINE") return true;
      seen = true;
      for (const PlainWord& w : plain_line_words()) at_once.emplace_back(std::string(w.text), w.after);
      if (!c.plain) return true;
      for (int guard = 0; guard < 200; ++guard) {
        nextwd("TEST>");
        if (r.CURRENT_WORD == "NEXTLINE" || r.INPUT_EOF) break;
        one_by_one.emplace_back(r.CURRENT_WORD, r.LINE_POSITION);
      }
      return true;
    });
    ASSERT_TRUE(seen) << c.rest;
    EXPECT_EQ(!at_once.empty(), c.plain) << c.rest;
    if (c.plain) EXPECT_EQ(at_once, one_by_one) << c.rest;
  }
}

TEST(Lexer, LongWordIsCut) {
  // Quoted text goes on across the line end; the word keeps 265 characters.
  auto words = test::lex_words("\"" + std::string(200, 'q') + "\n" + std::string(200, 'q') + "\"\n");
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].first, std::string(200, 'q') + " " + std::string(64, 'q'));
}

TEST(Lexer, QuotedTextKeepsCaseAndSetsQuoted) {
  auto words = test::lex_words("word \"Mixed Case\"\n");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_FALSE(words[0].second);
  EXPECT_TRUE(words[1].second);
  EXPECT_EQ(words[1].first, "Mixed Case");
}

TEST(Lexer, StringSymbolIsQuotedAndSkippedBlocksKeepTheWord) {
  auto words = test::lex_words("for $s in ( \"ab\" ) loop l\n end loop l\n$s\n");
  // The loop runs at top level of the fixture only through miscom; here the
  // words come raw, so $s is unknown and stays as written.
  EXPECT_EQ(words.back().first, "$S");
}

}  // namespace
}  // namespace zeb
