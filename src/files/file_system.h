// The file-system seam: every call that touches a file or folder of the save,
// its backups or its logs goes through the FileSystem installed for the
// process. The POSIX one is the default; a test installs another for the
// whole process (ScopedFileSystem) and runs the launch over it, to fail a
// chosen call or to cut the power at a chosen moment.
//
// The calls keep the system's shape on purpose: each returns what the system
// call returns (-1 with errno set, or a count that may be short), so that an
// implementation can fail any one of them the way the kernel would, and the
// callers' handling of every failure is the handling of the real one. Nothing
// here retries, loops or throws; that is the callers' part.
//
// Descriptors are the system's own: an implementation that wraps another
// hands out the descriptors the wrapped one gives, so the rest of the
// launcher (and a child that inherits a log) sees real files.
//
// Kernel tables (/proc, socket diagnostics), the engine's files and the
// process's own pipes are not the save's and do not come through here.
#ifndef KESTRUNE_FILES_FILE_SYSTEM_H_
#define KESTRUNE_FILES_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::fm {

// The kinds of call, one for each method of FileSystem, for an
// implementation that counts or fails calls by kind.
enum class Call : unsigned char {
  kOpen,             // open
  kOpenAt,           // openat
  kClose,            // close
  kRead,             // read
  kPread,            // pread
  kWrite,            // write
  kPwrite,           // pwrite
  kSync,             // fsync
  kDataSync,         // fdatasync
  kWriteback,        // sync_file_range(SYNC_FILE_RANGE_WRITE)
  kCopyRange,        // copy_file_range
  kRename,           // rename
  kRenameNoReplace,  // renameat2(RENAME_NOREPLACE)
  kLink,             // link
  kUnlink,           // unlink
  kUnlinkAt,         // unlinkat
  kMakeFolder,       // mkdir
  kChmod,            // chmod
  kFchmod,           // fchmod
  kChmodAt,          // fchmodat
  kLock,             // flock
  kListFolder,       // reading a folder's entries
  kStat,             // stat
  kLstat,            // lstat
  kFstat,            // fstat
  kStatAt,           // fstatat
  kTruncate,         // truncate
  kFtruncate,        // ftruncate
  kSetStatusFlags,   // fcntl(F_SETFL)
};
inline constexpr int kCallKinds = static_cast<int>(Call::kSetStatusFlags) + 1;
// The call's name as above ("open", "fsync", ...), for a test's report.
std::string_view callName(Call call);

