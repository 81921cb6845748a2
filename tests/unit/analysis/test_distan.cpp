// Names in the NOE restraint lines of DISTance: one word of the command language whatever they hold.
#include <gtest/gtest.h>

#include <string>

#include "services/string.hpp"

namespace zeb {
namespace {

TEST(DistanceNames, QuotedOrPattern) {
  const struct {
    const char* name;
    const char* word;
  } cases[] = {
      {"CA", "\"CA  \""},
      {"", "\"    \""},
      {"HD21", "\"HD21\""},
      {"o1", "\"o1  \""},                // lower case kept
      {"C{1}", "\"C{1}\""},              // braces are literal inside quotes
      {"N!", "\"N!  \""},                // so is the comment mark
      {"$X", "\"$X  \""},                // and symbols are not substituted
      {"O\"", "O%"},                     // quoted text cannot hold a quote
      {"a\"b1", "%%%1"},                 // nor can unquoted upper-casing keep a, b
      {"LONGNAME", "\"LONG\""},          // four characters at most
  };
  for (const auto& c : cases) EXPECT_EQ(quote_name(c.name), c.word) << c.name;
}

}  // namespace
}  // namespace zeb
