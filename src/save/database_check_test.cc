/*
 * Holds the database checks to the verdict of the tree-building reader, which serves as the
 * reference. A table of texts is written to disk row by row, and the reader, the streaming check
 * and the file check must each give the row's verdict, while simdjson's own answer is compared
 * wherever it gives one. The remaining tests cover missing files and folders, a file changing
 * under a running check, and the choice between the database and its backup. Each test works in
 * scratch folders of its own, so no state passes from one to the next.
 */
#include "save/database_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "files/file_manager.h"
#include "files/json_document.h"
#include "save/database.h"
#include "save/database_stream_check.h"
#include "support/database_oracle.h"
#include "support/error_kind.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

// A database whose top-level object is `depth` levels deep in all, nested
// through `member`.
std::string nestedDatabase(int depth, const std::string& member) {
  // The top-level object is level 1 and the innermost "{}" is level `depth`, so the loop opens the
  // levels between them. With depth 4 it adds "[" for level 2 and an object for level 3, and the
  // member's value becomes [{"k": {}}]. Starting the loop at 1 would make every text one level too
  // deep and move the rows at the limit past it.
  std::string text = R"({"version": 1, "accounts": {}, ")" + member + "\": ";
  // Arrays and objects alternate, so the depth limit is tried on both kinds of container in one
  // text.
  for (int i = 2; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\": ";
  text += "{}";
  // Runs backwards over the same levels, so that the parity of `i` picks the bracket matching the
  // one opened at that level.
  for (int i = depth - 1; i >= 2; --i) text += i % 2 == 0 ? "]" : "}";
  return text + "}";
}

// Many accounts, so the text spans many read chunks; `last` is the value of
// the final one.
std::string largeDatabase(const std::string& last) {
  // `last` comes after everything else, so a bad value there is found only by a check that carries
  // its state through the whole text.
  std::string text = R"({"version": 1, "accounts": {)";
  for (int i = 0; i < 5000; ++i) {
    // The name's length runs from 0 to 96 and starts over, so the accounts differ in size and a
    // read boundary can fall at many different places within one. Each entry ends in a comma,
    // which is valid only because the final account is always added after the loop.
    text += "\"account-" + std::to_string(i) + R"(": {"profile": {"name": ")" +
            std::string(static_cast<size_t>(i % 97), 'n') +
            R"(", "credits": 12}, "blocked": []}, )";
  }
  // The two braces close "accounts" and the top-level object. Even with empty names the 5000
  // entries take over 360,000 bytes, so the table's cut at 200,000 bytes ends the text among the
  // accounts.
  return text + R"("last": )" + last + "}}";
}

// The reference verdict: reads the file into a tree and applies isValidDatabase to it.
bool readerVerdict(const std::string& path) {
  try {
    return isValidDatabase(document::read(path));
  } catch (const LaunchError&) {
    // A text the reader refuses has no tree to judge. It counts as unusable, just as
    // isValidDatabaseFile answers false for a damaged copy.
    return false;
  }
}

