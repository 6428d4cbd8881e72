// The multiplayer database "service.json", kept by the local profile service,
// and its backup "service.json.bak": what makes one usable, and which of the
// two a step takes.
#ifndef KESTRUNE_SAVE_DATABASE_H_
#define KESTRUNE_SAVE_DATABASE_H_

#include <functional>
#include <string>

#include "base/json.h"

namespace kestrune {

inline constexpr const char* kInvalidDatabase =
    "The multiplayer database and its backup are invalid or unsupported. Both "
    "were preserved.";

// A usable database (save/database_shape.h): "version" is the integer 1 and
// "accounts" an object of objects.
bool isValidDatabase(const Json& database);

// Which copy of the database a step takes.
enum class DatabaseChoice {
  kDatabaseItself,  // the database itself
  kBackup,          // its backup, the database being missing or damaged
  kAbsent,          // neither copy is there
  kUnusable,        // a copy is there, and neither is usable (kInvalidDatabase)
};

// How a step judges one copy at `path`: true when it is usable, false when
// its content is damaged. A failure to read it is thrown as a LaunchError.
using DatabaseCopyCheck = std::function<bool(const std::string& path)>;

// The one rule by which the launch, the cleanup and "--status" pick a copy:
// the database at `path`, or failing that its backup (backupOf). A copy that
// is missing or damaged (a thrown error that allowsFallback, or false from
// `usable`) gives way to the other; any other failure of `usable` is thrown
// on at once, the backup unread when it is the database's. The backup is
// judged only when the database gives way. Writes nothing.
DatabaseChoice chooseDatabase(const std::string& path,
                              const DatabaseCopyCheck& usable);

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_DATABASE_H_
