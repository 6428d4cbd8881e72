#include "migration/cleanup_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "base/error.h"
#include "files/json_document.h"
#include "migration/cleanup.h"
#include "save/database.h"
#include "support/database_generator.h"
#include "support/tree_cleanup.h"

namespace kestrune {
namespace {

constexpr double kNow = 1765000000.125;

fm::PaddedContent padded(std::string_view text) {
  return testing::paddedForCleanup(text);
}

using Outcome = testing::CleanupOutcome;

Outcome byTree(std::string_view text) {
  return testing::cleanedByTree(parseJson(text, "db"), kNow);
}

Outcome planned(CleanupPlan& plan) {
  EXPECT_EQ(plan.usability(), CleanupPlan::Usability::kUsable);
  return testing::cleanedByPlan(plan, kNow);
}

Outcome byPlan(std::string_view text,
               CleanupPlan::Parse parse = CleanupPlan::Parse::kFastFirst) {
  CleanupPlan plan(padded(text), parse);
  return planned(plan);
}

// The plan over the reader's tree, as for a text neither parse takes.
Outcome byPlanOverTree(std::string_view text) {
  CleanupPlan plan(parseJson(text, "db"));
  EXPECT_EQ(plan.form(), CleanupPlan::Form::kTree);
  return planned(plan);
}

// `inner` nested `levels` arrays deep.
std::string nestedArrays(int levels, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(levels), '[') + inner +
         std::string(static_cast<std::size_t>(levels), ']');
}

// `inner` nested `levels` objects deep, each the member "k" of the next.
std::string nestedObjects(int levels, const std::string& inner = "true") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"k": )";
  text += inner;
  return text + std::string(static_cast<std::size_t>(levels), '}');
}

