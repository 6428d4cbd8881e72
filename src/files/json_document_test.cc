/*
 * Checks reading and writing of whole JSON documents against real files. The reading tests put raw
 * text on disk and compare the kind, and often the exact sentence, of the failure. The writing
 * tests look at the bytes, the permissions and the names left in the folder, so that a left-over
 * auxiliary file shows up. Most tests work in a temporary folder that the fixture makes and
 * removes around each of them. The last two need a small tmpfs of their own, to meet a full disk
 * and a read-only one, and are skipped where it cannot be mounted.
 */
#include "files/json_document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "support/error_kind.h"
#include "support/files.h"
#include "support/tmpfs.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The helpers that take a full path are static, so that the captureless lambdas in the case tables
// can call them. Only `path` and `names` depend on the test's folder.
class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time apart, and the test's name keeps tests of
    // one process apart.
    dir_ = fs::temp_directory_path() /
           ("kestrune-doc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const {
    return (dir_ / name).string();
  }
  static void put(const std::string& path, const std::string& text) {
    testing::writeFile(path, text);
  }
  static std::string get(const std::string& path) {
    return testing::readFile(path);
  }
  static mode_t mode(const std::string& path) {
    return testing::fileMode(path);
  }
  // Tests compare this whole list rather than look for one name, so any unexpected entry fails
  // them, whatever it is called.
  std::vector<std::string> names() const {
    return testing::folderNames(dir_.string());
  }

  fs::path dir_;
};

TEST_F(DocumentTest, ReadRefusesWhatIsNotAnObject) {
  const std::string array = path("array.json");
  put(array, R"([{"version": 1}])");
  // An array gets through parseWith, which accepts either container at the top level, and is
  // refused afterwards by readFrom. That is why this sentence has no position in it.
  try {
    document::read(array);
    FAIL() << "array accepted";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.description, "Invalid JSON object: " + array);
  }

  // The parser's own errors, not the launcher's sentence.
  for (const std::string text : {"", "{\"a\": ", "\"just a string\"", "42",
                                 "{} trailing", "nul", "{\"n\": 1e400}"}) {
    const std::string file = path("bad.json");
    put(file, text);
    // The bare string and 42 are valid JSON, and it is the top-level rule in parseWith that
    // refuses them. 1e400 is well-formed too, but lies beyond the range of a double, whose largest
    // value is about 1.8e308.
    EXPECT_EQ(testing::failureKind([&] { document::read(file); }),
              ErrorKind::kMalformed)
        << text;
  }
  // A missing file keeps a kind of its own, so that a caller can tell absence from damage.
  EXPECT_EQ(testing::failureKind([&] { document::read(path("missing.json")); }),
            ErrorKind::kMissing);
}

// A record that only points the way is absent when missing or damaged, and
// ends the launch for anything else, as any read does.
TEST_F(DocumentTest, ASignpostIsNoneOnlyWhenMissingOrDamaged) {
  const std::string file = path("record.json");
  // `make` puts the entry at the path it is given. `failure` is the kind that must come out of
  // readSignpost, or nothing when it must return normally with no record.
  const struct {
    const char* label;
    std::function<void(const std::string&)> make;
    std::optional<ErrorKind> failure;  // nothing: no record
  } cases[] = {
      {"missing", [](const std::string&) {}, std::nullopt},
      {"not JSON", [](const std::string& p) { put(p, "{"); }, std::nullopt},
      {"an array", [](const std::string& p) { put(p, "[1]"); }, std::nullopt},
      {"a named pipe",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ErrorKind::kUnsafe},
      {"a link to itself",
       [](const std::string& p) { fs::create_symlink(p, p); }, ErrorKind::kIo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, since mkfifo and create_symlink both fail on an existing
    // name. It removes a link itself, so the link to itself is no obstacle, and a missing file is
    // no error.
    fs::remove(file);
    c.make(file);
    // The inner check runs only when readSignpost returns. When it throws, the outer one compares
    // the kind instead.
    EXPECT_EQ(testing::failureKind([&] {
                EXPECT_EQ(document::readSignpost(file), std::nullopt);
              }),
              c.failure);
  }
  fs::remove(file);
  // The counterpart of the cases above: a sound record must come back whole, or a readSignpost
  // that never found anything would pass.
  put(file, R"({"port": 42420})");
  EXPECT_EQ(document::readSignpost(file), Json({{"port", 42420}}));
}

TEST_F(DocumentTest, DepthLimit) {
  // The innermost {} is a level itself, so only depth - 1 wrappers go around it: nested(3) is
  // {"a":{"a":{}}}.
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    for (int i = 1; i < depth; ++i) text += "}";
    return text;
  };
  const std::string file = path("deep.json");
  // The two texts differ by a single level, which pins the limit from both sides: TreeBuilder
  // refuses a container only when kMaxJsonDepth others are already open.
  put(file, nested(kMaxJsonDepth));
  EXPECT_NO_THROW(document::read(file));
  put(file, nested(kMaxJsonDepth + 1));
  EXPECT_EQ(testing::failureKind([&] { document::read(file); }),
            ErrorKind::kMalformed);
  // 100001 opening brackets and no closing one: the builder stops the parse at the first bracket
  // past the limit, so the rest of the text builds nothing.
  put(file, "[" + std::string(100000, '['));
  EXPECT_EQ(testing::failureKind([&] { document::read(file); }),
            ErrorKind::kMalformed);
}

