/*
 * Runs the backup on temporary saves and compares the files before and after. The tests cover what
 * is copied and recorded, that the changes are flushed, that an existing marker stops the run, and
 * that a failed copy leaves no marker. Since fill() writes each file's own name into it, a copy
 * that ends up under the wrong name shows in its content.
 */
#include "migration/pre_migration_backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "files/file_manager.h"
#include "files/json_document.h"
#include "support/entry_watch.h"
#include "support/error_kind.h"
#include "support/test_save.h"

namespace kestrune {
namespace {

using testing::TestSave;
using Names = std::vector<std::string>;

const Names kMultiplayerFiles = {
    "service.json",        "service.json.bak",        "seed.json",
    "identity-v1.json",    "primary-session.json",    "second-session.json",
    "second-profile.json", "second-profile.json.bak", "local-access.json"};
const Names kGameFiles = {"profile.json", "profile.json.bak", "settings.json",
                          "settings.json.bak", "second-settings.json"};

// Fills the save with the named files, each holding its own name.
void fill(const TestSave& save, const Names& multiplayer, const Names& game) {
  for (const auto& name : multiplayer) TestSave::put(save.mp(name), name);
  for (const auto& name : game) TestSave::put(save.inGame(name), name);
}

// Takes its argument by value, so the caller's list keeps its order.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PreMigrationBackup, CopiesWhatExistsAndRecordsIt) {
  Names all = kMultiplayerFiles;
  all.insert(all.end(), kGameFiles.begin(), kGameFiles.end());
  struct Case {
    const char* what;
    Names multiplayer;
    Names game;
    Names copied;  // empty: no backup and no marker
  };
  // What decides is a profile or any multiplayer file: "settings.json" is copied beside a database
  // backup, but on its own it leads to no backup at all.
  const Case cases[] = {
      {"a profile alone", {}, kGameFiles, kGameFiles},
      {"the access file is enough",
       {"local-access.json"},
       {},
       {"local-access.json"}},
      {"a database backup, with settings",
       {"service.json.bak"},
       {"settings.json"},
       {"service.json.bak", "settings.json"}},
      {"everything", kMultiplayerFiles, kGameFiles, all},
      {"settings alone are not a save", {}, {"settings.json"}, {}},
      {"a brand-new save", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSave save;
    fill(save, c.multiplayer, c.game);
    // Files that are never part of this backup.
    TestSave::put(save.mp("launcher.lock"), "");
    TestSave::put(save.mp("service.log"), "log");
    TestSave::put(save.mp("beta-v2-migration.json"), "{}");
    // Taken after the unrelated files are in place, so a change to one of those would show up too.
    const auto before = save.snapshot();

    const MigrationOutcome outcome =
        backupBeforeLocalProfiles(save.multiplayer, save.profile);

    const std::string marker = save.mp(kLocalProfilesMarker);
    if (c.copied.empty()) {
      EXPECT_EQ(outcome.done, MigrationOutcome::Done::kNothingToKeep);
      EXPECT_TRUE(outcome.backup.empty());
      EXPECT_FALSE(TestSave::exists(save.backups));
      EXPECT_FALSE(TestSave::exists(marker));
      continue;
    }
    const Names folders = TestSave::list(save.backups);
    // Asserted, because the next line takes the first folder.
    ASSERT_EQ(folders.size(), 1u);
    const std::string backup = save.backups + "/" + folders[0];
    EXPECT_EQ(TestSave::list(backup), sorted(c.copied));
    for (const auto& name : c.copied) {
      EXPECT_EQ(TestSave::get(backup + "/" + name), name);
    }
    // Octal: the owner has full access, group and others none.
    EXPECT_EQ(TestSave::mode(backup), 0700u);

    const Json record = document::read(marker);
    EXPECT_EQ(record.size(), 3u);
    EXPECT_TRUE(record["version"].is_number_integer());
    EXPECT_EQ(record["version"], 1);
    EXPECT_EQ(record["backup"], backup);
    EXPECT_EQ(outcome.done, MigrationOutcome::Done::kNow);
    EXPECT_EQ(outcome.backup, backup);
    const std::string stamp = record["created_at"];
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)")));
    // The stamp can go into the pattern unescaped, since the match above limits it to digits,
    // hyphens, T and Z. Eight uppercase hex digits follow it in the folder's name.
    EXPECT_TRUE(std::regex_match(
        folders[0], std::regex("local-profiles-" + stamp + "-[0-9A-F]{8}")));

    // Sources are only read; the marker is the one new file.
    auto after = save.snapshot();
    // Only the marker is taken out before comparing, so this relies on snapshot() not listing the
    // backup folder.
    std::erase_if(after, [&](const auto& f) { return f.first == marker; });
    EXPECT_EQ(after, before);

    // Once the marker exists, nothing happens again.
    std::filesystem::remove_all(save.backups);
    const auto done = save.snapshot();
    // The backups are gone but the marker is still there, which shows that the marker alone
    // decides: the folder is not made again.
    EXPECT_EQ(backupBeforeLocalProfiles(save.multiplayer, save.profile).done,
              MigrationOutcome::Done::kBefore);
    EXPECT_FALSE(TestSave::exists(save.backups));
    EXPECT_EQ(save.snapshot(), done);
  }
}

// The backup folder and everything in it are on the disk, entries and all,
// before the marker that counts on them: a power cut after the marker can
// take no backup folder with it.
TEST(PreMigrationBackup, EveryFolderItChangesIsFlushed) {
  TestSave save;
  fill(save, kMultiplayerFiles, kGameFiles);
  testing::EntryWatch watch;
  {
    // The watch covers only the backup itself; fill() ran earlier, so the test's own writes are
    // not part of what it reports.
    const fm::ScopedFileSystem installed(watch);
    backupBeforeLocalProfiles(save.multiplayer, save.profile);
  }
  // Without this, a run that stopped early could pass with nothing left unflushed.
  EXPECT_TRUE(TestSave::exists(save.mp(kLocalProfilesMarker)));
  EXPECT_EQ(watch.unflushed(), std::set<std::string>{});
}

// The marker's content does not matter here: text that cannot be parsed must neither raise an
// error nor lead to a second backup.
TEST(PreMigrationBackup, AnyMarkerStopsIt) {
  TestSave save;
  fill(save, kMultiplayerFiles, kGameFiles);
  TestSave::put(save.mp(kLocalProfilesMarker), "not even JSON");
  const auto before = save.snapshot();
  backupBeforeLocalProfiles(save.multiplayer, save.profile);
  EXPECT_FALSE(TestSave::exists(save.backups));
  EXPECT_EQ(save.snapshot(), before);
}

// "service.json" is expected in the folder although "seed.json" fails, so this also fixes that the
// former is copied first and that nothing is cleaned up after the failure.
TEST(PreMigrationBackup, FailedCopyKeepsPartialBackupAndWritesNoMarker) {
  TestSave save;
  fill(save, {"service.json"}, {"profile.json"});
  // A folder where a file is expected: it is not copied.
  std::filesystem::create_directory(save.mp("seed.json"));

  EXPECT_EQ(testing::failureKind([&] {
              backupBeforeLocalProfiles(save.multiplayer, save.profile);
            }),
            ErrorKind::kUnsafe);
  EXPECT_FALSE(TestSave::exists(save.mp(kLocalProfilesMarker)));
  Names folders = TestSave::list(save.backups);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(TestSave::get(save.backups + "/" + folders[0] + "/service.json"),
            "service.json");

  // The next run starts over in a folder of its own.
  std::filesystem::remove(save.mp("seed.json"));
  backupBeforeLocalProfiles(save.multiplayer, save.profile);
  EXPECT_TRUE(TestSave::exists(save.mp(kLocalProfilesMarker)));
  folders = TestSave::list(save.backups);
  // The partial folder stays beside the new one. Both runs may fall within the same second and
  // share a stamp, so the count of two also depends on the suffix that follows it.
  ASSERT_EQ(folders.size(), 2u);
}

}  // namespace
}  // namespace kestrune
