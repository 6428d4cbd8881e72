// Killing the launcher at any moment of a first launch on an earlier beta's
// save never tears a file: each file is either as it was or fully migrated,
// and the next launch finishes the job exactly as an uninterrupted one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "e2e/harness.h"
#include "support/database_generator.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json load(const std::string& path) { return Json::parse(readFile(path)); }

// Every service the stand-in engine started for this save, by its log.
void stopEveryService(const Sandbox& box) {
  for (const Json& start : stubStarts(box.multiplayer + "/service.log")) {
    if (start.value("mode", "") == "service") terminate(start.value("pid", 0));
  }
}

class CrashTest : public ::testing::Test {
 protected:
  // A save of a few megabytes (real and synthetic accounts, open wagers
  // between them, settled matches with their ledger, messages, invitations
  // and operations) and a seed manifest with a test account.
  static void SetUpTestSuite() {
    testing::DatabaseShape shape;
    shape.accounts = 450;
    database_ = new Json(testing::generateDatabase(shape));
    seed_ = new Json(
        {{"version", 1},
         {"accounts", {{{"id", "t1"}, {"is_test", true}}, {{"id", "p1"}}}}});
  }
  static void TearDownTestSuite() {
    delete database_;
    delete seed_;
  }

  static void layOut(const Sandbox& box) {
    writeFile(box.multiplayer + "/service.json", database_->dump(2));
    writeFile(box.multiplayer + "/seed.json", seed_->dump(2));
    writeFile(box.game_folder + "/profile.json",
              R"({"format": "kestrune.local_profile", "version": 2,)"
              R"( "payload": {"profile_name": "Rin"}})");
  }

  static Json* database_;
  static Json* seed_;
};

Json* CrashTest::database_ = nullptr;
Json* CrashTest::seed_ = nullptr;

TEST_F(CrashTest, KilledFirstLaunchLeavesWholeFilesAndResumes) {
  // The uninterrupted run gives the expected result and the time it takes.
  Json cleaned_db, cleaned_seed;
  std::chrono::milliseconds duration{};
  {
    Sandbox box;
    layOut(box);
    const auto started = std::chrono::steady_clock::now();
    const Result r = box.run({"--no-ui", "--service-only"});
    duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_EQ(r.status, 0) << r.err;
    cleaned_db = withoutTimes(load(box.multiplayer + "/service.json"));
    cleaned_seed = load(box.multiplayer + "/seed.json");
    stopEveryService(box);
  }
  const Json original_db = withoutTimes(*database_);
  ASSERT_NE(cleaned_db, original_db);
  ASSERT_NE(cleaned_seed, *seed_);

  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> delay(
      0, static_cast<int>(duration.count() * 12 / 10));
  constexpr int kKills = 12;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Sandbox box;
    layOut(box);
    const Launch launch = box.launch({"--no-ui", "--service-only"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ::kill(launch.pid, SIGKILL);
    finish(launch, std::chrono::seconds(30));
    stopEveryService(box);

    // Every document of the save is whole.
    for (const auto& entry : fs::recursive_directory_iterator(box.save_root)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") {
        EXPECT_NO_THROW(load(entry.path().string())) << entry.path();
      }
    }
    const Json db = withoutTimes(load(box.multiplayer + "/service.json"));
    const Json seed = load(box.multiplayer + "/seed.json");
    const bool db_cleaned = db == cleaned_db;
    const bool seed_cleaned = seed == cleaned_seed;
    EXPECT_TRUE(db_cleaned || db == original_db);
    EXPECT_TRUE(seed_cleaned || seed == *seed_);
    if (exists(box.multiplayer + "/beta-v2-migration.json")) {
      EXPECT_TRUE(db_cleaned && seed_cleaned);
    }

    const Result again = box.run({"--no-ui", "--service-only"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(withoutTimes(load(box.multiplayer + "/service.json")),
              cleaned_db);
    EXPECT_EQ(load(box.multiplayer + "/seed.json"), cleaned_seed);
    EXPECT_TRUE(exists(box.multiplayer + "/beta-v2-migration.json"));
    // What the killed launcher left half-written is gone.
    for (const auto& entry : fs::recursive_directory_iterator(box.save_root)) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    stopEveryService(box);
  }
}

}  // namespace
}  // namespace kestrune::e2e
