/*
 * Copies a save's files into a fresh backup folder once, with a marker file as the record that it
 * happened. The marker is looked at first and written last, so a run that fails in between leaves
 * none and the next run starts again from the beginning.
 */
#include "migration/pre_migration_backup.h"

#include <algorithm>
#include <array>
#include <vector>

#include "files/file_manager.h"
#include "files/json_document.h"
#include "migration/backup_folder.h"

namespace kestrune {

namespace {

// Beyond the files both backups copy, this one keeps the access file and the
// second client's settings.
constexpr std::array<const char*, 1> kMultiplayerExtra = {kAccessFile};
constexpr std::array<const char*, 1> kGameExtra = {kSecondSettings};

// Builds its list from the same two multiplayer tables as the copy, so a file that would be copied
// from there also counts as worth keeping. Game settings are not looked at.
bool anyMultiplayerFile(const std::string& folder) {
  std::vector<BackupSource> files;
  addSources(files, folder, kMultiplayerBackupFiles);
  addSources(files, folder, kMultiplayerExtra);
  return std::any_of(files.begin(), files.end(), [](const BackupSource& file) {
    return fm::exists(file.path);
  });
}

}  // namespace

Verdict inspectPreMigrationBackup(const std::string& folder) {
  return inspectMarker(paths::join(folder, kLocalProfilesMarker), "created_at");
}

MigrationOutcome backupBeforeLocalProfiles(const std::string& folder,
                                           const std::string& profile) {
  const std::string marker = paths::join(folder, kLocalProfilesMarker);
  MigrationOutcome outcome;
  // Any verdict but absent ends the run here, with the outcome left at its default.
  if (const Verdict done = inspectPreMigrationBackup(folder); !done.absent()) {
    done.orFail();
    return outcome;
  }
  // A brand-new save has nothing worth keeping yet.
  if (!fm::exists(profile) && !anyMultiplayerFile(folder)) {
    outcome.done = MigrationOutcome::Done::kNothingToKeep;
    return outcome;
  }

  // One stamp serves both the folder's name and the marker's "created_at", so the two agree.
  const std::string stamp = backupStamp();
  const std::string backup =
      createBackupFolder(folder, "local-profiles-", stamp);

  const std::string game_folder = paths::parent(profile);
  std::vector<BackupSource> sources;
  addSources(sources, folder, kMultiplayerBackupFiles);
  addSources(sources, folder, kMultiplayerExtra);
  addSources(sources, game_folder, kGameBackupFiles);
  addSources(sources, game_folder, kGameExtra);
  copyExisting(sources, backup);

  document::write(
      marker, Json{{"version", 1}, {"backup", backup}, {"created_at", stamp}});
  outcome.done = MigrationOutcome::Done::kNow;
  outcome.backup = backup;
  return outcome;
}

}  // namespace kestrune
