// JSON documents: one JSON object stored as a whole file. Every data file of
// the save tree is read and written through `document::read` and
// `document::write`.
#ifndef KESTRUNE_LAUNCHER_JSON_DOCUMENT_H_
#define KESTRUNE_LAUNCHER_JSON_DOCUMENT_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune {

using Json = nlohmann::json;

// Documents nested deeper than this are refused by the reader, as the
// platform's own reader does; the serialiser would not survive them.
inline constexpr int kMaxJsonDepth = 512;

// A document that could not be parsed: the parser's error, with the path.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses JSON text whose top level is an object or an array, with the depth
// limit. Throws JsonParseError naming `origin` otherwise.
Json parseJson(std::string_view text, const std::string& origin);

// The integer rule: any JSON number with a whole value that fits in a signed
// 64-bit integer is that integer (1 and 1.0 alike); nothing else is.
std::optional<std::int64_t> integerValue(const Json& value);
inline bool isInteger(const Json& value, std::int64_t expected) {
  const auto v = integerValue(value);
  return v && *v == expected;
}
// `object` has `key` and it is the integer `expected`.
bool hasInteger(const Json& object, const char* key, std::int64_t expected);

// Every member (of an object) or element (of an array) is a JSON object.
bool allObjects(const Json& container);

namespace document {

// Loads and parses the file. Fails with the platform's error for an
// unreadable file, JsonParseError for malformed JSON, and the LaunchError
// "Invalid JSON object: {path}" for a top-level array.
Json read(const std::string& path);

// Replaces the file atomically and durably with the pretty-printed document
// (sorted keys), permissions 0600 from the first byte. On failure the old
// file is left as it was and no auxiliary file remains.
void write(const std::string& path, const Json& document);

}  // namespace document
}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_JSON_DOCUMENT_H_
