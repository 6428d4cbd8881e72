/*
 * Checks the removal of synthetic accounts at two levels: on a parsed database in memory, through
 * testing::removeSyntheticAccounts, and on a save laid out on disk, through backupAndClean. The
 * disk tests put files into a TestSave, run the cleanup and read back what it left: the database,
 * the seed manifest, the marker, the pending record and the backup folders. They pin the order of
 * a run: the backup is made first, then the database is rewritten, then the seed manifest is
 * handled, and the marker comes last. A marker turns later runs into no-ops, while a pending
 * record carries the findings of an interrupted run over to the next one.
 */
#include "migration/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "base/error.h"
#include "files/file_manager.h"
#include "save/database.h"
#include "support/error_kind.h"
#include "support/test_save.h"
#include "support/tree_cleanup.h"

namespace kestrune {
namespace {

using testing::TestSave;
using Names = std::vector<std::string>;

// An account is synthetic when is_test is the boolean true; the string "true" and the number 1 do
// not count. Messages go by their sender alone, invitations by sender or recipient. An operation
// goes when its key starts with a removed id followed by a colon, so "a:b:op" goes with "a:b",
// while "a:bc:op", "s10:x" and a bare "s1" stay.
TEST(SyntheticCleanup, RemovesAccountsAndEveryReference) {
  Json database = Json::parse(R"({
    "version": 1,
    "accounts": {
      "s1": {"is_test": true, "profile": {"credits": 5}},
      "a:b": {"is_test": true},
      "s10": {"is_test": "true"},
      "n1": {"is_test": 1, "blocked": ["s1"]},
      "e": {},
      "a2": {"profile": {}, "blocked": ["s1", "a2x", "s1", "a:b"],
             "muted": "s1", "active_test_racer_id": "s1"},
      "a3": {"is_test": false, "muted": ["s1", 3], "blocked": [],
             "active_test_racer_id": null}
    },
    "messages": {
      "t1": [{"sender_id": "s1", "text": "hi"}, {"sender_id": "s1"}],
      "t2": [{"sender_id": "a2", "recipient_id": "s1"}, {"text": "anon"},
             {"sender_id": "s1"}, {"sender_id": 5}, {"sender_id": "S1"}]
    },
    "invitations": {
      "i1": {"sender_id": "a2", "recipient_id": "s1"},
      "i2": {"sender_id": "s1", "recipient_id": "a2"},
      "i3": {},
      "i4": {"sender_id": "a2", "recipient_id": "a3"},
      "i5": {"sender_id": "a:b"}
    },
    "operations": {
      "s1:rename": {}, "s1:": {}, "s10:x": {}, "x:s1": {}, "s1": {},
      "a:b:op": {}, "a:bc:op": {}, "a2:op": {"n": 1}
    },
    "extra": {"deep": [1, {"x": null}]}
  })");

  // The ids come back sorted rather than in the order of the text, where "s1" stands before "a:b".
  EXPECT_EQ(testing::removeSyntheticAccounts(database), (Names{"a:b", "s1"}));
  // Comparing the whole document also pins what is easily missed: empty matches and ledger
  // sections are added, a thread left without messages stays as an empty array, and
  // active_test_racer_id disappears even where it was null. A block list is filtered when it is an
  // array of strings; a3's muted list holds a 3 and a2's is a plain string, so both keep "s1".
  EXPECT_EQ(database, Json::parse(R"({
    "version": 1,
    "accounts": {
      "s10": {"is_test": "true"},
      "n1": {"is_test": 1, "blocked": []},
      "e": {},
      "a2": {"profile": {}, "blocked": ["a2x"], "muted": "s1"},
      "a3": {"is_test": false, "muted": ["s1", 3], "blocked": []}
    },
    "matches": {},
    "ledger": [],
    "messages": {
      "t1": [],
      "t2": [{"sender_id": "a2", "recipient_id": "s1"}, {"text": "anon"},
             {"sender_id": 5}, {"sender_id": "S1"}]
    },
    "invitations": {"i3": {}, "i4": {"sender_id": "a2", "recipient_id": "a3"}},
    "operations": {"s10:x": {}, "x:s1": {}, "s1": {}, "a:bc:op": {},
                   "a2:op": {"n": 1}},
    "extra": {"deep": [1, {"x": null}]}
  })"));
}

// In messages, invitations and operations one element of the wrong shape keeps the whole section
// as it was, well-formed neighbours included: "s1:rename" survives because "s1:x" is an array.
// Matches and ledger are kept whole when the section itself has the wrong type; their single odd
// elements are the subject of the next test.
TEST(SyntheticCleanup, SectionsOfAnotherShapeAreKeptAsRead) {
  const char* cases[] = {
      R"("messages": {"t1": [{"sender_id": "s1"}], "t2": {"sender_id": "s1"}})",
      R"("messages": {"t1": [{"sender_id": "s1"}, "s1"]})",
      R"("messages": [[{"sender_id": "s1"}]])",
      R"("invitations": {"i1": {"sender_id": "s1"}, "i2": 3})",
      R"("invitations": [{"sender_id": "s1"}])",
      R"("operations": {"s1:rename": {}, "s1:x": []})",
      R"("operations": "s1:rename")",
      R"("matches": [{"players": ["a", "s1"]}])",
      R"("ledger": {"id": "settle:m1"})",
      R"("ledger": null)",
  };
  for (const char* section : cases) {
    SCOPED_TRACE(section);
    // The accounts are well formed in each case, so s1 is removed whatever the shape of the
    // section beside it.
    Json database = Json::parse(
        std::string(R"({"version": 1, "accounts": {"a": {"profile": {}},
                         "s1": {"is_test": true}}, )") +
        section + "}");
    const Json original = database;
    EXPECT_EQ(testing::removeSyntheticAccounts(database), Names{"s1"});
    // The loop goes over the original's members, so sections that the cleanup adds itself, such as
    // an empty ledger, do not count as differences.
    for (const auto& [name, value] : original.items()) {
      if (name == "accounts" || name == "version") continue;
      EXPECT_EQ(database[name], value) << name;
    }
  }
}

