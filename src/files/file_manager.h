// File-system operations the phases share. Every descriptor opened here is
// close-on-exec, so no child inherits one.
//
// A save tree is outside input: any of its files may be a folder, a named
// pipe, a device, a socket or a symbolic link. Every open here is made
// without blocking and checked on the descriptor: a file that is read or
// copied must be a regular file (a link to one is followed), and a file that
// the launcher changes in place (appends to, locks, sets permissions on) is
// never reached through a link, symbolic or hard (a second name). Anything else
// ends the launch with an ErrorKind::kUnsafe and is left as it is; the sentence
// names the path and what lies there.
#ifndef KESTRUNE_FILES_FILE_MANAGER_H_
#define KESTRUNE_FILES_FILE_MANAGER_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/paths.h"
#include "platform/page_buffer.h"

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

// Whether something is at `path`; a symbolic link counts by its target. A
// link whose target is missing is neither: taking it for absence would make
// the next step write through it or replace it, so it fails as unsafe. When
// the system will not say (a folder above that may not be searched), it
// fails with the platform's error.
bool exists(const std::string& path);
// What lies at `path` itself (a link is not followed), looked at without
// opening it. Nothing there is kNothing; fails with the platform's error when
// the system will not say, as for a folder above that may not be searched.
struct Look {
  enum class Type { kNothing, kRegular, kFolder, kLink, kOther };
  Type type = Type::kNothing;
  off_t size = 0;  // of a regular file
};
Look lookAt(const std::string& path);
// Which folder `path` names (links followed), by its device and inode: one
// folder reached by two paths (a link to a save moved to another disk) is
// the same. Nothing when `path` is not absolute, or when no folder can be
// seen there; looked at without opening it, so nothing can block.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
std::optional<FolderIdentity> folderIdentity(const std::string& path);
// Fails with the platform's error unless the folder at `path` (a link is
// followed) can be opened to list it. Changes nothing.
void checkFolderReadable(const std::string& path);
// Fails with the platform's error unless the current user may create and
// remove entries in the folder at `path` (a link is followed), as the system
// judges it without opening or changing anything: write and search
// permission on a file system mounted read-write.
void checkFolderWritable(const std::string& path);
// Whether the current user may set the permissions of what lies at `path`
// (a link is followed): its owner, or root. Fails with the platform's error
// when the system will not say.
bool mayChangePermissions(const std::string& path);

// A regular file (after links) that the current user may execute.
bool isExecutableFile(const std::string& path);

// Creates `path` and every missing folder above it; each folder created here
// gets exactly `mode`. An existing directory is fine.
void createDirectories(const std::string& path, mode_t mode);
// As above with the platform's default permissions (0777 less the umask).
void createDirectoriesDefault(const std::string& path);

// Sets the permissions of the folder at `path` through a descriptor. A link
// to a folder is followed: a save may have been moved to another disk.
void setFolderPermissions(const std::string& path, mode_t mode);

// Opens the regular file at `path` for reading, following links.
Descriptor openForReading(const std::string& path);
// Opens the regular file at `path` for reading when the launcher will change
// it through the descriptor (its permissions): never through a link.
Descriptor openForChanging(const std::string& path);
// Sets the permissions of the file open as `file` (opened from `path`).
void setPermissions(const Descriptor& file, const std::string& path,
                    mode_t mode);

// Creates a new, empty, private file beside `path` under a name no other
// writer uses, ".<name>.<pid>.<n>.<tick>.tmp", and stores that name in
// `aux`. An invalid descriptor, errno set, when it cannot be had.
Descriptor createAuxiliary(const std::string& path, std::string& aux);
// Whether `name` has the shape of the names createAuxiliary makes.
bool isAuxiliaryName(std::string_view name);
// Removes the auxiliary files in `folder` and in every folder directly in
// `container` (a missing container holds none). Only regular files of
// exactly that name shape go; links are neither removed nor followed.
// Called under the launcher lock, when no writer of the save is at work, so
// each one found is what a killed launcher left behind.
void removeStaleAuxiliaryFiles(const std::string& folder,
                               const std::string& container);

