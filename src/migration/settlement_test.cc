#include "migration/settlement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/error.h"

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

// The failure's sentence, or nothing when the settlement succeeds.
std::optional<std::string> settle(Db& d, const IdSet& synthetic = {"s1"}) {
  try {
    settleSyntheticMatches(d.matches, d.ledger, d.accounts, synthetic);
  } catch (const LaunchError& e) {
    return e.description;
  }
  return std::nullopt;
}

double now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kAccounts = R"({
  "r1": {"profile": {"credits": 100, "level": 3}, "match_id": "m1"},
  "s1": {"is_test": true, "profile": {"credits": 7}, "match_id": "m1"}
})";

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
  EXPECT_LE(settled_at, created_at);
  EXPECT_LE(created_at, after);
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
  EXPECT_TRUE(d.accounts["r1"]["profile"]["credits"].is_number_integer());
  EXPECT_EQ(d.accounts["s1"], synthetic_before);  // removed later, not edited
}

TEST(Settlement, StakesAndBalances) {
  struct Case {
    const char* match;    // members beside "players"
    const char* profile;  // r1's profile
    const char* credits;  // r1's credits afterwards; nullptr: refused
    const char* delta;
    const char* type;
    std::int64_t stake;
  };
  const Case cases[] = {
      {R"("type": "wager", "stake": 25)", R"({"credits": 100})", "125",
       R"({"r1": 25})", R"("wager")", 25},
      {R"("stake": 25)", R"({"credits": 100})", "100", "{}", R"("fun")", 25},
      {R"("type": "wager", "stake": 0)", R"({"credits": 100})", "100",
       R"({"r1": 0})", R"("wager")", 0},
      {R"("type": "wager", "stake": 1999999900)", R"({"credits": 100})",
       "2000000000", R"({"r1": 1999999900})", R"("wager")", 1999999900},
      {R"("type": "wager", "stake": 1999999901)", R"({"credits": 100})",
       nullptr, nullptr, nullptr, 0},
      {R"("type": "wager", "stake": 0)", R"({"credits": 2000000000})",
       "2000000000", R"({"r1": 0})", R"("wager")", 0},
      {R"("type": "wager", "stake": 1)", R"({"credits": 2000000000})", nullptr,
       nullptr, nullptr, 0},
      {R"("type": "wager", "stake": -5)", R"({"credits": 100})", nullptr,
       nullptr, nullptr, 0},
      {R"("type": "sprint", "stake": -5)", R"({"credits": 100})", "100", "{}",
       R"("sprint")", -5},
      {R"("type": 7, "stake": 3)", R"({"credits": 100})", "100", "{}", "7", 3},
      {R"("type": null)", R"({"credits": 1})", "1", "{}", "null", 0},
      {R"("type": "fun", "stake": 25)", R"({})", "absent", "{}", R"("fun")",
       25},
      {R"("type": "wager", "stake": "25")", R"({"credits": 100})", "100",
       R"({"r1": 0})", R"("wager")", 0},
      {R"("type": "wager", "stake": 2.5)", R"({"credits": 100})", "100",
       R"({"r1": 0})", R"("wager")", 0},
      {R"("type": "wager", "stake": 25.0)", R"({"credits": 100.0})", "125",
       R"({"r1": 25})", R"("wager")", 25},
      {R"("type": "wager", "stake": 25)", R"({})", nullptr, nullptr, nullptr,
       0},
      {R"("type": "wager", "stake": 25)", R"({"credits": "100"})", nullptr,
       nullptr, nullptr, 0},
      {R"("type": "wager", "stake": 25)", R"({"credits": 100.5})", nullptr,
       nullptr, nullptr, 0},
      {R"("type": "wager", "stake": 0)", R"({"credits": -1})", nullptr, nullptr,
       nullptr, 0},
      {R"("type": "wager", "stake": 25)", R"({"credits": 9223372036854775807})",
       nullptr, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.match) + " / " + c.profile);
    Db d = db(
        (std::string(R"({"m1": {"players": ["r1", "s1"], )") + c.match + "}}")
            .c_str(),
        "[]",
        (std::string(R"({"r1": {"profile": )") + c.profile +
         R"(}, "s1": {"is_test": true, "profile": {}}})")
            .c_str());
    const auto failure = settle(d);
    if (c.credits == nullptr) {
      EXPECT_EQ(failure,
                "Invalid reserved balance in match m1. No migration was "
                "committed.");
      continue;
    }
    ASSERT_EQ(failure, std::nullopt);
    const Json& profile = d.accounts["r1"]["profile"];
    if (std::string(c.credits) == "absent") {
      EXPECT_FALSE(profile.contains("credits"));
    } else {
      EXPECT_EQ(profile["credits"], Json::parse(c.credits));
    }
    const Json& result = d.matches["m1"]["result"];
    EXPECT_EQ(result["credits_delta"], Json::parse(c.delta));
    EXPECT_EQ(d.ledger[0]["credits"], Json::parse(c.delta));
    EXPECT_EQ(result["type"], Json::parse(c.type));
    EXPECT_EQ(result["distance"], "quarter_mile");
    EXPECT_TRUE(result["stake"].is_number_integer());
    EXPECT_EQ(result["stake"], c.stake);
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
  EXPECT_EQ(d.ledger.size(), 4u);
}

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

