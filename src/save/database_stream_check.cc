#include "save/database_stream_check.h"

#include <cstddef>
#include <unordered_set>

#include "base/error.h"
#include "base/json.h"
#include "files/file_manager.h"
#include "files/json_file_input.h"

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
      member_ = name == "version"    ? Member::kVersion
                : name == "accounts" ? Member::kAccounts
                                     : Member::kOther;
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

  // Meaningful only after the whole text was parsed without a stop.
  bool usable() const {
    return root_is_object_ && version_ok_ && accounts_ok_ &&
           non_object_accounts_.empty();
  }

 private:
  enum class Member { kOther, kVersion, kAccounts };

  // `value` as the tree would hold it; the integer rule is the reader's.
  template <class Value>
  bool scalar(Value value) {
    if (depth_ == 0) return false;  // a bare top-level value is refused
    if (depth_ == 1) {
      if (member_ == Member::kVersion) version_ok_ = isInteger(Json(value), 1);
      if (member_ == Member::kAccounts) replaceAccounts(false);
    } else if (depth_ == 2 && in_accounts_) {
      // A later member of the same name replaces an earlier one, as in the
      // tree, so only names whose last value is no object are remembered.
      non_object_accounts_.insert(account_);
    }
    return true;
  }

  bool open(bool object) {
    if (++depth_ > kMaxJsonDepth) return false;
    if (depth_ == 1) {
      root_is_object_ = object;
      return object;  // a top-level array is refused whatever follows
    }
    if (depth_ == 2) {
      if (member_ == Member::kVersion) version_ok_ = false;
      if (member_ == Member::kAccounts) {
        replaceAccounts(object);
        in_accounts_ = object;
      }
    } else if (depth_ == 3 && in_accounts_) {
      if (object) {
        non_object_accounts_.erase(account_);
      } else {
        non_object_accounts_.insert(account_);
      }
    }
    return true;
  }

  void replaceAccounts(bool object) {
    accounts_ok_ = object;
    non_object_accounts_.clear();
  }

  int depth_ = 0;
  bool root_is_object_ = false;
  Member member_ = Member::kOther;
  bool version_ok_ = false;
  bool accounts_ok_ = false;
  bool in_accounts_ = false;
  std::string account_;
  std::unordered_set<std::string> non_object_accounts_;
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
