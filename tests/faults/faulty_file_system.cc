/*
 * Puts one planned fault in the path of file calls that otherwise go on to ForwardingFileSystem.
 * Each override first counts itself under its own Call kind: those that move data ask shortens,
 * the others failsNow, and both compare the count with the fault given at construction. A call
 * chosen to fail returns -1 with errno set and does not reach the system, except close, which
 * still closes. errnosOf and canBeShort tell which faults can be tried on a kind.
 */
#include "faults/faulty_file_system.h"

#include <cerrno>

namespace kestrune::faults {

using fm::Call;

// The lists never hold 0, since an error of 0 in a Fault stands for a short count. A kind that no
// case names gets EIO alone.
std::vector<int> errnosOf(Call call) {
  switch (call) {
    case Call::kOpen:
    case Call::kOpenAt:
      return {EIO, ENOSPC, EDQUOT, EACCES, EROFS, EMFILE, EINTR};
    case Call::kClose:
      return {EIO, EINTR};
    case Call::kRead:
    case Call::kPread:
      return {EIO, EINTR};
    case Call::kWrite:
    case Call::kPwrite:
      return {EIO, ENOSPC, EDQUOT, EINTR};
    case Call::kCopyRange:
      // EXDEV and ENOSYS are how copy_file_range says that it cannot serve these two files or this
      // kernel, where callers commonly fall back to read and write.
      return {EIO, ENOSPC, EDQUOT, EINTR, EXDEV, ENOSYS};
    case Call::kSync:
    case Call::kDataSync:
      return {EIO, ENOSPC, EDQUOT, EROFS, EINTR};
    case Call::kWriteback:
      return {EIO, ENOSPC, ENOSYS};
    case Call::kRename:
    case Call::kRenameNoReplace:
    case Call::kLink:
      return {EIO, ENOSPC, EDQUOT, EACCES, EROFS, EXDEV};
    case Call::kUnlink:
    case Call::kUnlinkAt:
      return {EIO, EACCES, EROFS};
    case Call::kMakeFolder:
      return {EIO, ENOSPC, EDQUOT, EACCES, EROFS};
    case Call::kChmod:
    case Call::kFchmod:
    case Call::kChmodAt:
      return {EIO, EROFS};
    case Call::kLock:
      return {EINTR, ENOLCK};
    case Call::kListFolder:
      return {EIO, EMFILE};
    case Call::kStat:
    case Call::kLstat:
    case Call::kFstat:
    case Call::kStatAt:
      return {EIO, EACCES};
    case Call::kTruncate:
    case Call::kFtruncate:
      return {EIO, EROFS};
    case Call::kSetStatusFlags:
      return {EINVAL};
  }
  return {EIO};
}

// These are the five kinds whose overrides go through shortens. The two have to stay in step,
// because failsNow lets a short-count fault pass without giving it.
bool canBeShort(Call call) {
  return call == Call::kRead || call == Call::kPread || call == Call::kWrite ||
         call == Call::kPwrite || call == Call::kCopyRange;
}

bool FaultyFileSystem::failsNow(Call call) {
  // Counted before the comparison, so numbers start at 1. With nth = 2 the first call passes, the
  // second fails and the third passes again, so a caller that retries after EINTR gets through.
  const std::uint64_t number = ++counts_[index(call)];
  if (call != fault_.call || number != fault_.nth || fault_.error == 0)
    return false;
  fired_ = true;
  errno = fault_.error;
  return true;
}

// Returns true when the call is to go on with size, which may have been cut, and false when it is
// to return -1. An override asks either this or failsNow, not both, or the call would be counted
// twice.
bool FaultyFileSystem::shortens(Call call, std::size_t& size) {
  const std::uint64_t number = ++counts_[index(call)];
  if (call != fault_.call || number != fault_.nth) return true;
  if (fault_.error != 0) {
    fired_ = true;
    errno = fault_.error;
    return false;
  }
  // Half of it, as a disk that is nearly full or a signal would leave; a
  // single byte cannot come back shorter and still be data.
  if (size > 1) {
    // 4096 becomes 2048 and 5 becomes 2. The system is really asked for the smaller size, so the
    // count it returns agrees with the data moved.
    fired_ = true;
    size /= 2;
  }
  return true;
}

int FaultyFileSystem::close(int fd) {
  // The descriptor is gone whatever close reports, as on Linux.
  const bool fails = failsNow(Call::kClose);
  // Made even when the fault is due; otherwise the descriptor would stay open in the test process.
  const int result = ForwardingFileSystem::close(fd);
  if (!fails) return result;
  // Set again because the real close may have changed errno since failsNow set it.
  errno = fault_.error;
  return -1;
}

int FaultyFileSystem::open(const char* path, int flags, mode_t mode) {
  if (failsNow(Call::kOpen)) return -1;
  return ForwardingFileSystem::open(path, flags, mode);
}

int FaultyFileSystem::openAt(int folder, const char* name, int flags,
                             mode_t mode) {
  // Counted apart from open: the first openAt is number 1 however many opens came before it.
  if (failsNow(Call::kOpenAt)) return -1;
  return ForwardingFileSystem::openAt(folder, name, flags, mode);
}

int FaultyFileSystem::fsync(int fd) {
  if (failsNow(Call::kSync)) return -1;
  return ForwardingFileSystem::fsync(fd);
}

int FaultyFileSystem::fdatasync(int fd) {
  if (failsNow(Call::kDataSync)) return -1;
  return ForwardingFileSystem::fdatasync(fd);
}

int FaultyFileSystem::startWriteback(int fd, off_t offset, off_t size) {
  if (failsNow(Call::kWriteback)) return -1;
  return ForwardingFileSystem::startWriteback(fd, offset, size);
}

int FaultyFileSystem::rename(const char* from, const char* to) {
  // A rename failed here was never tried, so both names are still as they were.
  if (failsNow(Call::kRename)) return -1;
  return ForwardingFileSystem::rename(from, to);
}

int FaultyFileSystem::renameNoReplace(const char* from, const char* to) {
  if (failsNow(Call::kRenameNoReplace)) return -1;
  return ForwardingFileSystem::renameNoReplace(from, to);
}

int FaultyFileSystem::link(const char* from, const char* to) {
  if (failsNow(Call::kLink)) return -1;
  return ForwardingFileSystem::link(from, to);
}

int FaultyFileSystem::unlink(const char* path) {
  if (failsNow(Call::kUnlink)) return -1;
  return ForwardingFileSystem::unlink(path);
}

int FaultyFileSystem::unlinkAt(int folder, const char* name, int flags) {
  if (failsNow(Call::kUnlinkAt)) return -1;
  return ForwardingFileSystem::unlinkAt(folder, name, flags);
}

int FaultyFileSystem::mkdir(const char* path, mode_t mode) {
  if (failsNow(Call::kMakeFolder)) return -1;
  return ForwardingFileSystem::mkdir(path, mode);
}

int FaultyFileSystem::chmod(const char* path, mode_t mode) {
  if (failsNow(Call::kChmod)) return -1;
  return ForwardingFileSystem::chmod(path, mode);
}

int FaultyFileSystem::fchmod(int fd, mode_t mode) {
  if (failsNow(Call::kFchmod)) return -1;
  return ForwardingFileSystem::fchmod(fd, mode);
}

int FaultyFileSystem::chmodAt(int folder, const char* name, mode_t mode,
                              int flags) {
  if (failsNow(Call::kChmodAt)) return -1;
  return ForwardingFileSystem::chmodAt(folder, name, mode, flags);
}

int FaultyFileSystem::flock(int fd, int operation) {
  if (failsNow(Call::kLock)) return -1;
  return ForwardingFileSystem::flock(fd, operation);
}

int FaultyFileSystem::setStatusFlags(int fd, int flags) {
  if (failsNow(Call::kSetStatusFlags)) return -1;
  return ForwardingFileSystem::setStatusFlags(fd, flags);
}

int FaultyFileSystem::listFolder(int fd, std::vector<std::string>& names) {
  if (failsNow(Call::kListFolder)) return -1;
  return ForwardingFileSystem::listFolder(fd, names);
}

int FaultyFileSystem::stat(const char* path, struct stat* st) {
  // On this path st is not filled in, so the caller must not read it.
  if (failsNow(Call::kStat)) return -1;
  return ForwardingFileSystem::stat(path, st);
}

int FaultyFileSystem::lstat(const char* path, struct stat* st) {
  if (failsNow(Call::kLstat)) return -1;
  return ForwardingFileSystem::lstat(path, st);
}

int FaultyFileSystem::fstat(int fd, struct stat* st) {
  if (failsNow(Call::kFstat)) return -1;
  return ForwardingFileSystem::fstat(fd, st);
}

int FaultyFileSystem::statAt(int folder, const char* name, struct stat* st,
                             int flags) {
  if (failsNow(Call::kStatAt)) return -1;
  return ForwardingFileSystem::statAt(folder, name, st, flags);
}

int FaultyFileSystem::truncate(const char* path, off_t size) {
  if (failsNow(Call::kTruncate)) return -1;
  return ForwardingFileSystem::truncate(path, size);
}

int FaultyFileSystem::ftruncate(int fd, off_t size) {
  if (failsNow(Call::kFtruncate)) return -1;
  return ForwardingFileSystem::ftruncate(fd, size);
}

ssize_t FaultyFileSystem::read(int fd, void* buffer, std::size_t size) {
  // size is this function's own copy, passed by reference so that shortens can cut it before the
  // call below.
  if (!shortens(Call::kRead, size)) return -1;
  return ForwardingFileSystem::read(fd, buffer, size);
}

ssize_t FaultyFileSystem::pread(int fd, void* buffer, std::size_t size,
                                off_t offset) {
  if (!shortens(Call::kPread, size)) return -1;
  return ForwardingFileSystem::pread(fd, buffer, size, offset);
}

ssize_t FaultyFileSystem::write(int fd, const void* data, std::size_t size) {
  if (!shortens(Call::kWrite, size)) return -1;
  return ForwardingFileSystem::write(fd, data, size);
}

ssize_t FaultyFileSystem::pwrite(int fd, const void* data, std::size_t size,
                                 off_t offset) {
  if (!shortens(Call::kPwrite, size)) return -1;
  return ForwardingFileSystem::pwrite(fd, data, size, offset);
}

ssize_t FaultyFileSystem::copyFileRange(int in, int out, std::size_t size) {
  // When cut, the copy moves at most half of what was asked, and the caller needs another call for
  // the rest; that one takes the next number and is not cut.
  if (!shortens(Call::kCopyRange, size)) return -1;
  return ForwardingFileSystem::copyFileRange(in, out, size);
}

}  // namespace kestrune::faults