// Both checks against the reader on one table: each row is written to a
// file and all must reach the verdict in the table. Where simdjson decides
// alone, it must say the same; it must decide every usable database but
// those marked, which only the streaming check takes.
TEST(DatabaseCheck, AgreesWithTheReader) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    // A std::string, because some rows contain NUL bytes, at which a plain C string would end. The
    // "trailing NUL" row therefore gives its length outright: 30 bytes of JSON and the NUL make
    // 31.
    std::string text;
    bool usable;
    // Whether simdjson must reach a verdict without the streaming check. It is looked at only for
    // usable rows; for an unusable row, giving no verdict is always accepted.
    bool decides = true;
  };
  // About 7.8e399, far above the largest double of about 1.8e308, so it is refused as a number.
  // 18446744073709551616, which is 2^64, only leaves the integer range and still fits a double.
  const std::string big_integer(400, '7');
  const Case cases[] = {
      {"minimal", R"({"version": 1, "accounts": {}})", true},
      {"accounts of objects",
       R"({"accounts": {"a": {"is_test": true}, "b": {}}, "version": 1,
           "matches": {"m": {"players": ["a"]}}, "ledger": [{"id": "x"}]})",
       true},
      {"version 1.0", R"({"version": 1.0, "accounts": {}})", true},
      {"version 1e0", R"({"version": 1e0, "accounts": {}})", true},
      {"version 1.5", R"({"version": 1.5, "accounts": {}})", false},
      {"version \"1\"", R"({"version": "1", "accounts": {}})", false},
      {"version 2", R"({"version": 2, "accounts": {}})", false},
      {"version true", R"({"version": true, "accounts": {}})", false},
      {"version null", R"({"version": null, "accounts": {}})", false},
      {"version [1]", R"({"version": [1], "accounts": {}})", false},
      {"version {}", R"({"version": {}, "accounts": {}})", false},
      {"version beyond 64 bits",
       R"({"version": 18446744073709551617, "accounts": {}})", false},
      {"version 10e-1", R"({"version": 10e-1, "accounts": {}})", true},
      {"version 1.0000000000000000001",
       R"({"version": 1.0000000000000000001, "accounts": {}})", true},
      {"version -1", R"({"version": -1, "accounts": {}})", false},
      {"version 1e400", R"({"version": 1e400, "accounts": {}})", false},
      {"no version", R"({"accounts": {}})", false},
      {"no accounts", R"({"version": 1})", false},
      {"empty object", "{}", false},
      {"accounts an array", R"({"version": 1, "accounts": [{}]})", false},
      {"accounts a string", R"({"version": 1, "accounts": "a"})", false},
      {"account a number", R"({"version": 1, "accounts": {"a": {}, "b": 1}})",
       false},
      {"account a string", R"({"version": 1, "accounts": {"a": "x"}})", false},
      {"account an array", R"({"version": 1, "accounts": {"a": []}})", false},
      {"account null", R"({"version": 1, "accounts": {"a": null}})", false},
      // Duplicate names: the last member wins, as in the tree.
      {"last version wins", R"({"version": 2, "accounts": {}, "version": 1})",
       true},
      {"last version loses",
       R"({"version": 1, "accounts": {}, "version": "1"})", false},
      {"last version an object",
       R"({"version": 1, "accounts": {}, "version": {"v": 1}})", false},
      {"last accounts wins",
       R"({"accounts": [], "version": 1, "accounts": {"a": {}}})", true},
      {"last accounts loses",
       R"({"accounts": {"a": {}}, "version": 1, "accounts": 7})", false},
      {"earlier accounts' bad member forgotten",
       R"({"accounts": {"a": 1}, "version": 1, "accounts": {"b": {}}})", true},
      {"later accounts' bad member counts",
       R"({"accounts": {"a": {}}, "version": 1, "accounts": {"b": 1}})", false},
      {"account repaired later",
       R"({"version": 1, "accounts": {"a": 1, "b": {}, "a": {"x": 1}}})", true},
      {"account spoilt later",
       R"({"version": 1, "accounts": {"a": {}, "b": {}, "a": [1]}})", false},
      {"account spoilt and repaired",
       R"({"version": 1, "accounts": {"a": {}, "a": 2, "a": {}}})", true},
      {"two bad accounts, one repaired",
       R"({"version": 1, "accounts": {"a": 1, "b": 2, "a": {}}})", false},
      {"escaped names",
       R"({"\u0076ersion": 1, "accounts": {"a": {}, "\u0061": 3}})", false},
      {"escaped version", R"({"\u0076ersion": 1, "accounts": {}})", true},
      // Only the top level counts.
      {"nested keys ignored",
       R"({"version": 1, "accounts": {}, "meta": {"version": 2,
           "accounts": [1], "x": {"accounts": 3}}})",
       true},
      {"keys only nested",
       R"({"meta": {"version": 1, "accounts": {}}, "list": [{"version": 1}]})",
       false},
      {"keys inside an account",
       R"({"version": 1, "accounts": {"a": {"version": "x", "accounts": 1,
           "b": {"c": 1}}}})",
       true},
      {"keys inside an array",
       R"({"version": 1, "accounts": {}, "l": [{"accounts": 1}, 2]})", true},
      {"accounts inside accounts",
       R"({"version": 1, "accounts": {"accounts": {"a": 1}}})", true},
      // Depth, counting the top-level object as the first level.
      {"511 levels", nestedDatabase(511, "deep"), true},
      {"512 levels", nestedDatabase(kMaxJsonDepth, "deep"), true},
      {"513 levels", nestedDatabase(kMaxJsonDepth + 1, "deep"), false},
      {"513 levels in accounts", nestedDatabase(kMaxJsonDepth + 1, "accounts"),
       false},
      {"unclosed depth", "[" + std::string(100000, '['), false},
      // Text the reader refuses.
      {"top-level array", R"([{"version": 1, "accounts": {}}])", false},
      {"empty top-level array", "[]", false},
      {"top-level number", "1", false},
      {"top-level string", R"("version")", false},
      {"empty file", "", false},
      {"only spaces", "  \n", false},
      {"unclosed", R"({"version": 1, "accounts": {})", false},
      {"trailing comma", R"({"version": 1, "accounts": {},})", false},
      {"trailing text", R"({"version": 1, "accounts": {}} x)", false},
      {"second value", R"({"version": 1, "accounts": {}} {})", false},
      {"comment", R"({"version": 1, /* c */ "accounts": {}})", false},
      {"bad UTF-8", "{\"version\": 1, \"accounts\": {}, \"n\": \"\xff\"}",
       false},
      {"bad literal", R"({"version": 1, "accounts": {}, "t": tru})", false},
      {"byte-order mark", "\xef\xbb\xbf{\"version\": 1, \"accounts\": {}}",
       true, false},
      {"byte-order mark, accounts an array",
       "\xef\xbb\xbf{\"version\": 1, \"accounts\": []}", false, false},
      {"byte-order mark twice",
       "\xef\xbb\xbf\xef\xbb\xbf{\"version\": 1, \"accounts\": {}}", false,
       false},
      // Numbers: beyond 64 bits the reader takes a double; beyond a double's
      // range it refuses the text.
      {"integer beyond 64 bits",
       R"({"version": 1, "accounts": {}, "n": 18446744073709551616})", true},
      {"negative integer beyond 64 bits",
       R"({"version": 1, "accounts": {}, "n": -9223372036854775809})", true},
      {"400-digit integer",
       R"({"version": 1, "accounts": {}, "n": )" + big_integer + "}", false},
      {"400-digit integer in an account",
       R"({"version": 1, "accounts": {"a": {"n": -)" + big_integer + "}}}",
       false},
      {"1e400", R"({"version": 1, "accounts": {}, "n": [1e400]})", false},
      {"1e-400", R"({"version": 1, "accounts": {}, "n": [1e-400, -0]})", true},
      {"leading zero", R"({"version": 1, "accounts": {}, "n": 01})", false},
      {"bare minus", R"({"version": 1, "accounts": {}, "n": -})", false},
      {"bare point", R"({"version": 1, "accounts": {}, "n": 1.})", false},
      {"bare exponent", R"({"version": 1, "accounts": {}, "n": 1e})", false},
      // Strings: every escape and every byte of every one, keys too.
      {"every escape",
       R"({"version": 1, "accounts": {}, "s": "\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000"})",
       true},
      {"unknown escape", R"({"version": 1, "accounts": {}, "s": "\x"})", false},
      {"unknown escape in a key", R"({"version": 1, "accounts": {}, "\a": 1})",
       false},
      {"unknown escape deep in an account",
       R"({"version": 1, "accounts": {"a": {"b": ["ok", {"c\q": 1}]}}})",
       false},
      {"short unicode escape", R"({"version": 1, "accounts": {}, "s": "\u12"})",
       false},
      {"bad hex digit", R"({"version": 1, "accounts": {}, "s": "\u12g4"})",
       false},
      {"lone first half", R"({"version": 1, "accounts": {}, "s": "\ud800"})",
       false},
      {"first half, then a letter",
       R"({"version": 1, "accounts": {}, "s": "\ud800\u0041"})", false},
      {"two first halves",
       R"({"version": 1, "accounts": {}, "s": "\ud800\ud800\udc00"})", false},
      {"lone second half", R"({"version": 1, "accounts": {}, "s": "\udfff"})",
       false},
      {"escape at the end of a long string",
       R"({"version": 1, "accounts": {}, "s": ")" + std::string(100, 'x') +
           R"(\z"})",
       false},
      {"escaped quotes in a long string",
       R"({"version": 1, "accounts": {}, "s": ")" + std::string(13, 'x') +
           R"(\"\"x\\"})",
       true},
      {"raw tab", "{\"version\": 1, \"accounts\": {}, \"s\": \"\t\"}", false},
      {"raw DEL", "{\"version\": 1, \"accounts\": {}, \"s\": \"\x7f\"}", true},
      {"overlong UTF-8",
       "{\"version\": 1, \"accounts\": {}, \"s\": \"\xc0\x80\"}", false},
      {"UTF-8 surrogate",
       "{\"version\": 1, \"accounts\": {}, \"s\": \"\xed\xa0\x80\"}", false},
      {"cut UTF-8", "{\"version\": 1, \"accounts\": {}, \"s\": \"\xe2\x82\"}",
       false},
      {"UTF-8 outside a string",
       "{\"version\": 1, \"accounts\": {}, \xc3\xa9: 1}", false},
      {"non-ASCII names",
       "{\"version\": 1, \"accounts\": {\"\xc3\xa9\": {}, \"\\u00e9\": 1}}",
       false},
      {"form feed between tokens", "{\"version\": 1, \"accounts\": {}\f}",
       false},
      {"bad literals", R"({"version": 1, "accounts": {}, "l": [nul]})", false},
      {"literal run on", R"({"version": 1, "accounts": {}, "l": [truefalse]})",
       false},
      {"literals",
       R"({"version": 1, "accounts": {"a": {"t": [true, false, null]}}})",
       true},
      // The library alone would stop at a NUL byte and take what came before
      // for the whole text.
      {"trailing NUL", std::string("{\"version\": 1, \"accounts\": {}}\0", 31),
       false},
      {"NUL then garbage", "{\"version\": 1, \"accounts\": {}}\0 ]]} x"s,
       false},
      {"NUL before the value", "\0{\"version\": 1, \"accounts\": {}}"s, false},
      {"NUL between tokens", "{\"version\": 1,\0 \"accounts\": {}}"s, false},
      {"NUL in a string", "{\"version\": 1, \"accounts\": {}, \"n\": \"a\0\"}"s,
       false},
      {"NUL after a large text", largeDatabase("{}") + std::string(1, '\0'),
       false},
      {"large", largeDatabase("{}"), true},
      {"large, last account a number", largeDatabase("1"), false},
      {"large, cut short", largeDatabase("{}").substr(0, 200000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScratchFolder dir;
    const std::string path = dir.put("service.json", c.text);
    // The reader is held to the table as well, so a change in the reader shows up here instead of
    // silently moving the reference.
    EXPECT_EQ(readerVerdict(path), c.usable);
    // Called directly because isValidDatabaseFile turns to the streaming check only when simdjson
    // gives no verdict or the file does not fit in memory, which would leave it untried on most
    // rows.
    EXPECT_EQ(isValidDatabaseStream(path), c.usable);
    EXPECT_EQ(isValidDatabaseFile(path), c.usable);
    // simdjson reads beyond the end of the text, and so does the check's own escape scan, so the
    // row is copied into a buffer with the padding both rely on.
    const simdjson::padded_string text(c.text);
    const auto alone = usableDatabaseText(text);
    // For a usable row the presence of a verdict must match `decides`. The byte-order mark row
    // expects none, since simdjson refuses that text.
    if (c.usable) {
      EXPECT_EQ(alone.has_value(), c.decides);
    }
    // A verdict is final for isValidDatabaseFile, which then skips the streaming check, so a wrong
    // one would go uncorrected. Version 2 gives false here, whereas bad UTF-8 gives no verdict at
    // all.
    if (alone) {
      EXPECT_EQ(*alone, c.usable);
    }
    // Checking must leave the file's bytes as they were.
    EXPECT_EQ(dir.get("service.json"), c.text);
  }
}

