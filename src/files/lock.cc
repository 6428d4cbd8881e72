#include "files/lock.h"

#include <fcntl.h>

namespace kestrune::fm {

Descriptor openLockFile(const std::string& path) {
  // Close-on-exec: a child holding the lock would block every later launcher.
  return openRegular(path, O_RDWR | O_CREAT, 0600, false);
}

}  // namespace kestrune::fm