// One element that is not an object neither hides the evidence in the others
// nor keeps a match from being settled: it takes no part and stays as read.
TEST(SyntheticCleanup, ElementsOfAnotherShapeTakeNoPart) {
  // Raised when the ledger already has an entry for the match but the match is not marked as
  // settled. Paying the stake back then could pay it twice, so the run refuses.
  constexpr const char* kConflict =
      "Match m1 has conflicting settlement evidence. Its backup is preserved; "
      "resolve the state before migration.";
  struct Case {
    const char* matches;
    const char* ledger;
    const char* credits;  // a's afterwards; nullptr: refused
  };
  // Player a starts with 100 credits and has 40 staked in m1, so settling gives 140. Evidence is a
  // ledger object whose id is "settle:m1": the same text as a bare string, or an object inside a
  // nested array, is not evidence and the refund goes ahead. With real evidence an unsettled m1 is
  // refused, and a settled one leaves the 100 alone.
  const Case cases[] = {
      {R"({"m0": 3, "m1": {"players": ["a", "s1"], "type": "wager",
                            "stake": 40}, "m2": [{"players": ["a", "s1"]}],
           "m3": "s1", "m4": null})",
       "[]", "140"},
      {R"({"m1": {"players": ["a", "s1"], "type": "wager", "stake": 40}})",
       R"([7, null, "settle:m1", [{"id": "settle:m1"}],
           {"id": "settle:m0"}])",
       "140"},
      {R"({"m1": {"players": ["a", "s1"], "type": "wager", "stake": 40}})",
       R"([7, {"id": "settle:m1", "credits": {"a": 40}}])", nullptr},
      {R"({"m1": {"players": ["a", "s1"], "type": "wager", "stake": 40},
           "m2": 3})",
       R"([{"id": "settle:m1", "credits": {"a": 40}}, "x"])", nullptr},
      // Settled before: left exactly as it was.
      {R"({"m1": {"players": ["a", "s1"], "type": "wager", "stake": 40,
                  "settled": true}, "m2": 3})",
       R"([7, {"id": "settle:m1", "credits": {"a": 40}}])", "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.matches) + c.ledger);
    // Json turns a braced list into an object when its elements are all pairs that start with a
    // string, which is why the accounts need this many braces.
    Json database = {
        {"version", 1},
        {"accounts",
         {{"a", {{"profile", {{"credits", 100}}}, {"match_id", "m1"}}},
          {"s1", {{"is_test", true}}}}},
        {"matches", Json::parse(c.matches)},
        {"ledger", Json::parse(c.ledger)}};
    const Json original = database;
    // A refused case ends after its sentence is compared; the checks further down describe a
    // database that was cleaned.
    if (c.credits == nullptr) {
      try {
        testing::removeSyntheticAccounts(database);
        ADD_FAILURE() << "no failure";
      } catch (const LaunchError& e) {
        EXPECT_EQ(e.description, kConflict);
      }
      continue;
    }
    EXPECT_EQ(testing::removeSyntheticAccounts(database), Names{"s1"});
    EXPECT_EQ(database["accounts"]["a"]["profile"]["credits"],
              Json::parse(c.credits));

    Json& matches = database["matches"];
    const Json& before = original["matches"];
    // Matches are settled in place and not dropped, so even the odd elements must still be there.
    // The assertion is fatal because the lookups below rely on it.
    ASSERT_EQ(matches.size(), before.size());
    for (const auto& [id, match] : before.items()) {
      if (match.is_object()) continue;
      EXPECT_EQ(matches[id], match) << id;
    }
    EXPECT_EQ(matches["m1"]["settled"], true);
    // True when this run did the settling. A match that already had the member "settled" gets no
    // result and no new ledger entry, which is how the last case differs from the others that
    // succeed.
    const bool settled_here = !before["m1"].contains("settled");
    EXPECT_EQ(matches["m1"].contains("result"), settled_here);

    // The ledger's own elements come first, as read; then the new entry.
    Json& ledger = database["ledger"];
    const Json& own = original["ledger"];
    // In the second case the ledger starts with five elements, four of them not objects, and ends
    // with six.
    ASSERT_EQ(ledger.size(), own.size() + (settled_here ? 1 : 0));
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(ledger[i], own[i]);
    int settlements = 0;
    for (const Json& entry : ledger) {
      // value() throws on anything but an object, so the type test has to come first. The
      // condition adds 1 or 0 to the count.
      settlements += entry.is_object() && entry.value("id", "") == "settle:m1";
    }
    EXPECT_EQ(settlements, 1);
    if (settled_here) {
      // The entry records the amount given back, 40, and not the resulting balance of 140.
      EXPECT_EQ(ledger.back()["credits"], Json::parse(R"({"a": 40})"));
      // The player is released from the match by emptying match_id; the member itself stays.
      EXPECT_EQ(database["accounts"]["a"]["match_id"], "");
    }
  }
}

