// The access file "local-access.json": the token the service and the clients
// share.
#ifndef KESTRUNE_PROFILES_ACCESS_FILE_H_
#define KESTRUNE_PROFILES_ACCESS_FILE_H_

#include <string>

namespace kestrune {

inline constexpr const char* kInvalidAccess =
    "Local profile access is invalid. Restore local-access.json from your "
    "backup; existing players were not replaced.";

// Creates the file with a fresh token when nothing is there; otherwise
// validates it, never rewrites it, and resets its permissions to 0600.
void ensureLocalAccess(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_PROFILES_ACCESS_FILE_H_
