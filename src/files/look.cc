#include "files/look.h"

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

std::optional<FolderIdentity> folderIdentity(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  struct stat st {};
  if (fileSystem().stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return FolderIdentity{st.st_dev, st.st_ino};
}

void checkFolderReadable(const std::string& path) {
  const Descriptor folder = adopt(fileSystem().open(
      path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0));
  if (folder.valid()) return;
  if (errno == ENOTDIR) {
    fail(ErrorKind::kUnsafe, path + " is not a folder." + kLeftAsItIs);
  }
  failWithErrno("Could not open the folder " + path);
}

void checkFolderWritable(const std::string& path) {
  // AT_EACCESS: judged for the effective user, the one whose opens count.
  // A file system mounted read-only answers EROFS, for root too. A question
  // to the permission checks, not a call on the folder: straight to the
  // system.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
    return;
  }
  failWithErrno("Could not write in the folder " + path);
}

bool mayChangePermissions(const std::string& path) {
  struct stat st {};
  if (fileSystem().stat(path.c_str(), &st) != 0) {
    failWithErrno("Could not look at " + path);
  }
  // Only the owner may, and a privileged user: root stands for the
  // capability here, as the launch never asks for one of its own.
  return st.st_uid == ::geteuid() || ::geteuid() == 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace kestrune::fm