// A save for backupAndClean, and what it leaves behind.
class CleanupTest : public ::testing::Test {
 protected:
  void run() { backupAndClean(save_.multiplayer, save_.profile); }
  // The failure's sentence, or its platform description: every failure is
  // the one error value.
  std::optional<std::string> failure() {
    try {
      run();
    } catch (const LaunchError& e) {
      return e.description;
    }
    // An empty optional means the run went through. An exception of another type is not caught
    // here and fails the test.
    return std::nullopt;
  }
  Names backupFolders() const { return TestSave::list(save_.backups); }
  // Uses EXPECT because a fatal assertion needs a function returning void. With no folder it
  // returns an empty string, so that folders[0] is not read from an empty list.
  std::string onlyBackup() const {
    const Names folders = backupFolders();
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? "" : save_.backups + "/" + folders[0];
  }
  // Reads the file anew at each call, so a test can ask again after a further run and see what
  // that run wrote.
  Json marker() const {
    return document::read(save_.mp(kSyntheticCleanupMarker));
  }
  bool hasMarker() const {
    return TestSave::exists(save_.mp(kSyntheticCleanupMarker));
  }
  Json store() const { return document::read(save_.mp("service.json")); }

  // GoogleTest builds a new fixture for each test, so a test starts with its own save. Tests that
  // loop over cases make a local TestSave per case instead, since a marker left by one case would
  // turn the next run into a no-op.
  TestSave save_;
};

// The shared starting point: real player a has 100 credits and is in an unsettled wager with the
// synthetic s1, so a cleaned copy shows 100 + 40 = 140. The text must begin with "{", because one
// test cuts off that character to put other members in front. Backups are compared with it byte
// for byte, so its layout counts too.
constexpr const char* kSave = R"({
  "version": 1,
  "accounts": {
    "a": {"profile": {"credits": 100}, "match_id": "m1", "blocked": ["s1"]},
    "s1": {"is_test": true, "profile": {"credits": 3}}
  },
  "matches": {"m1": {"players": ["a", "s1"], "type": "wager", "stake": 40}},
  "ledger": [],
  "messages": {"a|s1": [{"sender_id": "s1"}, {"sender_id": "a"}]}
})";

TEST_F(CleanupTest, WritesTheCleanedDatabaseAndTheMarker) {
  TestSave::put(save_.mp("service.json"), kSave);
  ASSERT_EQ(failure(), std::nullopt);

  const Json written = store();
  // From here on each check covers one effect of removing s1: the account itself, the refunded
  // stake, the block list, the voided match, its one ledger entry and the message s1 sent.
  EXPECT_EQ(written["accounts"].size(), 1u);
  EXPECT_EQ(written["accounts"]["a"]["profile"]["credits"], 140);
  EXPECT_EQ(written["accounts"]["a"]["blocked"], Json::array());
  EXPECT_EQ(written["matches"]["m1"]["status"], "void");
  EXPECT_EQ(written["ledger"].size(), 1u);
  EXPECT_EQ(written["messages"]["a|s1"],
            Json::parse(R"([{"sender_id": "a"}])"));
  // The database may be read and written by its owner alone, and the rewrite has to leave it so.
  EXPECT_EQ(TestSave::mode(save_.mp("service.json")), 0600u);

  const std::string backup = onlyBackup();
  // The copy holds the text from before the cleaning, which shows that the backup is made ahead of
  // the rewrite.
  EXPECT_EQ(TestSave::get(backup + "/service.json"), kSave);
  const Json record = marker();
  EXPECT_EQ(record.size(), 4u);
  // Json compares numbers by value, so 2.0 would pass the next check; the type is tested
  // separately to keep the version an integer in the file.
  EXPECT_TRUE(record["version"].is_number_integer());
  EXPECT_EQ(record["version"], 2);
  EXPECT_EQ(record["backup"], backup);
  EXPECT_EQ(record["removed_synthetic_ids"], Json::parse(R"(["s1"])"));
  const std::string stamp = record["completed_at"];
  // A folder name is a UTC-style stamp with hyphens in place of colons, then a hyphen and eight
  // upper-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(paths::fileName(backup),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)"
                                          "-[0-9A-F]{8}")));
  // The stamp is 20 characters long: ten for the date, one for the T, eight for the time and one
  // for the Z. The marker's completed_at must be the same stamp as in the folder's name.
  EXPECT_EQ(paths::fileName(backup).substr(0, 20), stamp);

  // Done: a second run creates, reads and writes nothing.
  std::filesystem::remove_all(save_.backups);
  // Taken after the backups are deleted, so that a second run that made a folder would be noticed
  // below.
  const auto before = save_.snapshot();
  ASSERT_EQ(failure(), std::nullopt);
  EXPECT_EQ(save_.snapshot(), before);
  EXPECT_TRUE(backupFolders().empty());
}

