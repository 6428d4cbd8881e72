/*
 * Tells what stands at a path before the caller acts on it. In the two lstat-based looks, only
 * ENOENT and ENOTDIR count as absence, and another error ends in a failure rather than a wrong
 * "nothing there".
 */
#include "files/inspection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "files/file_system.h"
#include "files/open_file.h"
#include "files/refusals.h"

namespace kestrune::fm {

bool exists(const std::string& path) {
  FileSystem& fs = fileSystem();
  struct stat st {};
  if (fs.lstat(path.c_str(), &st) != 0) {
    // A folder above that may not be searched hides whether anything is
    // there: that is no absence.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    failWithErrno("Could not look at " + path);
  }
  // For a link, the second look follows it. A target that is gone fails as dangling; another
  // error, such as EACCES, still gives true, since the link itself was seen.
  if (S_ISLNK(st.st_mode) && fs.stat(path.c_str(), &st) != 0 &&
      (errno == ENOENT || errno == ENOTDIR)) {
    failDangling(path);
  }
  return true;
}

Look lookAt(const std::string& path) {
  struct stat st {};
  if (fileSystem().lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    failWithErrno("Could not look at " + path);
  }
  if (S_ISREG(st.st_mode)) return {Look::Type::kRegular, st.st_size};
  if (S_ISDIR(st.st_mode)) return {Look::Type::kFolder, 0};
  if (S_ISLNK(st.st_mode)) return {Look::Type::kLink, 0};
  return {Look::Type::kOther, 0};
}

void checkFolderReadable(const std::string& path) {
  // O_DIRECTORY turns anything but a folder into ENOTDIR. errno is read below, so nothing that
  // could change it may come in between.
  const Descriptor folder = adopt(fileSystem().open(
      path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0));
  if (folder.valid()) return;
  if (errno == ENOTDIR) {
    fail(ErrorKind::kUnsafe, path + " is not a folder." + kLeftAsItIs);
  }
  failWithErrno("Could not open the folder " + path);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // A folder's search permission would also satisfy X_OK, hence the check for a regular file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace kestrune::fm
