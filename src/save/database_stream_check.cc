#include "save/database_stream_check.h"

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "files/file_manager.h"
#include "files/json_file_input.h"
#include "save/database_shape.h"

namespace kestrune {

namespace {

// Follows the parse events and keeps only what the check needs. Depth 0 is
// outside the top-level value, depth 1 inside the top-level object.
class StreamedMembers {
 public:
  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
    return scalar(v);
  }
  // Strings and binary values are never the integer 1.
  bool string(Json::string_t& /*v*/) { return scalar(nullptr); }
  bool binary(Json::binary_t& /*v*/) { return scalar(nullptr); }

  bool start_object(std::size_t /*size*/) { return open(true); }
  bool end_object() {
    if (depth_ == 2 && in_accounts_) in_accounts_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      member_ = DatabaseShape::memberNamed(name);
    } else if (depth_ == 2 && in_accounts_) {
      account_ = name;
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Exception& /*error*/) {
    return false;  // malformed: the reader would have failed
  }

  // Meaningful only after the whole text was parsed without a stop: a top
  // level that is no object stops it at once.
  bool usable() const { return shape_.usable(); }

 private:
  using Member = DatabaseShape::Member;

  // `value` as the tree would hold it; the integer rule is the reader's.
  template <class Value>
  bool scalar(Value value) {
    if (depth_ == 0) return false;  // a bare top-level value is refused
    if (depth_ == 1) {
      if (member_ == Member::kVersion)
        shape_.version(integerValue(Json(value)));
      if (member_ == Member::kAccounts) shape_.accounts(false);
    } else if (depth_ == 2 && in_accounts_) {
      shape_.account(account_, false);
    }
    return true;
  }

  bool open(bool object) {
    if (++depth_ > kMaxJsonDepth) return false;
    // A top-level array is refused whatever follows.
    if (depth_ == 1) return object;
    if (depth_ == 2) {
      if (member_ == Member::kVersion) shape_.version(std::nullopt);
      if (member_ == Member::kAccounts) {
        shape_.accounts(object);
        in_accounts_ = object;
      }
    } else if (depth_ == 3 && in_accounts_) {
      shape_.account(account_, object);
    }
    return true;
  }

  int depth_ = 0;
  Member member_ = Member::kOther;
  bool in_accounts_ = false;
  std::string account_;
  DatabaseShape shape_;
};

}  // namespace

bool isValidDatabaseStream(const std::string& path) {
  try {
    StreamedMembers members;
    // The reader's own input, so a NUL byte is refused here as there.
    bool nul = false;
    return parseFileEvents(path, &members, &nul) && members.usable();
  } catch (const LaunchError& error) {
    // As for the reader: only a missing or damaged copy lets the backup
    // decide.
    if (allowsFallback(error)) return false;
    throw;
  }
}

}  // namespace kestrune
