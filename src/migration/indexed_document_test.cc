/*
 * Holds the JSON index to what the ordinary parser reads, and to the entry count taken before it
 * is built. A test wraps its JSON in a database-shaped object, and Indexed runs the check over it,
 * adds up the census and hands buffer and count to IndexedDocument. The tests then walk the result
 * through IndexedObject and IndexedArray. For numbers and strings the expected values come from
 * parseJson, so the two readers are compared rather than a list of constants.
 */
#include "json/indexed_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "files/json_document.h"
#include "save/database_check.h"

namespace kestrune {
namespace {

using Type = IndexedValue::Type;

// The buffer is longer than the text by the padding simdjson may read past the end, while `size`
// covers the text alone.
fm::PaddedContent padded(std::string_view text) {
  fm::PaddedContent content;
  content.buffer =
      platform::PageBuffer(text.size() + simdjson::SIMDJSON_PADDING);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty())
    std::memcpy(content.buffer.data(), text.data(), text.size());
  // Digits past the end: a number at the end of the text must not run on.
  std::memset(content.buffer.data() + text.size(), '7',
              simdjson::SIMDJSON_PADDING);
  content.size = text.size();
  return content;
}

// The text checked as the cleanup checks it, then indexed with the room
// the check counted.
struct Indexed {
  // The check has to come first: it supplies the count, and it reads the buffer that the last line
  // moves into the document.
  explicit Indexed(const std::string& text) {
    fm::PaddedContent content = padded(text);
    TextCensus census;
    const auto usable = usableDatabaseText(
        simdjson::padded_string_view(content.buffer.data(), content.size,
                                     content.buffer.size()),
        &census);
    // An EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(usable, true) << text;
    counted = census.values + census.keys + census.numbers;
    document.emplace(std::move(content.buffer), content.size, counted);
  }
  // The value of the member "v" of the top-level object.
  IndexedValue v() const {
    // Takes the first "v" in document order. A missing one is reported with ADD_FAILURE, which
    // unlike FAIL may be used in a function that returns a value.
    for (const IndexedField field : IndexedObject(document->root())) {
      if (field.key == "v") return field.value;
    }
    ADD_FAILURE() << "no member v";
    return {};
  }
  std::size_t counted = 0;
  // Optional because it can be built only in the constructor's body, once the count is known.
  std::optional<IndexedDocument> document;
};

// `v` is pasted in as raw JSON, so a string must bring its own quotes. The wrapper adds one level
// of nesting around it.
std::string database(const std::string& v) {
  return R"({"version": 1, "accounts": {}, "v": )" + v + "}";
}

// The check counts exactly the entries the index takes, so the index is
// never grown at its peak.
TEST(IndexedDocument, TheCheckCountsEveryEntry) {
  // The fourth text repeats "version" and "accounts", with a different type for the second
  // "accounts", so the check and the index must treat repeated keys alike. The last nests 300
  // arrays inside the object.
  const std::string texts[] = {
      database("1"),
      database(R"([1, -2.5, "x", true, false, null, {}, [], {"a": [{}]}])"),
      R"( {"accounts": {"a": {"n": 1e3}, "b": {}}, "version": 1.0, "x": 1} )",
      R"({"version": 2, "version": 1, "accounts": [], "accounts": {"a": {}}})",
      database(std::string(300, '[') + std::string(300, ']')),
  };
  for (const std::string& text : texts) {
    const Indexed indexed(text);
    EXPECT_EQ(indexed.document->entries(), indexed.counted) << text;
    // Equal entries alone would not show a reallocation; equal capacity shows that the room asked
    // for was neither outgrown nor exceeded.
    EXPECT_EQ(indexed.document->capacity(), indexed.counted) << text;
  }
}

// Numbers take the reader's values: integers where they fit 64 bits (signed
// first), doubles otherwise, correctly rounded.
TEST(IndexedDocument, NumbersAsTheReaderReadsThem) {
  // The cases sit on both sides of each limit: 9223372036854775807 is 2^63-1 and the next integer
  // needs UINT64; 18446744073709551615 is 2^64-1 and the next becomes a double, as does one below
  // -2^63. A fraction or exponent makes a double even of a whole value, such as 1.0 or 1e2. The
  // small ones cover underflow to zero and subnormals.
  const struct {
    std::string text;
    Type type;
  } cases[] = {
      {"0", Type::INT64},
      {"-0", Type::INT64},
      {"7", Type::INT64},
      {"-7", Type::INT64},
      {"9223372036854775807", Type::INT64},
      {"-9223372036854775808", Type::INT64},
      {"9223372036854775808", Type::UINT64},
      {"18446744073709551615", Type::UINT64},
      {"18446744073709551616", Type::DOUBLE},
      {"-9223372036854775809", Type::DOUBLE},
      {"123456789012345678901234567890", Type::DOUBLE},
      {"-0.0", Type::DOUBLE},
      {"1.0", Type::DOUBLE},
      {"0.1", Type::DOUBLE},
      {"1e2", Type::DOUBLE},
      {"1E+2", Type::DOUBLE},
      {"2.5e-3", Type::DOUBLE},
      {"1e-400", Type::DOUBLE},
      {"-1e-400", Type::DOUBLE},
      {"4.9406564584124654e-324", Type::DOUBLE},
      {"2.2250738585072011e-308", Type::DOUBLE},
      {"1.7976931348623157e308", Type::DOUBLE},
      {"0.30000000000000004", Type::DOUBLE},
      {"3.141592653589793238462643383279", Type::DOUBLE},
  };
  for (const auto& c : cases) {
    const Json expected = parseJson("[" + c.text + "]", "number")[0];
    const Indexed indexed(database(c.text));
    // At the end of an array and of the text too.
    const Indexed last(R"({"version": 1, "accounts": {}, "v": [)" + c.text +
                       "]}");
    const IndexedValue value = indexed.v();
    // The type is asserted before the switch, so the accessor called below always fits the value.
    ASSERT_EQ(value.type(), c.type) << c.text;
    ASSERT_FALSE(IndexedArray(last.v()).begin() ==
                 IndexedArray(last.v()).end());
    const IndexedValue in_array = *IndexedArray(last.v()).begin();
    ASSERT_EQ(in_array.type(), c.type) << c.text;
    switch (c.type) {
      case Type::INT64:
        EXPECT_EQ(Json(value.int64()), expected) << c.text;
        EXPECT_EQ(in_array.int64(), value.int64()) << c.text;
        break;
      case Type::UINT64:
        EXPECT_EQ(Json(value.uint64()), expected) << c.text;
        EXPECT_EQ(in_array.uint64(), value.uint64()) << c.text;
        break;
      default: {
        ASSERT_TRUE(expected.is_number_float()) << c.text;
        const double d = expected.get<double>();
        // Bits are compared because -0.0 == 0.0 holds for doubles: "-0.0" and "-1e-400", which
        // underflows to negative zero, would otherwise pass with the sign lost.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value.number()),
                  std::bit_cast<std::uint64_t>(d))
            << c.text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(in_array.number()),
                  std::bit_cast<std::uint64_t>(d))
            << c.text;
      }
    }
  }
}

