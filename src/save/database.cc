#include "save/database.h"

#include "base/error.h"
#include "save/database_shape.h"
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
  DatabaseShape shape;
  if (!database.is_object()) return shape.usable();
  // A tree holds one member of each name, the last the text gave.
  for (const auto& [name, value] : database.items()) {
    switch (DatabaseShape::memberNamed(name)) {
      case DatabaseShape::Member::kVersion:
        shape.version(integerValue(value));
        break;
      case DatabaseShape::Member::kAccounts:
        shape.accounts(value.is_object());
        if (!value.is_object()) break;
        for (const auto& [id, account] : value.items()) {
          shape.account(id, account.is_object());
        }
        break;
      case DatabaseShape::Member::kOther:
        break;
    }
  }
  return shape.usable();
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
