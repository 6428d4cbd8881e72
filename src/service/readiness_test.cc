/*
 * Checks localProfilesReady against a table of replies, each made from one good reply by changing
 * or dropping a single member, so that a wrong result points at that member. A second test swaps
 * the sides of the accent comparison.
 */
#include "service/readiness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune {
namespace {

// The accent is the single code point U+00E9 here; the cases that spell it as "e" followed by
// U+0301 must still match.
const std::string kStore = "/saves/caf\u00e9/multiplayer/service.json";

// The reply of this save's service with one member replaced or removed.
Json readyData() {
  return Json{{"service", "kestrune.local"},
              {"store_path", kStore},
              {"local_profile_protocol", 1}};
}

TEST(LocalProfilesReady, ChecksServiceStoreAndProtocol) {
  struct Case {
    const char* what;
    std::optional<Json> data;
    bool ready;
  };
  // Works on a fresh copy, so no case affects another. A key the reply lacks is added, as the "id"
  // case does.
  auto with = [](const char* key, Json value) {
    Json data = readyData();
    data[key] = std::move(value);
    return data;
  };
  auto without = [](const char* key) {
    Json data = readyData();
    data.erase(key);
    return data;
  };
  // The two store cases with a trailing slash and with "/./" fail because the store is compared as
  // text: paths that lead to the same file are not resolved. Only the Unicode spelling may differ.
  const Case cases[] = {
      {"this save's service", readyData(), true},
      {"no data", std::nullopt, false},
      {"empty data", Json::object(), false},
      {"service in capitals", with("service", "KESTRUNE.LOCAL"), false},
      {"service with a trailing space", with("service", "kestrune.local "),
       false},
      {"service a number", with("service", 1), false},
      {"no service", without("service"), false},
      {"another store", with("store_path", "/saves/other/service.json"), false},
      {"store with a trailing slash", with("store_path", kStore + "/"), false},
      {"store through a dot",
       with("store_path",
            "/saves/caf\u00e9/multiplayer/./"
            "service.json"),
       false},
      {"store with a decomposed accent",
       with("store_path", "/saves/cafe\u0301/multiplayer/service.json"), true},
      {"store an array", with("store_path", Json::array({kStore})), false},
      {"no store", without("store_path"), false},
      {"protocol 1.0", with("local_profile_protocol", 1.0), true},
      {"protocol 7", with("local_profile_protocol", 7), true},
      {"protocol 0", with("local_profile_protocol", 0), false},
      {"protocol -1", with("local_profile_protocol", -1), false},
      {"protocol 2.5", with("local_profile_protocol", 2.5), false},
      {"protocol \"1\"", with("local_profile_protocol", "1"), false},
      {"protocol null", with("local_profile_protocol", nullptr), false},
      {"protocol true", with("local_profile_protocol", true), false},
      {"no protocol", without("local_profile_protocol"), false},
      {"other members ignored", with("id", Json::array({1, "x"})), true},
  };
  // The label is printed on a mismatch, and EXPECT lets the remaining cases run.
  for (const Case& c : cases) {
    EXPECT_EQ(localProfilesReady(c.data, kStore), c.ready) << c.what;
  }
}

// The decomposed form is now the caller's store. The plain "cafe" must fail, which shows that
// accents are normalised and not dropped.
TEST(LocalProfilesReady, StoreGivenDecomposedMatchesPrecomposedReply) {
  const std::string decomposed = "/saves/cafe\u0301/multiplayer/service.json";
  EXPECT_TRUE(localProfilesReady(readyData(), decomposed));
  EXPECT_FALSE(localProfilesReady(readyData(),
                                  "/saves/cafe/multiplayer/"
                                  "service.json"));
}

}  // namespace
}  // namespace kestrune
