// Save trees that an unpacked archive, a crash or another program can leave
// behind: a pipe, a device, a folder or a link where a file belongs, a disk
// that fills during the backup, auxiliary files of a killed launcher, logs
// that have grown large. The launcher never hangs on them, never changes
// anything outside the save, and leaves no cut-off file under a real name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/paths.h"
#include "e2e/harness.h"
#include "support/tmpfs.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kProfile =
    R"({"format": "kestrune.local_profile", "version": 2,
        "payload": {"profile_name": "Ada", "credits": 40}})";

// What lies at `path` without following a link: type and mode, a link's
// target, a regular file's content.
std::string entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "<nothing>";
  std::string text = std::to_string(st.st_mode);
  if (S_ISLNK(st.st_mode))
    text.append(" -> ").append(fs::read_symlink(path).string());
  if (S_ISREG(st.st_mode)) text.append(" ").append(readFile(path));
  return text;
}

// Every entry below `root`, links not followed.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> entries;
  if (!exists(root)) return entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    entries[item.path().string()] = entry(item.path().string());
  }
  return entries;
}

// Auxiliary files of the writer and the copier anywhere in the save.
std::vector<std::string> auxiliaryFiles(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& [path, what] : tree(root)) {
    if (path.ends_with(".tmp")) found.push_back(path);
  }
  return found;
}

bool isRoot() { return ::geteuid() == 0; }

// The size beyond which a log is rotated: 10 MiB.
constexpr uintmax_t kLimit = uintmax_t{10} * 1024 * 1024;

// How far earlier launches took the save, so that each file is reached by
// the step that reads or changes it.
enum class Stage {
  kFirst,       // a first launch, which takes the backups
  kCleanupDue,  // the pre-migration backup done, the cleanup not
  kMigrated,    // both one-time migrations done
};

void markStage(const Sandbox& box, Stage stage) {
  if (stage == Stage::kFirst) return;
  writeFile(box.multiplayer + "/local-profiles-v1-migration.json",
            R"({"version": 1})");
  if (stage == Stage::kCleanupDue) return;
  writeFile(box.multiplayer + "/beta-v2-migration.json", R"({"version": 2})");
}

// ---------------------------------------------------------------------------
// The table: each file of the save by what lies in its place.

enum class Kind {
  kPipe,
  kDeviceLink,
  kFolder,
  kOutsideLink,
  kDanglingLink,
  kHardLink,  // a second name of a file outside the save
};

// The report's words after "<path> is "; nullptr where the launch goes on.
struct Outcomes {
  const char* pipe;
  const char* device_link;
  const char* folder;
  const char* outside_link;
  const char* dangling_link;
  const char* hard_link;
};

constexpr const char* kPipe = "a named pipe, not a regular file.";
constexpr const char* kFolder = "a folder, not a regular file.";
constexpr const char* kToDevice =
    "a symbolic link to a device, not to a regular file.";
constexpr const char* kDangling =
    "a symbolic link whose target does not exist.";
constexpr const char* kLink =
    "a symbolic link, and the launcher changes no file through a link.";
constexpr const char* kHardLinked =
    "a file with more than one hard link, and the launcher changes no file "
    "through a link.";
constexpr const char* kLaunches = nullptr;

// Read or copied: a link to a regular file is followed, a second name is
// only read, and a rewrite replaces the name, never the file behind it.
constexpr Outcomes kRead = {kPipe,     kToDevice, kFolder,
                            kLaunches, kDangling, kLaunches};
// Changed in place (appended to, locked, permissions set): no link at all.
constexpr Outcomes kChanged = {kPipe, kLink, kFolder,
                               kLink, kLink, kHardLinked};
// The access file is looked for first, so a dangling link is named as one.
constexpr Outcomes kAccess = {kPipe, kLink,     kFolder,
                              kLink, kDangling, kHardLinked};

struct Row {
  const char* file;  // in the game folder
  Stage stage;
  Outcomes outcomes;
  const char* content;  // sound content for the file, "" for the lock
};

