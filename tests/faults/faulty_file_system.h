// A file system that fails one chosen call: the Nth call of a kind, with a
// chosen errno, or for the calls that move data, with a short count. Every
// other call goes to the system.
#ifndef KESTRUNE_TESTS_FAULTS_FAULTY_FILE_SYSTEM_H_
#define KESTRUNE_TESTS_FAULTS_FAULTY_FILE_SYSTEM_H_

#include <array>
#include <cstdint>
#include <vector>

#include "files/file_system.h"

namespace kestrune::faults {

// The errno values each kind of call can give on a real system, as far as
// the launcher's own calls go (a short count is tried apart from these).
std::vector<int> errnosOf(fm::Call call);
// Whether the call moves data and can come back with a short count.
bool canBeShort(fm::Call call);

struct Fault {
  fm::Call call = fm::Call::kOpen;
  std::uint64_t nth = 1;  // 1 is the first call of that kind
  int error = 0;          // the errno; 0 for a short count
};

class FaultyFileSystem : public fm::ForwardingFileSystem {
 public:
  explicit FaultyFileSystem(const Fault& fault)
      : ForwardingFileSystem(fm::posixFileSystem()), fault_(fault) {}

  // The Nth call of the kind was made (whether the fault could be given
  // there: a short count needs more than one byte).
  bool reached() const { return counts_[index(fault_.call)] >= fault_.nth; }
  // The fault was given.
  bool fired() const { return fired_; }
  // Calls made so far, by kind.
  std::uint64_t count(fm::Call call) const { return counts_[index(call)]; }

  int open(const char* path, int flags, mode_t mode) override;
  int openAt(int folder, const char* name, int flags, mode_t mode) override;
  int close(int fd) override;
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

 private:
  static std::size_t index(fm::Call call) {
    return static_cast<std::size_t>(call);
  }
  // Counts the call; true when this one is to fail with the errno.
  bool failsNow(fm::Call call);
  // Counts a call that moves `size` bytes; the size to pass on (shorter
  // when this one is to come back short), or nothing when it is to fail
  // with the errno.
  bool shortens(fm::Call call, std::size_t& size);

  Fault fault_;
  bool fired_ = false;
  std::array<std::uint64_t, fm::kCallKinds> counts_{};
};

}  // namespace kestrune::faults

#endif  // KESTRUNE_TESTS_FAULTS_FAULTY_FILE_SYSTEM_H_