TEST(DatabaseCheck, UnreadableFilesAreNotUsable) {
  testing::ScratchFolder dir;
  // A missing copy is an ordinary "not usable", not an error, so that the backup can be tried.
  EXPECT_FALSE(isValidDatabaseFile(dir.path("missing.json")));
  EXPECT_FALSE(isValidDatabaseStream(dir.path("missing.json")));
  // A folder is no damaged database: it ends the launch, naming it.
  for (const auto check : {isValidDatabaseFile, isValidDatabaseStream}) {
    // An error that allows no fallback has to leave the check as an exception. Answering false
    // would let the backup stand in for something that is not a damaged copy.
    EXPECT_EQ(testing::failureKind([&] { check(dir.root()); }),
              ErrorKind::kUnsafe);
  }
}

// A database rewritten, cut short and grown while it is checked: each
// check gives a verdict, and never brings the process down.
TEST(DatabaseCheck, FileChangingWhileCheckedIsNoFault) {
  testing::ScratchFolder dir;
  const std::string whole = largeDatabase("{}");
  const std::string path = dir.put("service.json", whole);
  // Shared by the two threads without a lock, hence atomic.
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    // Opened without O_TRUNC and written in place, so the checks meet changes to the very file
    // they have open, not a replacement under the same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Round 0 cuts the file to nothing, round 1 to 7919 bytes, round 2 to 15838, and so on,
    // wrapping at the full size. `stop` is read only between rounds, after the text has been
    // written back from offset 0.
    for (std::size_t round = 0; !stop; ++round) {
      (void)::ftruncate(fd, static_cast<off_t>(round * 7919 % whole.size()));
      (void)::pwrite(fd, whole.data(), whole.size(), 0);
    }
    ::close(fd);
  });
  // The verdict is ignored because either answer may be right, depending on what the read caught.
  // What counts is that a cut or mixed text is treated as damage and not thrown.
  for (int i = 0; i < 100; ++i) EXPECT_NO_THROW(isValidDatabaseFile(path));
  stop = true;
  // Waits for the last round to write the text back; without it the check below could still meet a
  // shortened file. The thread also uses locals of this test by reference, so it has to end before
  // they do.
  changer.join();
  EXPECT_TRUE(isValidDatabaseFile(path));  // whole again at the end
}

