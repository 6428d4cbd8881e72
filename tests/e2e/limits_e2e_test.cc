// The launcher under the resource limits a player's machine can set
// (`ulimit -v`, `ulimit -f`): a limit that is hit ends the launch with one
// line naming the file, and every file of the save stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/database_generator.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSmallDatabase = R"({"version": 1, "accounts": {}})";
constexpr const char* kBackup =
    R"({"version": 1, "accounts": {"old": {"profile": {"credits": 1}}}})";

// Every regular file below `root` with its content.
std::map<std::string, std::string> files(const std::string& root) {
  std::map<std::string, std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) {
      found[item.path().string()] = readFile(item.path().string());
    }
  }
  return found;
}

std::vector<std::string> auxiliaryFiles(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& [path, content] : files(root)) {
    if (path.ends_with(".tmp")) found.push_back(path);
  }
  return found;
}

// Starts each launch of `box` under the limit shim with `limit` (its flag)
// set to `bytes`.
void limit(Sandbox& box, const std::string& flag, std::size_t bytes) {
  box.runner = {KESTRUNE_LIMIT_SHIM, flag, std::to_string(bytes), "--"};
}

TEST(LimitsE2E, ADatabaseThatDoesNotFitInMemoryIsKeptAndNotReplaced) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs more address space than any "
                  "limit that shows the fault";
#endif
  // Room for the launcher and the stand-in service with a small save, not
  // for the tree of a dense 20 MB database.
  constexpr std::size_t kAddressSpace = std::size_t{64} << 20;
  const std::string dense = testing::denseLedgerDatabase(400000);

  // The limit alone does not stop a launch.
  Sandbox control;
  limit(control, "--address-space", kAddressSpace);
  writeFile(control.multiplayer + "/service.json", kSmallDatabase);
  const Result fits = control.run({"--no-ui", "--service-only"});
  ASSERT_EQ(fits.status, 0) << fits.err;

  Sandbox box;
  limit(box, "--address-space", kAddressSpace);
  const std::string database = box.multiplayer + "/service.json";
  writeFile(database, dense);
  writeFile(database + ".bak", kBackup);
  const Result r = box.run({"--no-ui", "--service-only"});
  EXPECT_EQ(r.status, 1) << "killed: " << (r.status == -1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Kestrune Beta: Could not read " + database +
                       ": Cannot allocate memory\n");
  // Neither the backup's content nor a cleaned database took its place.
  EXPECT_TRUE(readFile(database) == dense) << "the database was rewritten";
  EXPECT_EQ(readFile(database + ".bak"), kBackup);
  EXPECT_FALSE(exists(box.multiplayer + "/beta-v2-migration.json"));
  EXPECT_FALSE(exists(box.multiplayer + "/service-process.json"));
  EXPECT_EQ(auxiliaryFiles(box.save_root), std::vector<std::string>{});
}

TEST(LimitsE2E, AFileSizeLimitEndsTheLaunchAtTheFileItStops) {
  // The database is larger than the limit, so its first copy meets it.
  constexpr std::size_t kFileSize = 256 * 1024;
  const std::string dense = testing::denseLedgerDatabase(10000);
  ASSERT_GT(dense.size(), kFileSize);

  Sandbox box;
  const std::string database = box.multiplayer + "/service.json";
  writeFile(database, dense);
  writeFile(box.game_folder + "/settings.json", R"({"volume": 3})");
  const auto before = files(box.save_root);

  limit(box, "--file-size", kFileSize);
  const Result r = box.run({"--no-ui", "--service-only"});
  EXPECT_EQ(r.status, 1) << "killed: " << (r.status == -1);
  EXPECT_EQ(r.out, "");
  const std::string backups = box.game_folder + "/beta-backups/";
  EXPECT_EQ(
      r.err.rfind("Kestrune Beta: Could not write the copy " + backups, 0), 0u)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("/service.json: File too large\n")) << r.err;
  EXPECT_EQ(auxiliaryFiles(box.save_root), std::vector<std::string>{});
  // The live files are as they were; what was added lies in the backups or
  // is the lock or the launcher's log.
  for (const auto& [path, content] : files(box.save_root)) {
    if (before.contains(path)) {
      EXPECT_TRUE(content == before.at(path)) << path << " changed";
    } else {
      EXPECT_TRUE(path.starts_with(backups) ||
                  path == box.multiplayer + "/launcher.lock" ||
                  path == box.multiplayer + "/launcher.log")
          << path;
    }
  }
  EXPECT_FALSE(exists(box.multiplayer + "/local-profiles-v1-migration.json"));

  // Without the limit the next launch completes.
  box.runner.clear();
  const Result again = box.run({"--no-ui", "--service-only"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, readyLine(box));
}

}  // namespace
}  // namespace kestrune::e2e
