// A file system whose power is cut at a chosen call, in the manner of
// LevelDB's fault-injection Env: from that call on every call fails with
// EIO, and afterwards cut() leaves on disk only what the strict POSIX
// reading promises had reached it. A file keeps the data it had when it was
// last flushed (fsync or fdatasync), or, in the prefix variant, that and the
// first half of what was written after; a folder keeps the entries it had
// when it was last flushed, so a file or folder created, renamed or removed
// since is as it was then, whatever happened to its data.
//
// What it knows of a folder it learns at its flushes, and of the save's
// files and folders at the start, so it models the calls that do not come
// through the seam as well: they are lost unless a flush that does made them
// durable.
#ifndef KESTRUNE_TESTS_FAULTS_POWER_CUT_FILE_SYSTEM_H_
#define KESTRUNE_TESTS_FAULTS_POWER_CUT_FILE_SYSTEM_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "files/file_system.h"

namespace kestrune::faults {

enum class UnsyncedData {
  kDropped,   // a file keeps only what was flushed
  kHalfKept,  // and the first half of what was written since
};

class PowerCutFileSystem : public fm::ForwardingFileSystem {
 public:
  // Watches everything under `root`; keeps the copies it needs to put back
  // a removed or replaced file in `shadow`, an empty folder outside `root`. The
  // power goes at call `cut_at` (1 is the first call made through it).
  PowerCutFileSystem(std::string root, std::string shadow, std::uint64_t cut_at,
                     UnsyncedData unsynced);

  // Calls made; the power was cut when this reached `cut_at`.
  std::uint64_t calls() const { return calls_; }
  bool powerWentOff() const { return calls_ >= cut_at_; }

  // Puts the tree under `root` back to what the disk holds after the cut.
  // Made after the launch, with nothing else touching the tree.
  void cut();

  int open(const char* path, int flags, mode_t mode) override;
  int openAt(int folder, const char* name, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buffer, std::size_t size) override;
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  ssize_t pwrite(int fd, const void* data, std::size_t size,
                 off_t offset) override;
  ssize_t copyFileRange(int in, int out, std::size_t size) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int startWriteback(int fd, off_t offset, off_t size) override;
  int rename(const char* from, const char* to) override;
  int renameNoReplace(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int unlinkAt(int folder, const char* name, int flags) override;
  int mkdir(const char* path, mode_t mode) override;
  int chmod(const char* path, mode_t mode) override;
  int fchmod(int fd, mode_t mode) override;
  int chmodAt(int folder, const char* name, mode_t mode, int flags) override;
  int flock(int fd, int operation) override;
  int setStatusFlags(int fd, int flags) override;
  int listFolder(int fd, std::vector<std::string>& names) override;
  int stat(const char* path, struct stat* st) override;
  int lstat(const char* path, struct stat* st) override;
  int fstat(int fd, struct stat* st) override;
  int statAt(int folder, const char* name, struct stat* st, int flags) override;
  int truncate(const char* path, off_t size) override;
  int ftruncate(int fd, off_t size) override;
  // Closing touches no disk: it is counted but never fails.
  int close(int fd) override;

 private:
  using Inode = std::pair<dev_t, ino_t>;
  struct Entry {
    Inode inode;
    bool folder = false;
  };
  using Listing = std::map<std::string, Entry>;

  // Counts the call; true when the power is off for it.
  bool off();
  // A flush of `fd` went through: what it makes durable.
  void flushed(int fd);
  // The folder's entries as they are now; its files linked into the shadow.
  Listing listAndKeep(const std::string& folder);
  std::string shadowOf(const Inode& inode) const;
  void restore(const std::string& folder, const Inode& inode);
  void truncateUnsynced(const std::string& folder);

  std::string root_;
  std::string shadow_;
  std::uint64_t cut_at_;
  UnsyncedData unsynced_;
  std::uint64_t calls_ = 0;
  std::map<Inode, Listing> durable_entries_;  // by the folder's inode
  std::map<Inode, off_t> durable_sizes_;      // by the file's inode
};

}  // namespace kestrune::faults

#endif  // KESTRUNE_TESTS_FAULTS_POWER_CUT_FILE_SYSTEM_H_