// The whole content of a file, then `padding` zero bytes that are not part
// of it, for parsers that read a little past the end of their input.
struct PaddedContent {
  platform::PageBuffer buffer;  // the content, then the padding
  std::size_t size = 0;         // the content's length
  std::string_view text() const { return {buffer.data(), size}; }
};
// Reads the file open as `file` (opened from `path`) from where it stands to
// its end in one buffer. A file that grows or shrinks meanwhile is read as
// far as its end was when reached: a read, unlike a mapping, never faults on
// a file cut short. Fails with the platform's error, or std::bad_alloc.
PaddedContent readPadded(const Descriptor& file, const std::string& path,
                         std::size_t padding);
// The same, but nothing when the file holds more than `limit` bytes: one
// whose size says so is not read at all.
std::optional<PaddedContent> readPaddedUpTo(const Descriptor& file,
                                            const std::string& path,
                                            std::size_t padding,
                                            std::size_t limit);

// Copies the regular file `from` (a link is followed) to `to`, which must not
// exist yet. The copy is made under an auxiliary name beside `to`, flushed to
// stable storage and only then given its name with 0600, so `to` is either
// whole or absent, even after a crash; a failed copy removes what it wrote.
// The kernel copies the data (sharing the blocks where the file system can),
// a plain read and write loop where it cannot.
void copyItem(const std::string& from, const std::string& to);

// A copy made as copyItem makes it, in two steps: the data first, with the
// system asked to start writing it out, and the flush and the name later,
// so that other work can go on while the copy reaches the disk. Until
// finish() has returned, `to` does not exist; a copy destroyed unfinished
// removes what it wrote.
class PendingCopy {
 public:
  // Copies the data of `from` under an auxiliary name beside `to`.
  static PendingCopy start(const std::string& from, const std::string& to);
  PendingCopy(PendingCopy&&) noexcept = default;
  PendingCopy& operator=(PendingCopy&&) = delete;
  ~PendingCopy();

  // Flushes the copy and gives it its name, as copyItem does; once only.
  void finish();

 private:
  PendingCopy(Descriptor out, std::string aux, std::string to)
      : out_(std::move(out)), aux_(std::move(aux)), to_(std::move(to)) {}

  Descriptor out_;
  std::string aux_;
  std::string to_;
};

// copyItem with `start` in place of the kernel's copy, for tests: it copies
// what it can from `in` to `out`, returning false with errno on a failure;
// the read and write loop copies whatever it leaves.
void copyItemWith(const std::string& from, const std::string& to,
                  bool (*start)(int in, int out));

// Opens a child's log for appending: created 0600 when missing, set to 0600
// whatever it was, every write landing at its end. A log grown beyond
// kLogLimit is first renamed to `path` + ".1", replacing an older one, and a
// new log is started. Fails with the platform's error.
inline constexpr off_t kLogLimit = off_t{10} * 1024 * 1024;
Descriptor openLog(const std::string& path);

// Opens the lock file for reading and writing, created 0600 when missing and
// never truncated. Fails with the platform's error, naming the file.
Descriptor openLockFile(const std::string& path);

// Removes the file at `path`, or the link itself, never what it points to,
// and makes the removal durable. Nothing at `path` is fine.
void removeFile(const std::string& path);

// Flushes a directory's entries to stable storage, so that a rename or a
// removal in it survives a crash. Fails with the platform's error when the
// folder cannot be opened or flushed; a file system that cannot flush a
// folder at all (EINVAL) has nothing to flush.
void syncDirectory(const std::string& path);

// Writes all of `size` bytes, looping over short writes and interruptions.
// Returns false with errno set on failure.
bool writeAll(int fd, const char* data, size_t size);

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_FILE_MANAGER_H_
