// The multiplayer database "service.json", kept by the local profile service,
// and its backup "service.json.bak".
#ifndef KESTRUNE_SAVE_DATABASE_H_
#define KESTRUNE_SAVE_DATABASE_H_

#include <string>

#include "store/json_document.h"

namespace kestrune {

inline constexpr const char* kInvalidDatabase =
    "The multiplayer database and its backup are invalid or unsupported. Both "
    "were preserved.";

// A usable database: "version" is the integer 1 and "accounts" an object of
// objects.
bool isValidDatabase(const Json& database);

// The database at `path`, or failing that its backup at `path` + ".bak".
// The readers' own errors are dropped; when neither is usable it fails with
// kInvalidDatabase. A pipe, device, folder or dangling link in place of
// either is no damaged copy to fall back from: its fm::UnsafeFileError ends
// the launch. Writes nothing.
Json readDatabase(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_SAVE_DATABASE_H_
