#include "files/folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/paths.h"
#include "files/file_system.h"

namespace kestrune::fm {

namespace {

void createMissing(const std::string& path, mode_t mode) {
  FileSystem& fs = fileSystem();
  // Walk up to the first folder that exists, then create downwards.
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty()) {
    struct stat st {};
    if (fs.stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        failWithErrno("Could not create the folder " + current);
      }
      break;
    }
    missing.push_back(current);
    const std::string up = paths::parent(current);
    if (up == current) break;
    current = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (fs.mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile
      failWithErrno("Could not create the folder " + *it);
    }
    // mkdir's mode is narrowed by the umask; private folders must be exact.
    // The folder was made just now, so a link here is someone else's.
    const Descriptor folder = adopt(fs.open(
        it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!folder.valid() || fs.fchmod(folder.get(), mode) != 0) {
      failWithErrno("Could not set the permissions of " + *it);
    }
  }
}

}  // namespace

void createDirectories(const std::string& path, mode_t mode) {
  createMissing(path, mode);
}

void setFolderPermissions(const std::string& path, mode_t mode) {
  FileSystem& fs = fileSystem();
  const Descriptor folder = adopt(fs.open(
      path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0));
  if (!folder.valid() || fs.fchmod(folder.get(), mode) != 0) {
    failWithErrno("Could not set the permissions of " + path);
  }
}

std::vector<std::string> listFolder(const Descriptor& folder,
                                    const std::string& path) {
  std::vector<std::string> names;
  if (fileSystem().listFolder(folder.get(), names) != 0) {
    failWithErrno("Could not list " + path);
  }
  return names;
}

void removeFile(const std::string& path) {
  if (fileSystem().unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    failWithErrno("Could not remove " + path);
  }
  syncDirectory(paths::parent(path));
}

void syncDirectory(const std::string& path) {
  FileSystem& fs = fileSystem();
  const Descriptor folder = adopt(fs.open(
      path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0));
  if (!folder.valid()) failWithErrno("Could not flush the folder " + path);
  // EINVAL: a file system that has no folder entries to flush (the call
  // is not supported for folders there), so nothing is lost by going on.
  if (fs.fsync(folder.get()) != 0 && errno != EINVAL) {
    failWithErrno("Could not flush the folder " + path);
  }
}

}  // namespace kestrune::fm
