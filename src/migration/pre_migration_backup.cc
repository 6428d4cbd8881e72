#include "migration/pre_migration_backup.h"

namespace kestrune {

void backupBeforeLocalProfiles(const std::string& /*directory*/,
                               const std::string& /*profile*/) {}

}  // namespace kestrune