const Row kRows[] = {
    {"multiplayer/local-access.json", Stage::kMigrated, kAccess,
     R"({"version": 1, "token": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})"},
    {"multiplayer/seed.json", Stage::kMigrated, kRead,
     R"({"version": 1, "accounts": []})"},
    {"multiplayer/service.json", Stage::kMigrated, kRead,
     R"({"version": 1, "accounts": {}})"},
    {"profile.json", Stage::kMigrated, kRead, kProfile},
    // Its "source_save" is filled in with the profile's path.
    {"multiplayer/identity-v1.json", Stage::kMigrated, kRead,
     R"({"version": 1})"},
    {"multiplayer/service.log", Stage::kMigrated, kChanged,
     "an earlier service\n"},
    {"multiplayer/client.log", Stage::kMigrated, kChanged,
     "an earlier client\n"},
    {"multiplayer/launcher.lock", Stage::kMigrated, kChanged, ""},
    // Records that only point the way: damaged content is no record, but
    // anything other than a file in their place ends the launch.
    {"multiplayer/service-process.json", Stage::kMigrated, kRead,
     R"({"version": 1})"},
    {"multiplayer/beta-v2-migration-pending.json", Stage::kCleanupDue, kRead,
     R"({"version": 1, "backup": "b", "removed_synthetic_ids": []})"},
    // Backup sources: the database, and a file only the backups copy.
    {"multiplayer/service.json", Stage::kFirst, kRead,
     R"({"version": 1, "accounts": {}})"},
    {"settings.json", Stage::kFirst, kRead, R"({"volume": 3})"},
};

const char* outcome(const Row& row, Kind kind) {
  switch (kind) {
    case Kind::kPipe:
      return row.outcomes.pipe;
    case Kind::kDeviceLink:
      return row.outcomes.device_link;
    case Kind::kFolder:
      return row.outcomes.folder;
    case Kind::kOutsideLink:
      return row.outcomes.outside_link;
    case Kind::kDanglingLink:
      return row.outcomes.dangling_link;
    case Kind::kHardLink:
      return row.outcomes.hard_link;
  }
  return nullptr;
}

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::kPipe:
      return "Pipe";
    case Kind::kDeviceLink:
      return "DeviceLink";
    case Kind::kFolder:
      return "Folder";
    case Kind::kOutsideLink:
      return "OutsideLink";
    case Kind::kDanglingLink:
      return "DanglingLink";
    case Kind::kHardLink:
      return "HardLink";
  }
  return "";
}

class HostileSaveTree
    : public ::testing::TestWithParam<std::tuple<size_t, Kind>> {};

