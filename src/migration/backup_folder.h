// The backup stamp and the backup folders that the one-time migrations
// copy a save into, under "beta-backups" in the game folder.
#ifndef KESTRUNE_MIGRATION_BACKUP_FOLDER_H_
#define KESTRUNE_MIGRATION_BACKUP_FOLDER_H_

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "files/file_manager.h"
#include "save/layout.h"

namespace kestrune {

// `time` in UTC as YYYY-MM-DDTHH-MM-SSZ: the RFC 3339 form without a
// fraction, with "-" in place of every ":" so that it can name a folder.
std::string backupStamp(std::chrono::system_clock::time_point time);
inline std::string backupStamp() {
  return backupStamp(std::chrono::system_clock::now());
}

// What a one-time step did in this launch, for the launcher's log.
struct MigrationOutcome {
  enum class Done {
    kBefore,         // an earlier launch did it: its marker is there
    kNothingToKeep,  // a brand-new save, with nothing to back up
    kNow,            // this launch did it
  };
  Done done = Done::kBefore;
  std::string backup;                // the backup folder made now
  std::vector<std::string> removed;  // the ids the cleanup removed now
  bool database_written = false;     // the cleanup wrote the database
};

// "beta-backups" in the game folder, the parent of the multiplayer folder.
std::string backupFolder(const std::string& multiplayer);

// The name of a new backup folder: `prefix`, the stamp, "-" and the first
// 8 characters of a fresh random UUID in upper case. The UUID part keeps two
// runs within one second apart.
std::string backupFolderName(const std::string& prefix,
                             const std::string& stamp);

// A file to copy and the name of its copy.
struct BackupSource {
  std::string path;
  std::string name;
};

// The files that both one-time backups copy, in their order: first these of
// the multiplayer folder, then these of the game folder.
inline constexpr std::array<const char*, 8> kMultiplayerBackupFiles = {
    kDatabase,       kDatabaseBackup, kSeedManifest,  kIdentityRecord,
    kPrimarySession, kSecondSession,  kSecondProfile, kSecondProfileBackup,
};
inline constexpr std::array<const char*, 4> kGameBackupFiles = {
    kPrimaryProfile,
    kPrimaryProfileBackup,
    kSettings,
    kSettingsBackup,
};

// Appends `names` in `folder` to `sources`, each copied under its own name.
void addSources(std::vector<BackupSource>& sources, const std::string& folder,
                std::span<const char* const> names);

// Creates a new backup folder (missing parents too, all 0700) in
// "beta-backups" and returns its absolute path.
std::string createBackupFolder(const std::string& multiplayer,
                               const std::string& prefix,
                               const std::string& stamp);

// Copies each source that exists into `folder`, in order, and then makes
// the copies durable, so that the backup survives a crash during the changes
// that follow it. The first failing copy fails; the copies already made stay.
void copyExisting(const std::vector<BackupSource>& sources,
                  const std::string& folder);

// copyExisting in two steps, so that work which changes nothing on disk (a
// read of the database) goes on while the copies are written out: start()
// copies the data, finish() makes the copies durable and names them. Until
// then no copy bears its name; a backup destroyed unfinished removes its
// copies, so every way on from start() goes through finish().
class PendingBackup {
 public:
  // A failing copy fails after the ones before it are finished.
  static PendingBackup start(const std::vector<BackupSource>& sources,
                             const std::string& folder);
  // Leaves the backup as copyExisting does; once only.
  void finish();

 private:
  explicit PendingBackup(std::string folder) : folder_(std::move(folder)) {}

  std::string folder_;
  std::vector<fm::PendingCopy> copies_;
};

}  // namespace kestrune

#endif  // KESTRUNE_MIGRATION_BACKUP_FOLDER_H_
