/*
 * Runs the void settlement over small JSON databases and holds refunds, ledger entries, account
 * changes and refusals to written-out results. Each test builds a Db and passes it to settle,
 * which first compares the launcher's plan with the tree-based cleanup on the untouched data, then
 * settles the Db in place and gives back the refusal's sentence if there is one. A test that needs
 * the earlier state has to copy it before that call.
 */
#include "migration/settlement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/error.h"
#include "migration/cleanup_plan.h"
#include "support/tree_cleanup.h"

namespace kestrune {
namespace {

struct Db {
  Json matches;
  Json ledger;
  Json accounts;
  bool operator==(const Db&) const = default;
};

Db db(const char* matches, const char* ledger, const char* accounts) {
  return {Json::parse(matches), Json::parse(ledger), Json::parse(accounts)};
}

// The database whole, cleaned by the launcher's plan over each of its parsed
// forms, comes out as the tree-based cleanup leaves it, or fails alike:
// every case below holds the plan to the settlement it shows.
void expectPlanAgrees(const Db& d) {
  const Json database = {{"version", 1},
                         {"accounts", d.accounts},
                         {"matches", d.matches},
                         {"ledger", d.ledger}};
  constexpr double kNow = 1765000000.5;
  const testing::CleanupOutcome expected =
      testing::cleanedByTree(database, kNow);
  const std::string text = database.dump();
  for (const auto parse :
       {CleanupPlan::Parse::kFastFirst, CleanupPlan::Parse::kReaderEvents}) {
    CleanupPlan plan(testing::paddedForCleanup(text), parse);
    ASSERT_EQ(plan.usability(), CleanupPlan::Usability::kUsable) << text;
    EXPECT_EQ(testing::cleanedByPlan(plan, kNow), expected) << text;
  }
  CleanupPlan over_tree(database);
  EXPECT_EQ(testing::cleanedByPlan(over_tree, kNow), expected) << text;
}

// The failure's sentence, or nothing when the settlement succeeds.
std::optional<std::string> settle(Db& d, const IdSet& synthetic = {"s1"}) {
  // Has to come before the settlement below, which edits d in place: the plan would otherwise be
  // given matches already settled. The plan sees only the database, while the direct call is told
  // the synthetic ids through the set.
  expectPlanAgrees(d);
  try {
    testing::settleSyntheticMatches(d.matches, d.ledger, d.accounts, synthetic);
  } catch (const LaunchError& e) {
    return e.description;
  }
  return std::nullopt;
}

// Uses the same clock and unit as settlementTime, so a reading before and one after can bracket a
// time written in between.
double now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both accounts sit in m1, so a test can see r1 leave the match while s1 keeps its "match_id".
constexpr const char* kAccounts = R"({
  "r1": {"profile": {"credits": 100, "level": 3}, "match_id": "m1"},
  "s1": {"is_test": true, "profile": {"credits": 7}, "match_id": "m1"}
})";