// A secret shaped like an access token, and whether any run of eight of its
// characters shows in `text`.
constexpr const char* kSecret = "c2DttlF6NQDro2KmPO1tmtOpCUGjl0guQRCgzKdjZHRu";
bool showsSecret(const std::string& text, const std::string& secret) {
  // Adding to `i` rather than subtracting from the size keeps the unsigned arithmetic from
  // wrapping when the secret is shorter than eight characters. The result is then false.
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 8)) != std::string::npos) return true;
  }
  return false;
}

// Every form of malformed text the parser refuses, with the secret where the
// parser stops: the message names the file, the line and column (or the
// byte, for a number) and the reason, and quotes nothing that was read.
TEST_F(DocumentTest, ParseErrorsNameThePlaceAndQuoteNothing) {
  using namespace std::string_literals;
  // The secret and the digits are 44 characters each, and the positions expected below are counted
  // from that. Changing the length of either, or of `head`, moves them.
  const std::string s = kSecret;
  const std::string digits = "31415926535897932384626433832795028841971693";
  const std::string head = "{\"version\": 1,\n \"token\": ";
  const std::string at = "parse error at line 2, column ";
  const std::string value = "syntax error while parsing value - ";
  struct Case {
    const char* label;
    std::string text;
    std::string message;  // after "{path}: "
  };
  const Case cases[] = {
      {"unterminated string", head + "\"" + s,
       at + "56: " + value + "invalid string: missing closing quote"},
      {"cut off in the secret", head + "\"" + s.substr(0, 30),
       at + "42: " + value + "invalid string: missing closing quote"},
      {"control character", head + "\"" + s + "\t\"}",
       at + "56: " + value +
           "invalid string: control character U+0009 (HT) must be escaped to "
           "\\u0009 or \\t"},
      // The library counts the line break as the start of the next line.
      {"line break", head + "\"" + s + "\n\"}",
       "parse error at line 3, column 0: " + value +
           "invalid string: control character U+000A (LF) must be escaped to "
           "\\u000A or \\n"},
      {"bad escape", head + "\"" + s + "\\q\"}",
       at + "57: " + value +
           "invalid string: forbidden character after backslash"},
      {"short unicode escape", head + "\"" + s + "\\u12G4\"}",
       at + "60: " + value +
           "invalid string: '\\u' must be followed by 4 hex digits"},
      {"lone surrogate", head + "\"" + s + "\\uDC00\"}",
       at + "61: " + value +
           "invalid string: surrogate U+DC00..U+DFFF must follow "
           "U+D800..U+DBFF"},
      {"invalid UTF-8", head + "\"" + s + "\xff\"}",
       at + "56: " + value + "invalid string: ill-formed UTF-8 byte"},
      {"cut-off UTF-8", head + "\"" + s + "\xc3",
       at + "57: " + value + "invalid string: ill-formed UTF-8 byte"},
      {"bare word", head + s + "}", at + "11: " + value + "invalid literal"},
      {"number too large", head + digits + "e999}",
       "parse error at byte 73: number overflow"},
      {"NUL in the string", head + "\"" + s + "\0\"}"s,
       at + "56: unexpected NUL byte"},
  };
  // ADD_FAILURE, unlike FAIL, does not leave the test, so one accepted text does not hide the
  // results of the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = path("token.json");
    put(file, c.text);
    try {
      document::read(file);
      ADD_FAILURE() << "accepted";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.kind, ErrorKind::kMalformed);
      EXPECT_EQ(e.what(), file + ": " + c.message);
      EXPECT_FALSE(showsSecret(e.what(), s));
      // The digits are checked as well because the library's message for a number too large quotes
      // the number itself.
      EXPECT_FALSE(showsSecret(e.what(), digits));
    }
    // The same for text in memory, as a reply is.
    try {
      // Both ways in share parseWith and differ only in how the text is fed to it, so the message
      // must match but for the origin in front.
      parseJson(c.text, "reply");
      ADD_FAILURE() << "accepted";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.kind, ErrorKind::kMalformed);
      EXPECT_EQ(e.what(), "reply: " + c.message);
    }
  }
}

