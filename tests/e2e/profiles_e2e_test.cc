// Local profile preparation as a player meets it: the access file, the seed
// manifest with its imported player and identity record, and the database
// check, through whole launches against the stand-in engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "e2e/harness.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The format and version decide whether a profile is supported. The payload is what a seed account
// must carry unchanged, nested objects included.
constexpr const char* kProfile =
    R"({"format": "kestrune.local_profile", "version": 2,
        "payload": {"profile_name": "Ada", "credits": 40,
                    "garage": {"car": {"paint": "red"}}}})";
// A minimal database that the launcher accepts. Its account "a1" does not come from kProfile, so
// the two sources cannot be confused.
constexpr const char* kDatabase =
    R"({"version": 1, "accounts": {"a1": {"profile": {"credits": 3}}}})";
// These sentences are compared in full, between the prefix "Kestrune Beta: " and a newline, so a
// change of wording in the launcher has to be made here too.
constexpr const char* kInvalidAccess =
    "Local profile access is invalid. Restore local-access.json from your "
    "backup; existing players were not replaced.";
constexpr const char* kInvalidSeed =
    "The existing seed manifest is invalid. Its accounts were not replaced.";
constexpr const char* kUnsupportedProfile =
    "The existing profile has an unsupported format. It was backed up and was "
    "not replaced.";
constexpr const char* kMissingProfile =
    "The primary profile is missing but its backup exists. Restore the "
    "verified profile backup before continuing; no empty replacement was "
    "created.";
constexpr const char* kIdentityMismatch =
    "The existing identity does not match this local save. No player was "
    "replaced.";
constexpr const char* kInvalidDatabase =
    "The multiplayer database and its backup are invalid or unsupported. Both "
    "were preserved.";

const std::vector<std::string> kServiceOnly = {"--no-ui", "--service-only"};

// A save that went through the one-time migrations on an earlier launch, so
// that only the preparation of the local profile files acts on it.
void markMigrated(const Sandbox& box) {
  // Both markers have to be in place before the launch and before the first snapshot, or the
  // migrations' own files would show up as created.
  writeFile(box.multiplayer + "/local-profiles-v1-migration.json",
            R"({"version": 1})");
  writeFile(box.multiplayer + "/beta-v2-migration.json", R"({"version": 2})");
}

// Every file of the game folder with its content, apart from the lock and
// the logs that processes append to.
using Files = std::map<std::string, std::string>;
// Keys are paths relative to `folder`, which lets snapshots be compared by content alone. A
// missing folder gives an empty map. Permissions are not recorded, so tests check those
// separately.
Files snapshot(const std::string& folder) {
  Files files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), folder).string();
    if (name == "multiplayer/launcher.lock" ||
        entry.path().extension() == ".log") {
      continue;
    }
    files[name] = readFile(entry.path().string());
  }
  return files;
}

// The names in `after` that are not in `before`, and whether every file of
// `before` is still there byte for byte.
std::vector<std::string> created(const Files& before, const Files& after) {
  // The names come out in the map's sorted order, so each expected list in the table has to be
  // sorted as well.
  std::vector<std::string> names;
  for (const auto& [name, text] : after) {
    if (!before.count(name)) names.push_back(name);
  }
  return names;
}
// Non-fatal checks name each file that was removed or rewritten, instead of stopping at the first.
// New files are left to created().
void expectUnchanged(const Files& before, const Files& after) {
  for (const auto& [name, text] : before) {
    const auto it = after.find(name);
    if (it == after.end()) {
      ADD_FAILURE() << name << " was removed";
    } else {
      EXPECT_EQ(it->second, text) << name << " was rewritten";
    }
  }
}

Json readJson(const std::string& path) { return Json::parse(readFile(path)); }