// m1 is an open wager with a synthetic player: r1 gets the stake back, 100 + 25 = 125, and s1 gets
// nothing. m2 has no player from the synthetic set and stays as it is, though r2 has no account.
// The earlier ledger entry keeps its place and the new one follows it.
TEST(Settlement, WagerIsVoidedAndRefunded) {
  Db d = db(R"({"m1": {"players": ["r1", "s1"], "type": "wager", "stake": 25,
                       "distance": "half_mile", "track": {"laps": [1, 2]}},
                "m2": {"players": ["r1", "r2"], "type": "wager", "stake": 5}})",
            R"([{"id": "settle:m0", "type": "win"}])", kAccounts);
  const Json synthetic_before = d.accounts["s1"];
  const double before = now();
  ASSERT_EQ(settle(d), std::nullopt);
  const double after = now();

  Json& result = d.matches["m1"]["result"];
  Json& entry = d.ledger[1];
  ASSERT_TRUE(result["settled_at"].is_number_float());
  ASSERT_TRUE(entry["created_at"].is_number_float());
  const double settled_at = result["settled_at"];
  const double created_at = entry["created_at"];
  EXPECT_LE(before, settled_at);
  EXPECT_EQ(settled_at, created_at);  // one reading of the clock
  EXPECT_LE(created_at, after);
  // The times differ from run to run; once checked, they are taken out of d so that the rest can
  // be compared with fixed documents.
  result.erase("settled_at");
  entry.erase("created_at");

  EXPECT_EQ(d.matches, Json::parse(R"({
    "m1": {"players": ["r1", "s1"], "type": "wager", "stake": 25,
           "distance": "half_mile", "track": {"laps": [1, 2]},
           "status": "void", "settled": true,
           "result": {"match_id": "m1", "winner_id": "", "void": true,
                      "reason": "archived_synthetic_opponent",
                      "type": "wager", "distance": "half_mile", "stake": 25,
                      "credits_delta": {"r1": 25},
                      "transferred_vehicle_id": ""}},
    "m2": {"players": ["r1", "r2"], "type": "wager", "stake": 5}})"));
  EXPECT_EQ(d.ledger, Json::parse(R"([
    {"id": "settle:m0", "type": "win"},
    {"id": "settle:m1", "type": "void", "credits": {"r1": 25},
     "detail": {"reason": "archived_synthetic_opponent"}}])"));
  EXPECT_EQ(d.accounts["r1"], Json::parse(R"(
    {"profile": {"credits": 125, "level": 3}, "match_id": "",
     "last_match_id": "m1"})"));
  // Json compares 125 and 125.0 as equal, so the comparison above cannot tell whether the credits
  // stayed a whole number.
  EXPECT_TRUE(d.accounts["r1"]["profile"]["credits"].is_number_integer());
  EXPECT_EQ(d.accounts["s1"], synthetic_before);  // removed later, not edited
}

// What a settled wager table row ends with: r1's credits (nothing when its
// profile has none), the refund map, and the result's "type" and "stake".
struct Settled {
  std::optional<Json> credits;
  Json delta;
  Json type;
  std::int64_t stake;
};

