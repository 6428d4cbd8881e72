#include "files/copy.h"

#include <cerrno>
#include <cstddef>
#include <vector>

#include "base/error.h"
#include "files/file_system.h"

namespace kestrune::fm {

namespace {

// The errors of a copy that come from the copy's own disk.
bool isWriteSideError(int error) {
  return error == ENOSPC || error == EFBIG || error == EDQUOT;
}

[[noreturn]] void failToCopy(const std::string& from, const std::string& to) {
  if (isWriteSideError(errno)) failWithErrno("Could not write the copy " + to);
  failWithErrno("Could not copy " + from + " to " + to);
}

// Copies inside the kernel what it will, from where both files stand: true
// at the end, or where these files cannot be copied so (the buffer loop
// then goes on from where both stand).
bool kernelCopy(int in, int out) {
  // Large steps: where the file system shares blocks, each is one request.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  FileSystem& fs = fileSystem();
  for (;;) {
    const ssize_t n = fs.copyFileRange(in, out, kStep);
    if (n > 0) continue;
    // The end, or so the file system says: the caller's loop makes sure.
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Across file systems, or a kernel or file system without the call.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EINVAL) {
      return true;
    }
    return false;
  }
}

bool copyThroughBuffer(int in, int out) {
  FileSystem& fs = fileSystem();
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = fs.read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n))) {
      return false;
    }
  }
}

}  // namespace

PendingCopy PendingCopy::start(const std::string& from, const std::string& to) {
  const Descriptor in = openForReading(from);
  AtomicFile out(to, AtomicFile::kCopy);
  // The kernel copies what it can (sharing blocks where the file system
  // can); the buffer loop copies the rest, if any. A failure removes the
  // copy as `out` goes.
  if (!kernelCopy(in.get(), out.fd()) ||
      !copyThroughBuffer(in.get(), out.fd())) {
    failToCopy(from, to);
  }
  // What goes wrong in the writing is the flush's to report.
  (void)fileSystem().startWriteback(out.fd(), 0, 0);
  return PendingCopy(std::move(out));
}

void PendingCopy::finish() { out_.commit(AtomicFile::Naming::kNeverReplacing); }

}  // namespace kestrune::fm