// The JSON library alone takes a NUL byte for the end of the text, so what
// came before would pass as the whole document.
TEST_F(DocumentTest, NulByteAnywhereIsMalformed) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string text;
    std::string position;
  };
  // The s suffix keeps the bytes after \0, where a plain literal converted to a string would end.
  // Columns count bytes from 1: {"version": 1} takes 14, so a NUL after it is at 15, and the three
  // bytes of the byte-order mark put the next one at 4. In the large text, 7 + 200000 + 2 bytes
  // come first, hence 200010.
  const Case cases[] = {
      {"trailing", "{\"version\": 1}\0"s, "line 1, column 15"},
      {"then garbage", "{\"version\": 1}\0 ]]} x"s, "line 1, column 15"},
      {"after a line break", "{\"version\": 1}\n\n\0"s, "line 3, column 1"},
      {"first", "\0{\"version\": 1}"s, "line 1, column 1"},
      {"after the byte-order mark", "\xef\xbb\xbf\0{}"s, "line 1, column 4"},
      {"between tokens", "{\"version\":\0 1}"s, "line 1, column 12"},
      {"in a key", "{\"ver\0sion\": 1}"s, "line 1, column 6"},
      {"after a number", "{\"version\": 1\0}"s, "line 1, column 14"},
      {"in a literal", "{\"ok\": tr\0ue}"s, "line 1, column 10"},
      // Past the first chunk the file is read in.
      {"after a large text", "{\"a\": \"" + std::string(200000, 'x') + "\"}\0"s,
       "line 1, column 200010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message =
        "parse error at " + c.position + ": unexpected NUL byte";
    const std::string file = path("nul.json");
    put(file, c.text);
    try {
      document::read(file);
      ADD_FAILURE() << "accepted";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.kind, ErrorKind::kMalformed);
      EXPECT_EQ(e.what(), file + ": " + message);
    }
    try {
      parseJson(c.text, "reply");
      ADD_FAILURE() << "accepted";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.kind, ErrorKind::kMalformed);
      EXPECT_EQ(e.what(), "reply: " + message);
    }
  }
  // An escaped NUL is a character like any other.
  put(path("escaped.json"), R"({"a": "x\u0000y"})");
  // The escape is six plain characters in the file, so no NUL byte is met there; the string that
  // comes back holds a real one.
  EXPECT_EQ(document::read(path("escaped.json"))["a"], "x\0y"s);
}