TEST(ProfilesE2E, SeedManifestStateTable) {
  struct Row {
    const char* label;
    Files files;        // relative to the game folder
    std::string error;  // the report's sentence; empty for a ready service
    std::vector<std::string> written;  // what the launch adds
    // The default does nothing, so a row without further checks can leave this member out and the
    // loop can still call it.
    std::function<void(const Sandbox&)> check = [](const Sandbox&) {};
  };
  // An identity for a different save, which would be refused if it were read. The first row uses
  // it to show that an existing database ends the preparation earlier.
  const std::string foreign_identity =
      R"({"version": 1, "account_id": "x", "source_save": "/elsewhere"})";
  // The rows fix the order of the checks: database files, then the seed manifest, then the primary
  // profile, then its backup. Many rows add files of a later stage that would change the result if
  // they were read, such as a seed.json of "{}" beside a good database.
  const Row rows[] = {
      {"database present: nothing else is read",
       {{"multiplayer/service.json", kDatabase},
        {"profile.json", R"({"format": "other"})"},
        {"multiplayer/identity-v1.json", foreign_identity},
        {"multiplayer/seed.json", "{}"}},
       "",
       {"multiplayer/local-access.json", "multiplayer/service-process.json"}},
      {"backup of the database alone",
       {{"multiplayer/service.json.bak", kDatabase},
        {"profile.json", kProfile}},
       "",
       {"multiplayer/local-access.json", "multiplayer/service-process.json"}},
      {"broken backup of the database alone",
       {{"multiplayer/service.json.bak", R"({"version": 1})"},
        {"profile.json", kProfile}},
       kInvalidDatabase,
       {"multiplayer/local-access.json"}},
      {"both database files broken",
       {{"multiplayer/service.json", "[]"},
        {"multiplayer/service.json.bak", "{"}},
       kInvalidDatabase,
       {"multiplayer/local-access.json"}},
      {"seed manifest present beside a profile",
       {{"multiplayer/seed.json", R"({"version": 1, "accounts": []})"},
        {"profile.json", kProfile}},
       "",
       {"multiplayer/local-access.json", "multiplayer/service-process.json"}},
      {"invalid seed manifest",
       {{"multiplayer/seed.json", R"({"version": 2, "accounts": []})"},
        {"profile.json", kProfile}},
       kInvalidSeed,
       {"multiplayer/local-access.json"}},
      {"primary profile present",
       {{"profile.json", kProfile}, {"profile.json.bak", "not consulted"}},
       "",
       {"multiplayer/identity-v1.json", "multiplayer/local-access.json",
        "multiplayer/seed.json", "multiplayer/service-process.json"},
       [](const Sandbox& box) {
         const Json identity = readJson(box.multiplayer + "/identity-v1.json");
         // The number of fields is checked along with their values, so an additional field in the
         // record fails the test too.
         EXPECT_EQ(identity.size(), 4u);
         EXPECT_EQ(identity["version"], 1);
         // A random UUID in lower case: the third group starts with the version digit 4, the
         // fourth with 8, 9, a or b.
         EXPECT_TRUE(std::regex_match(
             identity["account_id"].get<std::string>(),
             std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}"
                        "-[0-9a-f]{12}")));
         EXPECT_EQ(identity["source_save"], box.game_folder + "/profile.json");
         EXPECT_EQ(identity["legacy_local_import"], true);
         const Json seed = readJson(box.multiplayer + "/seed.json");
         EXPECT_EQ(seed.size(), 2u);
         EXPECT_EQ(seed["version"], 1);
         ASSERT_EQ(seed["accounts"].size(), 1u);
         const Json& account = seed["accounts"][0];
         EXPECT_EQ(account.size(), 6u);
         // The identity record and the seed account have to carry the same id, since a later
         // launch rebuilds the manifest from that record.
         EXPECT_EQ(account["id"], identity["account_id"]);
         EXPECT_EQ(account["name"], "Ada");
         EXPECT_EQ(account["profile"], Json::parse(kProfile)["payload"]);
         EXPECT_EQ(account["appearance"], Json::object());
         EXPECT_EQ(account["driver_complete"], true);
         // 44 characters is the length of 32 bytes in padded Base64. The account's token must also
         // differ from the one in the access file.
         EXPECT_EQ(account["token"].get<std::string>().size(), 44u);
         EXPECT_NE(account["token"],
                   readJson(box.multiplayer + "/local-access.json")["token"]);
         // The manifest contains the account's token, so only the owner may read it.
         EXPECT_EQ(fileMode(box.multiplayer + "/seed.json"), 0600u);
         EXPECT_EQ(fileMode(box.multiplayer + "/identity-v1.json"), 0600u);
       }},
      {"unsupported primary profile",
       {{"profile.json", R"({"format": "kestrune.local_profile", "version": 3,
                             "payload": {"profile_name": "Ada"}})"}},
       kUnsupportedProfile,
       {"multiplayer/local-access.json"}},
      {"only the primary profile's backup",
       {{"profile.json.bak", kProfile}},
       kMissingProfile,
       {"multiplayer/local-access.json"}},
      {"nothing at all",
       {},
       "",
       {"multiplayer/local-access.json", "multiplayer/seed.json",
        "multiplayer/service-process.json"},
       [](const Sandbox& box) {
         // With no profile to import, an empty manifest is written and no identity record appears.
         EXPECT_EQ(readJson(box.multiplayer + "/seed.json"),
                   Json::parse(R"({"version": 1, "accounts": []})"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Sandbox box;
    markMigrated(box);
    for (const auto& [name, text] : row.files) {
      writeFile(box.game_folder + "/" + name, text);
    }
    // Taken once the markers and the row's own files are in place, so that created() returns only
    // what the launch added.
    const Files before = snapshot(box.game_folder);
    const Result r = box.run(kServiceOnly);
    if (row.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, readyLine(box));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Kestrune Beta: " + row.error + "\n");
    }
    const Files after = snapshot(box.game_folder);
    expectUnchanged(before, after);
    // The failing rows still expect local-access.json, because the access file is made before the
    // check that stops the launch. Their lists have no service record, as no service was started.
    EXPECT_EQ(created(before, after), row.written);
    row.check(box);
  }
}

TEST(ProfilesE2E, AccessFileIsCheckedBeforeAnythingElse) {
  // One row for each way to fail: a token of 31 characters, a run of c3 bytes that is not UTF-8,
  // and valid JSON whose top level is an array. An empty message means that the exact wording is
  // left open.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"version": 1, "token": ")" + std::string(31, 't') + "\"}",
       kInvalidAccess},
      {R"({"version": 1, "token": ")" + std::string(40, '\xc3') + "\"}",
       ""},  // not UTF-8: the reader's own error
      {R"([{"version": 1}])", "Invalid JSON object: "},
  };
  for (const auto& [text, message] : rows) {
    SCOPED_TRACE(text);
    Sandbox box;
    markMigrated(box);
    const std::string access = box.multiplayer + "/local-access.json";
    writeFile(access, text);
    ::chmod(access.c_str(), 0644);
    writeFile(box.game_folder + "/profile.json", kProfile);
    const Files before = snapshot(box.game_folder);
    const Result r = box.run(kServiceOnly);
    EXPECT_EQ(r.status, 1);
    if (message == kInvalidAccess) {
      EXPECT_EQ(r.err, "Kestrune Beta: " + message + "\n");
    } else if (!message.empty()) {
      // This message ends with the path of the file, so the path is added here instead of in the
      // table.
      EXPECT_EQ(r.err, "Kestrune Beta: " + message + access + "\n");
    } else {
      // Any report with the usual prefix will do, as long as it is not the one for an invalid
      // token.
      EXPECT_EQ(r.err.rfind("Kestrune Beta: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find(kInvalidAccess), std::string::npos) << r.err;
    }
    // The profile lies ready for import, yet no seed manifest, identity or service record may
    // appear, and the faulty access file keeps its bytes.
    EXPECT_EQ(snapshot(box.game_folder), before);
    // Permissions are reset only for an access file that passes its check, so the 0644 set above
    // has to survive.
    EXPECT_EQ(fileMode(access), 0644u);
  }
}

// A launch that dies after writing the identity record but before its seed
// manifest is on disk: the file-size limit lets the small record through and
// stops the manifest, which carries the player's whole profile.
TEST(ProfilesE2E, IdentityOfAFailedLaunchIsReused) {
  Sandbox box;
  markMigrated(box);
  Json profile = Json::parse(kProfile);
  // 64 KiB of history makes the manifest larger than the 16 KiB limit below, while the identity
  // record stays far under it.
  profile["payload"]["history"] = std::string(std::size_t{64} * 1024, 'h');
  writeFile(box.game_folder + "/profile.json", profile.dump());

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the test process can raise its own
  // limit again without privileges.
  small.rlim_cur = rlim_t{16} * 1024;
  // Both the limit and the ignored signal are inherited by the launcher. With SIGXFSZ ignored, the
  // write that is too large returns an error the launcher can report. The test writes no large
  // file itself until both are restored.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);  // EFBIG, not a kill
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Result failed = box.run(kServiceOnly);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(failed.status, 1);
  // The report has to name the manifest, which shows that the launch failed at that file and not
  // at an earlier one.
  EXPECT_NE(failed.err.find("seed.json"), std::string::npos) << failed.err;
  const std::string identity = box.multiplayer + "/identity-v1.json";
  ASSERT_TRUE(exists(identity)) << failed.err;
  EXPECT_FALSE(exists(box.multiplayer + "/seed.json"));
  const std::string record = readFile(identity);

  const Result r = box.run(kServiceOnly);
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing the bytes shows that the record was reused, not written again with a fresh id.
  EXPECT_EQ(readFile(identity), record);
  const Json seed = readJson(box.multiplayer + "/seed.json");
  EXPECT_EQ(seed["accounts"][0]["id"], Json::parse(record)["account_id"]);
  // The manifest now holds the whole profile, including the 64 KiB that did not fit before.
  EXPECT_EQ(seed["accounts"][0]["profile"], profile["payload"]);
  // The failed attempt must not leave a partly written auxiliary file behind, not even after a
  // later launch has succeeded.
  for (const std::string& name : listFolder(box.multiplayer)) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// The identity record names the save it was imported from; the same files
// reached under another save root are another save.
TEST(ProfilesE2E, IdentityOfAnotherSaveRootDoesNotMatch) {
  Sandbox box;
  markMigrated(box);
  writeFile(box.game_folder + "/profile.json", kProfile);
  ASSERT_EQ(box.run(kServiceOnly).status, 0);
  box.stopService();
  // A running service or an existing seed manifest would end the preparation before the identity
  // is looked at. Both files go before the copy is made, so the copy lacks them too.
  fs::remove(box.multiplayer + "/service-process.json");
  fs::remove(box.multiplayer + "/seed.json");

  const std::string copy = box.root + "/copied-save";
  fs::copy(box.save_root, copy, fs::copy_options::recursive);
  const std::string alias = box.root + "/alias";
  // The link leads to the very same files, so only the spelling of the path differs from the
  // recorded source_save. The launcher has to compare the path as given, without resolving links.
  fs::create_directory_symlink(box.save_root, alias);
  for (const std::string& root : {copy, alias}) {
    SCOPED_TRACE(root);
    const std::string game = root + "/kestrune";
    const Files before = snapshot(game);
    const Result r = box.run(kServiceOnly, {{"KESTRUNE_USER_DATA", root}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Kestrune Beta: ") + kIdentityMismatch + "\n");
    // A refusal changes nothing, so the save still matches when it is opened under its original
    // root.
    EXPECT_EQ(snapshot(game), before);
    EXPECT_FALSE(exists(game + "/multiplayer/seed.json"));
  }
}

// A first launch on a played save, then a launch that finds its service: the
// second only checks the access file and resets its permissions.
TEST(ProfilesE2E, ReusedServiceOnlyResetsTheAccessFilePermissions) {
  Sandbox box;
  // No markMigrated here: this is a first launch, with the migrations still to run.
  writeFile(box.game_folder + "/profile.json", kProfile);
  Result r = box.run(kServiceOnly);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string access = box.multiplayer + "/local-access.json";
  // Kept to show that the second launch checks the existing token and does not issue a new one.
  const Json token = readJson(access)["token"];
  EXPECT_EQ(fileMode(access), 0600u);
  EXPECT_EQ(readJson(box.multiplayer + "/seed.json")["accounts"][0]["id"],
            readJson(box.multiplayer + "/identity-v1.json")["account_id"]);

  ::chmod(access.c_str(), 0644);
  // A launch that prepared the files again would refuse this manifest.
  writeFile(box.multiplayer + "/seed.json", "{}");
  // Taken after the manifest was spoiled, so the final comparison also proves that seed.json was
  // neither repaired nor replaced.
  const Files before = snapshot(box.game_folder);
  r = box.run(kServiceOnly);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readyLine(box));
  // The mode went from 0600 to 0644 by the chmod above and has to be back at 0600, although a
  // snapshot would not show it.
  EXPECT_EQ(fileMode(access), 0600u);
  EXPECT_EQ(readJson(access)["token"], token);
  // The service record is part of the snapshot, so equality also means that the running service
  // was kept and not recorded anew.
  EXPECT_EQ(snapshot(box.game_folder), before);
}

}  // namespace
}  // namespace kestrune::e2e