// Only the type "wager" touches a balance in these rows. Its stake must not be negative, r1's
// credits must be a whole number from 0 up, and their sum may reach kMaxCredits but not pass it:
// 100 + 1999999900 = 2000000000 is paid, one credit more is refused. A stake of 0 does not excuse
// bad credits, as the row with -1 shows. "sprint" passes with a stake of -5, and "fun" with an
// empty profile.
TEST(Settlement, StakesAndBalances) {
  struct Case {
    const char* match;               // members beside "players"
    const char* profile;             // r1's profile
    std::optional<Settled> settled;  // nothing: refused as a reserved balance
  };
  const std::optional<Settled> refused;
  const Json none = Json::object();
  // An absent "type" becomes "fun", while one that is present is copied, even 7 or null. A stake
  // that is no whole number, such as "25" or 2.5, counts as 0; 25.0 counts as 25. A wager with
  // stake 0 still records a refund of 0 for r1, unlike the empty map of the other types. The last
  // row's credits are the largest int64, so the limit has to hold without adding 25 in 64 bits,
  // which would overflow.
  const Case cases[] = {
      {.match = R"("type": "wager", "stake": 25)",
       .profile = R"({"credits": 100})",
       .settled = Settled{.credits = 125,
                          .delta = {{"r1", 25}},
                          .type = "wager",
                          .stake = 25}},
      {.match = R"("stake": 25)",
       .profile = R"({"credits": 100})",
       .settled =
           Settled{.credits = 100, .delta = none, .type = "fun", .stake = 25}},
      {.match = R"("type": "wager", "stake": 0)",
       .profile = R"({"credits": 100})",
       .settled = Settled{.credits = 100,
                          .delta = {{"r1", 0}},
                          .type = "wager",
                          .stake = 0}},
      {.match = R"("type": "wager", "stake": 1999999900)",
       .profile = R"({"credits": 100})",
       .settled = Settled{.credits = 2000000000,
                          .delta = {{"r1", 1999999900}},
                          .type = "wager",
                          .stake = 1999999900}},
      {.match = R"("type": "wager", "stake": 1999999901)",
       .profile = R"({"credits": 100})",
       .settled = refused},
      {.match = R"("type": "wager", "stake": 0)",
       .profile = R"({"credits": 2000000000})",
       .settled = Settled{.credits = 2000000000,
                          .delta = {{"r1", 0}},
                          .type = "wager",
                          .stake = 0}},
      {.match = R"("type": "wager", "stake": 1)",
       .profile = R"({"credits": 2000000000})",
       .settled = refused},
      {.match = R"("type": "wager", "stake": -5)",
       .profile = R"({"credits": 100})",
       .settled = refused},
      {.match = R"("type": "sprint", "stake": -5)",
       .profile = R"({"credits": 100})",
       .settled =
           Settled{
               .credits = 100, .delta = none, .type = "sprint", .stake = -5}},
      {.match = R"("type": 7, "stake": 3)",
       .profile = R"({"credits": 100})",
       .settled =
           Settled{.credits = 100, .delta = none, .type = 7, .stake = 3}},
      {.match = R"("type": null)",
       .profile = R"({"credits": 1})",
       .settled =
           Settled{.credits = 1, .delta = none, .type = nullptr, .stake = 0}},
      {.match = R"("type": "fun", "stake": 25)",
       .profile = R"({})",
       .settled = Settled{.credits = std::nullopt,
                          .delta = none,
                          .type = "fun",
                          .stake = 25}},
      {.match = R"("type": "wager", "stake": "25")",
       .profile = R"({"credits": 100})",
       .settled = Settled{.credits = 100,
                          .delta = {{"r1", 0}},
                          .type = "wager",
                          .stake = 0}},
      {.match = R"("type": "wager", "stake": 2.5)",
       .profile = R"({"credits": 100})",
       .settled = Settled{.credits = 100,
                          .delta = {{"r1", 0}},
                          .type = "wager",
                          .stake = 0}},
      {.match = R"("type": "wager", "stake": 25.0)",
       .profile = R"({"credits": 100.0})",
       .settled = Settled{.credits = 125,
                          .delta = {{"r1", 25}},
                          .type = "wager",
                          .stake = 25}},
      {.match = R"("type": "wager", "stake": 25)",
       .profile = R"({})",
       .settled = refused},
      {.match = R"("type": "wager", "stake": 25)",
       .profile = R"({"credits": "100"})",
       .settled = refused},
      {.match = R"("type": "wager", "stake": 25)",
       .profile = R"({"credits": 100.5})",
       .settled = refused},
      {.match = R"("type": "wager", "stake": 0)",
       .profile = R"({"credits": -1})",
       .settled = refused},
      {.match = R"("type": "wager", "stake": 25)",
       .profile = R"({"credits": 9223372036854775807})",
       .settled = refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.match) + " / " + c.profile);
    // The joined strings are temporaries that live until db has returned, so the pointers from
    // c_str stay good for the whole parse.
    Db d = db(
        (std::string(R"({"m1": {"players": ["r1", "s1"], )") + c.match + "}}")
            .c_str(),
        "[]",
        (std::string(R"({"r1": {"profile": )") + c.profile +
         R"(}, "s1": {"is_test": true, "profile": {}}})")
            .c_str());
    const auto failure = settle(d);
    if (!c.settled) {
      EXPECT_EQ(failure,
                "Invalid reserved balance in match m1. No migration was "
                "committed.");
      continue;
    }
    ASSERT_EQ(failure, std::nullopt);
    const Settled& e = *c.settled;
    const Json& profile = d.accounts["r1"]["profile"];
    if (e.credits) {
      EXPECT_EQ(profile["credits"], *e.credits);
    } else {
      // Asked with contains because [] on a const Json needs the key to exist. A match that is no
      // wager must not give the profile a "credits" it lacked.
      EXPECT_FALSE(profile.contains("credits"));
    }
    const Json& result = d.matches["m1"]["result"];
    EXPECT_EQ(result["credits_delta"], e.delta);
    EXPECT_EQ(d.ledger[0]["credits"], e.delta);
    EXPECT_EQ(result["type"], e.type);
    // No row sets a "distance", so this is the value the result falls back to.
    EXPECT_EQ(result["distance"], "quarter_mile");
    // Needed beside the value: the stake 25.0 has to come out as the integer 25, and the two
    // compare equal.
    EXPECT_TRUE(result["stake"].is_number_integer());
    EXPECT_EQ(result["stake"], e.stake);
  }
}