TEST(DatabaseCheck, FallsBackToTheBackupLikeTheReader) {
  const char* const sound = R"({"version": 1, "accounts": {}})";
  // Well-formed JSON of the wrong shape, so it is the usability rule that rejects it and not the
  // parser. The last pair of cases, an empty text and "[", covers texts that do not parse.
  const char* const broken = R"({"version": 1, "accounts": []})";
  struct Case {
    const char* database;  // nullptr: no such file
    const char* backup;
  };
  // In the first two pairs the database decides, in the next two the backup does, and in the last
  // four neither copy is usable.
  const Case cases[] = {
      {sound, nullptr}, {sound, broken},   {broken, sound},   {nullptr, sound},
      {broken, broken}, {broken, nullptr}, {nullptr, broken}, {"", "["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.database ? c.database : "-") + " / " +
                 (c.backup ? c.backup : "-"));
    testing::ScratchFolder dir;
    const std::string path = dir.path("service.json");
    // Compared with nullptr rather than tested for content: "" is a case of its own, an empty file
    // that exists.
    if (c.database != nullptr) dir.put("service.json", c.database);
    if (c.backup != nullptr) dir.put("service.json.bak", c.backup);
    // Taken once both files are in place, so the comparison at the end covers the reader and the
    // check together: neither may repair, replace or add a file.
    const auto before = dir.snapshot();
    bool reader_passes = true;
    try {
      testing::readDatabase(path);
    } catch (const LaunchError&) {
      reader_passes = false;
    }
    // Compared in both directions: the check may return only where the reader passed, and may
    // throw only where it failed, with the message that speaks for both copies.
    try {
      testing::checkDatabase(path);
      EXPECT_TRUE(reader_passes);
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.description, kInvalidDatabase);
      EXPECT_FALSE(reader_passes);
    }
    EXPECT_EQ(dir.snapshot(), before);
  }
}

TEST(DatabaseCheck, OpensTheBackupOnlyWhenTheDatabaseFails) {
  testing::ScratchFolder dir;
  const std::string database =
      dir.put("service.json", R"({"version": 1, "accounts": {}})");
  // Deliberately broken, although a sound database means it should not even be opened.
  const std::string backup = dir.put("service.json.bak", "{");
  EXPECT_FALSE(
      testing::opensDuring(backup, [&] { testing::checkDatabase(database); }));
  // The roles are swapped: the database is now cut short, so the choice has to move on to the
  // backup, which is made sound so that the check has a usable copy to settle on.
  dir.put("service.json", "{");
  dir.put("service.json.bak", R"({"version": 1, "accounts": {}})");
  EXPECT_TRUE(
      testing::opensDuring(backup, [&] { testing::checkDatabase(database); }));
}

}  // namespace
}  // namespace kestrune