TEST_F(CleanupTest, CarriesUnknownMembersAndNumbersThrough) {
  const std::string text = R"({
    "version": 1.0,
    "schema": {"x-tag": ["é", "\u0001", {"deep": {"deeper": [[], {}]}}]},
    "accounts": {
      "a": {"profile": {"credits": 18446744073709551615, "xp": 0.5,
                        "gear": {"ratio": 1.0, "tiny": 2.5e-8}},
            "token": null, "flags": [true, false]},
      "s1": {"is_test": true}
    },
    "counters": {"min": -9223372036854775808, "max": 9223372036854775807,
                 "umax": 18446744073709551615, "neg": -1, "zero": 0,
                 "big": 1e300, "half": -0.5, "whole": 3.0}
  })";
  TestSave::put(save_.mp("service.json"), text);
  ASSERT_EQ(failure(), std::nullopt);

  // The expectation comes from the same text with just the known changes applied: s1 goes, and the
  // two absent sections are added empty. Whatever else differs was lost or altered on the way.
  Json expected = Json::parse(text);
  expected["accounts"].erase("s1");
  expected["matches"] = Json::object();
  expected["ledger"] = Json::array();
  const Json written = store();
  EXPECT_EQ(written, expected);
  // The extreme values are fetched as 64-bit integers, since a detour through double would round
  // them. The kind is checked as well, because 3.0 written as 3 would still compare equal.
  EXPECT_EQ(written["counters"]["umax"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(written["counters"]["min"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(written["counters"]["whole"].is_number_float());
  EXPECT_TRUE(written["version"].is_number_float());
  // Parsing hides how a number was spelled, so the raw text is searched. Exponents come out in the
  // writer's own form: 2.5e-8 becomes 2.5e-08 and 1e300 becomes 1e+300.
  const std::string out = TestSave::get(save_.mp("service.json"));
  for (const char* literal :
       {"18446744073709551615", "-9223372036854775808", "9223372036854775807",
        "\"ratio\": 1.0", "\"whole\": 3.0", "\"version\": 1.0", "2.5e-08",
        "1e+300", "\"half\": -0.5"}) {
    EXPECT_NE(out.find(literal), std::string::npos) << literal;
  }
}

TEST_F(CleanupTest, DatabaseFromItsBackupIsWrittenAsTheDatabase) {
  // Three ways to have no usable database: no file, text that does not parse, and a version other
  // than 1. In all three the .bak file supplies the data.
  const char* databases[] = {nullptr, "{", R"({"version": 2, "accounts": {}})"};
  for (const char* database : databases) {
    SCOPED_TRACE(database == nullptr ? "absent" : database);
    TestSave save;
    if (database != nullptr) TestSave::put(save.mp("service.json"), database);
    TestSave::put(save.mp("service.json.bak"), kSave);
    backupAndClean(save.multiplayer, save.profile);

    // The .bak file is a source here and must not be rewritten; the cleaned result goes to
    // service.json.
    EXPECT_EQ(TestSave::get(save.mp("service.json.bak")), kSave);
    const Json written = document::read(save.mp("service.json"));
    EXPECT_FALSE(written["accounts"].contains("s1"));
    EXPECT_EQ(written["accounts"]["a"]["profile"]["credits"], 140);
    const Names folders = TestSave::list(save.backups);
    ASSERT_EQ(folders.size(), 1u);
    const std::string backup = save.backups + "/" + folders[0];
    EXPECT_EQ(TestSave::get(backup + "/service.json.bak"), kSave);
    // Even an unusable service.json is copied into the backup; it is missing there just when the
    // save had none.
    EXPECT_EQ(TestSave::exists(backup + "/service.json"), database != nullptr);
  }
}

// The launch reads a database the cleanup has just written no second time,
// and its log tells what the run did: the backup made and the ids removed.
TEST(SyntheticCleanupRun, SaysWhatItDid) {
  struct Case {
    const char* database;  // nullptr: no such file
    const char* backup;
    bool written;
  };
  // In the last case there is no database at all. The run still completes and writes its marker,
  // but reports no database as written.
  const Case cases[] = {{kSave, nullptr, true},
                        {nullptr, kSave, true},
                        {"{", kSave, true},
                        {nullptr, nullptr, false}};
  for (const Case& c : cases) {
    TestSave save;
    if (c.database != nullptr)
      TestSave::put(save.mp("service.json"), c.database);
    if (c.backup != nullptr)
      TestSave::put(save.mp("service.json.bak"), c.backup);
    const MigrationOutcome first =
        backupAndClean(save.multiplayer, save.profile);
    EXPECT_EQ(first.database_written, c.written);
    EXPECT_EQ(first.done, MigrationOutcome::Done::kNow);
    // The ones the marker names, in the marker's order.
    const Json marker = document::read(save.mp("beta-v2-migration.json"));
    EXPECT_EQ(Json(first.removed), marker["removed_synthetic_ids"]);
    EXPECT_EQ(first.backup, marker["backup"]);
    // Holds because both usable texts contain s1. It is no general rule: a database without
    // synthetic accounts is written as well, with nothing removed.
    EXPECT_EQ(first.removed.empty(), !c.written);
    // Once done, never again.
    const MigrationOutcome again =
        backupAndClean(save.multiplayer, save.profile);
    // A run that finds the marker reports kBefore and gives neither a backup nor ids, so a caller
    // cannot take the earlier run's findings for its own.
    EXPECT_FALSE(again.database_written);
    EXPECT_EQ(again.done, MigrationOutcome::Done::kBefore);
    EXPECT_TRUE(again.backup.empty());
    EXPECT_TRUE(again.removed.empty());
  }
}

// Text that the fast parser refuses but the reader takes is cleaned from the
// reader's own events all the same: a byte-order mark, an integer beyond 64
// bits, a value at the depth limit.
TEST_F(CleanupTest, TextTheParserRefusesIsCleanedAllTheSame) {
  const std::string body = std::string(kSave).substr(1);  // after the "{"
  // 511 arrays inside the root object make 512 levels, the deepest the reader accepts.
  const std::string deep = std::string(511, '[') + "1" + std::string(511, ']');
  // The last two texts open their own object, add one member and a comma, and go on with the rest
  // of kSave.
  const std::string cases[] = {
      "\xEF\xBB\xBF" + std::string(kSave),
      R"({"huge": 123456789012345678901234567890,)" + body,
      R"({"deep": )" + deep + "," + body,
  };
  for (const std::string& text : cases) {
    // Cut to 40 characters because the deep text is over a thousand characters long.
    SCOPED_TRACE(text.substr(0, 40));
    TestSave save;
    TestSave::put(save.mp("service.json"), text);
    backupAndClean(save.multiplayer, save.profile);
    const Json written = document::read(save.mp("service.json"));
    EXPECT_FALSE(written["accounts"].contains("s1"));
    EXPECT_EQ(written["accounts"]["a"]["profile"]["credits"], 140);
    EXPECT_EQ(written["matches"]["m1"]["status"], "void");
  }
}

// The result differs from the input even with nothing to remove, because matches and ledger are
// added. The marker then holds an empty array of ids.
TEST_F(CleanupTest, DatabaseWithoutSyntheticAccountsIsStillWritten) {
  TestSave::put(save_.mp("service.json"),
                R"({"version": 1, "accounts": {"a": {"is_test": false}}})");
  ASSERT_EQ(failure(), std::nullopt);
  EXPECT_EQ(store(), Json::parse(R"({"version": 1, "matches": {},
      "ledger": [], "accounts": {"a": {"is_test": false}}})"));
  EXPECT_EQ(marker()["removed_synthetic_ids"], Json::array());
}

TEST_F(CleanupTest, BacksUpItsOwnListOfFiles) {
  const Names multiplayer = {
      "service.json",        "service.json.bak",       "seed.json",
      "identity-v1.json",    "primary-session.json",   "second-session.json",
      "second-profile.json", "second-profile.json.bak"};
  const Names game = {"profile.json", "profile.json.bak", "settings.json",
                      "settings.json.bak"};
  // Most files contain their own name, so a copy stored under the wrong name would show. The
  // database and the seed manifest need real contents because the run parses them; the rest are
  // copied without being understood.
  for (const auto& name : multiplayer) {
    TestSave::put(save_.mp(name), name == "service.json" ? kSave
                                  : name == "seed.json"
                                      ? R"({"version": 1, "accounts": []})"
                                      : name);
  }
  for (const auto& name : game) TestSave::put(save_.inGame(name), name);
  // Neither is part of this backup.
  TestSave::put(save_.mp("local-access.json"), "access");
  TestSave::put(save_.inGame("second-settings.json"), "second");
  TestSave::put(save_.mp("local-profiles-v1-migration.json"), "{}");

  ASSERT_EQ(failure(), std::nullopt);
  Names all = multiplayer;
  all.insert(all.end(), game.begin(), game.end());
  // The listing is compared position by position, so the expected names are put in order first.
  // Equality also proves that the three files written above were left out.
  std::sort(all.begin(), all.end());
  const std::string backup = onlyBackup();
  EXPECT_EQ(TestSave::list(backup), all);
  EXPECT_EQ(TestSave::get(backup + "/service.json"), kSave);
  EXPECT_EQ(TestSave::get(backup + "/profile.json.bak"), "profile.json.bak");
  // The folder holds copies of private files, so it is open to its owner alone.
  EXPECT_EQ(TestSave::mode(backup), 0700u);
}

// A save without database or seed manifest still gets a backup and a marker, and neither of the
// two missing files is created.
TEST_F(CleanupTest, EmptySaveGetsAMarkerWithoutIds) {
  TestSave::put(save_.profile, "{}");
  TestSave::put(save_.inGame("settings.json"), "{}");
  ASSERT_EQ(failure(), std::nullopt);
  EXPECT_EQ(TestSave::list(onlyBackup()),
            (Names{"profile.json", "settings.json"}));
  EXPECT_EQ(marker()["removed_synthetic_ids"], Json::array());
  EXPECT_FALSE(TestSave::exists(save_.mp("service.json")));
  EXPECT_FALSE(TestSave::exists(save_.mp("seed.json")));
}

// As in the database, just the boolean true marks a test account: "b" with the string "true"
// stays. Here accounts is an array of objects and not an object keyed by id.
TEST_F(CleanupTest, SeedManifestLosesItsTestAccounts) {
  TestSave::put(save_.mp("seed.json"), R"({"version": 1.0, "note": [1],
      "accounts": [{"id": "a", "is_test": true}, {"id": "b", "is_test": "true"},
                   {"id": "c", "is_test": false}, {"id": "d"}]})");
  ASSERT_EQ(failure(), std::nullopt);
  EXPECT_EQ(document::read(save_.mp("seed.json")), Json::parse(R"({
      "version": 1.0, "note": [1],
      "accounts": [{"id": "b", "is_test": "true"},
                   {"id": "c", "is_test": false}, {"id": "d"}]})"));
  // The marker lists ids removed from the database; the dropped seed account "a" does not appear
  // in it.
  EXPECT_EQ(marker()["removed_synthetic_ids"], Json::array());

  // Rewritten even when nothing was dropped.
  TestSave save;
  const std::string compact = R"({"version":1,"accounts":[]})";
  TestSave::put(save.mp("seed.json"), compact);
  backupAndClean(save.multiplayer, save.profile);
  // The text changes because the writer uses another layout than the compact input, while the
  // parsed content stays the same. That is how a rewrite without changes can be seen.
  EXPECT_NE(TestSave::get(save.mp("seed.json")), compact);
  EXPECT_EQ(document::read(save.mp("seed.json")), Json::parse(compact));
}

TEST_F(CleanupTest, InvalidSeedManifestStopsBeforeTheMarker) {
  struct Case {
    const char* seed;
    const char* message;  // nullptr: the reader's own error
  };
  // The first six parse to an object that is no valid manifest: wrong or missing version, accounts
  // missing or not an array, or an element that is not an object. The last two already fail in the
  // reader, since the root must be an object and the text complete.
  const Case cases[] = {
      {"{}", kInvalidSeedForCleanup},
      {R"({"version": 2, "accounts": []})", kInvalidSeedForCleanup},
      {R"({"version": "1", "accounts": []})", kInvalidSeedForCleanup},
      {R"({"version": 1})", kInvalidSeedForCleanup},
      {R"({"version": 1, "accounts": [{}, 3]})", kInvalidSeedForCleanup},
      {R"({"version": 1, "accounts": {}})", kInvalidSeedForCleanup},
      {"[]", nullptr},
      {"{", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    TestSave save;
    TestSave::put(save.mp("service.json"), kSave);
    TestSave::put(save.mp("seed.json"), c.seed);
    try {
      backupAndClean(save.multiplayer, save.profile);
      ADD_FAILURE() << "no failure";
    } catch (const LaunchError& e) {
      // The kind of error tells the two sources apart: a malformed file must belong to a case
      // without a message, and any other failure must carry the manifest's sentence.
      if (e.kind == ErrorKind::kMalformed) {
        EXPECT_EQ(c.message, nullptr) << e.description;
      } else {
        EXPECT_EQ(e.description, c.message);
      }
    }
    // A rejected manifest is left as it was, and without a marker the next launch tries again.
    EXPECT_EQ(TestSave::get(save.mp("seed.json")), c.seed);
    EXPECT_FALSE(TestSave::exists(save.mp(kSyntheticCleanupMarker)));
    // The database was cleaned and written before the manifest was read.
    EXPECT_FALSE(
        document::read(save.mp("service.json"))["accounts"].contains("s1"));
  }
}

TEST_F(CleanupTest, RetryAfterAnInvalidSeedManifestCompletes) {
  TestSave::put(save_.mp("service.json"), kSave);
  TestSave::put(save_.mp("seed.json"), R"({"version": 2, "accounts": []})");
  EXPECT_EQ(failure(), kInvalidSeedForCleanup);
  const std::string cleaned = TestSave::get(save_.mp("service.json"));
  EXPECT_FALSE(hasMarker());
  const auto first_backup = backupFolders();
  ASSERT_EQ(first_backup.size(), 1u);

  TestSave::put(save_.mp("seed.json"),
                R"({"version": 1, "accounts": [{"is_test": true}]})");
  ASSERT_EQ(failure(), std::nullopt);
  // The retry makes a backup of its own, although the marker goes on to name the first one.
  EXPECT_EQ(backupFolders().size(), 2u);
  // Nothing synthetic was left to remove, so the marker names the failed
  // run, whose rewrite removed the accounts, and its backup of the original.
  EXPECT_EQ(marker()["removed_synthetic_ids"], Json::array({"s1"}));
  EXPECT_EQ(paths::fileName(marker()["backup"].get<std::string>()),
            first_backup.front());
  EXPECT_FALSE(TestSave::exists(save_.mp(kPendingCleanupRecord)));
  const Json again = store();
  EXPECT_EQ(TestSave::get(save_.mp("service.json")).size(), cleaned.size());
  Json first = Json::parse(cleaned);
  // The second run goes over a database that is already clean and must not change it: m1 is
  // settled by now, so its stake is not refunded again.
  EXPECT_EQ(again, first);
  EXPECT_EQ(document::read(save_.mp("seed.json"))["accounts"], Json::array());
}

// A run stopped between its record and its marker: the next run's marker
// names the run that removed the accounts, and the record goes.
TEST_F(CleanupTest, StoppedRunsRecordCompletesTheMarker) {
  // The test creates no such folder; the marker has to repeat the path just as the record gives
  // it.
  constexpr const char* kEarlier = "/earlier/backup";
  const std::string earlier_record =
      R"({"version": 1, "backup": "/earlier/backup",
          "removed_synthetic_ids": ["s1"]})";
  struct Case {
    const char* state;  // the database the stopped run left
    std::string record;
    bool earlier_stands;  // else this run's backup and findings
  };
  // A well-formed record stands when this run has nothing left to remove, whether the database is
  // already clean or absent. If the run removes accounts itself, its own backup and ids win. The
  // malformed records fail on syntax, root type, version, type of backup, a non-string id, or a
  // missing backup.
  const Case cases[] = {
      {"cleaned", earlier_record, true},
      {"absent", earlier_record, true},
      // Stopped before its rewrite: this run removes the accounts.
      {"original", earlier_record, false},
      // A record of another shape is no record.
      {"cleaned", "{", false},
      {"cleaned", "[]", false},
      {"cleaned", R"({"version": 2, "backup": "/b",
                      "removed_synthetic_ids": ["s1"]})",
       false},
      {"cleaned", R"({"version": 1, "backup": 3,
                      "removed_synthetic_ids": ["s1"]})",
       false},
      {"cleaned", R"({"version": 1, "backup": "/b",
                      "removed_synthetic_ids": ["s1", 2]})",
       false},
      {"cleaned", R"({"version": 1, "removed_synthetic_ids": []})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.record);
    TestSave save;
    TestSave::put(save.mp("service.json"), kSave);
    // A complete run produces the cleaned state. Taking away its marker and planting a record then
    // imitates a run that stopped just before the end.
    backupAndClean(save.multiplayer, save.profile);
    const std::string cleaned = TestSave::get(save.mp("service.json"));
    std::filesystem::remove(save.mp(kSyntheticCleanupMarker));
    const std::string state = c.state;
    if (state == "original") TestSave::put(save.mp("service.json"), kSave);
    if (state == "absent") std::filesystem::remove(save.mp("service.json"));
    TestSave::put(save.mp(kPendingCleanupRecord), c.record);
    const Names before = TestSave::list(save.backups);

    backupAndClean(save.multiplayer, save.profile);
    Names after = TestSave::list(save.backups);
    ASSERT_EQ(after.size(), 2u);
    // Two folders exist by now, one from each run. Erasing the first run's leaves the name of the
    // folder made by the run under test.
    std::erase(after, before[0]);
    const std::string own = save.backups + "/" + after[0];
    const Json record = document::read(save.mp(kSyntheticCleanupMarker));
    EXPECT_EQ(record["backup"], c.earlier_stands ? kEarlier : own);
    // s1 is expected for two reasons: the earlier record stands, or this run removed the account
    // itself. In the remaining cases the record is ignored and the database is already clean, so
    // the list is empty.
    EXPECT_EQ(record["removed_synthetic_ids"],
              c.earlier_stands || state == "original" ? Names{"s1"} : Names{});
    EXPECT_FALSE(TestSave::exists(save.mp(kPendingCleanupRecord)));
    if (state != "absent") {
      // As an uninterrupted run leaves it: the stake refunded once.
      Json db = document::read(save.mp("service.json"));
      // 140 in both states: the original starts at 100 and gets 40 back, and the cleaned one must
      // not go on to 180.
      EXPECT_EQ(db["accounts"]["a"]["profile"]["credits"], 140);
      EXPECT_EQ(db["ledger"].size(), 1u);
      if (state == "cleaned") {
        EXPECT_EQ(db, Json::parse(cleaned));
      }
    }
  }
}

