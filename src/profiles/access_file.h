// The access file "local-access.json": the token the service and the clients
// share.
#ifndef KESTRUNE_PROFILES_ACCESS_FILE_H_
#define KESTRUNE_PROFILES_ACCESS_FILE_H_

#include <string>

#include "base/json.h"
#include "save/verdict.h"
#include "files/file_manager.h"

namespace kestrune {

inline constexpr const char* kInvalidAccess =
    "Local profile access is invalid. Restore local-access.json from your "
    "backup; existing players were not replaced.";

// A sound access file: "version" the integer 1 and a "token" string of at
// least 32 user-perceived characters.
bool isValidAccessFile(const Json& access);

// The access file as the launch judges it, opened once and never through a
// link, as the permission reset demands; read only. `opened` receives the
// descriptor of a file that is there.
Verdict inspectAccessFile(const std::string& path,
                          fm::Descriptor* opened = nullptr);

// Creates the file with a fresh token when nothing is there; otherwise
// validates it, never rewrites it, and resets its permissions to 0600.
// Returns whether it created the file.
bool ensureLocalAccess(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_PROFILES_ACCESS_FILE_H_
