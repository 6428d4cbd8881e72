/*
 * Builds tries from small, very long and random id sets, asks them about keys, and compares the
 * answers with a table, with fixed expectations and with a direct search of a set. The trie points
 * into the ids it was built from, so a test keeps them in a variable, or in a temporary that lives
 * until the question is answered. An id counts only when a colon follows it directly at the start
 * of the key.
 */
#include "migration/id_prefixes.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace kestrune {
namespace {

using Ids = std::vector<std::string>;

TEST(IdPrefixes, KeyBelongsToAnIdFollowedByAColon) {
  struct Case {
    Ids ids;
    std::string key;
    bool owned;
  };
  const Case cases[] = {
      {{"s1"}, "s1:rename", true},
      {{"s1"}, "s1:", true},
      {{"s1"}, "s1", false},
      {{"s1"}, "s10:x", false},
      {{"s1"}, "x:s1", false},
      {{"s1"}, "s", false},
      {{"s1"}, "", false},
      {{"s1"}, ":s1:", false},
      // Ids holding colons, and ids that are prefixes of one another.
      {{"a:b"}, "a:b:op", true},
      {{"a:b"}, "a:bc:op", false},
      {{"a:b"}, "a:op", false},
      {{"a", "a:b:c"}, "a:b:x", true},
      {{"a:b:c", "a:b"}, "a:b:c", true},
      {{"a:b:c", "a:b:d"}, "a:b:e:x", false},
      {{"a:"}, "a::x", true},
      {{"a:"}, "a:x", false},
      // Ids that split each other's edges, in both orders.
      {{"abc", "abd", "ab"}, "ab:x", true},
      {{"ab", "abd", "abc"}, "abc:x", true},
      {{"abc", "abd"}, "ab:x", false},
      {{"abc", "abd"}, "abe:x", false},
      {{"abc", "abc"}, "abc:", true},
      {{""}, ":x", true},
      {{""}, "x:", false},
      {{}, "s1:x", false},
      {{std::string("s\0", 2)}, std::string("s\0:x", 4), true},
      {{std::string("s\0", 2)}, "s:x", false},
      {{"\xff\x01"}, "\xff\x01:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IdPrefixes(c.ids).ownsKey(c.key), c.owned);
  }
}

// Nearly every byte of these keys is a colon that could end an id, so looking up each candidate
// prefix would hash a quadratic number of bytes.
TEST(IdPrefixes, KeysOfManyColons) {
  const std::string colons(1000000, ':');
  EXPECT_FALSE(IdPrefixes(Ids{"s1"}).ownsKey(colons + "x"));
  const Ids long_id = {std::string(100000, ':') + "y"};
  EXPECT_FALSE(IdPrefixes(long_id).ownsKey(colons + "x"));
  EXPECT_TRUE(IdPrefixes(long_id).ownsKey(long_id[0] + ":x"));
  // The id takes the first 5000 colons and the next one ends it; the rest of the key plays no
  // part.
  EXPECT_TRUE(IdPrefixes(Ids{std::string(5000, ':')}).ownsKey(colons));
}

// Agrees with the plain rule on random ids and keys over a small alphabet,
// where colons, shared prefixes and splits are frequent.
TEST(IdPrefixes, AgreesWithThePlainRule) {
  std::mt19937 random(7);
  const auto word = [&](int longest) {
    std::string text(std::uniform_int_distribution<>(0, longest)(random), 'a');
    // The index stops at 2, so the literal's closing zero byte never gets into a word.
    for (char& c : text)
      c = "ab:"[std::uniform_int_distribution<>(0, 2)(random)];
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    Ids ids(std::uniform_int_distribution<>(0, 6)(random));
    // The ids are final before the trie is built, since it keeps pointing at them.
    for (std::string& id : ids) id = word(5);
    const IdPrefixes prefixes(ids);
    const std::set<std::string> set(ids.begin(), ids.end());
    for (int k = 0; k < 40; ++k) {
      const std::string key = word(9);
      // Tries the text before each colon as an id: for "a:b:" that is "a", then "a:b". A key that
      // starts with a colon also tries the empty id.
      bool owned = false;
      for (std::size_t colon = key.find(':'); colon != std::string::npos;
           colon = key.find(':', colon + 1)) {
        owned = owned || set.contains(key.substr(0, colon));
      }
      ASSERT_EQ(prefixes.ownsKey(key), owned)
          << "key " << key << " round " << round;
    }
  }
}

}  // namespace
}  // namespace kestrune
