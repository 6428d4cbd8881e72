/*
 * Runs ensureLocalAccess against real files in a scratch folder, once with nothing there and then
 * over a table of existing texts. Each existing file starts with mode 0644, so a reset to 0600 on
 * acceptance can be told from a refusal that touches nothing. The last test pins graphemeCount by
 * itself, since the 32-character minimum for tokens rests on it.
 */
#include "profiles/access_file.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/unicode.h"
#include "files/json_document.h"
#include "support/error_kind.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Goes through Json, so the token is quoted and escaped properly and "version" is the integer 1;
// only the token decides whether the file is accepted.
std::string accessWithToken(const std::string& token) {
  return Json{{"version", 1}, {"token", token}}.dump();
}

TEST(LocalAccess, CreatesAFileWithAFreshTokenAndKeepsIt) {
  testing::ScratchFolder dir;
  const std::string path = dir.path("local-access.json");
  ensureLocalAccess(path);
  const Json access = document::read(path);
  EXPECT_EQ(access.size(), 2u);
  EXPECT_EQ(access["version"], 1);
  EXPECT_TRUE(access["version"].is_number_integer());
  const std::string token = access["token"].get<std::string>();
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '=');
  // The creating branch never calls setPermissions, so this mode has to come from document::write
  // itself.
  EXPECT_EQ(dir.mode("local-access.json"), 0600u);

  const std::string before = dir.get("local-access.json");
  // This call takes the validating branch. A new token would change the text, so equal bytes show
  // that the first one was kept.
  ensureLocalAccess(path);
  EXPECT_EQ(dir.get("local-access.json"), before);
}

TEST(LocalAccess, ValidatesAnExistingFileAndNeverRewritesIt) {
  // kInvalid is a JSON object that isValidAccessFile turns down, hence the kInvalidAccess message;
  // kNotObject and kParseError stand for texts that are no object or no complete JSON.
  enum class Outcome { kAccepted, kInvalid, kNotObject, kParseError };
  struct Case {
    const char* label;
    std::string text;
    Outcome outcome;
  };
  const std::string decomposed_e = "e\u0301";  // one character, two code points
  // The token cases sit on both sides of 32 characters and would go wrong under another way of
  // counting. 31 decomposed letters are 62 code points and 93 bytes, yet still one character
  // short; 32 flags are 64 code points and count as 32.
  const Case cases[] = {
      {"32 ASCII", accessWithToken(std::string(32, 'a')), Outcome::kAccepted},
      {"31 ASCII", accessWithToken(std::string(31, 'a')), Outcome::kInvalid},
      {"32 decomposed", accessWithToken(repeat(decomposed_e, 32)),
       Outcome::kAccepted},
      {"31 decomposed, 93 bytes", accessWithToken(repeat(decomposed_e, 31)),
       Outcome::kInvalid},
      {"20 non-ASCII, 40 bytes", accessWithToken(repeat("\u00e9", 20)),
       Outcome::kInvalid},
      {"32 flags", accessWithToken(repeat("\U0001F1EB\U0001F1F7", 32)),
       Outcome::kAccepted},
      {"version 1.0",
       R"({"version": 1.0, "token": ")" + std::string(44, 'x') + "\"}",
       Outcome::kAccepted},
      {"extra keys",
       R"({"token": ")" + std::string(44, 'x') +
           R"(", "version": 1, "note": [1, 2]})",
       Outcome::kAccepted},
      {"version 2",
       R"({"version": 2, "token": ")" + std::string(44, 'x') + "\"}",
       Outcome::kInvalid},
      {"version \"1\"",
       R"({"version": "1", "token": ")" + std::string(44, 'x') + "\"}",
       Outcome::kInvalid},
      {"version true",
       R"({"version": true, "token": ")" + std::string(44, 'x') + "\"}",
       Outcome::kInvalid},
      {"no version", R"({"token": ")" + std::string(44, 'x') + "\"}",
       Outcome::kInvalid},
      {"no token", R"({"version": 1})", Outcome::kInvalid},
      {"token not a string", R"({"version": 1, "token": 12345678901234567890})",
       Outcome::kInvalid},
      {"empty object", "{}", Outcome::kInvalid},
      {"top-level array", R"([{"version": 1}])", Outcome::kNotObject},
      {"empty file", "", Outcome::kParseError},
      {"malformed", R"({"version": 1, "token": )", Outcome::kParseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScratchFolder dir;
    const std::string path = dir.put("local-access.json", c.text, 0644);
    switch (c.outcome) {
      case Outcome::kAccepted:
        EXPECT_NO_THROW(ensureLocalAccess(path));
        EXPECT_EQ(dir.mode("local-access.json"), 0600u);
        break;
      case Outcome::kInvalid:
        try {
          ensureLocalAccess(path);
          ADD_FAILURE() << "accepted";
        } catch (const LaunchError& e) {
          EXPECT_EQ(e.description, kInvalidAccess);
        }
        break;
      case Outcome::kNotObject:
        try {
          ensureLocalAccess(path);
          ADD_FAILURE() << "accepted";
        } catch (const LaunchError& e) {
          EXPECT_EQ(e.description, "Invalid JSON object: " + path);
        }
        break;
      case Outcome::kParseError:
        EXPECT_EQ(testing::failureKind([&] { ensureLocalAccess(path); }),
                  ErrorKind::kMalformed);
        break;
    }
    // Checked for accepted files too: only the permissions may change, so key order, extra keys
    // and the spelling 1.0 must survive.
    EXPECT_EQ(dir.get("local-access.json"), c.text);
    // ensureLocalAccess calls orFail before setPermissions, so a refused file keeps the mode it
    // had.
    if (c.outcome != Outcome::kAccepted) {
      EXPECT_EQ(dir.mode("local-access.json"), 0644u);  // untouched
    }
  }
}

TEST(GraphemeCount, CountsWhatThePlayerSees) {
  EXPECT_EQ(graphemeCount(repeat("e\u0301", 32)), 32u);
  EXPECT_EQ(graphemeCount(repeat("\u00e9", 20)), 20u);
  // Six regional indicators in a row with nothing between them must pair up into three flags.
  EXPECT_EQ(graphemeCount(repeat("\U0001F1EB\U0001F1F7", 3)), 3u);
  EXPECT_EQ(graphemeCount(std::string(32, 'a')), 32u);
}

}  // namespace
}  // namespace kestrune
