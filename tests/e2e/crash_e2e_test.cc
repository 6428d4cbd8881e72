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
#include <sstream>
#include <thread>

#include "e2e/harness.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A save of a few megabytes: real and synthetic accounts, open wagers
// between them, settled matches with their ledger, messages, invitations,
// operations, and a seed manifest with test accounts.
Json betaDatabase(int players) {
  Json accounts = Json::object();
  Json matches = Json::object();
  Json ledger = Json::array();
  Json messages = Json::object();
  Json invitations = Json::object();
  Json operations = Json::object();
  for (int i = 0; i < players; ++i) {
    const std::string a = "a" + std::to_string(i);
    const std::string s = "s" + std::to_string(i);
    const std::string m = "m" + std::to_string(i);
    accounts[a] = {{"profile",
                    {{"credits", 1000 + i},
                     {"profile_name", "Driver " + std::to_string(i)},
                     {"vehicle_instances",
                      {{"v" + std::to_string(i), {{"active_race", true}}}}}}},
                   {"match_id", m},
                   {"blocked", {s, "a" + std::to_string((i + 1) % players)}},
                   {"active_test_racer_id", s}};
    if (i % 4 == 0) {
      accounts[s] = {{"is_test", true}, {"profile", {{"credits", 5}}}};
      matches[m] = {
          {"players", {a, s}},
          {"type", "wager"},
          {"stake", 25},
          {"distance", "quarter_mile"},
          {"cars", {{a, {{"instance_id", "v" + std::to_string(i)}}}}}};
      invitations["i" + std::to_string(i)] = {{"sender_id", a},
                                              {"recipient_id", s}};
      operations[s + ":rename"] = {{"at", 1.5}};
    } else {
      const std::string other = "a" + std::to_string((i + 1) % players);
      matches[m] = {
          {"players", {a, other}}, {"settled", true}, {"status", "done"}};
      ledger.push_back({{"id", "settle:" + m},
                        {"type", "race"},
                        {"credits", {{a, 10}}},
                        {"created_at", 1700000000.25}});
    }
    messages[a] = Json::array(
        {{{"sender_id", "s" + std::to_string(i - i % 4)}, {"text", "gg"}},
         {{"sender_id", a}, {"text", "rematch?"}}});
    operations[a + ":settings"] = {{"big", 18446744073709551615ull}};
  }
  return {{"version", 1},
          {"accounts", accounts},
          {"matches", matches},
          {"ledger", ledger},
          {"messages", messages},
          {"invitations", invitations},
          {"operations", operations}};
}

// The document without the times the settlement stamps.
Json withoutTimes(Json value) {
  if (value.is_object()) {
    value.erase("settled_at");
    value.erase("created_at");
    for (auto& member : value) member = withoutTimes(std::move(member));
  } else if (value.is_array()) {
    for (auto& element : value) element = withoutTimes(std::move(element));
  }
  return value;
}

Json load(const std::string& path) { return Json::parse(readFile(path)); }

// Every service the stand-in engine started for this save, by its log.
void stopEveryService(const Sandbox& box) {
  const std::string log = box.multiplayer + "/service.log";
  if (!exists(log)) return;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) {
    const Json start = Json::parse(line, nullptr, false);
    if (start.is_object() && start.value("mode", "") == "service") {
      terminate(start.value("pid", 0));
    }
  }
}

class CrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = new Json(betaDatabase(3000));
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
