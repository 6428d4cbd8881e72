#include "files/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace kestrune::fm {

namespace {

constexpr const char* kLeftAsItIs = " It was left as it is.";

// What lies at a path, in the words of the report.
std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "something else";
}

[[noreturn]] void failNotRegular(const std::string& path, mode_t mode) {
  fail(ErrorKind::kUnsafe,
       path + " is " + kindOf(mode) + ", not a regular file." + kLeftAsItIs);
}

[[noreturn]] void failLink(const std::string& path) {
  fail(ErrorKind::kUnsafe,
       path +
           " is a symbolic link, and the launcher changes no "
           "file through a link." +
           kLeftAsItIs);
}

// A file with another name elsewhere, perhaps outside the save: what the
// launcher changed in it would change that file too.
[[noreturn]] void failHardLinked(const std::string& path) {
  fail(ErrorKind::kUnsafe,
       path +
           " is a file with more than one hard link, and the launcher changes "
           "no file through a link." +
           kLeftAsItIs);
}

[[noreturn]] void failDangling(const std::string& path) {
  fail(ErrorKind::kUnsafe,
       path + " is a symbolic link whose target does not exist." + kLeftAsItIs);
}

// Fails when `path` holds anything but a regular file: a link when `follow`
// is false, and otherwise a link to anything but a regular file. Nothing at
// the path passes; the open that follows reports it.
void refuseUnsafe(const std::string& path, bool follow) {
  struct stat at {};
  if (::lstat(path.c_str(), &at) != 0) return;
  if (S_ISLNK(at.st_mode)) {
    if (!follow) failLink(path);
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) failDangling(path);
      return;  // a loop and the like: the open reports it
    }
    if (!S_ISREG(target.st_mode)) {
      fail(ErrorKind::kUnsafe, path + " is a symbolic link to " +
                                   kindOf(target.st_mode) +
                                   ", not to a regular file." + kLeftAsItIs);
    }
    return;
  }
  if (!S_ISREG(at.st_mode)) failNotRegular(path, at.st_mode);
}

// Opens `path` with `flags`, never blocking and never following a link when
// `follow` is false, and makes sure the descriptor is a regular file, and
// when `follow` is false (a file changed in place) one of no other name. The
// path is looked at before the open, so that no device or pipe is opened,
// and the descriptor after it, in case the path changed meanwhile. An
// invalid descriptor, errno set, for the platform's own failures.
Descriptor openRegular(const std::string& path, int flags, mode_t mode,
                       bool follow) {
  refuseUnsafe(path, follow);
  const int opened = flags | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), opened, mode);
  if (fd < 0) {
    const int saved = errno;
    refuseUnsafe(path, follow);  // replaced between the look and the open
    errno = saved;
    return Descriptor();
  }
  Descriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Descriptor();
  if (!S_ISREG(st.st_mode)) failNotRegular(path, st.st_mode);
  if (!follow && st.st_nlink > 1) failHardLinked(path);
  // Back to ordinary blocking writes, for a child that gets the descriptor.
  // The open's own flags are the status flags the file has: set again
  // without O_NONBLOCK, they leave every other one as it was.
  if (::fcntl(fd, F_SETFL, opened & ~O_NONBLOCK) != 0) return Descriptor();
  return file;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// A folder open for listing, closed when this goes away.
class OpenFolder {
 public:
  // Takes over `fd`, open on the folder; `folder` names it in errors.
  OpenFolder(int fd, std::string folder)
      : fd_(fd), folder_(std::move(folder)) {}

  int fd() const { return fd_.get(); }
  const std::string& name() const { return folder_; }

  // Every name in the folder but "." and "..".
  std::vector<std::string> names() {
    std::vector<std::string> found;
    if (!platform::folderNames(fd_.get(), found)) {
      failWithErrno("Could not list " + folder_);
    }
    return found;
  }

 private:
  Descriptor fd_;
  std::string folder_;
};

// Removes the auxiliary files directly in `folder`: regular files of the
// writer's name pattern, never a link.
void sweepFolder(OpenFolder& folder) {
  for (const std::string& name : folder.names()) {
    if (!isAuxiliaryName(name)) continue;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      failWithErrno("Could not remove " + paths::join(folder.name(), name));
    }
  }
}

}  // namespace

void Descriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A folder above that may not be searched hides whether anything is
    // there: that is no absence.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    failWithErrno("Could not look at " + path);
  }
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0 &&
      (errno == ENOENT || errno == ENOTDIR)) {
    failDangling(path);
  }
  return true;
}

Look lookAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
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
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return FolderIdentity{st.st_dev, st.st_ino};
}

void checkFolderReadable(const std::string& path) {
  const Descriptor folder(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (folder.valid()) return;
  if (errno == ENOTDIR) {
    fail(ErrorKind::kUnsafe, path + " is not a folder." + kLeftAsItIs);
  }
  failWithErrno("Could not open the folder " + path);
}

void checkFolderWritable(const std::string& path) {
  // AT_EACCESS: judged for the effective user, the one whose opens count.
  // A file system mounted read-only answers EROFS, for root too.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
    return;
  }
  failWithErrno("Could not write in the folder " + path);
}

