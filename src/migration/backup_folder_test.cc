/*
 * Pins down the stamp's format, the folder names, the permissions and the copying, using fixed
 * times and a TestSave. The folder tests create a real backup folder and then look at what is on
 * disk. Random parts are checked by pattern and by being distinct, since their values cannot be
 * predicted.
 */
#include "migration/backup_folder.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "files/file_manager.h"
#include "support/error_kind.h"
#include "support/test_save.h"

namespace kestrune {
namespace {

using testing::TestSave;

TEST(BackupStamp, UtcWithoutFractionOrColons) {
  using namespace std::chrono;
  // 2026-03-04T05:06:07.890Z
  const sys_time<milliseconds> time = sys_days{year{2026} / 3 / 4} + hours{5} +
                                      minutes{6} + seconds{7} +
                                      milliseconds{890};
  // The 890 milliseconds are dropped, not rounded up to second 08.
  EXPECT_EQ(backupStamp(time), "2026-03-04T05-06-07Z");
  EXPECT_EQ(backupStamp(sys_days{year{1999} / 12 / 31} + hours{23} +
                        minutes{59} + seconds{59}),
            "1999-12-31T23-59-59Z");
  // This overload reads the clock, so only the shape of its result can be checked.
  EXPECT_TRUE(std::regex_match(
      backupStamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)")));
}

TEST(BackupFolders, NamesCarryStampAndFreshUpperHex) {
  const std::string stamp = "2026-03-04T05-06-07Z";
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    const std::string name = backupFolderName("local-profiles-", stamp);
    EXPECT_TRUE(std::regex_match(
        name, std::regex("local-profiles-2026-03-04T05-06-07Z-[0-9A-F]{8}")))
        << name;
    names.insert(name);
  }
  // Eight hexadecimal digits give 2^32 values, so a chance repeat among the 190 pairs of 20 names
  // is less likely than one in twenty million.
  EXPECT_EQ(names.size(), 20u);  // two runs in one second stay apart
  // An empty prefix adds no separator, so the name starts with the stamp itself.
  EXPECT_TRUE(std::regex_match(backupFolderName("", stamp),
                               std::regex(stamp + "-[0-9A-F]{8}")));
}

TEST(BackupFolders, CreatedPrivateWithTheBackupFolder) {
  TestSave save;
  const std::string folder =
      createBackupFolder(save.multiplayer, "", "2026-03-04T05-06-07Z");
  EXPECT_EQ(paths::parent(folder), save.backups);
  EXPECT_EQ(folder[0], '/');
  // The parent is checked too, because creating the new folder also creates "beta-backups" with
  // the same mode.
  EXPECT_EQ(TestSave::mode(save.backups), 0700u);
  EXPECT_EQ(TestSave::mode(folder), 0700u);
  EXPECT_TRUE(TestSave::list(folder).empty());
}

TEST(BackupFolders, CopiesOnlyWhatExistsAndNeverOverwrites) {
  TestSave save;
  TestSave::put(save.mp("a.json"), "A");
  TestSave::put(save.inGame("b.json"), "B");
  const std::string folder =
      createBackupFolder(save.multiplayer, "x-", "2026-03-04T05-06-07Z");
  copyExisting({{save.mp("a.json"), "a.json"},
                {save.mp("missing.json"), "missing.json"},
                {save.inGame("b.json"), "renamed.json"}},
               folder);
  // The absent source leaves no entry, and "b.json" appears under the name given in its
  // BackupSource, not its own.
  EXPECT_EQ(TestSave::list(folder),
            (std::vector<std::string>{"a.json", "renamed.json"}));
  EXPECT_EQ(TestSave::get(folder + "/renamed.json"), "B");
  EXPECT_EQ(TestSave::mode(folder + "/a.json"), 0600u);

  // The source now differs from its earlier copy, so an overwrite would show as "changed" where
  // the last check expects "A".
  TestSave::put(save.mp("a.json"), "changed");
  EXPECT_EQ(testing::failureKind([&] {
              copyExisting({{save.mp("a.json"), "a.json"}}, folder);
            }),
            ErrorKind::kIo);
  EXPECT_EQ(TestSave::get(folder + "/a.json"), "A");
}

}  // namespace
}  // namespace kestrune
