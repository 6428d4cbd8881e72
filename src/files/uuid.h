// Random (version 4) UUIDs from the system's secure generator.
#ifndef KESTRUNE_FILES_UUID_H_
#define KESTRUNE_FILES_UUID_H_

#include <string>

namespace kestrune {

// Canonical 36-character text in lower case, e.g. for account ids. Fails
// with the platform's error when the secure generator fails.
std::string randomUuid();

}  // namespace kestrune

#endif  // KESTRUNE_FILES_UUID_H_