// The stake was reserved once however often a player is listed: one refund,
// one entry in the result and the ledger.
TEST(Settlement, PlayerListedTwiceIsSettledOnce) {
  const char* rosters[] = {
      R"(["r1", "s1", "r1"])",
      R"(["r1", "r1", "s1", "s1"])",
      R"(["s1", "r1", "s1", "r1", "r1"])",
  };
  for (const char* players : rosters) {
    SCOPED_TRACE(players);
    // Right at the limit: a second refund would be refused.
    Db d = db((std::string(R"({"m1": {"type": "wager", "stake": 25,
                                      "cars": {"r1": {"instance_id": "v1"}},
                                      "players": )") +
               players + "}}")
                  .c_str(),
              "[]", R"({
      "r1": {"profile": {"credits": 1999999975,
                         "vehicle_instances": {"v1": {"active_race": true}}},
             "match_id": "m1"},
      "s1": {"is_test": true}})");
    ASSERT_EQ(settle(d), std::nullopt);
    const Json& r1 = d.accounts["r1"];
    // 1999999975 + 25 is exactly kMaxCredits, while paying twice would need 2000000025.
    EXPECT_EQ(r1["profile"]["credits"], 2000000000);
    EXPECT_EQ(r1["profile"]["vehicle_instances"],
              Json::parse(R"({"v1": {"active_race": false}})"));
    EXPECT_EQ(r1["match_id"], "");
    EXPECT_EQ(d.matches["m1"]["result"]["credits_delta"],
              Json::parse(R"({"r1": 25})"));
    ASSERT_EQ(d.ledger.size(), 1u);
    EXPECT_EQ(d.ledger[0]["credits"], Json::parse(R"({"r1": 25})"));
  }
}

// The ledger holds entries for both m1 and m2, so a match wrongly taken as open would end in the
// conflict refusal rather than pass unnoticed. "settled": true decides alone, whatever "status"
// says. A "players" list with one entry that is no string is passed over whole: ["r9", 5, "s1"]
// names s1 and an unknown r9, yet is neither settled nor refused.
TEST(Settlement, MatchesItDoesNotSettleStayExactly) {
  const char* cases[] = {
      // already settled, whatever else holds
      R"({"m1": {"players": ["r1", "s1"], "type": "wager", "stake": 25,
                 "settled": true, "status": "open"}})",
      R"({"m1": {"players": ["r1", "s1"], "settled": true},
          "m2": {"players": ["r1", "s1"], "settled": true, "status": "x"}})",
      // no synthetic player, even with an unknown real one
      R"({"m1": {"players": ["r1", "r9"], "type": "wager", "stake": 25}})",
      // players of another shape
      R"({"m1": {"players": ["r9", 5, "s1"]}})",
      R"({"m1": {"players": "s1"}})",
      R"({"m1": {"type": "wager", "stake": 25}})",
      R"({"m1": {}})",
      "{}",
  };
  for (const char* matches : cases) {
    SCOPED_TRACE(matches);
    Db d =
        db(matches, R"([{"id": "settle:m1"}, {"id": "settle:m2"}])", kAccounts);
    const Db before = d;
    EXPECT_EQ(settle(d), std::nullopt);
    EXPECT_EQ(d, before);
  }
}