TEST_F(DocumentTest, WriteCreatesFoldersSortsKeysAndIsRepeatable) {
  const std::string file = path("a/b/doc.json");
  const Json doc = Json::parse(
      R"({"zeta": 1, "alpha": {"y": [1, 2.5, "x"], "b": null}, "mid": true})");
  document::write(file, doc);
  const std::string first = get(file);
  EXPECT_EQ(Json::parse(first), doc);
  // The source text has zeta first and mid last, so this order can only come from sorting.
  EXPECT_LT(first.find("\"alpha\""), first.find("\"mid\""));
  EXPECT_LT(first.find("\"mid\""), first.find("\"zeta\""));
  // "mid" is neither the first nor the last key, so it has a line break before it and a comma
  // after it.
  EXPECT_NE(first.find("\n  \"mid\": true,\n"),
            std::string::npos);  // one per line
  EXPECT_EQ(mode(file), 0600u);
  // The folders it made are private, whatever the umask.
  EXPECT_EQ(mode(path("a")), 0700u);
  EXPECT_EQ(mode(path("a/b")), 0700u);

  // The second write replaces an existing file, where the first one created it. Equal bytes show
  // that the text depends on the document alone.
  document::write(file, doc);
  EXPECT_EQ(get(file), first);
  EXPECT_EQ(document::read(file), doc);
}

TEST_F(DocumentTest, WriteTightensWiderPermissions) {
  const std::string file = path("wide.json");
  put(file, "{}");
  ::chmod(file.c_str(), 0644);
  // With no mask, the mode the writer asks for is the mode the file gets. Under a mask of 077, a
  // file created as 0666 would come out as 0600 and pass by luck. The mask belongs to the whole
  // process, so it is put back before the check.
  const mode_t old_mask = ::umask(0);
  document::write(file, Json{{"k", 1}});
  ::umask(old_mask);
  EXPECT_EQ(mode(file), 0600u);
}

TEST_F(DocumentTest, FailedWriteLeavesOldFileAndNoAuxiliary) {
  const std::string file = path("keep.json");
  put(file, R"({"old": true})");
  // A string that is not UTF-8 makes the serialiser fail midway.
  Json bad = {{"a", std::string(100000, 'x')}, {"b", std::string("\xff\xfe")}};
  // Keys are written in sorted order, so the 100000 characters of "a" come before the bytes of "b"
  // that fail.
  EXPECT_ANY_THROW(document::write(file, bad));
  EXPECT_EQ(get(file), R"({"old": true})");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.json"});

  // A folder in the target's place makes the rename fail.
  const std::string folder = path("folder.json");
  // The folder inside makes the target non-empty, and finding it again afterwards shows that the
  // target was neither replaced nor emptied.
  fs::create_directories(folder + "/inside");
  EXPECT_EQ(testing::failureKind([&] {
              document::write(folder, Json{{"k", 1}});
            }),
            ErrorKind::kIo);
  EXPECT_TRUE(fs::is_directory(folder + "/inside"));
  EXPECT_EQ(names(), (std::vector<std::string>{"folder.json", "keep.json"}));
}

// A document nested `depth` levels deep, the top level counting as one.
Json nestedDocument(int depth) {
  // The empty array at the bottom counts as a level although it holds nothing, so the loop adds
  // depth - 1 objects around it.
  Json doc = Json::array();
  for (int i = 1; i < depth; ++i) doc = Json{{"a", std::move(doc)}};
  return doc;
}

// Every later read would refuse such a file: it is never written, and
// nothing at all is created for it.
TEST_F(DocumentTest, WriteRefusesWhatTheReaderWouldRefuse) {
  const std::string file = path("deep.json");
  document::write(file, nestedDocument(kMaxJsonDepth));
  EXPECT_NO_THROW(document::read(file));
  EXPECT_TRUE(document::withinDepthLimit(nestedDocument(kMaxJsonDepth)));
  // Asked directly as well, since write relies on this answer before it creates anything.
  EXPECT_FALSE(document::withinDepthLimit(nestedDocument(kMaxJsonDepth + 1)));

  put(file, R"({"old": true})");
  // One target exists and must keep its content. The other lies in a missing folder, which must
  // not be made either; the list of names at the end of the test would show it.
  for (const std::string& target : {file, path("new/deep.json")}) {
    SCOPED_TRACE(target);
    try {
      document::write(target, nestedDocument(kMaxJsonDepth + 1));
      ADD_FAILURE() << "written";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.description, "Could not write " + target +
                                   ": the document is nested more than 512 "
                                   "levels deep.");
    }
  }
  // Deeper below a wide level too, where the walk must look past siblings.
  Json wide = Json::object();
  for (int i = 0; i < 100; ++i) wide[std::to_string(i)] = i;
  // "zz" sorts after the numeric names, so the walk passes 100 scalars first. The nested part is
  // just within the limit by itself, but the object around it adds the one level too many.
  wide["zz"] = nestedDocument(kMaxJsonDepth);
  EXPECT_THROW(document::write(file, wide), LaunchError);
  EXPECT_EQ(get(file), R"({"old": true})");
  EXPECT_EQ(names(), std::vector<std::string>{"deep.json"});
}

