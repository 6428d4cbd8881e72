/*
 * Checks how a launch picks between service.json and service.json.bak, from the rule for one
 * parsed copy up to real files on disk. The first test judges parsed JSON alone, and the second
 * feeds chooseDatabase a scripted judge, so every outcome can be staged without files. The rest
 * put real files, pipes, folders and links in a scratch folder, run the readers on them and
 * compare the folder's state before and after. A damaged or missing database hands over to the
 * backup, while an unsafe or unopenable copy ends the launch.
 */
#include "save/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "files/file_manager.h"
#include "save/database_check.h"
#include "support/database_oracle.h"
#include "support/error_kind.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

// The two sound texts hold different accounts, so a comparison of the parsed result shows which
// copy was read, even where 1 and 1.0 compare as equal.
constexpr const char* kSound = R"({"version": 1, "accounts": {"a": {"x": 1}}})";
constexpr const char* kSoundBackup = R"({"version": 1.0, "accounts": {}})";

TEST(UsableDatabase, VersionOneAndAccountsOfObjects) {
  // The number 1.0 counts as the integer 1 and the string "1" does not. Unknown members such as
  // "matches" are ignored, and one account that is no object spoils the whole copy, as "b": 3 does
  // beside a sound "a".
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

// The one rule by which every step picks a copy, over every way a copy can
// be judged: what is chosen, or the failure that stops the step, and which
// copies were looked at.
TEST(ChooseDatabase, TheBackupStandsInOnlyForAMissingOrDamagedDatabase) {
  // Unscoped, so that a value converts to an integer when the trace below prints it: a damaged
  // database with an unsafe backup shows as "1 5".
  enum Judged { kUsable, kDamaged, kMissing, kUnparsed, kIo, kUnsafe };
  const auto judge = [](Judged judged, const std::string& path) {
    // The failing cases have no break because the fail helpers leave by throwing; control must not
    // run from one case into the next.
    switch (judged) {
      case kUsable:
        return true;
      case kDamaged:
        return false;
      case kMissing:
        failWithCode(ENOENT, "Could not open " + path);
      case kUnparsed:
        fail(ErrorKind::kMalformed, "Could not parse " + path);
      case kIo:
        failWithCode(EACCES, "Could not open " + path);
      case kUnsafe:
        fail(ErrorKind::kUnsafe, path + " is not a regular file");
    }
    return false;
  };
  using C = DatabaseChoice;
  // Where `choice` is set, `kind` is left at its zero value and is not looked at.
  struct Case {
    Judged database;
    Judged backup;
    std::optional<C> choice;  // nothing: the step stops with `kind`
    ErrorKind kind;
    bool backup_judged;
  };
  // Only two missing copies count as absent; one missing and one damaged, in either order, is
  // unusable. The first row gives the backup a failure that would stop the step if it were judged,
  // so it also shows that a usable database is enough.
  const Case cases[] = {
      {kUsable, kIo, C::kDatabaseItself, {}, false},
      {kDamaged, kUsable, C::kBackup, {}, true},
      {kUnparsed, kUsable, C::kBackup, {}, true},
      {kMissing, kUsable, C::kBackup, {}, true},
      {kMissing, kMissing, C::kAbsent, {}, true},
      {kDamaged, kMissing, C::kUnusable, {}, true},
      {kMissing, kDamaged, C::kUnusable, {}, true},
      {kDamaged, kUnparsed, C::kUnusable, {}, true},
      {kIo, kUsable, std::nullopt, ErrorKind::kIo, false},
      {kUnsafe, kUsable, std::nullopt, ErrorKind::kUnsafe, false},
      {kDamaged, kIo, std::nullopt, ErrorKind::kIo, true},
      {kMissing, kUnsafe, std::nullopt, ErrorKind::kUnsafe, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.database << " " << c.backup);
    std::vector<std::string> judged;
    // The path is recorded before the judging, since judge may throw and a copy that failed must
    // still appear in the list.
    const auto usable = [&](const std::string& path) {
      judged.push_back(path);
      return judge(path == "/s/service.json" ? c.database : c.backup, path);
    };
    if (c.choice) {
      EXPECT_EQ(chooseDatabase("/s/service.json", usable), *c.choice);
    } else {
      EXPECT_EQ(testing::failureKind(
                    [&] { chooseDatabase("/s/service.json", usable); }),
                c.kind);
    }
    std::vector<std::string> expected = {"/s/service.json"};
    if (c.backup_judged) expected.emplace_back("/s/service.json.bak");
    // Comparing whole vectors checks the order too, and that no copy was judged twice.
    EXPECT_EQ(judged, expected);
  }
}

TEST(ReadDatabase, FallsBackToTheBackupAndWritesNothing) {
  struct Case {
    const char* label;
    const char* database;  // nullptr: no such file
    const char* backup;
    const char* result;  // nullptr: both refused
  };
  // A null pointer leaves the file out, while "" creates an empty one, which exists but does not
  // parse. With neither file present the reader still refuses with kInvalidDatabase.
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
    testing::ScratchFolder dir;
    if (c.database != nullptr) dir.put("service.json", c.database);
    if (c.backup != nullptr) dir.put("service.json.bak", c.backup);
    // Taken after both files are in place, so any difference later comes from the reader.
    const auto before = dir.snapshot();
    if (c.result != nullptr) {
      EXPECT_EQ(testing::readDatabase(dir.path("service.json")),
                Json::parse(c.result));
    } else {
      try {
        testing::readDatabase(dir.path("service.json"));
        // Reached only when nothing was thrown; without it a reader that accepted two broken
        // copies would pass unnoticed.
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
  const std::string backup = dir.put("service.json.bak", "unreadable");
  EXPECT_FALSE(
      testing::opensDuring(backup, [&] { testing::readDatabase(database); }));
  // The database now parses but is not usable, so the backup has to be opened. This also shows
  // that opensDuring can see such an open, without which the expectation above would prove little.
  dir.put("service.json", R"({"version": 2})");
  dir.put("service.json.bak", kSoundBackup);
  EXPECT_TRUE(
      testing::opensDuring(backup, [&] { testing::readDatabase(database); }));
}

// A pipe, a folder or a dangling link where a copy belongs is no damaged
// copy: falling back past it would start the service on a store it cannot
// load. Both readers end the launch, naming it, and change nothing.
TEST(ReadDatabase, SomethingElseInPlaceOfACopyEndsTheLaunch) {
  // Each text does double duty: it labels the trace and is the middle of the expected error
  // message.
  const std::pair<const char*, std::function<void(const std::string&)>>
      kinds[] = {
          {"a named pipe, not a regular file.",
           [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
          {"a folder, not a regular file.",
           [](const std::string& p) { std::filesystem::create_directory(p); }},
          {"a symbolic link whose target does not exist.",
           [](const std::string& p) {
             // The target is never created, which leaves the link dangling.
             std::filesystem::create_symlink(p + ".missing", p);
           }},
      };
  const std::pair<const char*, std::function<void(const std::string&)>>
      readers[] = {
          {"readDatabase",
           [](const std::string& p) { testing::readDatabase(p); }},
          {"checkDatabase",
           [](const std::string& p) { testing::checkDatabase(p); }},
      };
  for (const auto& [what, make] : kinds) {
    for (const auto& [reader, read] : readers) {
      for (const char* hostile : {"service.json", "service.json.bak"}) {
        SCOPED_TRACE(std::string(reader) + ", " + hostile + " is " + what);
        testing::ScratchFolder dir;
        // Converted to a string so that the characters are compared and not the pointers.
        const bool database_hostile = std::string(hostile) == "service.json";
        // The other copy is sound where it is read first, broken otherwise.
        if (database_hostile) {
          dir.put("service.json.bak", kSoundBackup);
        } else {
          dir.put("service.json", R"({"version": 2})");
        }
        make(dir.path(hostile));
        const auto before = dir.snapshot();
        try {
          // Nothing ever writes to the pipe, so a reader that opened it in the ordinary blocking
          // way would hang here instead of failing.
          read(dir.path("service.json"));
          ADD_FAILURE() << "accepted";
        } catch (const LaunchError& e) {
          EXPECT_EQ(e.kind, ErrorKind::kUnsafe);
          // For a folder in place of the database this reads "<scratch folder>/service.json is a
          // folder, not a regular file. It was left as it is."
          EXPECT_EQ(e.description, dir.path(hostile) + " is " + what +
                                       " It was left as it is.");
        }
        EXPECT_EQ(dir.snapshot(), before);
      }
    }
  }
  // A sound database never reaches its backup, whatever lies there.
  testing::ScratchFolder dir;
  dir.put("service.json", kSound);
  ::mkfifo(dir.path("service.json.bak").c_str(), 0600);
  EXPECT_EQ(testing::readDatabase(dir.path("service.json")),
            Json::parse(kSound));
  // The same pipe as backup ended the launch in the loop above, where the database was broken;
  // here it must not matter to either reader.
  EXPECT_NO_THROW(testing::checkDatabase(dir.path("service.json")));
}

// A copy the system refuses to read is no damaged copy either: falling back
// would clean and write the other copy over a database that may be sound.
TEST(ReadDatabase, ACopyTheSystemWillNotOpenEndsTheLaunch) {
  const std::pair<const char*, std::function<void(const std::string&)>>
      readers[] = {
          {"readDatabase",
           [](const std::string& p) { testing::readDatabase(p); }},
          {"checkDatabase",
           [](const std::string& p) { testing::checkDatabase(p); }},
      };
  for (const auto& [reader, read] : readers) {
    for (const char* refused : {"service.json", "service.json.bak"}) {
      SCOPED_TRACE(std::string(reader) + ", " + refused);
      testing::ScratchFolder dir;
      if (std::string(refused) == "service.json") {
        dir.put("service.json.bak", kSoundBackup);
      } else {
        // An array parses but is no usable database, so the reader moves on to the backup, which
        // is the copy refused in this round.
        dir.put("service.json", "[]");
      }
      const std::string other = std::string(refused) == "service.json"
                                    ? "service.json.bak"
                                    : "service.json";
      const std::string other_before = dir.get(other);
      // A link to itself: ELOOP, whoever runs the test.
      std::filesystem::create_symlink(refused, dir.path(refused));
      try {
        read(dir.path("service.json"));
        ADD_FAILURE() << "accepted";
      } catch (const LaunchError& e) {
        // Unlike the dangling link above, which is kUnsafe, a link loop is a failed system call
        // and so kIo.
        EXPECT_EQ(e.kind, ErrorKind::kIo);
        EXPECT_EQ(e.description, "Could not open " + dir.path(refused) +
                                     ": Too many levels of symbolic links");
      }
      // read_symlink returns the stored target without following it, so it works on a loop and
      // shows that the link was neither replaced nor removed.
      EXPECT_EQ(std::filesystem::read_symlink(dir.path(refused)), refused);
      EXPECT_EQ(dir.get(other), other_before);
    }
  }
}

}  // namespace
}  // namespace kestrune