TEST_P(HostileSaveTree, NeverHangsAndChangesNothingOutsideTheSave) {
  const Row& row = kRows[std::get<0>(GetParam())];
  const Kind kind = std::get<1>(GetParam());
  if (kind == Kind::kDeviceLink && !isRoot()) {
    GTEST_SKIP() << "needs root to make a device for the link to point at";
  }
  Sandbox box;
  const std::string path = box.game_folder + "/" + row.file;
  const std::string profile = box.game_folder + "/profile.json";
  markStage(box, row.stage);
  if (path != profile) writeFile(profile, kProfile);

  // Outside the save: a sound file of the row's kind, a device like
  // /dev/zero, and the missing target of the dangling link.
  const std::string outside = box.root + "/outside";
  std::string content = row.content;
  if (paths::fileName(path) == "identity-v1.json") {
    content =
        Json(
            {{"version", 1}, {"account_id", "acc-1"}, {"source_save", profile}})
            .dump();
  }
  writeFile(outside + "/target", content);
  ::chmod((outside + "/target").c_str(), 0644);
  if (isRoot()) {
    ASSERT_EQ(
        ::mknod((outside + "/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  }

  fs::create_directories(paths::parent(path));
  switch (kind) {
    case Kind::kPipe:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Kind::kDeviceLink:
      fs::create_symlink(outside + "/zero", path);
      break;
    case Kind::kFolder:
      writeFile(path + "/inside", "kept");
      break;
    case Kind::kOutsideLink:
      fs::create_symlink(outside + "/target", path);
      break;
    case Kind::kDanglingLink:
      fs::create_symlink(outside + "/missing", path);
      break;
    case Kind::kHardLink:
      fs::create_hard_link(outside + "/target", path);
      break;
  }
  const auto outside_before = tree(outside);
  const std::string before = entry(path);
  const std::vector<std::string> args = {"--no-ui"};
  // A bound that guards against a hang, not a measure of time.
  const auto guard = std::chrono::seconds(10);

  const Result r = box.run(args, {}, guard);
  EXPECT_EQ(tree(outside), outside_before);
  EXPECT_EQ(auxiliaryFiles(box.save_root), std::vector<std::string>{});

  const char* what = outcome(row, kind);
  if (what == kLaunches) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, readyLine(box));
    if (row.stage == Stage::kFirst) {
      // The backup holds what the link led to, as a file of its own.
      for (const std::string& folder :
           listFolder(box.game_folder + "/beta-backups")) {
        const std::string copy = box.game_folder + "/beta-backups/" + folder +
                                 "/" + paths::fileName(path);
        if (exists(copy)) {
          EXPECT_EQ(entry(copy),
                    std::to_string(S_IFREG | 0600) + " " + content);
        }
      }
    }
    return;
  }

  const std::string line =
      "Kestrune Beta: " + path + " is " + what + " It was left as it is.\n";
  EXPECT_EQ(r.status, 1) << "ended by the guard: " << (r.status == -1);
  EXPECT_EQ(r.err, line);
  EXPECT_EQ(entry(path), before);
  if (kind == Kind::kFolder) {
    EXPECT_EQ(readFile(path + "/inside"), "kept");
  }
  // Nothing bears the file's name in a backup: /dev/zero filled none.
  for (const std::string& folder :
       listFolder(box.game_folder + "/beta-backups")) {
    EXPECT_FALSE(exists(box.game_folder + "/beta-backups/" + folder + "/" +
                        paths::fileName(path)))
        << folder;
  }

  // The lock was released: the next launcher is not blocked, and meets the
  // same file the same way.
  const Result again = box.run(args, {}, guard);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, line);
  EXPECT_EQ(tree(outside), outside_before);
}

INSTANTIATE_TEST_SUITE_P(
    ByFile, HostileSaveTree,
    ::testing::Combine(::testing::Range<size_t>(0, std::size(kRows)),
                       ::testing::Values(Kind::kPipe, Kind::kDeviceLink,
                                         Kind::kFolder, Kind::kOutsideLink,
                                         Kind::kDanglingLink, Kind::kHardLink)),
    [](const auto& test) {
      const Row& row = kRows[std::get<0>(test.param)];
      std::string name;
      for (const char c : paths::fileName(row.file)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
      }
      return name + (row.stage == Stage::kFirst ? "BackupSource" : "") +
             kindName(std::get<1>(test.param));
    });

// ---------------------------------------------------------------------------

TEST(HostileSaveE2E, ADiskThatFillsDuringTheBackupCutsOffNoCopy) {
  // A profile that fits once on the disk but not twice.
  const std::string profile =
      Json({{"format", "kestrune.local_profile"},
            {"version", 2},
            {"payload",
             {{"profile_name", "Ada"},
              {"bio", std::string(size_t{600} * 1024, 'b')}}}})
          .dump();
  kestrune::testing::ScopedTmpfs disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  Sandbox box;
  const std::string game = disk.path() + "/save/kestrune";
  writeFile(game + "/profile.json", profile);
  writeFile(game + "/settings.json", R"({"volume": 3})");

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const Result r = box.run({"--no-ui", "--service-only"},
                             {{"KESTRUNE_USER_DATA", disk.path() + "/save"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Could not write the copy " + game + "/beta-backups/"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/profile.json: No space left on device\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";

    // Each copy under its real name is whole; the cut-off one is gone.
    for (const auto& [path, what] : tree(game + "/beta-backups")) {
      if (fs::is_regular_file(path)) {
        EXPECT_EQ(readFile(path), readFile(game + "/" + paths::fileName(path)))
            << path;
      }
    }
    EXPECT_EQ(auxiliaryFiles(disk.path()), std::vector<std::string>{});
    EXPECT_FALSE(
        exists(game + "/multiplayer/local-profiles-v1-migration.json"));
    EXPECT_EQ(readFile(game + "/profile.json"), profile);
  }
}

TEST(HostileSaveE2E, AuxiliaryFilesOfAKilledLauncherAreSweptAtTheNextStart) {
  Sandbox box;
  writeFile(box.game_folder + "/profile.json", kProfile);
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  const std::string backups = box.game_folder + "/beta-backups";
  const std::vector<std::string> folders = listFolder(backups);
  ASSERT_EQ(folders.size(), 2u);

  // What a killed writer or copier leaves, and names that only look alike.
  const std::vector<std::string> stale = {".service.json.4242.0.123456.tmp",
                                          ".profile.json.17.3.999999.tmp"};
  const std::vector<std::string> alike = {
      ".service.json.tmp", "service.json.4242.0.123456.tmp",
      ".service.json.4242.0.tmp", ".service.json.4242.0.123456.tmp.keep",
      ".service.json.a.0.123456.tmp"};
  std::map<std::string, std::vector<std::string>> before;
  for (const std::string& folder :
       {box.multiplayer, backups + "/" + folders[0], backups + "/" + folders[1],
        box.game_folder}) {
    before[folder] = listFolder(folder);
    for (const std::string& name : alike) writeFile(folder + "/" + name, "x");
  }
  for (const std::string& folder : {box.multiplayer, backups + "/" + folders[0],
                                    backups + "/" + folders[1]}) {
    for (const std::string& name : stale) writeFile(folder + "/" + name, "x");
  }
  // A folder of the backups that is a link leads outside the save.
  writeFile(box.root + "/outside/" + stale[0], "someone else's");
  fs::create_directory_symlink(box.root + "/outside", backups + "/linked");

  // The service runs: this launch reuses it and writes nothing else.
  const Result r = box.run({"--no-ui", "--service-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [folder, names] : before) {
    std::vector<std::string> expected = names;
    expected.insert(expected.end(), alike.begin(), alike.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listFolder(folder), expected) << folder;
  }
  EXPECT_EQ(readFile(box.root + "/outside/" + stale[0]), "someone else's");
}

TEST(HostileSaveE2E, LogsBeyondTenMebibytesAreRotatedOnTheNextStart) {
  Sandbox box;
  const std::vector<std::string> logs = {"service.log", "client.log",
                                         "second-client.log"};
  const auto grow = [&](const std::string& text) {
    for (const std::string& log : logs) {
      const std::string path = box.multiplayer + "/" + log;
      writeFile(path, text + " " + log + "\n");
      ::chmod(path.c_str(), 0644);
      ASSERT_EQ(::truncate(path.c_str(), kLimit + 1), 0);
    }
  };

  for (const std::string text : {"first", "second"}) {
    SCOPED_TRACE(text);
    grow(text);
    const Result r = box.run({"--no-ui", "--two-clients"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& log : logs) {
      const std::string path = box.multiplayer + "/" + log;
      SCOPED_TRACE(log);
      EXPECT_EQ(fileMode(path + ".1"), 0600u);
      EXPECT_EQ(fs::file_size(path + ".1"), kLimit + 1);
      EXPECT_EQ(readFile(path + ".1").substr(0, text.size() + log.size() + 1),
                text + " " + log);
      EXPECT_EQ(fileMode(path), 0600u);
      EXPECT_LT(fs::file_size(path), kLimit);
    }
    // The clients write their line after the launcher is gone; the next
    // round rewrites their logs only once they have.
    ASSERT_TRUE(waitFor(
        [&] {
          return fs::file_size(box.multiplayer + "/client.log") > 0 &&
                 fs::file_size(box.multiplayer + "/second-client.log") > 0;
        },
        std::chrono::seconds(10)));
    // The next launch starts a new service, so it opens its log again.
    box.stopService();
  }

  // A link in place of the older log ends the launch before any rename.
  grow("third");
  const std::string older = box.multiplayer + "/service.log.1";
  fs::remove(older);
  writeFile(box.root + "/outside", "someone else's");
  fs::create_symlink(box.root + "/outside", older);
  const Result r = box.run({"--no-ui", "--service-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kestrune Beta: " + older +
                       " is a symbolic link, and the launcher changes no file "
                       "through a link. It was left as it is.\n");
  EXPECT_EQ(readFile(box.root + "/outside"), "someone else's");
  EXPECT_EQ(fs::file_size(box.multiplayer + "/service.log"), kLimit + 1);
}

}  // namespace
}  // namespace kestrune::e2e