// The planned cleanup writes what the tree-based one writes, byte for
// byte, and fails where it fails with the same sentence.
TEST(CleanupPlan, WritesWhatTheTreeWrites) {
  const std::string deep_type =
      R"({"version": 1, "accounts": {"s": {"is_test": true}, "r": {"profile": {}}},
          "matches": {"m": {"players": ["s"], "type": )" +
      nestedArrays(kMaxJsonDepth - 4, "") + "}}}";
  const std::string deepest_type =
      R"({"version": 1, "accounts": {"s": {"is_test": true}},
          "matches": {"m": {"players": ["s"], "distance": )" +
      nestedArrays(kMaxJsonDepth - 3, "") + "}}}";
  const std::string cases[] = {
      // Every reference to a synthetic account, and what stays.
      R"({"version": 1, "extra": {"deep": [1, {"x": null}], "f": -0.0},
          "accounts": {
            "s1": {"is_test": true, "profile": {"credits": 5}},
            "a:b": {"is_test": true}, "s10": {"is_test": "true"},
            "n1": {"is_test": 1, "blocked": ["s1"]}, "e": {},
            "a2": {"profile": {}, "blocked": ["s1", "a2x", "s1", "a:b"],
                   "muted": "s1", "active_test_racer_id": "s1"},
            "a3": {"is_test": false, "muted": ["s1", 3], "blocked": [],
                   "active_test_racer_id": null}},
          "messages": {
            "t1": [{"sender_id": "s1", "text": "hi"}, {"sender_id": "s1"}],
            "t2": [{"sender_id": "a2", "recipient_id": "s1"}, {"text": "x"},
                   {"sender_id": "s1"}, {"sender_id": 5}]},
          "invitations": {"i1": {"sender_id": "a2", "recipient_id": "s1"},
                          "i2": {"sender_id": "s1"}, "i3": {},
                          "i5": {"sender_id": "a:b"}},
          "operations": {"s1:rename": {}, "s1:": {}, "s10:x": {}, "x:s1": {},
                         "s1": {}, "a:b:op": {}, "a:bc:op": {}}})",
      // Sections of another shape stay as read.
      R"({"version": 1.0, "accounts": {"s1": {"is_test": true}},
          "messages": {"t": [{"sender_id": "s1"}], "u": [1]},
          "invitations": {"i": {"sender_id": "s1"}, "j": 2},
          "operations": [1, "s1:x"], "matches": [1], "ledger": {"a": 1}})",
      R"({"version": 1, "accounts": {}, "messages": 3, "invitations": [],
          "operations": {"s:1": 4}})",
      // Settlement: wager refunds, cars released, garages mirrored, match
      // fields, players listed twice, matches skipped.
      R"({"version": 1,
          "accounts": {
            "s1": {"is_test": true, "profile": {"credits": 7}},
            "r1": {"match_id": "m1", "last_match_id": "old",
                   "profile": {"credits": 100.0, "level": 3,
                               "vehicle_instances": {"c1": {"active_race": true},
                                                     "c2": {"model": "x"}},
                               "vehicle_profiles": {"old": {}}}},
            "r2": {"match_id": "m9", "profile": {"credits": 0}},
            "r3": {"profile": {"credits": 5, "vehicle_instances": [1]}}},
          "matches": {
            "m1": {"players": ["r1", "s1", "r1"], "type": "wager", "stake": 25,
                   "cars": {"r1": {"instance_id": "c1"}, "s1": {}},
                   "distance": {"laps": [1, 2]}, "status": "racing"},
            "m2": {"players": ["s1", "r2", "r3"], "type": "wager",
                   "stake": 2000000000, "settled": false,
                   "cars": {"r2": {"instance_id": "none"},
                            "r3": {"instance_id": "c"}}},
            "m3": {"players": ["r1", "s1"], "type": ["odd"], "stake": -5,
                   "cars": {"r1": {"instance_id": "c2"}}},
            "m4": {"players": ["r1", "s1"], "settled": true},
            "m5": {"players": ["r1", 3, "s1"]}, "m6": {}, "m7": 4,
            "m8": {"players": ["r1", "r2"], "type": "wager"}},
          "ledger": [{"id": "settle:m4"}, 5, {"id": 3}]})",
      // Absent matches and ledger are written empty; a garage made.
      R"({"version": 1, "accounts": {"r": {"profile": {}}}})",
      R"({"version": 1, "accounts": {"s": {"is_test": true},
            "r": {"profile": {"credits": 1}}},
          "matches": {"m": {"players": ["r", "s"],
                            "cars": {"r": {"instance_id": "c"}}}}})",
      // The three refusals.
      R"({"version": 1, "accounts": {"s": {"is_test": true}, "r": {"profile": {}}},
          "matches": {"m": {"players": ["s", "r"]}},
          "ledger": [{"id": "settle:m"}]})",
      R"({"version": 1, "accounts": {"s": {"is_test": true}, "r": {}},
          "matches": {"m": {"players": ["s", "r"]}}})",
      R"({"version": 1, "accounts": {"s": {"is_test": true},
            "r": {"profile": {"credits": 1999999999}}},
          "matches": {"a": {"players": ["s", "x"], "settled": true},
                      "m": {"players": ["s", "r"], "type": "wager", "stake": 2}}})",
      // Repeated names: the last one counts, everywhere, and keys come out
      // sorted whatever order they were read in.
      R"({"version": 2, "accounts": {"s": {"is_test": false}, "s": {"is_test": true},
            "r": 1, "r": {"profile": [], "profile": {"credits": 3},
                          "match_id": "m", "b": 1, "a": 2}},
          "matches": {"m": {"players": ["r"], "players": ["r", "s"],
                            "type": "fun", "type": "wager", "stake": 1,
                            "cars": {"r": 1, "r": {"instance_id": "x"}}}},
          "version": 1, "zz": {"b": 1, "a": 2, "b": 3}})",
      // Numbers as the reader kept them.
      R"({"version": 1, "accounts": {}, "n": [0, -1, 18446744073709551615,
          -9223372036854775808, 1.5, 1e300, 2.0, 1e-7, 123456789.125]})",
      // A copied type or distance that reaches the limit, then one past it.
      deep_type,
      deepest_type,
      // Escapes of every kind in keys and values: ids named through escapes
      // are the same ids, and a name repeated through an escape is repeated.
      R"({"version": 1,
          "accounts": {
            "s\u0031": {"is_test": true, "profile": {}},
            "r\ud83d\ude00": {"profile": {"credits": 4},
                              "match_id": "m\u0031",
                              "blocked": ["s1", "\u0073\u0031", "s\/1"]},
            "\u00e9\t": {"profile": {}, "muted": ["\ud83d\ude00"]}},
          "matches": {"m\u0031": {"players": ["r\uD83D\uDE00", "\u0073\u0031"],
                                  "type": "w\u0061ger", "stake": 3}},
          "e": {"\"\\\/\b\f\n\r\t": "\"\\\/\b\f\n\r\t\u0000\u001f",
                "\u00e9": "é", "é": 2, "\u20ac": ["\uD834\uDD1E", "€"],
                "\udbff\udfff": "\ud800\udc00", "a\\": "\\",
                "long": "a fairly long string with an escape at its end\n"}})",
      // Numbers at every edge of the reader's kinds.
      R"({"version": 1e0, "accounts": {}, "n": [-0, -0.0, 1e-400, -1e-400,
          5e-324, 1.0, 0.1, 1E+2, 2.5e-3, 1.7976931348623157e308,
          9223372036854775807, -9223372036854775808, 9223372036854775808,
          18446744073709551615, 18446744073709551616, -9223372036854775809,
          123456789012345678901234567890, 0.30000000000000004]})",
      R"({"version": 1, "accounts": {"s": {"is_test": true},
            "r": {"profile": {"credits": 18446744073709551615}}},
          "matches": {"m": {"players": ["s", "r"], "type": "wager",
                            "stake": 1}}})",
      R"({"version": 1, "accounts": {"s": {"is_test": true},
            "r": {"profile": {"credits": 5.0}}},
          "matches": {"m": {"players": ["s", "r"], "type": "wager",
                            "stake": 1e1}}})",
      // The reader's depth limit, reached by arrays and by objects.
      R"({"version": 1, "accounts": {}, "d": )" + nestedArrays(511) + "}",
      R"({"version": 1, "accounts": {}, "d": )" + nestedArrays(510, "") + "}",
      R"({"version": 1, "accounts": {}, "d": )" + nestedObjects(511) + "}",
  };
  for (const std::string& text : cases) {
    const Outcome expected = byTree(text);
    EXPECT_EQ(CleanupPlan(padded(text)).form(), CleanupPlan::Form::kIndexed)
        << text;
    EXPECT_EQ(byPlan(text), expected) << text;
    EXPECT_EQ(byPlan(text, CleanupPlan::Parse::kReaderEvents), expected)
        << text;
    EXPECT_EQ(byPlanOverTree(text), expected) << text;
  }
}

