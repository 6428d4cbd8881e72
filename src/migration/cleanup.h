// The one-time removal of the earlier beta's synthetic accounts.
#ifndef KESTRUNE_MIGRATION_CLEANUP_H_
#define KESTRUNE_MIGRATION_CLEANUP_H_

#include <string>

namespace kestrune {

// `directory` is the multiplayer folder, `profile` the primary profile path.
void backupAndClean(const std::string& directory, const std::string& profile);

}  // namespace kestrune

#endif  // KESTRUNE_MIGRATION_CLEANUP_H_
