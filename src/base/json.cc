#include "base/json.h"

#include <cmath>

#include "base/unicode.h"

namespace kestrune {

std::optional<std::int64_t> integerValue(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exactly representable; anything at or above it is out of range.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kLimit || d >= kLimit) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool hasInteger(const Json& object, const char* key, std::int64_t expected) {
  const auto it = object.find(key);
  return it != object.end() && isInteger(*it, expected);
}

bool allObjects(const Json& container) {
  for (const auto& element : container) {
    if (!element.is_object()) return false;
  }
  return true;
}

bool isObjectOfObjects(const Json& value) {
  return value.is_object() && allObjects(value);
}

bool isArrayOfObjects(const Json& value) {
  return value.is_array() && allObjects(value);
}

bool isStringArray(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& element : value) {
    if (!element.is_string()) return false;
  }
  return true;
}

bool isTrue(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool hasNonEmptyString(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         !it->get_ref<const std::string&>().empty();
}

bool hasText(const Json& object, const char* key, const std::string& expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         unicodeEqual(it->get_ref<const std::string&>(), expected);
}

}  // namespace kestrune
