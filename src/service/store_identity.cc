#include "service/store_identity.h"

#include <utility>

#include "base/paths.h"
#include "base/unicode.h"

namespace kestrune {

ThisStore::ThisStore(std::string store)
    : store_(std::move(store)),
      folder_(fm::folderIdentity(paths::parent(store_))) {}

bool ThisStore::sameText(const std::string& other) const {
  return unicodeEqual(other, store_);
}

bool ThisStore::is(const std::string& other) const {
  if (sameText(other)) return true;
  // Only the folder is compared: the database may not exist yet, and the
  // service creates it by that name in that folder.
  if (!folder_ || paths::fileName(other) != paths::fileName(store_)) {
    return false;
  }
  return fm::folderIdentity(paths::parent(other)) == folder_;
}

}  // namespace kestrune