// What simdjson refuses goes to the reader's events, and is cleaned alike.
TEST(CleanupPlan, ByteOrderMarkFallsBack) {
  const std::string text =
      "\xEF\xBB\xBF"
      R"({"version": 1, "accounts": {"s": {"is_test": true},
        "r": {"profile": {}, "blocked": ["s", "r"]}}, "k\u00e9": [1.5, -0]})";
  EXPECT_EQ(CleanupPlan(padded(text)).form(), CleanupPlan::Form::kCompact);
  const Outcome cleaned = byPlan(text);
  EXPECT_EQ(cleaned, byTree(text));
  EXPECT_EQ(byPlanOverTree(text), cleaned);
  EXPECT_EQ(cleaned.removed, std::vector<std::string>({"s"}));
}

TEST(CleanupPlan, SameAsTheTreeOnGeneratedDatabases) {
  for (const double synthetic : {0.0, 0.08, 0.5}) {
    testing::DatabaseShape shape;
    shape.accounts = 300;
    shape.synthetic_share = synthetic;
    const std::string text = testing::generateDatabase(shape).dump();
    EXPECT_EQ(CleanupPlan(padded(text)).form(), CleanupPlan::Form::kIndexed);
    const Outcome cleaned = byPlan(text);
    EXPECT_EQ(cleaned, byTree(text)) << synthetic;
    EXPECT_EQ(byPlan(text, CleanupPlan::Parse::kReaderEvents), cleaned)
        << synthetic;
    EXPECT_EQ(byPlanOverTree(text), cleaned) << synthetic;
    EXPECT_EQ(cleaned.text.rfind("failed", 0), std::string::npos);
  }
}

