#include "save/database.h"

#include "base/error.h"
#include "save/layout.h"

namespace kestrune {

namespace {

enum class Copy { kUsable, kDamaged, kMissing };

Copy judgeCopy(const std::string& path, const DatabaseCopyCheck& usable) {
  try {
    return usable(path) ? Copy::kUsable : Copy::kDamaged;
  } catch (const LaunchError& error) {
    // Only a missing or damaged copy gives way to the other one; anything
    // else in its place, or a read the system refused, ends the step.
    if (!allowsFallback(error)) throw;
    return error.kind == ErrorKind::kMissing ? Copy::kMissing : Copy::kDamaged;
  }
}

}  // namespace

bool isValidDatabase(const Json& database) {
  if (!database.is_object() || !hasInteger(database, "version", 1)) {
    return false;
  }
  const auto accounts = database.find("accounts");
  return accounts != database.end() && accounts->is_object() &&
         allObjects(*accounts);
}

DatabaseChoice chooseDatabase(const std::string& path,
                              const DatabaseCopyCheck& usable) {
  const Copy live = judgeCopy(path, usable);
  if (live == Copy::kUsable) return DatabaseChoice::kDatabaseItself;
  const Copy backup = judgeCopy(backupOf(path), usable);
  if (backup == Copy::kUsable) return DatabaseChoice::kBackup;
  if (live == Copy::kMissing && backup == Copy::kMissing) {
    return DatabaseChoice::kAbsent;
  }
  return DatabaseChoice::kUnusable;
}

}  // namespace kestrune
