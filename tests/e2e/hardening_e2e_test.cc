// The launcher under pressure: many launchers at once on one save, and a
// careless parent that leaves descriptors open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "support/tmpfs.h"

namespace kestrune::e2e {
namespace {

using Json = nlohmann::json;

TEST(HardeningE2E, ManyLaunchersAtOnceStartExactlyOneService) {
  Sandbox box;
  constexpr int kLaunchers = 8;
  constexpr int kRounds = 3;
  const std::string log = box.multiplayer + "/service.log";
  // The rounds share one sandbox and one log, so the count of start lines is cumulative and only
  // its growth tells what a round started.
  size_t services_before = 0;
  for (int round = 0; round < kRounds; ++round) {
    // All eight are started before the first is awaited, so that they compete for the same save.
    std::vector<Launch> launches;
    for (int i = 0; i < kLaunchers; ++i) {
      launches.push_back(box.launch({"--no-ui", "--service-only"}));
    }
    for (const Launch& launch : launches) {
      const Result result = finish(launch, std::chrono::seconds(90));
      EXPECT_EQ(result.status, 0) << "round " << round << ": " << result.err;
      // A launcher that finds another's service must print the same ready line as the one that
      // started it.
      EXPECT_EQ(result.out, readyLine(box)) << "round " << round;
    }
    const size_t services = stubStarts(log).size();
    EXPECT_EQ(services - services_before, 1u) << "round " << round;
    services_before = services;
    // Otherwise the next round could reuse this service and its difference would be 0 instead of
    // 1.
    box.stopService();
  }
}

TEST(HardeningE2E, ChildrenInheritOnlyTheStandardDescriptors) {
  Sandbox box;
  // Close-on-exec keeps this descriptor itself out of the launcher; only its copies at 7 and 9 get
  // there, because dup2 clears the flag on a copy.
  const int stray = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stray, 0);
  const Launch launch =
      box.launch({"--no-ui", "--two-clients"},
                 {{"KESTRUNE_STUB_LIST_FDS", "1"}}, {{stray, 7}, {stray, 9}});
  ::close(stray);
  const Result r = finish(launch);
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<Json> starts = stubStarts(box.multiplayer + "/service.log");
  const std::string client_log = box.multiplayer + "/client.log";
  const std::string second_log = box.multiplayer + "/second-client.log";
  // The launcher's exit does not prove that both clients have logged their start yet, so their
  // logs are polled.
  ASSERT_TRUE(waitFor(
      [&] {
        return !stubStarts(client_log).empty() &&
               !stubStarts(second_log).empty();
      },
      std::chrono::seconds(10)));
  for (const std::string& log : {client_log, second_log}) {
    const auto lines = stubStarts(log);
    starts.insert(starts.end(), lines.begin(), lines.end());
  }
  // One service and two clients, each with one start line.
  ASSERT_EQ(starts.size(), 3u);
  for (const Json& start : starts) {
    ASSERT_TRUE(start.contains("descriptors")) << start.dump();
    std::vector<std::string> fds;
    // A Json object iterates in key order, so the names can be compared with a sorted list; a
    // leaked 7 or 9 would show up as an extra element.
    for (const auto& [fd, target] : start["descriptors"].items())
      fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}))
        << start.value("mode", "") << ": " << start["descriptors"].dump();
  }
}

// A save of about `bytes` with synthetic accounts, so the cleanup rewrites it.
std::string betaDatabase(size_t bytes) {
  Json accounts = Json::object();
  // Roughly 250 bytes an account pair; sized up front, not by dumping.
  for (size_t i = 0; i * 250 < bytes; ++i) {
    // For 307200 bytes the loop runs for i = 0 to 1228, which gives 1229 pairs from a0 and s0 to
    // a1228 and s1228.
    const std::string n = std::to_string(i);
    accounts[std::string("a").append(n)] = {
        {"profile", {{"credits", 100}, {"bio", std::string(200, 'x')}}}};
    accounts[std::string("s").append(n)] = {{"is_test", true}};
  }
  return Json({{"version", 1}, {"accounts", accounts}}).dump();
}

// Names in `folder` that end in ".tmp"; an empty result means that no temporary file was left
// there.
std::vector<std::string> auxiliaryFiles(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : listFolder(folder)) {
    if (name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

TEST(HardeningE2E, FullDiskDuringTheCleanupKeepsTheDatabase) {
  // This size sets the disk's: at 3.6 times the database, three whole copies fit and 0.6 of one
  // remains for the rewrite.
  const std::string database = betaDatabase(size_t{300} * 1024);
  // Room for the database and its two backup copies, not for a rewrite.
  kestrune::testing::ScopedTmpfs disk(
      std::to_string(database.size() * 36 / 10));
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  Sandbox box;
  // Only the save lies on the small disk. The box keeps its package in the ordinary temporary
  // folder, so the copied programs take none of the measured room.
  const std::string root = disk.path() + "/save";
  const std::string multiplayer = root + "/kestrune/multiplayer";
  writeFile(multiplayer + "/service.json", database);

  const Result r =
      box.run({"--no-ui", "--service-only"}, {{"KESTRUNE_USER_DATA", root}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The rewrite fails, not one of the backup copies before it.
  EXPECT_NE(r.err.find("Could not write " + multiplayer +
                       "/service.json: No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  // The first newline is also the last character, so the message is a single, terminated line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
  EXPECT_EQ(readFile(multiplayer + "/service.json"), database);
  EXPECT_EQ(auxiliaryFiles(multiplayer), std::vector<std::string>{});
  // The marker stands for a finished migration, so a failed one must not leave it.
  EXPECT_FALSE(exists(multiplayer + "/beta-v2-migration.json"));
  EXPECT_FALSE(exists(multiplayer + "/service-process.json"));
}

TEST(HardeningE2E, ReadOnlySaveFailsClearlyAndChangesNothing) {
  kestrune::testing::ScopedTmpfs disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  Sandbox box;
  const std::string root = disk.path() + "/save";
  const std::string multiplayer = root + "/kestrune/multiplayer";
  const std::string access =
      R"({"token": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "version": 1})";
  // Both files have to be written before the remount below, after which the test cannot write here
  // either.
  writeFile(multiplayer + "/local-access.json", access);
  writeFile(root + "/kestrune/profile.json", "{}");
  ASSERT_TRUE(disk.setReadOnly(true));

  const Result r = box.run({"--no-ui"}, {{"KESTRUNE_USER_DATA", root}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(multiplayer), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
  // An exact listing, so a lock, temporary or backup file left beside the token would fail the
  // test too.
  EXPECT_EQ(listFolder(multiplayer),
            std::vector<std::string>{"local-access.json"});
  EXPECT_EQ(readFile(multiplayer + "/local-access.json"), access);
  ASSERT_TRUE(disk.setReadOnly(false));
}

}  // namespace
}  // namespace kestrune::e2e
