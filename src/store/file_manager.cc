#include "store/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace kestrune::fm {

void Descriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

namespace {

void createMissing(const std::string& path, mode_t mode, bool exact_mode) {
  // Walk up to the first folder that exists, then create downwards.
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty()) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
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
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile
      failWithErrno("Could not create the folder " + *it);
    }
    // mkdir's mode is narrowed by the umask; private folders must be exact.
    if (exact_mode && ::chmod(it->c_str(), mode) != 0) {
      failWithErrno("Could not set the permissions of " + *it);
    }
  }
}

}  // namespace

void createDirectories(const std::string& path, mode_t mode) {
  createMissing(path, mode, true);
}

void createDirectoriesDefault(const std::string& path) {
  createMissing(path, 0777, false);
}

void setPermissions(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    failWithErrno("Could not set the permissions of " + path);
  }
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void copyItem(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) failWithErrno("Could not open " + from);
  const int out =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int saved = errno;
    ::close(in);
    errno = saved;
    failWithErrno("Could not create the copy " + to);
  }
  // Returns the failure's description, or an empty string; errno is kept.
  const auto copy = [&]() -> std::string {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "Could not read " + from;
      if (n == 0) break;
      if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) {
        return "Could not write the copy " + to;
      }
    }
    if (!platform::syncFile(out)) return "Could not flush the copy " + to;
    return {};
  };
  std::string failed = copy();
  const int saved = errno;
  ::close(in);
  if (::close(out) != 0 && failed.empty()) {
    failWithErrno("Could not write the copy " + to);
  }
  errno = saved;
  if (!failed.empty()) failWithErrno(failed);
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    failWithErrno("Could not remove " + path);
  }
  syncDirectory(paths::parent(path));
}

void syncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Descriptor openLog(const std::string& path) {
  if (!exists(path)) {
    // Private from the first byte. A failure here shows in the next step.
    const int created =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (created >= 0) ::close(created);
  }
  setPermissions(path, 0600);
  // O_APPEND: every write of the child lands at the end, after what the log
  // already holds, whoever else writes to it.
  Descriptor out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!out.valid()) failWithErrno("Could not open " + path);
  return out;
}

Descriptor openLockFile(const std::string& path) {
  // Close-on-exec: a child holding the lock would block every later launcher.
  return Descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

}  // namespace kestrune::fm
