// The one-time beta data migration as a player meets it: a save from the
// earlier beta is backed up, loses its synthetic accounts and their open
// matches, and then starts; later launches leave it alone; a match that
// cannot be settled stops the launch with the save untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "e2e/harness.h"
#include "files/json_document.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kServiceOnly = {"--no-ui", "--service-only"};

constexpr const char* kProfile =
    R"({"format": "kestrune.local_profile", "version": 2,
        "payload": {"profile_name": "Ada", "credits": 40}})";

// A beta save: one real player in an open wager against one synthetic
// account and an open fun race against another, with their messages,
// invitations and operations, and members the launcher does not know.
constexpr const char* kBetaDatabase = R"({
  "version": 1,
  "schema_note": {"written_by": "beta-7", "counter": 18446744073709551615},
  "accounts": {
    "ada": {"profile": {"credits": 100, "xp": 12.5,
                        "vehicle_instances": {
                          "car-1": {"active_race": true, "paint": "red"},
                          "car-2": {"active_race": false}}},
            "match_id": "m-open", "blocked": ["bot-1", "bob"],
            "active_test_racer_id": "bot-1"},
    "bob": {"profile": {"credits": 7}, "muted": ["bot-2"]},
    "bot-1": {"is_test": true, "profile": {"credits": 999}},
    "bot-2": {"is_test": true, "profile": {}}
  },
  "matches": {
    "m-done": {"players": ["ada", "bob"], "settled": true, "status": "done"},
    "m-open": {"players": ["ada", "bot-1"], "type": "wager", "stake": 25,
               "cars": {"ada": {"instance_id": "car-1"}}},
    "m-fun": {"players": ["bot-2", "ada"], "distance": "mile"}
  },
  "ledger": [{"id": "settle:m-done", "type": "win", "created_at": 1.5}],
  "messages": {"ada|bot-1": [{"sender_id": "bot-1", "text": "gg"},
                             {"sender_id": "ada", "text": "gg"}]},
  "invitations": {"i-1": {"sender_id": "bot-2", "recipient_id": "ada"},
                  "i-2": {"sender_id": "bob", "recipient_id": "ada"}},
  "operations": {"bot-1:rename": {}, "ada:rename": {"to": "Ada"}}
})";

constexpr const char* kSeed =
    R"({"version": 1, "accounts": [{"id": "bot-1", "is_test": true},
                                   {"id": "ada", "token": "t"}]})";

// Every file under `root`, by path, with its content.
std::map<std::string, std::string> filesUnder(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[entry.path().string()] = readFile(entry.path().string());
    }
  }
  return files;
}

std::vector<std::string> backupFolders(const Sandbox& box) {
  const std::string folder = box.game_folder + "/beta-backups";
  return exists(folder) ? listFolder(folder) : std::vector<std::string>{};
}

void writeBetaSave(const Sandbox& box) {
  fs::create_directories(box.multiplayer);
  writeFile(box.game_folder + "/profile.json", kProfile);
  writeFile(box.game_folder + "/settings.json", R"({"volume": 3})");
  writeFile(box.game_folder + "/second-settings.json", R"({"volume": 1})");
  writeFile(box.multiplayer + "/service.json", kBetaDatabase);
  writeFile(box.multiplayer + "/seed.json", kSeed);
}

