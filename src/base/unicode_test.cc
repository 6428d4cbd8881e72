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

TEST(Utf8, ValidityOfPathText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"/home/rin/.local/share", true},
      {"/home/ren\u00e9e/\U0001F3CE", true},
      {std::string("/a\0b", 4), true},  // NUL is a character; paths lack it
      {"", true},
      {"/sav\xff", false},           // a byte no UTF-8 text holds
      {"/caf\xc3", false},           // cut off after its lead byte
      {"/\xc0\xaf", false},          // overlong "/"
      {"/\xed\xa0\x80", false},      // a surrogate
      {"/\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"/\x80", false},              // a lone continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << printable(c.text);
  }
}

TEST(Printable, EscapesWhatWouldBreakTheLineAndNothingElse) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      // Ordinary paths come back byte for byte.
      {"/home/rin/Kestrune Beta.app", "/home/rin/Kestrune Beta.app"},
      {"/home/ren\u00e9e/\u30bb\u30fc\u30d6",
       "/home/ren\u00e9e/\u30bb\u30fc\u30d6"},
      {"C:\\odd\\name\\n", "C:\\odd\\name\\n"},  // backslashes stay
      {"", ""},
      // Control characters and bytes that are not UTF-8.
      {"/new\nline", "/new\\nline"},
      {"/a\tb", "/a\\tb"},
      {"/a\rb", "/a\\x0db"},
      {std::string("/a\0b", 4), "/a\\x00b"},
      {"/bell\x07\x1b[2J", "/bell\\x07\\x1b[2J"},
      {"/del\x7f", "/del\\x7f"},
      {"/next\u0085line", "/next\\xc2\\x85line"},  // C1 control, both bytes
      {"/sav\xff", "/sav\\xff"},
      {"/caf\xc3/x", "/caf\\xc3/x"},
      {"/\xed\xa0\x80", "/\\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) {
    const std::string shown = printable(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(printable(shown), shown) << "escaping twice changes nothing";
    EXPECT_TRUE(isValidUtf8(shown)) << shown;
  }
}

TEST(UpperCase, AsciiLettersOnly) {
  EXPECT_EQ(upperCase("0f3a-bc9e-zz"), "0F3A-BC9E-ZZ");
  EXPECT_EQ(upperCase("ren\u00e9e"), "REN\u00e9E");  // other bytes kept
  EXPECT_EQ(upperCase(""), "");
}

}  // namespace
}  // namespace kestrune