// A match is refused as conflicting when it is not settled but the ledger already has its id. Only
// the boolean true counts as settled, so "settled": "true" is still open, and the evidence is
// found even as the second entry and with the type "win". A real player counts as missing without
// an account, without a "profile", or when the profile is no object, such as [].
TEST(Settlement, RefusesStatesItCannotSettleCleanly) {
  const std::string conflict =
      "Match m1 has conflicting settlement evidence. Its backup is preserved; "
      "resolve the state before migration.";
  const std::string missing =
      "Unsettled match m1 references a missing real player. No migration was "
      "committed.";
  struct Case {
    const char* match;
    const char* ledger;
    const char* accounts;
    std::string message;
  };
  const Case cases[] = {
      {R"({"players": ["r1", "s1"]})", R"([{"id": "settle:m1"}])", kAccounts,
       conflict},
      {R"({"players": ["r1", "s1"], "settled": "true"})",
       R"([{"type": "win"}, {"id": "settle:m1", "type": "win"}])", kAccounts,
       conflict},
      {R"({"players": ["s1", "r9"]})", "[]", kAccounts, missing},
      {R"({"players": ["r1", "s1"]})", "[]", R"({"r1": {}, "s1": {}})",
       missing},
      {R"({"players": ["r1", "s1"]})", "[]", R"({"r1": {"match_id": "m1"}})",
       missing},
      {R"({"players": ["r1", "s1"]})", "[]", R"({"r1": {"profile": []}})",
       missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.match) + c.ledger + c.accounts);
    Db d = db((std::string(R"({"m1": )") + c.match + "}").c_str(), c.ledger,
              c.accounts);
    EXPECT_EQ(settle(d), c.message);
  }

  // Ids that are not strings, or not under "id", are no evidence.
  Db d = db(R"({"m1": {"players": ["r1", "s1"]}})",
            R"([{"id": 1}, {"ref": "settle:m1"}, {"id": "settle:m10"}])",
            kAccounts);
  EXPECT_EQ(settle(d), std::nullopt);
  // The whole id has to match: "settle:m10" begins with "settle:m1" but belongs to another match.
  // With no evidence against it m1 is settled, and its entry makes four.
  EXPECT_EQ(d.ledger.size(), 4u);
}

// Each real player's "last_match_id" becomes "m1", even over r2's older "m8". "match_id" is
// cleared only where it names this match: r2's "m9" and r4's 5 stay, and r3 does not gain the
// member. s1 is left alone although it points at m1. The match has no type, so the empty profiles
// need no credits.
TEST(Settlement, PlayersMoveOffTheMatch) {
  Db d = db(R"({"m1": {"players": ["r1", "r2", "r3", "r4", "s1"]}})", "[]",
            R"({"r1": {"profile": {}, "match_id": "m1"},
                "r2": {"profile": {}, "match_id": "m9", "last_match_id": "m8"},
                "r3": {"profile": {}},
                "r4": {"profile": {}, "match_id": 5},
                "s1": {"is_test": true, "match_id": "m1"}})");
  ASSERT_EQ(settle(d), std::nullopt);
  EXPECT_EQ(d.accounts, Json::parse(R"({
    "r1": {"profile": {}, "match_id": "", "last_match_id": "m1"},
    "r2": {"profile": {}, "match_id": "m9", "last_match_id": "m1"},
    "r3": {"profile": {}, "last_match_id": "m1"},
    "r4": {"profile": {}, "match_id": 5, "last_match_id": "m1"},
    "s1": {"is_test": true, "match_id": "m1"}})"));
}