class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // Opening and closing. `mode` counts only with O_CREAT or O_TMPFILE.
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openAt(int folder, const char* name, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;

  // Data. The counts may be short; 0 from a read is the end.
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t pread(int fd, void* buffer, std::size_t size,
                        off_t offset) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual ssize_t pwrite(int fd, const void* data, std::size_t size,
                         off_t offset) = 0;
  // Copies up to `size` bytes inside the kernel, from where `in` stands to
  // where `out` stands, moving both; 0 at the end of `in`. EXDEV, ENOSYS,
  // EOPNOTSUPP or EINVAL where these files cannot be copied this way (every
  // caller then goes on with read and write).
  virtual ssize_t copyFileRange(int in, int out, std::size_t size) = 0;

  // Durability. fsync of a folder makes its entries durable. startWriteback
  // asks for the written range to go to the disk now without waiting (0
  // where the system has no such call); only fsync promises anything.
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int startWriteback(int fd, off_t offset, off_t size) = 0;

  // Names. renameNoReplace fails with EEXIST when something is at `to`, and
  // with EINVAL where the file system cannot rename that way.
  virtual int rename(const char* from, const char* to) = 0;
  virtual int renameNoReplace(const char* from, const char* to) = 0;
  virtual int link(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int unlinkAt(int folder, const char* name, int flags) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;

  // Permissions, locks and status flags.
  virtual int chmod(const char* path, mode_t mode) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int chmodAt(int folder, const char* name, mode_t mode, int flags) = 0;
  virtual int flock(int fd, int operation) = 0;
  virtual int setStatusFlags(int fd, int flags) = 0;  // fcntl(F_SETFL)

  // Appends the name of every entry of the folder open as `fd` but "." and
  // "..", read from where the descriptor stands to the end; 0, or -1 with
  // errno set (what was read so far may have been appended).
  virtual int listFolder(int fd, std::vector<std::string>& names) = 0;

  // Inspection.
  virtual int stat(const char* path, struct stat* st) = 0;
  virtual int lstat(const char* path, struct stat* st) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int statAt(int folder, const char* name, struct stat* st,
                     int flags) = 0;

  // Sizes.
  virtual int truncate(const char* path, off_t size) = 0;
  virtual int ftruncate(int fd, off_t size) = 0;
};

// The system's own calls; the default.
FileSystem& posixFileSystem();

// The implementation installed for the process: the POSIX one unless a
// ScopedFileSystem is alive.
FileSystem& fileSystem() noexcept;

// Installs `replacement` for the whole process while this lives, and puts
// back the one before it when it goes. Made and destroyed by a test while
// no other thread of the launcher's touches a file; they nest.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement) noexcept;
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Hands every call to `target`: the base of an implementation that changes
// a few calls and lets the rest through, as a fault-injecting one does.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}

  FileSystem& target() const { return target_; }

  int open(const char* path, int flags, mode_t mode) override {
    return target_.open(path, flags, mode);
  }
  int openAt(int folder, const char* name, int flags, mode_t mode) override {
    return target_.openAt(folder, name, flags, mode);
  }
  int close(int fd) override { return target_.close(fd); }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    return target_.read(fd, buffer, size);
  }
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
    return target_.pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return target_.write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t size,
                 off_t offset) override {
    return target_.pwrite(fd, data, size, offset);
  }
  ssize_t copyFileRange(int in, int out, std::size_t size) override {
    return target_.copyFileRange(in, out, size);
  }
  int fsync(int fd) override { return target_.fsync(fd); }
  int fdatasync(int fd) override { return target_.fdatasync(fd); }
  int startWriteback(int fd, off_t offset, off_t size) override {
    return target_.startWriteback(fd, offset, size);
  }
  int rename(const char* from, const char* to) override {
    return target_.rename(from, to);
  }
  int renameNoReplace(const char* from, const char* to) override {
    return target_.renameNoReplace(from, to);
  }
  int link(const char* from, const char* to) override {
    return target_.link(from, to);
  }
  int unlink(const char* path) override { return target_.unlink(path); }
  int unlinkAt(int folder, const char* name, int flags) override {
    return target_.unlinkAt(folder, name, flags);
  }
  int mkdir(const char* path, mode_t mode) override {
    return target_.mkdir(path, mode);
  }
  int chmod(const char* path, mode_t mode) override {
    return target_.chmod(path, mode);
  }
  int fchmod(int fd, mode_t mode) override { return target_.fchmod(fd, mode); }
  int chmodAt(int folder, const char* name, mode_t mode, int flags) override {
    return target_.chmodAt(folder, name, mode, flags);
  }
  int flock(int fd, int operation) override {
    return target_.flock(fd, operation);
  }
  int setStatusFlags(int fd, int flags) override {
    return target_.setStatusFlags(fd, flags);
  }
  int listFolder(int fd, std::vector<std::string>& names) override {
    return target_.listFolder(fd, names);
  }
  int stat(const char* path, struct stat* st) override {
    return target_.stat(path, st);
  }
  int lstat(const char* path, struct stat* st) override {
    return target_.lstat(path, st);
  }
  int fstat(int fd, struct stat* st) override { return target_.fstat(fd, st); }
  int statAt(int folder, const char* name, struct stat* st,
             int flags) override {
    return target_.statAt(folder, name, st, flags);
  }
  int truncate(const char* path, off_t size) override {
    return target_.truncate(path, size);
  }
  int ftruncate(int fd, off_t size) override {
    return target_.ftruncate(fd, size);
  }

 private:
  FileSystem& target_;
};

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_FILE_SYSTEM_H_
