// What makes one copy of the multiplayer database usable, fed by whichever
// traversal reads the copy: the tree, simdjson's On-Demand walk, the reader's
// parse events and the cleanup's parsed forms all report what they see here,
// so that none of them can judge a copy differently.
#ifndef KESTRUNE_SAVE_DATABASE_SHAPE_H_
#define KESTRUNE_SAVE_DATABASE_SHAPE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kestrune {

// A usable database is an object whose "version" is the integer 1 (the
// integer rule of base/json.h, applied by the traversal) and whose
// "accounts" is an object whose every member is an object, an empty one
// included. Where a name repeats, the last of its values is the one the
// reader keeps, and so the one that counts, both among the top-level members
// and among the accounts.
//
// A traversal reports the members of the top-level object in the order it
// meets them; one that finds no object at the top level reports nothing,
// which leaves the copy unusable. Everything here is inline and allocates
// only for an account that is no object, so the fast checks stay fast.
class DatabaseShape {
 public:
  enum class Member { kOther, kVersion, kAccounts };

  // Which of the members the rule looks at a top-level name is.
  static Member memberNamed(std::string_view name) {
    if (name == "version") return Member::kVersion;
    if (name == "accounts") return Member::kAccounts;
    return Member::kOther;
  }

  // A "version" member: its value under the integer rule, nothing when it
  // is no integer (or no number at all).
  void version(std::optional<std::int64_t> integer) {
    version_ok_ = integer == 1;
  }

  // An "accounts" member, whose accounts, when it is an object, follow. It
  // replaces whatever an earlier "accounts" held.
  void accounts(bool is_object) {
    accounts_ok_ = is_object;
    non_object_accounts_.clear();
  }

  // One member of the last "accounts" reported. A later account of the same
  // id replaces an earlier one, so only ids whose last value is no object are
  // remembered.
  void account(std::string_view id, bool is_object) {
    if (!is_object) {
      non_object_accounts_.emplace(id);
      return;
    }
    // The common case, accounts that are all objects, needs no lookup.
    if (non_object_accounts_.empty()) return;
    const auto found = non_object_accounts_.find(id);
    if (found != non_object_accounts_.end()) non_object_accounts_.erase(found);
  }

  // Meaningful once the whole top-level object was reported.
  bool usable() const {
    return version_ok_ && accounts_ok_ && non_object_accounts_.empty();
  }

 private:
  // Looks an id up without copying it into a string first.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept {
      return std::hash<std::string_view>{}(id);
    }
  };

  bool version_ok_ = false;
  bool accounts_ok_ = false;
  std::unordered_set<std::string, IdHash, std::equal_to<>> non_object_accounts_;
};

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_DATABASE_SHAPE_H_
