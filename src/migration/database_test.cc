/*
 * Checks which JSON counts as a usable database and how readDatabase chooses between a file and
 * its backup. The first test feeds parsed values straight to isValidDatabase; the others write
 * files into a scratch folder and watch the result, the error, the folder's contents and which
 * files get opened.
 */
#include "migration/database.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

// The two sound texts differ in their accounts, so a result shows which file it came from. The
// versions alone would not, since 1 and 1.0 compare equal as Json.
constexpr const char* kSound = R"({"version": 1, "accounts": {"a": {"x": 1}}})";
constexpr const char* kSoundBackup = R"({"version": 1.0, "accounts": {}})";

TEST(UsableDatabase, VersionOneAndAccountsOfObjects) {
  // The version is compared as a number, so 1.0 passes and "1" does not. An extra member such as
  // "matches" does no harm, but a single account that is not an object rejects the whole database.
  const std::pair<const char*, bool> cases[] = {
      {R"({"version": 1, "accounts": {}})", true},
      {R"({"version": 1.0, "accounts": {"a": {}}, "matches": 3})", true},
      {R"({"version": 2, "accounts": {}})", false},
      {R"({"version": "1", "accounts": {}})", false},
      {R"({"accounts": {}})", false},
      {R"({"version": 1})", false},
      {R"({"version": 1, "accounts": []})", false},
      {R"({"version": 1, "accounts": [{}]})", false},
      {R"({"version": 1, "accounts": {"a": {}, "b": 3}})", false},
      {R"({"version": 1, "accounts": {"a": null}})", false},
  };
  for (const auto& [text, usable] : cases) {
    EXPECT_EQ(isValidDatabase(Json::parse(text)), usable) << text;
  }
}

TEST(ReadDatabase, FallsBackToTheBackupAndWritesNothing) {
  struct Case {
    const char* label;
    const char* database;  // nullptr: no such file
    const char* backup;
    const char* result;  // nullptr: both refused
  };
  const Case cases[] = {
      {"sound database", kSound, kSoundBackup, kSound},
      {"version 2", R"({"version": 2, "accounts": {}})", kSoundBackup,
       kSoundBackup},
      {"version \"1\"", R"({"version": "1", "accounts": {}})", kSoundBackup,
       kSoundBackup},
      {"accounts an array", R"({"version": 1, "accounts": []})", kSoundBackup,
       kSoundBackup},
      {"account a number", R"({"version": 1, "accounts": {"a": 1}})",
       kSoundBackup, kSoundBackup},
      {"malformed", R"({"version": 1, "accounts": {})", kSoundBackup,
       kSoundBackup},
      {"top-level array", "[]", kSoundBackup, kSoundBackup},
      {"no database", nullptr, kSoundBackup, kSoundBackup},
      {"both broken", "[]", R"({"version": 2, "accounts": {}})", nullptr},
      {"broken, no backup", "", nullptr, nullptr},
      {"neither", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case keeps one case's files from serving as another's backup.
    testing::ScratchFolder dir;
    if (c.database != nullptr) dir.put("service.json", c.database);
    if (c.backup != nullptr) dir.put("service.json.bak", c.backup);
    const auto before = dir.snapshot();
    if (c.result != nullptr) {
      EXPECT_EQ(readDatabase(dir.path("service.json")), Json::parse(c.result));
    } else {
      // Caught by hand because the description is checked as well as the type. ADD_FAILURE does
      // not end the test, so the snapshot comparison below still runs.
      try {
        readDatabase(dir.path("service.json"));
        ADD_FAILURE() << "accepted";
      } catch (const LaunchError& e) {
        EXPECT_EQ(e.description, kInvalidDatabase);
      }
    }
    EXPECT_EQ(dir.snapshot(), before);
  }
}

TEST(ReadDatabase, OpensTheBackupOnlyWhenTheDatabaseFails) {
  testing::ScratchFolder dir;
  const std::string database = dir.put("service.json", kSound);
  // This backup is not JSON, so the first read can succeed only from the database itself.
  const std::string backup = dir.put("service.json.bak", "unreadable");
  EXPECT_FALSE(testing::opensDuring(backup, [&] { readDatabase(database); }));
  // Now the database is refused and the backup made sound, so the read returns instead of throwing
  // out of the lambda. Seeing the open here also shows that opensDuring can detect one, which
  // gives the EXPECT_FALSE above its meaning.
  dir.put("service.json", R"({"version": 2})");
  dir.put("service.json.bak", kSoundBackup);
  EXPECT_TRUE(testing::opensDuring(backup, [&] { readDatabase(database); }));
}

}  // namespace
}  // namespace kestrune
