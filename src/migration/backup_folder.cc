/*
 * Puts copies of the save files that exist into a new private folder under "beta-backups", named
 * by time and a random part. A caller takes a stamp, creates the folder, gathers the sources, and
 * then copies in one call or splits the work into a start and a finish. Between those two, the
 * pending copies are held in the backup object.
 */
#include "migration/backup_folder.h"

#include <ctime>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/unicode.h"
#include "files/file_manager.h"
#include "files/uuid.h"

namespace kestrune {

std::string backupStamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  // gmtime_r returns null when the year does not fit in the tm structure, so `utc` is formatted
  // only once it has been filled.
  if (::gmtime_r(&seconds, &utc) == nullptr) {
    failWithErrno("Could not read the current time");
  }
  char text[32];
  // A four-digit year gives 20 characters, as in "2026-03-04T05-06-07Z", which leaves room in the
  // 32 bytes for the terminator strftime needs.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return std::string(text, n);
}

std::string backupFolder(const std::string& multiplayer) {
  return paths::join(paths::parent(paths::standardize(multiplayer)),
                     "beta-backups");
}

std::string backupFolderName(const std::string& prefix,
                             const std::string& stamp) {
  // The first 8 characters of a UUID come before its first hyphen, so the suffix is hexadecimal
  // digits only.
  return prefix + stamp + "-" + upperCase(randomUuid()).substr(0, 8);
}

std::string createBackupFolder(const std::string& multiplayer,
                               const std::string& prefix,
                               const std::string& stamp) {
  std::string folder =
      paths::join(backupFolder(multiplayer), backupFolderName(prefix, stamp));
  fm::createFolders(folder, 0700);
  return folder;
}

void addSources(std::vector<BackupSource>& sources, const std::string& folder,
                std::span<const char* const> names) {
  for (const char* name : names) {
    sources.push_back({paths::join(folder, name), name});
  }
}

void copyExisting(const std::vector<BackupSource>& sources,
                  const std::string& folder) {
  PendingBackup::start(sources, folder).finish();
}

PendingBackup PendingBackup::start(const std::vector<BackupSource>& sources,
                                   const std::string& folder) {
  PendingBackup backup(folder);
  for (const BackupSource& source : sources) {
    // A missing source is skipped without an error, so a brand-new save can yield an empty backup
    // folder.
    if (!fm::exists(source.path)) continue;
    const std::string to = paths::join(folder, source.name);
    std::optional<fm::PendingCopy> copy;
    try {
      copy.emplace(fm::PendingCopy::start(source.path, to));
    } catch (...) {
      // The copies made before this one stay, as they would have.
      backup.finish();
      // Passes on the copy's own error, unless finish() throws first and its error leaves instead.
      throw;
    }
    backup.copies_.push_back(std::move(*copy));
  }
  return backup;
}

void PendingBackup::finish() {
  for (fm::PendingCopy& copy : copies_) copy.finish();
  copies_.clear();
  // Each copy is flushed by finish(); its entry, and the new folder's own
  // entry in the backup folder, are durable only once the folders are.
  fm::syncFolder(folder_);
  fm::syncFolder(paths::parent(folder_));
}

}  // namespace kestrune
