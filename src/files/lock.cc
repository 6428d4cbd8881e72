#include "files/lock.h"

#include <fcntl.h>

#include <cerrno>

#include "base/error.h"

namespace kestrune::fm {

Descriptor openLockFile(const std::string& path) {
  // Close-on-exec: a child holding the lock would block every later launcher.
  try {
    return openRegular(path, O_RDWR | O_CREAT, 0600, false);
  } catch (const LaunchError& error) {
    // The lock's own sentence covers what the system refused; what lies at
    // the path is told as it is.
    if (error.kind == ErrorKind::kUnsafe || error.code == 0) throw;
    errno = error.code;
    return Descriptor();
  }
}

}  // namespace kestrune::fm
