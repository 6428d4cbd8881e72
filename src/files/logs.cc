#include "files/logs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/error.h"
#include "base/paths.h"
#include "files/file_system.h"
#include "files/folders.h"

namespace kestrune::fm {

namespace {

// The log at `path`, created when missing, private whatever it was.
Descriptor openPrivateLog(const std::string& path) {
  // O_APPEND: every write of the child lands at the end, after what the log
  // already holds, whoever else writes to it.
  Descriptor out =
      openRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0600, false);
  // The mode given to open is narrowed by the umask, and an old log may be
  // wider; either way it ends 0600.
  setPermissions(out, path, 0600);
  return out;
}

}  // namespace

Descriptor openLog(const std::string& path) {
  Descriptor out = openPrivateLog(path);
  struct stat st {};
  if (fileSystem().fstat(out.get(), &st) != 0) {
    failWithErrno("Could not open " + path);
  }
  if (st.st_size <= kLogLimit) return out;

  // Only a regular file of the launcher's own is replaced by the rename.
  const std::string older = path + ".1";
  refuseUnsafe(older, false);
  if (fileSystem().rename(path.c_str(), older.c_str()) != 0) {
    failWithErrno("Could not rename " + path + " to " + older);
  }
  // The older log keeps its new name through a power cut.
  syncFolder(paths::parent(path));
  return openPrivateLog(path);
}

}  // namespace kestrune::fm