// What the fast parser does not take, the reader's events do; what neither
// takes is no usable database. Both parses judge alike.
TEST(CleanupPlan, Usability) {
  using Usability = CleanupPlan::Usability;
  const struct {
    std::string text;
    Usability usability;
  } cases[] = {
      {R"({"version": 1, "accounts": {}})", Usability::kUsable},
      {"\xEF\xBB\xBF{\"version\": 1, \"accounts\": {}}", Usability::kUsable},
      {R"({"version": 1, "accounts": {}, "n": 123456789012345678901234})",
       Usability::kUsable},
      {"", Usability::kUnusable},
      {"[]", Usability::kUnusable},
      {R"({"version": 1, "accounts": {}} x)", Usability::kUnusable},
      {R"({"version": "1", "accounts": {}})", Usability::kUnusable},
      {R"({"version": 1.5, "accounts": {}})", Usability::kUnusable},
      {R"({"version": 1, "accounts": []})", Usability::kUnusable},
      {R"({"version": 1, "accounts": {"a": 1}})", Usability::kUnusable},
      {R"({"version": 1, "accounts": {"a": 1, "a": {}}})", Usability::kUsable},
      {R"({"version": 1, "accounts": {}, "s": "\u0000 é"})",
       Usability::kUsable},
      {"{\"version\": 1, \"accounts\": {}, \"s\": \"\xff\"}",
       Usability::kUnusable},
      {"{\"version\": 1, \"accounts\": {}, \"s\": \"\x01\"}",
       Usability::kUnusable},
      {std::string("{\"version\": 1, \"accounts\": {}}") + '\0',
       Usability::kUnusable},
      {"{\"version\": 1, \"accounts\": {}, \"n\": 1e400}",
       Usability::kUnusable},
      // The reader's limit is 512 levels; the fast parser's stops a level
      // early when the deepest holds a value.
      {R"({"version": 1, "accounts": {}, "d": )" + nestedArrays(511) + "}",
       Usability::kUsable},
      {R"({"version": 1, "accounts": {}, "d": )" + nestedArrays(511, "") + "}",
       Usability::kUsable},
      {R"({"version": 1, "accounts": {}, "d": )" + nestedArrays(512, "") + "}",
       Usability::kUnusable},
  };
  for (const auto& c : cases) {
    const CleanupPlan plan(padded(c.text));
    EXPECT_EQ(plan.usability(), c.usability) << c.text;
    // Only the byte-order mark keeps a usable text from the indexed form;
    // what is unusable is built into neither.
    const bool marked = c.text.starts_with("\xEF\xBB\xBF");
    EXPECT_EQ(plan.form(), c.usability == Usability::kUnusable
                               ? CleanupPlan::Form::kNone
                           : marked ? CleanupPlan::Form::kCompact
                                    : CleanupPlan::Form::kIndexed)
        << c.text;
    EXPECT_EQ(CleanupPlan(padded(c.text), CleanupPlan::Parse::kReaderEvents)
                  .usability(),
              c.usability)
        << c.text;
  }
}

}  // namespace
}  // namespace kestrune
