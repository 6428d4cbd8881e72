// The logs of the launcher's children, kept in the save.
#ifndef KESTRUNE_FILES_LOGS_H_
#define KESTRUNE_FILES_LOGS_H_

#include <sys/types.h>

#include <string>

#include "files/open_file.h"

namespace kestrune::fm {

// Opens a child's log for appending: created 0600 when missing, set to 0600
// whatever it was, every write landing at its end. A log grown beyond
// kLogLimit is first renamed to `path` + ".1", replacing an older one, and a
// new log is started. Fails with the platform's error.
inline constexpr off_t kLogLimit = off_t{10} * 1024 * 1024;
Descriptor openLog(const std::string& path);

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_LOGS_H_
