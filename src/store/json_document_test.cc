/*
 * Runs document::read and document::write against real files: what the reader refuses, how deep it
 * goes, how written files look, and what a failed write leaves behind. The failure tests rest on
 * the order inside write, which fills an auxiliary file beside the target and renames it into
 * place last. An earlier failure must therefore leave the old content and no extra name. The last
 * two tests need a small tmpfs of their own and are skipped when it cannot be mounted.
 */
#include "store/json_document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "support/files.h"
#include "support/tmpfs.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, removed afterwards. The process id and the test's name are
// both in the folder's name, so tests run at the same time in separate processes do not share
// files.
class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  std::vector<std::string> names() const {
    return testing::folderNames(dir_.string());
  }

  fs::path dir_;
};

TEST_F(DocumentTest, ReadRefusesWhatIsNotAnObject) {
  const std::string array = path("array.json");
  // Well-formed, with an array allowed at the top level by the parser, so it fails only at the
  // later check for an object.
  put(array, R"([{"version": 1}])");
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
    // The bare string and 42 parse but break the top-level rule, 1e400 does not fit a double, and
    // the others are syntax errors.
    EXPECT_THROW(document::read(file), JsonParseError) << text;
  }
  EXPECT_THROW(document::read(path("missing.json")), std::system_error);
}

TEST_F(DocumentTest, DepthLimit) {
  // Wraps an innermost {} in depth - 1 objects: nested(3) gives {"a":{"a":{}}}.
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    for (int i = 1; i < depth; ++i) text += "}";
    return text;
  };
  const std::string file = path("deep.json");
  put(file, nested(kMaxJsonDepth));
  EXPECT_NO_THROW(document::read(file));
  // One level more than the limit: the builder counts a container before opening it and refuses
  // this one.
  put(file, nested(kMaxJsonDepth + 1));
  EXPECT_THROW(document::read(file), JsonParseError);
  put(file, "[" + std::string(100000, '['));
  EXPECT_THROW(document::read(file), JsonParseError);
}

TEST_F(DocumentTest, WriteCreatesFoldersSortsKeysAndIsRepeatable) {
  const std::string file = path("a/b/doc.json");
  const Json doc = Json::parse(
      R"({"zeta": 1, "alpha": {"y": [1, 2.5, "x"], "b": null}, "mid": true})");
  document::write(file, doc);
  const std::string first = get(file);
  EXPECT_EQ(Json::parse(first), doc);
  // The input names zeta first, so keeping the order of the text would fail here.
  EXPECT_LT(first.find("\"alpha\""), first.find("\"mid\""));
  EXPECT_LT(first.find("\"mid\""), first.find("\"zeta\""));
  EXPECT_NE(first.find("\n  \"mid\": true,\n"),
            std::string::npos);  // one per line
  EXPECT_EQ(mode(file), 0600u);

  // The second write replaces an existing file and must produce the same bytes.
  document::write(file, doc);
  EXPECT_EQ(get(file), first);
  EXPECT_EQ(document::read(file), doc);
}

TEST_F(DocumentTest, WriteTightensWiderPermissions) {
  const std::string file = path("wide.json");
  put(file, "{}");
  ::chmod(file.c_str(), 0644);
  // With the umask at 0 nothing narrows a new file's mode, so 0600 has to come from write itself.
  // The umask belongs to the whole process, hence the restore straight after.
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
  // The 100000 bytes of "a" overflow the 65536-byte stream buffer, so part of the document is
  // already in the auxiliary file when "b" fails.
  EXPECT_ANY_THROW(document::write(file, bad));
  EXPECT_EQ(get(file), R"({"old": true})");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.json"});

  // A folder in the target's place makes the rename fail.
  const std::string folder = path("folder.json");
  fs::create_directories(folder + "/inside");
  // By this point the auxiliary file is complete and closed, and the cleanup still has to unlink
  // it.
  EXPECT_THROW(document::write(folder, Json{{"k", 1}}), std::system_error);
  EXPECT_TRUE(fs::is_directory(folder + "/inside"));
  EXPECT_EQ(names(), (std::vector<std::string>{"folder.json", "keep.json"}));
}

TEST_F(DocumentTest, NumbersSurviveARoundTrip) {
  const std::string file = path("numbers.json");
  const std::string text =
      R"({"big": 18446744073709551615, "min": -9223372036854775808, )"
      R"("frac": 1.5, "whole_float": 2.0, "tiny": 1e-300})";
  put(file, text);
  document::write(file, document::read(file));
  const Json back = document::read(file);
  // 2^64 - 1 fits only the unsigned type; passing through a double would round it to 2^64.
  EXPECT_EQ(back["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(back["min"].get<std::int64_t>(), INT64_MIN);
  // Written as plain 2 it would come back as an integer, so the ".0" must survive.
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
  // The names alone take 20000 * 64 = 1280000 bytes, far beyond the 262144 the disk holds, so
  // space runs out partway through the write.
  for (int i = 0; i < 20000; ++i) {
    large["accounts"]["account-" + std::to_string(i)] = {
        {"name", std::string(64, 'n')}};
  }
  try {
    document::write(file, large);
    FAIL() << "a write larger than the disk succeeded";
  } catch (const std::system_error& e) {
    // The error is raised inside the stream buffer; it arrives with its code intact because write
    // makes the stream rethrow on badbit.
    EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
    EXPECT_NE(std::string(e.what()).find(disk.path()), std::string::npos);
  }
  EXPECT_EQ(document::read(file).dump(), before);
  // The single entry is service.json, so the partly written auxiliary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()),
                          fs::directory_iterator()),
            1);
}

TEST(DocumentDiskFaults, ReadOnlyFolderFailsWithPlatformError) {
  testing::ScopedTmpfs disk("64k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string file = disk.path() + "/seed.json";
  document::write(file, Json{{"version", 1}});
  ASSERT_TRUE(disk.setReadOnly(true));
  try {
    document::write(file, Json{{"version", 2}});
    FAIL() << "wrote on a read-only disk";
  } catch (const std::system_error& e) {
    // The target's folder exists, so the first step to fail is creating the auxiliary file.
    EXPECT_EQ(e.code().value(), EROFS) << e.what();
  }
  EXPECT_EQ(document::read(file), Json({{"version", 1}}));
  ASSERT_TRUE(disk.setReadOnly(false));
}

}  // namespace
}  // namespace kestrune