TEST(MigrationE2E, BetaSaveIsMigratedOnceAndStarts) {
  Sandbox box;
  writeBetaSave(box);
  const std::string mp = box.multiplayer;

  const Result r = box.run(kServiceOnly);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readyLine(box));
  EXPECT_EQ(r.err, "");

  // The database lost the synthetic accounts after their matches were voided.
  const Json db = document::read(mp + "/service.json");
  EXPECT_EQ(db["accounts"], Json::parse(R"({
    "ada": {"profile": {"credits": 125, "xp": 12.5,
                        "vehicle_instances": {
                          "car-1": {"active_race": false, "paint": "red"},
                          "car-2": {"active_race": false}},
                        "vehicle_profiles": {
                          "car-1": {"active_race": false, "paint": "red"},
                          "car-2": {"active_race": false}}},
            "match_id": "", "last_match_id": "m-open", "blocked": ["bob"]},
    "bob": {"profile": {"credits": 7}, "muted": []}})"));
  EXPECT_EQ(db["schema_note"], Json::parse(R"(
    {"written_by": "beta-7", "counter": 18446744073709551615})"));
  EXPECT_EQ(db["matches"]["m-done"], Json::parse(R"(
    {"players": ["ada", "bob"], "settled": true, "status": "done"})"));
  for (const char* id : {"m-open", "m-fun"}) {
    EXPECT_EQ(db["matches"][id]["status"], "void") << id;
    EXPECT_EQ(db["matches"][id]["settled"], true) << id;
  }
  EXPECT_EQ(db["matches"]["m-open"]["result"]["credits_delta"],
            Json::parse(R"({"ada": 25})"));
  EXPECT_EQ(db["matches"]["m-fun"]["result"]["distance"], "mile");
  ASSERT_EQ(db["ledger"].size(), 3u);
  EXPECT_EQ(db["ledger"][1]["id"], "settle:m-fun");
  EXPECT_EQ(db["ledger"][2]["id"], "settle:m-open");
  EXPECT_EQ(db["messages"]["ada|bot-1"],
            Json::parse(R"([{"sender_id": "ada", "text": "gg"}])"));
  EXPECT_EQ(db["invitations"], Json::parse(R"(
    {"i-2": {"sender_id": "bob", "recipient_id": "ada"}})"));
  EXPECT_EQ(db["operations"], Json::parse(R"({"ada:rename": {"to": "Ada"}})"));
  EXPECT_EQ(document::read(mp + "/seed.json")["accounts"],
            Json::parse(R"([{"id": "ada", "token": "t"}])"));

  // Two backups, each with the save as it was, and the markers naming them.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)";
  const Json first = document::read(mp + "/local-profiles-v1-migration.json");
  const Json second = document::read(mp + "/beta-v2-migration.json");
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(second["version"], 2);
  EXPECT_EQ(second["removed_synthetic_ids"],
            Json::parse(R"(["bot-1", "bot-2"])"));
  const std::string pre = first["backup"];
  const std::string cleanup = second["backup"];
  EXPECT_TRUE(
      std::regex_match(fs::path(pre).filename().string(),
                       std::regex("local-profiles-" + stamp + "-[0-9A-F]{8}")));
  EXPECT_TRUE(std::regex_match(fs::path(cleanup).filename().string(),
                               std::regex(stamp + "-[0-9A-F]{8}")));
  EXPECT_EQ(fs::path(pre).parent_path(), box.game_folder + "/beta-backups");
  EXPECT_EQ(fs::path(cleanup).parent_path(), box.game_folder + "/beta-backups");
  EXPECT_EQ(fileMode(pre), 0700u);
  EXPECT_EQ(fileMode(cleanup), 0700u);
  EXPECT_EQ(
      listFolder(pre),
      (std::vector<std::string>{"profile.json", "second-settings.json",
                                "seed.json", "service.json", "settings.json"}));
  EXPECT_EQ(listFolder(cleanup),
            (std::vector<std::string>{"profile.json", "seed.json",
                                      "service.json", "settings.json"}));
  for (const std::string& backup : {pre, cleanup}) {
    EXPECT_EQ(readFile(backup + "/service.json"), kBetaDatabase);
    EXPECT_EQ(readFile(backup + "/seed.json"), kSeed);
  }

  // The service was started on the cleaned store.
  ASSERT_TRUE(exists(mp + "/service-process.json"));
  EXPECT_NE(readFile(mp + "/service.log").find(mp + "/service.json"),
            std::string::npos);

  // Later launches, reusing the service or starting a new one, leave the
  // migrated save as it is.
  const auto isRuntimeFile = [&](const std::string& path) {
    return path.ends_with(".log") || path == mp + "/service-process.json";
  };
  const auto migrated = [&] {
    auto files = filesUnder(box.save_root);
    std::erase_if(files, [&](const auto& f) { return isRuntimeFile(f.first); });
    return files;
  };
  const auto after_first = migrated();
  const Result reuse = box.run(kServiceOnly);
  ASSERT_EQ(reuse.status, 0) << reuse.err;
  EXPECT_EQ(migrated(), after_first);

  box.stopService();
  const Result restart = box.run(kServiceOnly);
  ASSERT_EQ(restart.status, 0) << restart.err;
  EXPECT_EQ(restart.out, readyLine(box));
  EXPECT_EQ(migrated(), after_first);
  EXPECT_EQ(backupFolders(box).size(), 2u);
}

TEST(MigrationE2E, SettlementFailureLeavesTheSaveAsItWas) {
  Sandbox box;
  writeBetaSave(box);
  // A refund that would lift the balance past the limit.
  Json db = Json::parse(kBetaDatabase);
  db["accounts"]["ada"]["profile"]["credits"] = 1999999990;
  const std::string text = db.dump(1);
  writeFile(box.multiplayer + "/service.json", text);
  const auto before = filesUnder(box.save_root);

  const std::string message =
      "Kestrune Beta: Invalid reserved balance in match m-open. No migration "
      "was committed.\n";
  const std::string mp = box.multiplayer;
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    const Result r = box.run(kServiceOnly);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);

    // Every file is as it was; new are only the backups, the pre-migration
    // marker and the launcher's lock file.
    std::map<std::string, std::string> after = filesUnder(box.save_root);
    std::set<std::string> added;
    for (auto it = after.begin(); it != after.end();) {
      if (!before.contains(it->first)) {
        added.insert(it->first);
        it = after.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(after, before);
    for (const std::string& path : added) {
      EXPECT_TRUE(path.starts_with(box.game_folder + "/beta-backups/") ||
                  path == mp + "/local-profiles-v1-migration.json" ||
                  path == mp + "/launcher.lock" || path == mp + "/launcher.log")
          << path;
    }
    EXPECT_FALSE(exists(mp + "/beta-v2-migration.json"));
    EXPECT_FALSE(exists(mp + "/local-access.json"));
    EXPECT_FALSE(exists(mp + "/service-process.json"));
    EXPECT_FALSE(exists(mp + "/service.log"));
  }
  // The first launch took both backups; the second only the cleanup's, as
  // the pre-migration backup was done.
  const auto folders = backupFolders(box);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(std::count_if(folders.begin(), folders.end(),
                          [](const std::string& name) {
                            return name.starts_with("local-profiles-");
                          }),
            1);
  for (const std::string& name : folders) {
    EXPECT_EQ(
        readFile(box.game_folder + "/beta-backups/" + name + "/service.json"),
        text);
  }
}

int settlementsOf(const Json& ledger, const std::string& match) {
  int count = 0;
  for (const Json& entry : ledger) {
    count += entry.is_object() && entry.value("id", "") == "settle:" + match;
  }
  return count;
}

TEST(MigrationE2E, OperationKeyOfAMillionColonsIsKept) {
  Sandbox box;
  writeBetaSave(box);
  Json db = Json::parse(kBetaDatabase);
  const std::string colons = std::string(1000000, ':') + "x";
  db["operations"][colons] = {{"n", 1}};
  db["operations"]["bot-1::"] = Json::object();
  writeFile(box.multiplayer + "/service.json", db.dump());

  const Result r = box.run(kServiceOnly);
  ASSERT_EQ(r.status, 0) << r.err;
  const Json after = document::read(box.multiplayer + "/service.json");
  EXPECT_EQ(after["operations"],
            Json({{colons, {{"n", 1}}}, {"ada:rename", {{"to", "Ada"}}}}));
}

// Shapes that once settled a match twice, or not at all: a ledger or
// "matches" with one element that is not an object, and a doubled player.
TEST(MigrationE2E, EveryWagerIsSettledExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    int credits;  // ada's afterwards
  };
  const Case cases[] = {
      {"settled wager beside a non-object ledger element",
       [](Json& db) {
         db["matches"]["m-open"]["settled"] = true;
         db["ledger"].push_back(7);
         db["ledger"].push_back(
             {{"id", "settle:m-open"}, {"credits", {{"ada", 25}}}});
       },
       100},
      {"non-object member of matches",
       [](Json& db) { db["matches"]["m-bad"] = "bot-1"; }, 125},
      {"player listed twice",
       [](Json& db) {
         db["matches"]["m-open"]["players"] = {"ada", "bot-1", "ada"};
       },
       125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    writeBetaSave(box);
    Json db = Json::parse(kBetaDatabase);
    c.edit(db);
    writeFile(box.multiplayer + "/service.json", db.dump(2));

    const Result r = box.run(kServiceOnly);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json after = document::read(box.multiplayer + "/service.json");
    const Json& ada = after["accounts"]["ada"];
    EXPECT_EQ(ada["profile"]["credits"], c.credits);
    EXPECT_EQ(settlementsOf(after["ledger"], "m-open"), 1);
    EXPECT_EQ(settlementsOf(after["ledger"], "m-fun"), 1);
    const Json& open = after["matches"]["m-open"];
    EXPECT_EQ(open["settled"], true);
    EXPECT_FALSE(after["accounts"].contains("bot-1"));
    // Every element of the database's own is kept as read, in its place.
    for (const auto& [id, match] : db["matches"].items()) {
      if (!match.is_object()) {
        EXPECT_EQ(after["matches"][id], match) << id;
      }
    }
    for (std::size_t i = 0; i < db["ledger"].size(); ++i) {
      EXPECT_EQ(withoutTimes(after["ledger"][i]),
                withoutTimes(db["ledger"][i]));
    }
    if (c.credits != 100) {
      EXPECT_EQ(ada["match_id"], "");
      EXPECT_EQ(open["result"]["credits_delta"], Json({{"ada", 25}}));
    }
  }
}

// A ledger that records the settlement of a match still open is refused as
// before, however its other elements look: nothing is refunded twice.
TEST(MigrationE2E, SettlementEvidenceBesideANonObjectIsRefused) {
  Sandbox box;
  writeBetaSave(box);
  Json db = Json::parse(kBetaDatabase);
  db["ledger"] = {"note",
                  {{"id", "settle:m-open"}, {"credits", {{"ada", 25}}}}};
  const std::string text = db.dump(2);
  writeFile(box.multiplayer + "/service.json", text);

  const Result r = box.run(kServiceOnly);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Kestrune Beta: Match m-open has conflicting settlement evidence. "
            "Its backup is preserved; resolve the state before migration.\n");
  EXPECT_EQ(readFile(box.multiplayer + "/service.json"), text);
  EXPECT_FALSE(exists(box.multiplayer + "/beta-v2-migration.json"));
}

// A launcher stopped dead at each step of the cleanup: the next launch ends
// with the save an uninterrupted launch leaves, and a marker naming the ids
// removed and a backup that holds the database as it was.
TEST(MigrationE2E, LauncherStoppedDuringTheCleanupLeavesTheRecordWhole) {
  Json cleaned_db;
  Json cleaned_seed;
  {
    Sandbox box;
    writeBetaSave(box);
    ASSERT_EQ(box.run(kServiceOnly).status, 0);
    cleaned_db =
        withoutTimes(document::read(box.multiplayer + "/service.json"));
    cleaned_seed = document::read(box.multiplayer + "/seed.json");
  }
  const std::string record_name = "beta-v2-migration-pending.json";
  struct Case {
    const char* at;
    bool rewritten;  // the stopped launch rewrote the database
  };
  const Case cases[] = {
      {"rename:beta-v2-migration-pending.json", false},
      {"rename:service.json", false},
      {"rename:seed.json", true},
      {"rename:beta-v2-migration.json", true},
      {"unlink:beta-v2-migration-pending.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    Sandbox box;
    writeBetaSave(box);
    const std::string mp = box.multiplayer;
    const Result stopped =
        box.run(kServiceOnly, {{"LD_PRELOAD", KESTRUNE_STOP_SHIM},
                               {"STOP_SHIM_AT", c.at},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_EQ(stopped.status, -1) << "not stopped: " << stopped.err;
    EXPECT_FALSE(exists(mp + "/service-process.json"));
    std::vector<std::string> first = backupFolders(box);
    std::erase_if(first, [](const std::string& name) {
      return name.starts_with("local-profiles-");
    });
    ASSERT_EQ(first.size(), 1u);
    const std::string first_backup =
        box.game_folder + "/beta-backups/" + first[0];
    EXPECT_EQ(readFile(mp + "/service.json") == kBetaDatabase, !c.rewritten);
    if (exists(mp + "/" + record_name)) {
      EXPECT_EQ(fileMode(mp + "/" + record_name), 0600u);
      EXPECT_EQ(document::read(mp + "/" + record_name),
                Json({{"version", 1},
                      {"backup", first_backup},
                      {"removed_synthetic_ids", {"bot-1", "bot-2"}}}));
    }

    const Result again = box.run(kServiceOnly);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(withoutTimes(document::read(mp + "/service.json")), cleaned_db);
    EXPECT_EQ(document::read(mp + "/seed.json"), cleaned_seed);
    EXPECT_FALSE(exists(mp + "/" + record_name));
    const Json marker = document::read(mp + "/beta-v2-migration.json");
    EXPECT_EQ(marker["removed_synthetic_ids"], Json({"bot-1", "bot-2"}));
    const std::string backup = marker["backup"];
    EXPECT_EQ(readFile(backup + "/service.json"), kBetaDatabase);
    // The launch that removed the accounts is the one the marker names.
    EXPECT_EQ(backup == first_backup, c.rewritten) << backup;
  }
}

}  // namespace
}  // namespace kestrune::e2e