TEST(Settlement, CarsAreReleasedFromTheRace) {
  constexpr const char* kGarage =
      R"({"v1": {"active_race": true, "paint": "red"},
          "v2": {"active_race": true}})";
  struct Case {
    const char* cars;
    const char* garage;     // r1's "vehicle_instances", nullptr: absent
    const char* instances;  // afterwards; nullptr: profile unchanged
  };
  const Case cases[] = {
      {R"({"r1": {"instance_id": "v1"}})", kGarage,
       R"({"v1": {"active_race": false, "paint": "red"},
           "v2": {"active_race": true}})"},
      {R"({"r1": {"instance_id": "v1"}})", nullptr, "{}"},
      // A garage of another shape keeps the player's cars.
      {R"({"r1": {"instance_id": "v1"}})", R"([{"active_race": true}])",
       nullptr},
      {R"({"r1": {"instance_id": "v1"}})", R"({"v1": {}, "v2": 3})", nullptr},
      {R"({"r1": {"instance_id": "v7"}})", kGarage, kGarage},
      {R"({"r1": {"instance_id": 1}})", kGarage, nullptr},
      {R"({"s1": {"instance_id": "v1"}})", kGarage, nullptr},
      {R"({"r1": {"instance_id": "v1"}, "s1": 4})", kGarage, nullptr},
      {R"([{"instance_id": "v1"}])", kGarage, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cars);
    Json profile = {{"vehicle_profiles", {{"stale", Json::object()}}}};
    if (c.garage != nullptr)
      profile["vehicle_instances"] = Json::parse(c.garage);
    Db d{Json::parse(std::string(R"({"m1": {"players": ["r1", "s1"],
                                            "cars": )") +
                     c.cars + "}}"),
         Json::array(),
         {{"r1", {{"profile", profile}}}, {"s1", {{"is_test", true}}}}};
    ASSERT_EQ(settle(d), std::nullopt);
    const Json& after = d.accounts["r1"]["profile"];
    if (c.instances == nullptr) {
      EXPECT_EQ(after, profile);
      continue;
    }
    EXPECT_EQ(after["vehicle_instances"], Json::parse(c.instances));
    EXPECT_EQ(after["vehicle_profiles"], after["vehicle_instances"]);
    EXPECT_EQ(after.size(), 2u);
  }
}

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
  EXPECT_EQ(r1["profile"]["vehicle_profiles"],
            r1["profile"]["vehicle_instances"]);
}

}  // namespace
}  // namespace kestrune