TEST_F(CleanupTest, RecordOfAStoppedRunOutlivesAFailedOne) {
  TestSave::put(save_.mp("service.json"), kSave);
  ASSERT_EQ(failure(), std::nullopt);
  const std::string backup = marker()["backup"];
  // Stopped after the database, before the seed manifest and the marker.
  std::filesystem::remove(save_.mp(kSyntheticCleanupMarker));
  // The pairs become members of an object, while the inner list with its single string becomes the
  // array ["s1"].
  const std::string record = Json{
      {"version", 1},
      {"backup", backup},
      {"removed_synthetic_ids",
       {"s1"}}}.dump();
  TestSave::put(save_.mp(kPendingCleanupRecord), record);
  TestSave::put(save_.mp("seed.json"), "{}");
  EXPECT_EQ(failure(), kInvalidSeedForCleanup);
  // The failed run finds nothing to remove. Had it replaced the record with its own backup and an
  // empty list, the link to the backup that still holds s1 would be lost.
  EXPECT_EQ(TestSave::get(save_.mp(kPendingCleanupRecord)), record);

  TestSave::put(save_.mp("seed.json"), R"({"version": 1, "accounts": []})");
  ASSERT_EQ(failure(), std::nullopt);
  // After two more runs, one failed and one complete, the marker still names the first backup, the
  // one with the original text.
  EXPECT_EQ(marker()["backup"], backup);
  EXPECT_EQ(marker()["removed_synthetic_ids"], Names{"s1"});
  EXPECT_EQ(TestSave::get(backup + "/service.json"), kSave);
  EXPECT_FALSE(TestSave::exists(save_.mp(kPendingCleanupRecord)));
}

