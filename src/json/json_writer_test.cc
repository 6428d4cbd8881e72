#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <random>

#include "base/error.h"

namespace kestrune {
namespace {

// `value` as the writer writes it, alone.
std::string formatted(double value) {
  JsonWriter out;
  out.number(value);
  out.finish();
  std::string text = out.text();
  text.pop_back();  // the newline that ends every text
  return text;
}

// The text the writer makes of a tree.
std::string written(const Json& tree) {
  JsonWriter out;
  out.value(tree);
  out.finish();
  return out.text();
}

// The library's own pretty form, as the launcher wrote its files before.
std::string libraryForm(const Json& tree) { return tree.dump(2) + "\n"; }

// Where the library's doubles are already the shortest, the two forms agree
// byte for byte: layout, indentation, escapes and integers.
TEST(JsonWriter, SameTextAsTheLibraryWrote) {
  const char* const documents[] = {
      R"({})",
      R"([])",
      R"({"b": {}, "a": [], "c": [{}, [], [[]]], "d": {"e": {"f": null}}})",
      R"({"t": true, "f": false, "n": null, "i": -42, "z": 0, "m": -0})",
      R"({"big": 18446744073709551615, "min": -9223372036854775808})",
      R"({"d": [1.5, 2.0, -0.0, 0.1, 1e15, 1e16, 1e-5, 1e-4, 123456.789]})",
      R"({"e": [1e300, -2.5e-300, 1e21, 6.02214076e23, 1e-7, 0.001]})",
      R"({"s": "quote \" backslash \\ slash / tab \t nl \n cr \r"})",
      R"({"c": "\u0000\u0001\u0008\u000b\u000c\u001f\u007f \u00e9 \u20ac"})",
      R"({"u": "\ud83d\ude00 caf\u00e9", "\u00e9": 1, "e": 2, "\u0001": 3})",
      R"({"nested": [[1, [2, [3, {"k": [4]}]]]], "x": [{"a": 1, "b": 2}]})",
      R"([1, "two", 3.25, [true]])",
  };
  for (const char* text : documents) {
    const Json tree = Json::parse(text);
    EXPECT_EQ(written(tree), libraryForm(tree)) << text;
  }
}

// Doubles: the shortest digits that read back exactly, in the layout the
// library used (plain up to 15 digits before the point and 4 zeros after
// it, otherwise an exponent of at least two digits).
TEST(JsonWriter, DoublesInTheirShortestForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {123456789012345.0, "123456789012345.0"},
      {1e14, "100000000000000.0"},
      {1e15, "1e+15"},
      {1e16, "1e+16"},
      {1.7e9, "1700000000.0"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatted(c.value), c.text) << c.text;
  }

  // Random doubles over the whole range and in the ranges the database
  // holds: each reads back as itself, and is never longer than the
  // library's form (which it equals unless the library's is not shortest).
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> times(1.7e9, 1.73e9);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (i % 2 == 1) value = times(random);
    if (!std::isfinite(value)) continue;
    const std::string text = formatted(value);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, value) << text;
    ASSERT_EQ(Json::parse(text).get<double>(), value) << text;
    const std::string library = Json(value).dump();
    ASSERT_LE(text.size(), library.size()) << text << " " << library;
  }
}

// Strings are scanned a word at a time: a byte that needs escaping or a
// check is found wherever it falls, in a whole word or in the last few
// bytes, in keys and values alike.
TEST(JsonWriter, EscapesWhereverTheByteFalls) {
  const std::string odd[] = {"\"",   "\\",   "\n",       "\x01",
                             "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80",
                             "\xff"};
  for (std::size_t length = 0; length <= 18; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& byte : odd) {
        std::string text(length, 'x');
        text.insert(at, byte);
        const Json tree = {{"v", text}, {text, 1}};
        std::string library;
        try {
          library = libraryForm(tree);
        } catch (const Json::exception&) {
          EXPECT_THROW(written(tree), LaunchError) << length << " " << at;
          continue;
        }
        EXPECT_EQ(written(tree), library) << length << " " << at;
      }
    }
  }
}

// The writer takes exactly the strings the library took: well-formed UTF-8.
TEST(JsonWriter, RefusesTextThatIsNotUtf8AsTheLibraryDid) {
  const std::string texts[] = {
      "plain",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xf4\x8f\xbf\xbf",
      "\xe0\xa0\x80",
      "\xed\x9f\xbf",
      "\x7f",
      "\xff",
      "\xc0\x80",
      "\xc1\xbf",
      "\xe0\x9f\xbf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xe2\x82",
      "a\x80",
      "\xc3",
      "\xf0\x9f\x98",
      "\xc3\xa9\xc3",
  };
  for (const std::string& text : texts) {
    const Json tree = {{"k", text}};
    bool library_took = true;
    try {
      (void)tree.dump(2);
    } catch (const Json::exception&) {
      library_took = false;
    }
    JsonWriter out("/save/doc.json");
    try {
      out.value(tree);
      EXPECT_TRUE(library_took) << testing::PrintToString(text);
    } catch (const LaunchError& e) {
      EXPECT_FALSE(library_took) << testing::PrintToString(text);
      EXPECT_EQ(e.description,
                "Could not write /save/doc.json: the document holds text "
                "that is not valid UTF-8.");
    }
  }
}

TEST(JsonWriter, RefusesAContainerBeyondTheDepthLimit) {
  JsonWriter out("/save/doc.json");
  for (int level = 1; level <= kMaxJsonDepth; ++level) out.beginArray();
  try {
    out.beginObject();
    ADD_FAILURE() << "opened";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.description,
              "Could not write /save/doc.json: the document is nested more "
              "than 512 levels deep.");
  }
}

}  // namespace
}  // namespace kestrune
