// The JSON value type of every document and reply, and the small value rules
// that several phases share: the integer rule and a few shape checks.
#ifndef KESTRUNE_BASE_JSON_H_
#define KESTRUNE_BASE_JSON_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrune {

using Json = nlohmann::json;

// Documents nested deeper than this are refused by the reader, as the
// platform's own reader does; the serialiser would not survive them.
inline constexpr int kMaxJsonDepth = 512;

// Frees everything `value` holds and leaves it null, without allocating.
// The library's own destruction of a container first gathers its children
// in a new heap array, which fails when memory has run out, and a failure
// there, in a destructor, ends the process. The walk keeps its path in a
// fixed array of kMaxJsonDepth entries; a branch nested deeper (never read
// from a file) gets a walk of its own.
void releaseTree(Json& value) noexcept;

// Releases a tree when it goes out of scope, on every way out. For a local
// that the function does not return: a returned local must be moved out.
class TreeRelease {
 public:
  explicit TreeRelease(Json& value) : value_(value) {}
  ~TreeRelease() { releaseTree(value_); }
  TreeRelease(const TreeRelease&) = delete;
  TreeRelease& operator=(const TreeRelease&) = delete;

 private:
  Json& value_;
};

// The integer rule: any JSON number with a whole value that fits in a signed
// 64-bit integer is that integer (1 and 1.0 alike); nothing else is.
std::optional<std::int64_t> integerValue(const Json& value);
// The same rule over the forms a parser hands a number over in: an unsigned
// integer, and a floating-point number.
std::optional<std::int64_t> integerOfUnsigned(std::uint64_t value);
std::optional<std::int64_t> integerOfDouble(double value);
inline bool isInteger(const Json& value, std::int64_t expected) {
  const auto v = integerValue(value);
  return v && *v == expected;
}
// `object` has `key` and it is the integer `expected`.
bool hasInteger(const Json& object, const char* key, std::int64_t expected);

// Every member (of an object) or element (of an array) is a JSON object.
bool allObjects(const Json& container);
bool isObjectOfObjects(const Json& value);
bool isArrayOfObjects(const Json& value);
bool isStringArray(const Json& value);

// `object` has `key` and it is the boolean true.
bool isTrue(const Json& object, const char* key);
// `object` has `key` and it is a non-empty string.
bool hasNonEmptyString(const Json& object, const char* key);
// `object` has `key` and it is a string equal to `expected` as Unicode text
// (a precomposed character and its decomposed form are the same).
bool hasText(const Json& object, const char* key, const std::string& expected);

}  // namespace kestrune

#endif  // KESTRUNE_BASE_JSON_H_
