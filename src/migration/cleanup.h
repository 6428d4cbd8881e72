// The one-time removal of the earlier beta's synthetic accounts.
#ifndef KESTRUNE_MIGRATION_CLEANUP_H_
#define KESTRUNE_MIGRATION_CLEANUP_H_

#include <string>
#include <vector>

#include "files/json_document.h"
#include "migration/backup_folder.h"
#include "save/layout.h"
#include "save/verdict.h"

namespace kestrune {

inline constexpr const char* kInvalidSeedForCleanup =
    "Invalid seed manifest; its backup was preserved and no entries were "
    "replaced.";

// Whether the cleanup is done in the multiplayer folder `folder`: valid
// (done, its stamp as the note) once its marker exists; read only.
Verdict inspectCleanup(const std::string& folder);
// Whether a run that was stopped or failed left its record for the next one.
Verdict inspectPendingCleanup(const std::string& folder);

// `folder` is the multiplayer folder, `profile` the primary profile path.
// Copies the save into a new backup folder, removes the synthetic
// accounts ("is_test": true) and every reference to them from the
// multiplayer database after voiding their open matches, drops the seed
// manifest's test accounts, and writes the marker listing the removed ids
// last. The database is written once, only after the settlement succeeded;
// when it was read from "service.json.bak" the result goes to "service.json"
// and the backup stays as it was. Whenever the run is stopped or fails, the
// next run's marker names the backup and the ids of the run that removed the
// accounts.
// Does nothing once the marker exists. Returns what it did: the backup
// folder it made, the ids it removed, and whether it wrote the database
// (one written here was usable when read and is usable as written).
MigrationOutcome backupAndClean(const std::string& folder,
                                const std::string& profile);

}  // namespace kestrune

#endif  // KESTRUNE_MIGRATION_CLEANUP_H_
