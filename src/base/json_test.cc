#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

TEST(IntegerRule, WholeNumbersInInt64Only) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"1", 1},
      {"1.0", 1},
      {"-0.0", 0},
      {"2e3", 2000},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // unsigned beyond int64
      {"9.3e18", std::nullopt},               // float beyond int64
      {"-9.3e18", std::nullopt},
      {"2.5", std::nullopt},
      {"\"2\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(integerValue(Json::parse(c.json)), c.value) << c.json;
  }
  EXPECT_TRUE(hasInteger(Json::parse(R"({"v": 2.0})"), "v", 2));
  EXPECT_FALSE(hasInteger(Json::parse(R"({"v": 2.5})"), "v", 2));
  EXPECT_FALSE(hasInteger(Json::parse(R"({"w": 2})"), "v", 2));
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(ReleaseTree, FreesEveryShapeAndLeavesNull) {
  // Deeper than the walk's own path, so the nested walk runs too.
  Json deep = Json::object();
  Json* at = &deep;
  for (int i = 0; i < 3 * kMaxJsonDepth; ++i) {
    (*at)["k"] = Json::array({1, Json::object(), Json::array()});
    at = &(*at)["k"][1];
  }
  Json wide = Json::object();
  for (int i = 0; i < 1000; ++i) {
    wide[std::to_string(i)] = {{"a", {1, 2, {{"b", "text"}}}}};
  }
  Json empty_object = Json::object();
  Json scalar = "a string";
  for (Json* tree : {&deep, &wide, &empty_object, &scalar}) {
    releaseTree(*tree);
    EXPECT_TRUE(tree->is_null());
  }
  // Released as a scope is left, on every way out.
  Json held = {{"a", {1, 2, 3}}};
  { const TreeRelease release(held); }
  EXPECT_TRUE(held.is_null());
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// The records the launcher writes are built member by member; each must come
// out as the library's list form would make it, a two-member object not
// taken for a pair, a vector as an array, a tree moved in whole.
TEST(JsonObject, BuildsTheSameObjectAsTheListForm) {
  const std::vector<std::string> ids = {"a", "b"};
  std::string folder = "beta-backups/one";
  Json payload = {{"profile_name", "Ada"}, {"cars", {1, 2}}};
  const Json expected = {{"version", 2},         {"backup", folder},
                         {"ids", ids},           {"done", true},
                         {"payload", payload},   {"empty", Json::object()},
                         {"ratio", 0.5}};
  const Json built =
      jsonObject("version", 2, "backup", std::move(folder), "ids", ids, "done",
                 true, "payload", std::move(payload), "empty", Json::object(),
                 "ratio", 0.5);
  EXPECT_EQ(built, expected);
  // NOLINTNEXTLINE(bugprone-use-after-move): the library leaves it null
  EXPECT_TRUE(payload.is_null());  // moved in, not copied
  EXPECT_EQ(jsonObject(), Json::object());
  EXPECT_EQ(jsonObject("pair", 1), Json::parse(R"({"pair": 1})"));
}

}  // namespace
}  // namespace kestrune
