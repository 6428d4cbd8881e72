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
constexpr std::array<const char*, 1> kMultiplayerExtra = {kAccessFile};
constexpr std::array<const char*, 1> kGameExtra = {kSecondSettings};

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

void backupBeforeLocalProfiles(const std::string& directory,
                               const std::string& profile) {
  const std::string marker = paths::join(directory, kLocalProfilesMarker);
  if (const Verdict done = inspectPreMigrationBackup(directory);
      !done.absent()) {
    done.orFail();
    return;
  }
  // A brand-new save has nothing worth keeping yet.
  if (!fm::exists(profile) && !anyMultiplayerFile(directory)) return;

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
}

}  // namespace kestrune