// Strings and keys are unescaped in place, whatever their escapes.
TEST(IndexedDocument, StringsAndKeysUnescaped) {
  const std::string strings[] = {
      R"("")",
      R"("plain text that is longer than one word")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0000\u0001\u001f\u007f")",
      R"("\u00e9\u00E9é\u20ac€")",
      R"("\ud83d\ude00 \uD83D\uDE00😀")",
      R"("\udbff\udfff\ud800\udc00")",
      R"("a\\"  )",
      R"("ends with an escape \n")",
      R"("\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\x")",
  };
  for (const std::string& s : strings) {
    const std::string expected =
        parseJson("[" + s + "]", "string")[0].get<std::string>();
    // The same string appears four times: as a key, in the array under that key, and twice in "v".
    // Unescaping one in place must not damage its neighbours.
    const std::string text = R"({"version": 1, "accounts": {}, "k": {)" + s +
                             R"(: [)" + s + "]}, " + R"("v": [)" + s + ", " +
                             s + "]}";
    const Indexed indexed(text);
    const IndexedArray values(indexed.v());
    std::vector<std::string> read;
    for (const IndexedValue value : values) {
      ASSERT_EQ(value.type(), Type::STRING);
      read.emplace_back(value.text());
    }
    EXPECT_EQ(read, std::vector<std::string>({expected, expected})) << s;
    // The key, and the value after it.
    for (const IndexedField top : IndexedObject(indexed.document->root())) {
      if (top.key != "k") continue;
      const IndexedObject k(top.value);
      ASSERT_FALSE(k.begin() == k.end());
      const IndexedField field = *k.begin();
      EXPECT_EQ(field.key, expected) << s;
      EXPECT_EQ((*IndexedArray(field.value).begin()).text(), expected) << s;
    }
  }
}

// Containers know where they end, at every level, up to the reader's limit.
TEST(IndexedDocument, ContainersAndScalars) {
  // The top-level object and "v" hold two levels.
  const std::string deep = std::string(kMaxJsonDepth - 2, '[') + "true" +
                           std::string(kMaxJsonDepth - 2, ']');
  const Indexed indexed(database(
      R"([{"a": null, "b": [false, {}], "c": "x"}, [], 5, )" + deep + "]"));
  std::vector<Type> types;
  // Stepping must pass over everything inside an element: the walk has to yield four siblings,
  // although the first and last hold further values.
  for (const IndexedValue value : IndexedArray(indexed.v())) {
    types.push_back(value.type());
  }
  EXPECT_EQ(types, std::vector<Type>(
                       {Type::OBJECT, Type::ARRAY, Type::INT64, Type::ARRAY}));
  const IndexedValue object = *IndexedArray(indexed.v()).begin();
  std::vector<std::string> keys;
  for (const IndexedField field : IndexedObject(object)) {
    keys.emplace_back(field.key);
  }
  EXPECT_EQ(keys, std::vector<std::string>({"a", "b", "c"}));
  // The second field, reached by stepping over the null of "a".
  const IndexedField b = *++IndexedObject(object).begin();
  const IndexedValue first = *IndexedArray(b.value).begin();
  EXPECT_EQ(first.type(), Type::BOOL);
  EXPECT_FALSE(first.boolean());
  // Down to the deepest level and its value.
  IndexedValue level = *++ ++ ++IndexedArray(indexed.v()).begin();
  int levels = 0;
  // Each of these arrays holds exactly one element, so begin() can be dereferenced until `true`
  // ends the loop.
  while (level.type() == Type::ARRAY) {
    ++levels;
    level = *IndexedArray(level).begin();
  }
  EXPECT_EQ(levels, kMaxJsonDepth - 2);
  EXPECT_EQ(level.type(), Type::BOOL);
  EXPECT_TRUE(level.boolean());
  EXPECT_EQ(indexed.document->entries(), indexed.counted);
}

}  // namespace
}  // namespace kestrune
