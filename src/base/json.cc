#include "base/json.h"

#include <array>
#include <cmath>
#include <iterator>

#include "base/unicode.h"

namespace kestrune {

std::optional<std::int64_t> integerOfUnsigned(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> integerOfDouble(double value) {
  // 2^63 is exactly representable; anything at or above it is out of range.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(value) || std::trunc(value) != value || value < -kLimit ||
      value >= kLimit) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> integerValue(const Json& value) {
  if (value.is_number_unsigned()) {
    return integerOfUnsigned(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return integerOfDouble(value.get<double>());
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

namespace kestrune {

namespace {

bool isEmptyOrScalar(const Json& value) {
  return !value.is_structured() || value.empty();
}

// The last child of the non-empty container `value`. Pointers, not
// references: the library's get_ptr never throws.
Json& lastChild(Json& value) noexcept {
  if (auto* array = value.get_ptr<Json::array_t*>()) return array->back();
  return std::prev(value.get_ptr<Json::object_t*>()->end())->second;
}

// Drops the last child, a scalar or an empty container, whose destruction
// only frees.
void dropLastChild(Json& value) noexcept {
  if (auto* array = value.get_ptr<Json::array_t*>()) {
    array->pop_back();
  } else {
    auto* members = value.get_ptr<Json::object_t*>();
    members->erase(std::prev(members->end()));
  }
}

}  // namespace

void releaseTree(Json& value) noexcept {
  // Depth first from the back: a container is left only once it is empty,
  // and its parent then drops it like a scalar.
  std::array<Json*, kMaxJsonDepth> path{};
  std::size_t depth = 0;
  path[depth++] = &value;
  while (depth > 0) {
    Json& node = *path[depth - 1];
    if (isEmptyOrScalar(node)) {
      --depth;
      continue;
    }
    Json& last = lastChild(node);
    if (!isEmptyOrScalar(last)) {
      if (depth < path.size()) {
        path[depth++] = &last;
        continue;
      }
      // Deeper than any document read: a walk of its own, one frame per
      // kMaxJsonDepth levels.
      Json branch = std::move(last);
      releaseTree(branch);
    }
    dropLastChild(node);
  }
  value = nullptr;
}

}  // namespace kestrune
