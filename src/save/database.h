// The multiplayer database "service.json", kept by the local profile service,
// and its backup "service.json.bak".
#ifndef KESTRUNE_SAVE_DATABASE_H_
#define KESTRUNE_SAVE_DATABASE_H_

#include <string>

#include "files/json_document.h"

namespace kestrune {

inline constexpr const char* kInvalidDatabase =
    "The multiplayer database and its backup are invalid or unsupported. Both "
    "were preserved.";

// A usable database: "version" is the integer 1 and "accounts" an object of
// objects.
bool isValidDatabase(const Json& database);

// The database at `path`, or failing that its backup at `path` + ".bak".
// A copy that is missing, not JSON or of the wrong shape gives way to the
// other (allowsFallback); when neither is usable it fails with
// kInvalidDatabase. Any other failure ends the launch with the reader's own
// line naming the file: a pipe, device, folder or dangling link in its place
// (unsafe), a read the system refused (io), no memory (resource). Writes
// nothing.
Json readDatabase(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_DATABASE_H_