TEST_F(CleanupTest, FailedRunKeepsItsRecordUntilAMarkerIsWritten) {
  TestSave::put(save_.mp("service.json"), kSave);
  TestSave::put(save_.mp("seed.json"), "{}");
  EXPECT_EQ(failure(), kInvalidSeedForCleanup);
  // The manifest fails after the database has been rewritten, so s1 is already gone from it; the
  // record keeps the id for a later marker.
  const Json record = document::read(save_.mp(kPendingCleanupRecord));
  EXPECT_EQ(record["removed_synthetic_ids"], Json::array({"s1"}));
  EXPECT_EQ(TestSave::mode(save_.mp(kPendingCleanupRecord)), 0600u);
}

TEST_F(CleanupTest, MarkerRemovesARecordLeftBehind) {
  // A marker with no more than its version is enough to count as done: the database still contains
  // s1, and the run must leave it alone.
  TestSave::put(save_.mp(kSyntheticCleanupMarker), R"({"version": 2})");
  TestSave::put(save_.mp("service.json"), kSave);
  const auto before = save_.snapshot();
  // A link is removed itself; what it points to stays.
  const std::string outside = save_.inGame("outside.json");
  TestSave::put(outside, "{}");
  std::filesystem::create_symlink(outside, save_.mp(kPendingCleanupRecord));
  ASSERT_EQ(failure(), std::nullopt);
  EXPECT_FALSE(TestSave::exists(save_.mp(kPendingCleanupRecord)));
  EXPECT_EQ(TestSave::get(outside), "{}");
  // The target was created after the snapshot, so it has to go before the two states can be
  // compared.
  std::filesystem::remove(outside);
  EXPECT_EQ(save_.snapshot(), before);
  EXPECT_TRUE(backupFolders().empty());
}

