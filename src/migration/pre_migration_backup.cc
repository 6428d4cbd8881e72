#include "migration/pre_migration_backup.h"

#include <array>
#include <vector>

#include "launcher/file_manager.h"
#include "launcher/json_document.h"
#include "migration/backup_folder.h"

namespace kestrune {

namespace {

constexpr std::array<const char*, 9> kMultiplayerFiles = {
    "service.json",        "service.json.bak",        "seed.json",
    "identity-v1.json",    "primary-session.json",    "second-session.json",
    "second-profile.json", "second-profile.json.bak", "local-access.json",
};

constexpr std::array<const char*, 5> kGameFiles = {
    "profile.json",      "profile.json.bak",     "settings.json",
    "settings.json.bak", "second-settings.json",
};

bool anyMultiplayerFile(const std::string& directory) {
  for (const char* name : kMultiplayerFiles) {
    if (fm::exists(paths::join(directory, name))) return true;
  }
  return false;
}

}  // namespace

void backupBeforeLocalProfiles(const std::string& directory,
                               const std::string& profile) {
  const std::string marker = paths::join(directory, kLocalProfilesMarker);
  if (fm::exists(marker)) return;
  // A brand-new save has nothing worth keeping yet.
  if (!fm::exists(profile) && !anyMultiplayerFile(directory)) return;

  const std::string stamp = backupStamp();
  const std::string backup =
      createBackupDirectory(directory, "local-profiles-", stamp);

  std::vector<BackupSource> sources;
  sources.reserve(kMultiplayerFiles.size() + kGameFiles.size());
  for (const char* name : kMultiplayerFiles) {
    sources.push_back({paths::join(directory, name), name});
  }
  const std::string game_folder = paths::parent(profile);
  for (const char* name : kGameFiles) {
    sources.push_back({paths::join(game_folder, name), name});
  }
  copyExisting(sources, backup);

  document::write(
      marker, Json{{"version", 1}, {"backup", backup}, {"created_at", stamp}});
}

}  // namespace kestrune
