#include "migration/pre_migration_backup.h"

#include <algorithm>
#include <array>
#include <vector>

#include "migration/backup_folder.h"
#include "files/file_manager.h"
#include "files/json_document.h"

namespace kestrune {

namespace {

// Beyond the files both backups copy, this one keeps the access file and the
// second client's settings.
constexpr std::array<const char*, 1> kMultiplayerExtra = {"local-access.json"};
constexpr std::array<const char*, 1> kGameExtra = {"second-settings.json"};

bool anyMultiplayerFile(const std::string& directory) {
  std::vector<BackupSource> files;
  addSources(files, directory, kMultiplayerBackupFiles);
  addSources(files, directory, kMultiplayerExtra);
  return std::any_of(files.begin(), files.end(), [](const BackupSource& file) {
    return fm::exists(file.path);
  });
}

}  // namespace

Verdict inspectPreMigrationBackup(const std::string& directory) {
  return inspectMarker(paths::join(directory, kLocalProfilesMarker),
                       "created_at");
}

MigrationOutcome backupBeforeLocalProfiles(const std::string& directory,
                                           const std::string& profile) {
  const std::string marker = paths::join(directory, kLocalProfilesMarker);
  MigrationOutcome outcome;
  if (const Verdict done = inspectPreMigrationBackup(directory);
      !done.absent()) {
    done.orFail();
    return outcome;
  }
  // A brand-new save has nothing worth keeping yet.
  if (!fm::exists(profile) && !anyMultiplayerFile(directory)) {
    outcome.done = MigrationOutcome::Done::kNothingToKeep;
    return outcome;
  }

  const std::string stamp = backupStamp();
  const std::string backup =
      createBackupDirectory(directory, "local-profiles-", stamp);

  const std::string game_folder = paths::parent(profile);
  std::vector<BackupSource> sources;
  addSources(sources, directory, kMultiplayerBackupFiles);
  addSources(sources, directory, kMultiplayerExtra);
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