TEST_F(CleanupTest, FailureBeforeTheWriteChangesNothing) {
  struct Case {
    const char* database;
    const char* backup;
    std::string message;
  };
  // The reasons for refusal are a real player without an account, a negative stake, ledger
  // evidence for an unsettled match, and a database and backup that are both unusable. In the
  // second case m1 alone would raise a's credits from 1 to 2; the refusal of m2 must keep that
  // from reaching the disk.
  const Case cases[] = {
      {R"({"version": 1, "accounts": {"s1": {"is_test": true}},
           "matches": {"m1": {"players": ["s1", "gone"]}}})",
       nullptr,
       "Unsettled match m1 references a missing real player. No migration "
       "was committed."},
      // The first match settles in memory; the second cannot.
      {R"({"version": 1, "accounts": {"s1": {"is_test": true},
           "a": {"profile": {"credits": 1}}},
           "matches": {"m1": {"players": ["s1", "a"], "type": "wager",
                              "stake": 1},
                       "m2": {"players": ["s1", "a"], "type": "wager",
                              "stake": -1}}})",
       nullptr,
       "Invalid reserved balance in match m2. No migration was committed."},
      {R"({"version": 1, "accounts": {"s1": {"is_test": true},
           "a": {"profile": {}}},
           "matches": {"m1": {"players": ["s1", "a"]}},
           "ledger": [{"id": "settle:m1"}]})",
       nullptr,
       "Match m1 has conflicting settlement evidence. Its backup is "
       "preserved; resolve the state before migration."},
      {"{", R"({"version": 1})", kInvalidDatabase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TestSave save;
    TestSave::put(save.mp("service.json"), c.database);
    if (c.backup != nullptr)
      TestSave::put(save.mp("service.json.bak"), c.backup);
    // This manifest has an entry that would be dropped, so the snapshot would show it if the run
    // got as far as the seed.
    TestSave::put(save.mp("seed.json"),
                  R"({"version": 1, "accounts": [{"is_test": true}]})");
    TestSave::put(save.profile, "{}");
    const auto before = save.snapshot();
    try {
      backupAndClean(save.multiplayer, save.profile);
      ADD_FAILURE() << "no failure";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.description, c.message);
    }
    // The states match although the run has added a backup folder, so the snapshot does not cover
    // the backups; they are checked on their own below.
    EXPECT_EQ(save.snapshot(), before);
    EXPECT_FALSE(TestSave::exists(save.mp(kSyntheticCleanupMarker)));
    const Names folders = TestSave::list(save.backups);
    ASSERT_EQ(folders.size(), 1u);  // the backup stays
    // The copy is made before the database is judged, so even the unreadable "{" is kept.
    EXPECT_EQ(TestSave::get(save.backups + "/" + folders[0] + "/service.json"),
              c.database);
  }
}

}  // namespace
}  // namespace kestrune