// The serialiser's own message names no file and quotes the offending byte.
TEST_F(DocumentTest, SerialiserErrorNamesTheFileAndQuotesNothing) {
  const std::string file = path("process.json");
  const Json bad = {
      {"store_path", std::string("/home/pl\xffyer/service.json")}};
  try {
    document::write(file, bad);
    ADD_FAILURE() << "written";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.description,
              "Could not write " + file +
                  ": the document holds text that is not valid UTF-8.");
  }
  // Here the auxiliary file was already open when the writer failed, unlike for a document too
  // deep, so an empty folder shows that it was removed.
  EXPECT_TRUE(names().empty());
}

TEST_F(DocumentTest, NumbersSurviveARoundTrip) {
  const std::string file = path("numbers.json");
  // The extremes of the 64-bit integers, 2^64 - 1 and -2^63. Held as a double, the first would be
  // rounded to 2^64.
  const std::string text =
      R"({"big": 18446744073709551615, "min": -9223372036854775808, )"
      R"("frac": 1.5, "whole_float": 2.0, "tiny": 1e-300})";
  put(file, text);
  document::write(file, document::read(file));
  const Json back = document::read(file);
  EXPECT_EQ(back["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(back["min"].get<std::int64_t>(), INT64_MIN);
  // A whole number written without its ".0" would be read back as an integer, so both the type and
  // the text are checked.
  EXPECT_TRUE(back["whole_float"].is_number_float());
  EXPECT_NE(get(file).find("2.0"), std::string::npos);
  EXPECT_DOUBLE_EQ(back["tiny"].get<double>(), 1e-300);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(DocumentDiskFaults, FullDiskLeavesOldFileAndNoAuxiliary) {
  testing::ScopedTmpfs disk("256k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string file = disk.path() + "/service.json";
  const Json small = {{"version", 1}, {"accounts", Json::object()}};
  document::write(file, small);
  const std::string before = document::read(file).dump();

  Json large = small;
  // 20000 names of 64 characters are 1.28 million bytes before any key or punctuation, several
  // times the 256k of the disk.
  for (int i = 0; i < 20000; ++i) {
    large["accounts"]["account-" + std::to_string(i)] = {
        {"name", std::string(64, 'n')}};
  }
  try {
    document::write(file, large);
    FAIL() << "a write larger than the disk succeeded";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.code, ENOSPC) << e.what();
    EXPECT_EQ(e.kind, ErrorKind::kIo);
    EXPECT_NE(std::string(e.what()).find(disk.path()), std::string::npos);
  }
  EXPECT_EQ(document::read(file).dump(), before);
  // The only entry left is the document itself; a partly written auxiliary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()),
                          fs::directory_iterator()),
            1);
}

TEST(DocumentDiskFaults, ReadOnlyFolderFailsWithPlatformError) {
  testing::ScopedTmpfs disk("64k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string file = disk.path() + "/seed.json";
  document::write(file, Json{{"version", 1}});
  // Root, which the mount needs, is not held back by a folder's permission bits, but a read-only
  // mount refuses its writes too.
  ASSERT_TRUE(disk.setReadOnly(true));
  try {
    document::write(file, Json{{"version", 2}});
    FAIL() << "wrote on a read-only disk";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.code, EROFS) << e.what();
  }
  // Reading still works on the read-only disk, and gives the first version, not the second.
  EXPECT_EQ(document::read(file), Json({{"version", 1}}));
  ASSERT_TRUE(disk.setReadOnly(false));
}

}  // namespace
}  // namespace kestrune
