// The file the launcher lock is held on.
#ifndef KESTRUNE_FILES_LOCK_H_
#define KESTRUNE_FILES_LOCK_H_

#include <string>

#include "files/open_file.h"

namespace kestrune::fm {

// Opens the lock file for reading and writing, created 0600 when missing and
// never truncated. Fails as unsafe for what lies there, and with the
// platform's error naming the file when the system cannot open it.
Descriptor openLockFile(const std::string& path);

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_LOCK_H_
