/*
 * Opens regular files by checking the path before the open and the descriptor after it, and words
 * the refusals. openRegular does the work, while openForReading and openForChanging only choose
 * its flags and whether links are followed. Each refusal ends in fail and does not return, so the
 * code after a check runs only when the check passed. System calls go through fileSystem(),
 * closing included.
 */
#include "files/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "files/file_system.h"
#include "files/refusals.h"

namespace kestrune::fm {

namespace {

int closeThroughFileSystem(int fd) { return fileSystem().close(fd); }

}  // namespace

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "something else";
}

void failNotRegular(const std::string& path, mode_t mode) {
  fail(ErrorKind::kUnsafe,
       path + " is " + kindOf(mode) + ", not a regular file." + kLeftAsItIs);
}

void failLink(const std::string& path) {
  fail(ErrorKind::kUnsafe,
       path +
           " is a symbolic link, and the launcher changes no "
           "file through a link." +
           kLeftAsItIs);
}

void failHardLinked(const std::string& path) {
  fail(ErrorKind::kUnsafe,
       path +
           " is a file with more than one hard link, and the launcher changes "
           "no file through a link." +
           kLeftAsItIs);
}

void failDangling(const std::string& path) {
  fail(ErrorKind::kUnsafe,
       path + " is a symbolic link whose target does not exist." + kLeftAsItIs);
}

Descriptor adopt(int fd) { return Descriptor(fd, &closeThroughFileSystem); }

// lstat sees a link itself and stat its target, so a followed link is judged by both. A return
// means only that nothing was refused at that moment; openRegular still has to check the
// descriptor.
void refuseUnsafe(const std::string& path, bool follow) {
  FileSystem& fs = fileSystem();
  struct stat at {};
  if (fs.lstat(path.c_str(), &at) != 0) return;  // the open reports it
  if (S_ISLNK(at.st_mode)) {
    if (!follow) failLink(path);
    struct stat target {};
    if (fs.stat(path.c_str(), &target) != 0) {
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

Descriptor openRegular(const std::string& path, int flags, mode_t mode,
                       bool follow) {
  FileSystem& fs = fileSystem();
  refuseUnsafe(path, follow);
  // O_NONBLOCK keeps a named pipe swapped in after the look from holding up the open, and
  // O_NOFOLLOW makes the open fail if the last part of the path has become a link.
  const int opened = flags | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  Descriptor file = adopt(fs.open(path.c_str(), opened, mode));
  if (!file.valid()) {
    // Saved first, since the calls in refuseUnsafe can overwrite errno.
    const int error = errno;
    refuseUnsafe(path, follow);  // replaced between the look and the open
    failWithCode(error, "Could not open " + path);
  }
  struct stat st {};
  if (fs.fstat(file.get(), &st) != 0) failWithErrno("Could not open " + path);
  if (!S_ISREG(st.st_mode)) failNotRegular(path, st.st_mode);
  // A count above 1 means another name reaches the same file. With `follow` set this is skipped,
  // so a file that is only read may have several.
  if (!follow && st.st_nlink > 1) failHardLinked(path);
  // Back to ordinary blocking writes, for a child that gets the descriptor.
  // The open's own flags are the status flags the file has: set again
  // without O_NONBLOCK, they leave every other one as it was.
  if (fs.setStatusFlags(file.get(), opened & ~O_NONBLOCK) != 0) {
    failWithErrno("Could not open " + path);
  }
  return file;
}

Descriptor openForReading(const std::string& path) {
  return openRegular(path, O_RDONLY, 0, true);
}

// Read access is enough: fchmod depends on who owns the file, not on how it was opened.
Descriptor openForChanging(const std::string& path) {
  return openRegular(path, O_RDONLY, 0, false);
}

void setPermissions(const Descriptor& file, const std::string& path,
                    mode_t mode) {
  if (fileSystem().fchmod(file.get(), mode) != 0) {
    failWithErrno("Could not set the permissions of " + path);
  }
}

// On false, part of the data may already be written. If a write takes 4 of 10 bytes, the next gets
// data + 4 and size 6.
bool writeAll(int fd, const char* data, std::size_t size) {
  FileSystem& fs = fileSystem();
  while (size > 0) {
    const ssize_t n = fs.write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No byte taken and no reason given: asking again could go on forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kestrune::fm
