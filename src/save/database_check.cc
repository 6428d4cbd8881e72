#include "save/database_check.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "files/file_manager.h"
#include "json/byte_scan.h"
#include "save/database_shape.h"
#include "save/database_stream_check.h"

namespace kestrune {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// The value of the four hex digits at `p`, or -1.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Whether every escape of the string whose text starts at `p`, just after
// its opening quote, is one the reader takes: a surrogate only as the first
// half of a pair followed by the second. Its UTF-8 and control characters
// were checked when simdjson indexed the text, and its closing quote lies
// within the text, so every read here stays within the text's padding.
bool validEscapes(const char* p) {
  for (;;) {
    p = bytes::nextQuoteOrBackslash(p);
    if (*p == '"') return true;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    const int unit = hex4(p + 2);
    p += 6;
    if (unit >= 0xdc00 && unit <= 0xdfff) return false;
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (p[0] != '\\' || p[1] != 'u') return false;
      const int second = hex4(p + 2);
      if (second < 0xdc00 || second > 0xdfff) return false;
      p += 6;
    } else if (unit < 0) {
      return false;
    }
  }
}

// A value nested deeper than the reader takes; the check's answer is then
// known without simdjson's word.
constexpr error_code kTooDeep = simdjson::DEPTH_ERROR;

// A value, or the error that stands in its place.
using Value = simdjson::simdjson_result<od::value>;

error_code walk(Value value, int level, TextCensus& census);

// `object` opens level `level`.
error_code walkObject(od::object object, int level, TextCensus& census) {
  for (auto member : object) {
    od::raw_json_string key;
    if (const error_code e = member.key().get(key)) return e;
    if (!validEscapes(key.raw())) return simdjson::STRING_ERROR;
    ++census.keys;
    if (const error_code e = walk(member.value(), level + 1, census)) {
      return e;
    }
  }
  return SUCCESS;
}

// Visits `value` and everything in it, so that simdjson checks it all: a
// container found there opens level `level`.
error_code walk(Value value, int level, TextCensus& census) {
  od::json_type type{};
  if (const error_code e = value.type().get(type)) return e;
  ++census.values;
  switch (type) {
    case od::json_type::object: {
      if (level > kMaxJsonDepth) return kTooDeep;
      od::object object;
      if (const error_code e = value.get_object().get(object)) return e;
      return walkObject(object, level, census);
    }
    case od::json_type::array: {
      if (level > kMaxJsonDepth) return kTooDeep;
      od::array array;
      if (const error_code e = value.get_array().get(array)) return e;
      for (auto element : array) {
        if (const error_code e = walk(element, level + 1, census)) return e;
      }
      return SUCCESS;
    }
    case od::json_type::string: {
      od::raw_json_string text;
      if (const error_code e = value.get_raw_json_string().get(text)) return e;
      return validEscapes(text.raw()) ? SUCCESS : simdjson::STRING_ERROR;
    }
    case od::json_type::number: {
      ++census.numbers;
      double number = 0;
      return value.get_double().get(number);
    }
    case od::json_type::boolean: {
      bool flag = false;
      return value.get_bool().get(flag);
    }
    case od::json_type::null: {
      bool null = false;
      if (const error_code e = value.is_null().get(null)) return e;
      return null ? SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// Walks the top-level object member by member, counting as it goes, and
// reports what the usability rule looks at to `shape`.
class DatabaseMembers {
 public:
  explicit DatabaseMembers(TextCensus& census) : census_(census) {}

  error_code member(std::string_view name, Value value) {
    ++census_.keys;
    switch (DatabaseShape::memberNamed(name)) {
      case DatabaseShape::Member::kVersion:
        return version(value);
      case DatabaseShape::Member::kAccounts:
        return accounts(value);
      case DatabaseShape::Member::kOther:
        break;
    }
    return walk(value, 2, census_);
  }

  bool usable() const { return shape_.usable(); }

 private:
  error_code version(Value value) {
    od::json_type type{};
    if (const error_code e = value.type().get(type)) return e;
    if (type != od::json_type::number) {
      shape_.version(std::nullopt);
      return walk(value, 2, census_);
    }
    ++census_.values;
    ++census_.numbers;
    double number = 0;
    if (const error_code e = value.get_double().get(number)) return e;
    shape_.version(integerOfDouble(number));
    return SUCCESS;
  }

  error_code accounts(Value value) {
    od::json_type type{};
    if (const error_code e = value.type().get(type)) return e;
    shape_.accounts(type == od::json_type::object);
    if (type != od::json_type::object) return walk(value, 2, census_);
    ++census_.values;
    od::object accounts;
    if (const error_code e = value.get_object().get(accounts)) return e;
    for (auto member : accounts) {
      std::string_view id;
      if (const error_code e = member.unescaped_key().get(id)) return e;
      ++census_.keys;
      Value account = member.value();
      if (const error_code e = account.type().get(type)) return e;
      shape_.account(id, type == od::json_type::object);
      if (const error_code e = walk(account, 3, census_)) return e;
    }
    return SUCCESS;
  }

  TextCensus& census_;
  DatabaseShape shape_;
};

}  // namespace

std::optional<bool> usableDatabaseText(simdjson::padded_string_view text,
                                       TextCensus* census) {
  od::parser parser;
  // On-Demand does not hold to the depth itself; the walk does, from the
  // same limit.
  if (parser.allocate(text.length(), kMaxJsonDepth) != SUCCESS) {
    return std::nullopt;
  }
  od::document document;
  if (parser.iterate(text).get(document) != SUCCESS) return std::nullopt;
  od::json_type type{};
  if (document.type().get(type) != SUCCESS) return std::nullopt;
  // Whatever follows, the reader takes no other top level: a copy whose
  // top level is no object has no members to report, and is unusable.
  if (type != od::json_type::object) return DatabaseShape().usable();
  od::object root;
  if (document.get_object().get(root) != SUCCESS) return std::nullopt;
  TextCensus counted;
  counted.values = 1;  // the top-level object
  DatabaseMembers members(counted);
  for (auto member : root) {
    std::string_view name;
    error_code e = member.unescaped_key().get(name);
    if (e == SUCCESS) e = members.member(name, member.value());
    if (e == kTooDeep) return false;  // the reader stops there too
    if (e != SUCCESS) return std::nullopt;
  }
  // Nothing may follow the top-level object.
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return std::nullopt;
  }
  if (census) *census = counted;
  return members.usable();
}

bool isValidDatabaseFile(const std::string& path) {
  std::optional<fm::PaddedContent> content;
  try {
    content = fm::readPaddedUpTo(fm::openForReading(path), path,
                                 simdjson::SIMDJSON_PADDING,
                                 simdjson::SIMDJSON_MAXSIZE_BYTES);
  } catch (const std::bad_alloc&) {
    // No room for the whole file: the streaming check needs next to none.
  } catch (const LaunchError& error) {
    // As for the reader: only a missing or damaged copy lets the backup
    // decide.
    if (allowsFallback(error)) return false;
    throw;
  }
  if (content) {
    const auto verdict = usableDatabaseText(simdjson::padded_string_view(
        content->buffer.data(), content->size, content->buffer.size()));
    if (verdict) return *verdict;
    content.reset();  // the streaming check needs none of it
  }
  return isValidDatabaseStream(path);
}

}  // namespace kestrune
