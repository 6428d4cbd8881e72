#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(UnicodeEqual, CanonicalEquivalenceOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"caf\u00e9", "cafe\u0301", true},  // precomposed vs decomposed
      {"kestrune.local", "kestrune.local", true},
      {"kestrune.local", "KESTRUNE.LOCAL", false},
      {"kestrune.local", "kestrune.local ", false},
      {"/a/b", "/a/b/", false},
      {"\xff/a", "\xff/a", true},  // not UTF-8: bytes decide
      {"\xff/a", "\xfe/a", false},
      {"\u212b", "\u00c5", true},  // angstrom sign vs A with ring
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicodeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(GraphemeCount, UserPerceivedCharacters) {
  std::string decomposed;
  for (int i = 0; i < 32; ++i) decomposed += "e\u0301";
  EXPECT_EQ(graphemeCount(decomposed), 32u);
  EXPECT_EQ(graphemeCount(std::string(31, 'a')), 31u);
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\u00e9";
  EXPECT_EQ(graphemeCount(wide), 20u);
  EXPECT_EQ(graphemeCount("\U0001F1EB\U0001F1F7"), 1u);  // one flag
  EXPECT_EQ(graphemeCount("\r\n"), 1u);
  EXPECT_EQ(graphemeCount(""), 0u);
}

}  // namespace
}  // namespace kestrune
