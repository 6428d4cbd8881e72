/*
 * Carries out the file calls of the interface on the real system and keeps the process-wide choice
 * of which implementation answers them. The POSIX class passes arguments, results and errno on
 * without retrying. fileSystem() reads one shared pointer, null when nothing is installed, and
 * falls back to the single POSIX object. ScopedFileSystem swaps that pointer and later restores
 * it, so a reference obtained earlier still leads to the former implementation.
 */
#include "files/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <new>

#include "platform/platform.h"

namespace kestrune::fm {

namespace {

// Each call straight to the system; the platform's own calls where macOS and
// Linux differ.
class PosixFileSystem final : public FileSystem {
 public:
  // The leading :: matters here and below: the methods share the system calls' names, so a bare
  // open(path, flags, mode) would call this method again without end.
  int open(const char* path, int flags, mode_t mode) override {
    return ::open(path, flags, mode);
  }
  int openAt(int folder, const char* name, int flags, mode_t mode) override {
    return ::openat(folder, name, flags, mode);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    return ::read(fd, buffer, size);
  }
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
    return ::pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t size,
                 off_t offset) override {
    return ::pwrite(fd, data, size, offset);
  }
  ssize_t copyFileRange(int in, int out, std::size_t size) override {
    return platform::copyFileRange(in, out, size);
  }
  int fsync(int fd) override { return platform::flushFile(fd); }
  int fdatasync(int fd) override { return platform::flushFileData(fd); }
  int startWriteback(int fd, off_t offset, off_t size) override {
    return platform::startWriteback(fd, offset, size);
  }
  int rename(const char* from, const char* to) override {
    return ::rename(from, to);
  }
  int renameNoReplace(const char* from, const char* to) override {
    return platform::renameNoReplace(from, to);
  }
  int link(const char* from, const char* to) override {
    return ::link(from, to);
  }
  int unlink(const char* path) override { return ::unlink(path); }
  int unlinkAt(int folder, const char* name, int flags) override {
    return ::unlinkat(folder, name, flags);
  }
  int mkdir(const char* path, mode_t mode) override {
    return ::mkdir(path, mode);
  }
  int chmod(const char* path, mode_t mode) override {
    return ::chmod(path, mode);
  }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int chmodAt(int folder, const char* name, mode_t mode, int flags) override {
    return ::fchmodat(folder, name, mode, flags);
  }
  int flock(int fd, int operation) override { return ::flock(fd, operation); }
  // F_SETFL replaces the changeable status flags instead of adding to them, so the caller passes
  // each one to keep: O_APPEND alone clears O_NONBLOCK.
  int setStatusFlags(int fd, int flags) override {
    return ::fcntl(fd, F_SETFL, flags);
  }
  // Turns the helper's bool into the interface's 0 or -1; errno stays as the helper left it.
  int listFolder(int fd, std::vector<std::string>& names) override {
    return platform::folderNames(fd, names) ? 0 : -1;
  }
  int stat(const char* path, struct stat* st) override {
    return ::stat(path, st);
  }
  int lstat(const char* path, struct stat* st) override {
    return ::lstat(path, st);
  }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int statAt(int folder, const char* name, struct stat* st,
             int flags) override {
    return ::fstatat(folder, name, st, flags);
  }
  int truncate(const char* path, off_t size) override {
    return ::truncate(path, size);
  }
  int ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
};

// Read on every call of the launcher's, written only by a test's installer
// while nothing else runs: relaxed order is enough.
std::atomic<FileSystem*> installed{nullptr};

}  // namespace

// Uses the kind's number as an index, so the table must keep the order of Call: kSync is 7, and
// entry 7 is "fsync".
std::string_view callName(Call call) {
  static constexpr std::string_view kNames[] = {
      "open",
      "openat",
      "close",
      "read",
      "pread",
      "write",
      "pwrite",
      "fsync",
      "fdatasync",
      "sync_file_range",
      "copy_file_range",
      "rename",
      "renameat2",
      "link",
      "unlink",
      "unlinkat",
      "mkdir",
      "chmod",
      "fchmod",
      "fchmodat",
      "flock",
      "getdents64",
      "stat",
      "lstat",
      "fstat",
      "fstatat",
      "truncate",
      "ftruncate",
      "fcntl",
  };
  // Checks the count only, 29 on both sides; two swapped names would still compile.
  static_assert(std::size(kNames) == kCallKinds, "a name for every call");
  const auto at = static_cast<std::size_t>(call);
  // A value cast from outside the enum's range gets "unknown" instead of a read past the table.
  return at < std::size(kNames) ? kNames[at] : std::string_view("unknown");
}

FileSystem& posixFileSystem() {
  // Never destroyed, since a descriptor may be closed through it at exit,
  // and made without allocating, since fileSystem() cannot fail.
  alignas(
      PosixFileSystem) static unsigned char storage[sizeof(PosixFileSystem)];
  // The static pointer is set once, even when threads race to the first call, and having no
  // destructor it leaves nothing to run at exit.
  static FileSystem* const posix = ::new (storage) PosixFileSystem;
  return *posix;
}

FileSystem& fileSystem() noexcept {
  FileSystem* const current = installed.load(std::memory_order_relaxed);
  return current != nullptr ? *current : posixFileSystem();
}

// The exchange installs the new pointer and fetches the old one in one step. Only the address is
// kept, so `replacement` must outlive this object.
ScopedFileSystem::ScopedFileSystem(FileSystem& replacement) noexcept
    : previous_(installed.exchange(&replacement, std::memory_order_relaxed)) {}

// Restores without looking at what is installed now, so nested scopes must end in reverse order:
// with A then B, B's end brings back A, and A's end brings back null, the default.
ScopedFileSystem::~ScopedFileSystem() {
  installed.store(previous_, std::memory_order_relaxed);
}

}  // namespace kestrune::fm
