// The one-time safety copy taken before local profiles are introduced.
#ifndef KESTRUNE_MIGRATION_PRE_MIGRATION_BACKUP_H_
#define KESTRUNE_MIGRATION_PRE_MIGRATION_BACKUP_H_

#include <string>

#include "migration/backup_folder.h"
#include "save/layout.h"
#include "save/verdict.h"

namespace kestrune {

// Whether the step is done in the multiplayer folder `folder`: valid
// (done, its stamp as the note) once its marker exists; read only.
Verdict inspectPreMigrationBackup(const std::string& folder);

// `folder` is the multiplayer folder, `profile` the primary profile path.
// Copies the save's files into a new "local-profiles-" backup folder and
// then writes the marker naming it. Does nothing once the marker exists, or
// when the save holds neither a primary profile nor any multiplayer file.
// Sources are only copied; failures are the platform's or the writer's.
// Returns what it did, and the backup folder it made.
MigrationOutcome backupBeforeLocalProfiles(const std::string& folder,
                                           const std::string& profile);

}  // namespace kestrune

#endif  // KESTRUNE_MIGRATION_PRE_MIGRATION_BACKUP_H_