bool mayChangePermissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    failWithErrno("Could not look at " + path);
  // Only the owner may, and a privileged user: root stands for the
  // capability here, as the launch never asks for one of its own.
  return st.st_uid == ::geteuid() || ::geteuid() == 0;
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
    // The folder was made just now, so a link here is someone else's.
    if (exact_mode) {
      const Descriptor folder(
          ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.valid() || ::fchmod(folder.get(), mode) != 0) {
        failWithErrno("Could not set the permissions of " + *it);
      }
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

void setFolderPermissions(const std::string& path, mode_t mode) {
  const Descriptor folder(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!folder.valid() || ::fchmod(folder.get(), mode) != 0) {
    failWithErrno("Could not set the permissions of " + path);
  }
}

Descriptor openForReading(const std::string& path) {
  Descriptor file = openRegular(path, O_RDONLY, 0, true);
  if (!file.valid()) failWithErrno("Could not open " + path);
  return file;
}

Descriptor openForChanging(const std::string& path) {
  Descriptor file = openRegular(path, O_RDONLY, 0, false);
  if (!file.valid()) failWithErrno("Could not open " + path);
  return file;
}

void setPermissions(const Descriptor& file, const std::string& path,
                    mode_t mode) {
  if (::fchmod(file.get(), mode) != 0) {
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

Descriptor createAuxiliary(const std::string& path, std::string& aux) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = paths::parent(path);
  const std::string name = paths::fileName(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto tick = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    aux = paths::join(folder, "." + name + "." + std::to_string(::getpid()) +
                                  "." + std::to_string(counter++) + "." +
                                  std::to_string(tick % 1000000) + ".tmp");
    const int fd =
        ::open(aux.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return Descriptor(fd);
  }
  return Descriptor();
}

bool isAuxiliaryName(std::string_view name) {
  // "." name "." pid "." counter "." tick ".tmp", the name not empty.
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() <= kEnd.size() + 1 || name.front() != '.' ||
      !name.ends_with(kEnd)) {
    return false;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kEnd.size());
  for (int field = 0; field < 3; ++field) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || !allDigits(rest.substr(dot + 1))) {
      return false;
    }
    rest = rest.substr(0, dot);
  }
  return !rest.empty();
}

void removeStaleAuxiliaryFiles(const std::string& folder,
                               const std::string& container) {
  // The folders themselves may be links: a save moved to another disk.
  const int own =
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) failWithErrno("Could not list " + folder);
  OpenFolder multiplayer(own, folder);
  sweepFolder(multiplayer);

  const int outer = ::open(container.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (outer < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // nothing of ours there
    failWithErrno("Could not list " + container);
  }
  OpenFolder backups(outer, container);
  for (const std::string& name : backups.names()) {
    // Only the folders the launcher made there: a link is never followed.
    const int inner =
        ::openat(backups.fd(), name.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (inner < 0) {
      if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
      failWithErrno("Could not list " + paths::join(container, name));
    }
    OpenFolder backup(inner, paths::join(container, name));
    sweepFolder(backup);
  }
}

PaddedContent readPadded(const Descriptor& file, const std::string& path,
                         std::size_t padding) {
  return *readPaddedUpTo(file, path, padding, SIZE_MAX - padding - 1);
}

std::optional<PaddedContent> readPaddedUpTo(const Descriptor& file,
                                            const std::string& path,
                                            std::size_t padding,
                                            std::size_t limit) {
  constexpr std::size_t kLeastRead = 1 << 16;
  struct stat info {};
  const std::size_t expected =
      ::fstat(file.get(), &info) == 0 && info.st_size > 0
          ? static_cast<std::size_t>(info.st_size)
          : 0;
  if (expected > limit) return std::nullopt;
  PaddedContent content;
  // One byte more than the size, so that the end is seen without growing.
  content.buffer =
      platform::PageBuffer(std::max(expected + 1, kLeastRead) + padding);
  for (;;) {
    if (content.buffer.size() - padding == content.size) {
      if (content.size > limit) return std::nullopt;  // it grew past it
      content.buffer.resize(content.buffer.size() * 2);
    }
    const std::size_t room = content.buffer.size() - content.size - padding;
    const ssize_t n = ::read(file.get(), content.buffer.data() + content.size,
                             std::min<std::size_t>(room, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWithErrno("Could not read " + path);
    if (n == 0) break;
    content.size += static_cast<std::size_t>(n);
  }
  if (content.size > limit) return std::nullopt;
  content.buffer.resize(content.size + padding);
  std::memset(content.buffer.data() + content.size, 0, padding);
  return content;
}

namespace {

// The errors of a copy that come from the copy's own disk.
bool isWriteSideError(int error) {
  return error == ENOSPC || error == EFBIG || error == EDQUOT;
}

[[noreturn]] void failToCopy(const std::string& from, const std::string& to) {
  if (isWriteSideError(errno)) failWithErrno("Could not write the copy " + to);
  failWithErrno("Could not copy " + from + " to " + to);
}

bool copyThroughBuffer(int in, int out) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) return false;
  }
}

}  // namespace

