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
    // Only absence means the folder is to be made; any other failure (no
    // right to look, a loop of links, an I/O error) would otherwise be
    // hidden by the EEXIST of the mkdir that follows.
    if (errno != ENOENT && errno != ENOTDIR) {
      failWithErrno("Could not create the folder " + current);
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
  // A new folder's entry is durable only once the folder that holds it is
  // flushed; until then a power cut may take the folder with everything
  // later written into it, while markers elsewhere already count on it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    syncFolder(paths::parent(*it));
  }
}

}  // namespace

void createFolders(const std::string& path, mode_t mode) {
  createMissing(path, mode);
}

namespace {

// Sets the mode of the folder at `path` when it may not be read (0300, 0000),
// as its owner always may: through a descriptor that needs no read right,
// so that the folder changed is the one opened, whatever the path names by
// then. Linux has no fchmod on such a descriptor; its entry in /proc/self/fd
// is changed instead. 0, or -1 with errno set.
int setUnreadableFolderMode(const std::string& path, mode_t mode) {
  FileSystem& fs = fileSystem();
#ifdef O_PATH
  const Descriptor folder =
      adopt(fs.open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!folder.valid()) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(folder.get());
  if (fs.chmod(self.c_str(), mode) == 0) return 0;
  // No /proc: the way through the descriptor is closed too, and the first
  // reason is the one to tell.
  if (errno == ENOENT) errno = EACCES;
  return -1;
#else
  return fs.chmod(path.c_str(), mode);
#endif
}

}  // namespace

void setFolderPermissions(const std::string& path, mode_t mode) {
  FileSystem& fs = fileSystem();
  const Descriptor folder = adopt(fs.open(
      path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0));
  if (folder.valid()) {
    if (fs.fchmod(folder.get(), mode) != 0) {
      failWithErrno("Could not set the permissions of " + path);
    }
    return;
  }
  if (errno != EACCES)
    failWithErrno("Could not set the permissions of " + path);
  if (setUnreadableFolderMode(path, mode) != 0) {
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
  syncFolder(paths::parent(path));
}

void syncFolder(const std::string& path) {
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
