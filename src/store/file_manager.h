// File-system operations the phases share. Every descriptor opened here is
// close-on-exec, so no child inherits one.
#ifndef KESTRUNE_STORE_FILE_MANAGER_H_
#define KESTRUNE_STORE_FILE_MANAGER_H_

#include <sys/types.h>

#include <string>

#include "base/paths.h"

namespace kestrune::fm {

// An open descriptor, closed when this goes away.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this no longer closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_;
};

// Something exists at `path` (a symbolic link counts by its target).
bool exists(const std::string& path);
// A regular file (after links) that the current user may execute.
bool isExecutableFile(const std::string& path);

// Creates `path` and every missing folder above it; each folder created here
// gets exactly `mode`. An existing directory is fine.
void createDirectories(const std::string& path, mode_t mode);
// As above with the platform's default permissions (0777 less the umask).
void createDirectoriesDefault(const std::string& path);

void setPermissions(const std::string& path, mode_t mode);

// Copies the file `from` to the new file `to`, which must not exist yet. The
// copy gets 0600 and is flushed to stable storage before this returns.
void copyItem(const std::string& from, const std::string& to);

// Opens a child's log for appending: created 0600 when missing, set to 0600
// whatever it was, every write landing at its end. Fails with the platform's
// error.
Descriptor openLog(const std::string& path);

// Opens the lock file for reading and writing, created 0600 when missing and
// never truncated. An invalid descriptor, errno set, when it cannot be had.
Descriptor openLockFile(const std::string& path);

// Removes the file at `path`, or the link itself, never what it points to,
// and makes the removal durable. Nothing at `path` is fine.
void removeFile(const std::string& path);

// Flushes a directory's entries to stable storage; failure to open is ignored.
void syncDirectory(const std::string& path);

// Writes all of `size` bytes, looping over short writes and interruptions.
// Returns false with errno set on failure.
bool writeAll(int fd, const char* data, size_t size);

}  // namespace kestrune::fm

#endif  // KESTRUNE_STORE_FILE_MANAGER_H_