void copyItem(const std::string& from, const std::string& to) {
  copyItemWith(from, to, platform::copyFileData);
}

namespace {

// Closes and removes a copy that never got its name. Should the removal
// fail, the next launch sweeps the auxiliary file away.
void discard(Descriptor& out, const std::string& aux) noexcept {
  out.reset();
  ::unlink(aux.c_str());
}

// The data of `from` copied into a new auxiliary file beside `to`, which is
// returned open and named in `aux`; a failure removes it.
Descriptor copyData(const std::string& from, const std::string& to,
                    std::string& aux, bool (*start)(int in, int out)) {
  const Descriptor in = openForReading(from);
  Descriptor out = createAuxiliary(to, aux);
  if (!out.valid()) failWithErrno("Could not create the copy " + to);
  try {
    // Exact 0600 whatever the umask: the copy may hold a secret.
    if (::fchmod(out.get(), 0600) != 0) {
      failWithErrno("Could not protect the copy " + aux);
    }
    // The kernel copies what it can (sharing blocks where the file system
    // can); the buffer loop copies the rest, if any.
    if (!start(in.get(), out.get()) ||
        !copyThroughBuffer(in.get(), out.get())) {
      failToCopy(from, to);
    }
  } catch (...) {
    discard(out, aux);
    throw;
  }
  return out;
}

// Flushes the copy open as `out` under the name `aux` and names it `to`;
// a failure removes it.
void nameCopy(Descriptor& out, const std::string& aux, const std::string& to) {
  try {
    if (!platform::syncFile(out.get())) {
      failWithErrno("Could not flush the copy " + to);
    }
    if (::close(out.release()) != 0) {
      failWithErrno("Could not write the copy " + to);
    }
    // Only a whole copy ever bears the name.
    if (!platform::renameWithoutReplacing(aux, to)) {
      failWithErrno("Could not create the copy " + to);
    }
  } catch (...) {
    discard(out, aux);
    throw;
  }
}

}  // namespace

void copyItemWith(const std::string& from, const std::string& to,
                  bool (*start)(int in, int out)) {
  std::string aux;
  Descriptor out = copyData(from, to, aux, start);
  nameCopy(out, aux, to);
}

PendingCopy PendingCopy::start(const std::string& from, const std::string& to) {
  std::string aux;
  Descriptor out = copyData(from, to, aux, platform::copyFileData);
  platform::startWriteback(out.get());
  return PendingCopy(std::move(out), std::move(aux), to);
}

PendingCopy::~PendingCopy() {
  // Unfinished: the copy never got its name, and goes.
  if (out_.valid()) discard(out_, aux_);
}

void PendingCopy::finish() {
  // Whatever happens, the copy is done with: nameCopy removes a failed one.
  Descriptor out = std::move(out_);
  nameCopy(out, aux_, to_);
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    failWithErrno("Could not remove " + path);
  }
  syncDirectory(paths::parent(path));
}

void syncDirectory(const std::string& path) {
  const Descriptor folder(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!folder.valid()) failWithErrno("Could not flush the folder " + path);
  // EINVAL: a file system that has no folder entries to flush (the call
  // is not supported for folders there), so nothing is lost by going on.
  if (::fsync(folder.get()) != 0 && errno != EINVAL) {
    failWithErrno("Could not flush the folder " + path);
  }
}

namespace {

// The log at `path`, created when missing, private whatever it was.
Descriptor openPrivateLog(const std::string& path) {
  // O_APPEND: every write of the child lands at the end, after what the log
  // already holds, whoever else writes to it.
  Descriptor out =
      openRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0600, false);
  if (!out.valid()) failWithErrno("Could not open " + path);
  // The mode given to open is narrowed by the umask, and an old log may be
  // wider; either way it ends 0600.
  setPermissions(out, path, 0600);
  return out;
}

}  // namespace

Descriptor openLog(const std::string& path) {
  Descriptor out = openPrivateLog(path);
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) failWithErrno("Could not open " + path);
  if (st.st_size <= kLogLimit) return out;

  // Only a regular file of the launcher's own is replaced by the rename.
  const std::string older = path + ".1";
  refuseUnsafe(older, false);
  if (::rename(path.c_str(), older.c_str()) != 0) {
    failWithErrno("Could not rename " + path + " to " + older);
  }
  return openPrivateLog(path);
}

Descriptor openLockFile(const std::string& path) {
  // Close-on-exec: a child holding the lock would block every later launcher.
  Descriptor file = openRegular(path, O_RDWR | O_CREAT, 0600, false);
  if (!file.valid()) failWithErrno("Could not open " + path);
  return file;
}

}  // namespace kestrune::fm
