// The one-time safety copy taken before local profiles are introduced.
#ifndef KESTRUNE_MIGRATION_PRE_MIGRATION_BACKUP_H_
#define KESTRUNE_MIGRATION_PRE_MIGRATION_BACKUP_H_

#include <string>

namespace kestrune {

// `directory` is the multiplayer folder, `profile` the primary profile path.
void backupBeforeLocalProfiles(const std::string& directory,
                               const std::string& profile);

}  // namespace kestrune

#endif  // KESTRUNE_MIGRATION_PRE_MIGRATION_BACKUP_H_