// A car is released by setting "active_race" to false on the instance that "cars" names for the
// player; "vehicle_profiles" then becomes a copy of "vehicle_instances". Each input is taken whole
// or not at all: in the garage, v2 being 3 stops v1's release, and in "cars", an entry of 4 for s1
// stops r1's. An unknown car such as v7 changes no instance, but the copy is still made. An absent
// garage becomes an empty object.
TEST(Settlement, CarsAreReleasedFromTheRace) {
  const Json garage =
      Json::parse(R"({"v1": {"active_race": true, "paint": "red"},
                                      "v2": {"active_race": true}})");
  struct Case {
    const char* cars;
    std::optional<Json> garage;  // r1's "vehicle_instances"; nothing: absent
    // "vehicle_instances" afterwards; nothing: the profile is kept as it was.
    std::optional<Json> instances;
  };
  const Case cases[] = {
      {.cars = R"({"r1": {"instance_id": "v1"}})",
       .garage = garage,
       .instances =
           Json::parse(R"({"v1": {"active_race": false, "paint": "red"},
                                    "v2": {"active_race": true}})")},
      {.cars = R"({"r1": {"instance_id": "v1"}})",
       .garage = std::nullopt,
       .instances = Json::object()},
      // A garage of another shape keeps the player's cars.
      {.cars = R"({"r1": {"instance_id": "v1"}})",
       .garage = Json::parse(R"([{"active_race": true}])"),
       .instances = std::nullopt},
      {.cars = R"({"r1": {"instance_id": "v1"}})",
       .garage = Json::parse(R"({"v1": {}, "v2": 3})"),
       .instances = std::nullopt},
      {.cars = R"({"r1": {"instance_id": "v7"}})",
       .garage = garage,
       .instances = garage},
      {.cars = R"({"r1": {"instance_id": 1}})",
       .garage = garage,
       .instances = std::nullopt},
      {.cars = R"({"s1": {"instance_id": "v1"}})",
       .garage = garage,
       .instances = std::nullopt},
      {.cars = R"({"r1": {"instance_id": "v1"}, "s1": 4})",
       .garage = garage,
       .instances = std::nullopt},
      {.cars = R"([{"instance_id": "v1"}])",
       .garage = garage,
       .instances = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cars);
    // The stale entry tells the two outcomes apart: it is gone when the garage was copied over it
    // and still there when the profile was left alone.
    Json profile = {{"vehicle_profiles", {{"stale", Json::object()}}}};
    if (c.garage) profile["vehicle_instances"] = *c.garage;
    Db d{Json::parse(std::string(R"({"m1": {"players": ["r1", "s1"],
                                            "cars": )") +
                     c.cars + "}}"),
         Json::array(),
         {{"r1", {{"profile", profile}}}, {"s1", {{"is_test", true}}}}};
    ASSERT_EQ(settle(d), std::nullopt);
    const Json& after = d.accounts["r1"]["profile"];
    if (!c.instances) {
      EXPECT_EQ(after, profile);
      continue;
    }
    EXPECT_EQ(after["vehicle_instances"], *c.instances);
    EXPECT_EQ(after["vehicle_profiles"], after["vehicle_instances"]);
    EXPECT_EQ(after.size(), 2u);
  }
}

// The text puts m2 first, yet m1 is settled first, which shows in the ledger's order and in r1's
// "last_match_id" of "m2". Both refunds add up on one balance, 100 + 10 + 10 = 120. m3 is settled
// already, so its ledger entry is no conflict and it leaves no trace on r1.
TEST(Settlement, SeveralMatchesSettleInKeyOrder) {
  Db d = db(R"({
      "m2": {"players": ["s2", "r1"], "type": "wager", "stake": 10,
             "cars": {"r1": {"instance_id": "v2"}}},
      "m1": {"players": ["r1", "s1"], "type": "wager", "stake": 10,
             "cars": {"r1": {"instance_id": "v1"}}},
      "m3": {"players": ["r1", "s1"], "settled": true}})",
            R"([{"id": "settle:m3"}])", R"({
      "r1": {"profile": {"credits": 100,
                         "vehicle_instances": {"v1": {"active_race": true},
                                               "v2": {"active_race": true},
                                               "v3": {"active_race": true}}}},
      "s1": {"is_test": true}, "s2": {"is_test": true}})");
  ASSERT_EQ(settle(d, {"s1", "s2"}), std::nullopt);
  ASSERT_EQ(d.ledger.size(), 3u);
  EXPECT_EQ(d.ledger[1]["id"], "settle:m1");
  EXPECT_EQ(d.ledger[2]["id"], "settle:m2");
  const Json& r1 = d.accounts["r1"];
  EXPECT_EQ(r1["last_match_id"], "m2");
  EXPECT_EQ(r1["profile"]["credits"], 120);
  EXPECT_EQ(r1["profile"]["vehicle_instances"], Json::parse(R"(
      {"v1": {"active_race": false}, "v2": {"active_race": false},
       "v3": {"active_race": true}})"));
  // The copy has to be made again with the second match; one made only after m1 would still show
  // v2 in its race.
  EXPECT_EQ(r1["profile"]["vehicle_profiles"],
            r1["profile"]["vehicle_instances"]);
}

}  // namespace
}  // namespace kestrune
