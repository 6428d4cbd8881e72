/*
 * Counts the calls made through it and forwards each to the real POSIX file system until the count
 * reaches the chosen one; from then on they fail with EIO, close excepted. Beside this it keeps
 * two records keyed by device and inode: the entries each folder had at its last flush, and the
 * size each file had at its last. The constructor fills both from the tree as it stands, and
 * successful flushes update them. After the run, cut() makes the tree match: restore() puts the
 * entries right, then truncateUnsynced() shortens the files.
 */
#include "faults/power_cut_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kestrune::faults {

namespace fs = std::filesystem;

namespace {

// The added slash keeps siblings out: for root "/t/root", "/t/root/old" is within and "/t/root2"
// is not.
bool within(const std::string& path, const std::string& root) {
  return path == root || path.rfind(root + "/", 0) == 0;
}

// The kernel's link gives the path the descriptor has now, even if the folder was renamed after it
// was opened. readlink adds no terminator, so the string is built from the length; a failure gives
// an empty string.
std::string pathOf(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

}  // namespace

// Walks the tree with a stack of folders still to visit. It uses the system's calls directly, so
// none of this is counted and call 1 is the first one made by the code under test.
PowerCutFileSystem::PowerCutFileSystem(std::string root, std::string shadow,
                                       std::uint64_t cut_at,
                                       UnsyncedData unsynced)
    : ForwardingFileSystem(fm::posixFileSystem()),
      root_(std::move(root)),
      shadow_(std::move(shadow)),
      cut_at_(cut_at),
      unsynced_(unsynced) {
  // What is there before the launch is on the disk: every folder's entries
  // and every file's data.
  fs::create_directories(root_);
  std::vector<std::string> folders{root_};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) continue;
    const Listing listing = listAndKeep(folder);
    for (const auto& [name, entry] : listing) {
      const std::string path = folder + "/" + name;
      // The entry comes from lstat, so a symbolic link to a folder is not one here and the walk
      // never leaves the tree through it.
      if (entry.folder) {
        folders.push_back(path);
      } else {
        struct stat file {};
        if (::lstat(path.c_str(), &file) == 0)
          durable_sizes_[entry.inode] = file.st_size;
      }
    }
    // Keyed by inode and not by path, so a folder that is renamed later keeps its durable entries.
    durable_entries_[{st.st_dev, st.st_ino}] = listing;
  }
}

// With cut_at_ 2, the first call counts to 1 and passes, the second counts to 2 and fails. The
// count only grows, so the power never comes back. errno is set because callers read it as after a
// failed system call.
bool PowerCutFileSystem::off() {
  ++calls_;
  if (calls_ < cut_at_) return false;
  errno = EIO;
  return true;
}

// A close can be the call at which the power goes: it still releases the descriptor, and the next
// call is the first to fail.
int PowerCutFileSystem::close(int fd) {
  ++calls_;
  return ForwardingFileSystem::close(fd);
}

// The record changes only after the real flush succeeded, so a flush that meets the cut makes
// nothing durable.
int PowerCutFileSystem::fsync(int fd) {
  if (off()) return -1;
  const int result = ForwardingFileSystem::fsync(fd);
  if (result == 0) flushed(fd);
  return result;
}

// Counts as much as fsync here: fdatasync also flushes the size, without which the new data could
// not be read back.
int PowerCutFileSystem::fdatasync(int fd) {
  if (off()) return -1;
  const int result = ForwardingFileSystem::fdatasync(fd);
  if (result == 0) flushed(fd);
  return result;
}

// A folder's listing is replaced whole, so names gone before the flush are gone from the record
// too. For a file only the length is noted, and what lies past it later counts as unflushed.
void PowerCutFileSystem::flushed(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const Inode inode{st.st_dev, st.st_ino};
  if (S_ISDIR(st.st_mode)) {
    const std::string folder = pathOf(fd);
    if (within(folder, root_)) durable_entries_[inode] = listAndKeep(folder);
  } else if (S_ISREG(st.st_mode)) {
    durable_sizes_[inode] = st.st_size;
  }
}

PowerCutFileSystem::Listing PowerCutFileSystem::listAndKeep(
    const std::string& folder) {
  Listing listing;
  std::error_code error;
  // A folder that cannot be opened yields an end iterator, and so an empty listing, not an
  // exception.
  for (const auto& item : fs::directory_iterator(folder, error)) {
    struct stat st {};
    const std::string path = item.path().string();
    if (::lstat(path.c_str(), &st) != 0) continue;
    const Inode inode{st.st_dev, st.st_ino};
    listing[item.path().filename().string()] =
        Entry{inode, S_ISDIR(st.st_mode)};
    // A copy keeps the file to be put back should its name go: not a hard
    // link, which the launcher would see and rightly refuse.
    if (S_ISREG(st.st_mode) && !fs::exists(shadowOf(inode), error))
      fs::copy_file(path, shadowOf(inode), error);
  }
  return listing;
}

// Device 2049 and inode 77 give "2049-77" in the shadow folder. The name does not depend on the
// path, so the copy is still found after the file was renamed or removed.
std::string PowerCutFileSystem::shadowOf(const Inode& inode) const {
  return shadow_ + "/" + std::to_string(inode.first) + "-" +
         std::to_string(inode.second);
}

void PowerCutFileSystem::cut() {
  struct stat st {};
  if (::lstat(root_.c_str(), &st) != 0) return;
  // Entries come before sizes: restore() creates files with new inodes and notes their durable
  // sizes, which truncateUnsynced() then looks up.
  restore(root_, {st.st_dev, st.st_ino});
  truncateUnsynced(root_);
}

// Works in two passes: what the durable listing does not know is removed, then what is missing
// from the folder is put back, going down into subfolders.
void PowerCutFileSystem::restore(const std::string& folder,
                                 const Inode& inode) {
  // A folder whose entries were never flushed holds none on the disk.
  const auto known = durable_entries_.find(inode);
  // Held as a copy, so the writes to durable_entries_ below cannot change the listing being
  // walked.
  const Listing durable =
      known != durable_entries_.end() ? known->second : Listing{};
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder, error)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    const auto it = durable.find(item.path().filename().string());
    // The name alone is not enough: after a rename over a file the name is still listed but
    // belongs to another inode. That file is removed here and the old one copied back below.
    if (it == durable.end() || it->second.inode != Inode{st.st_dev, st.st_ino})
      fs::remove_all(item.path(), error);
  }
  for (const auto& [name, entry] : durable) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (entry.folder) {
        // Its entries come back below; its inode is a new one.
        ::mkdir(path.c_str(), 0700);
        if (::lstat(path.c_str(), &st) == 0 &&
            durable_entries_.count(entry.inode) != 0) {
          // Without this the call below would find no listing for the new inode and leave the
          // folder empty.
          durable_entries_[{st.st_dev, st.st_ino}] =
              durable_entries_[entry.inode];
        }
        restore(path, {st.st_dev, st.st_ino});
        continue;
      }
      fs::copy_file(shadowOf(entry.inode), path, error);
      // The copy is a new file: what was durable of the old one is its.
      if (::lstat(path.c_str(), &st) == 0 && durable_sizes_.count(entry.inode))
        durable_sizes_[{st.st_dev, st.st_ino}] = durable_sizes_[entry.inode];
      continue;
    }
    // The folder itself survived, but entries inside it may have changed since its own last flush.
    if (entry.folder && S_ISDIR(st.st_mode))
      restore(path, {st.st_dev, st.st_ino});
  }
}

void PowerCutFileSystem::truncateUnsynced(const std::string& folder) {
  std::error_code error;
  for (const auto& item : fs::recursive_directory_iterator(folder, error)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    const auto known = durable_sizes_.find({st.st_dev, st.st_ino});
    // A file that was never flushed has no recorded size, so none of its data is durable even if
    // its name is.
    const off_t durable = known != durable_sizes_.end() ? known->second : 0;
    // A file no longer than its durable size has no tail to lose, and truncating it to that size
    // could lengthen it with zeros.
    if (st.st_size <= durable) continue;
    // With 4 bytes durable and 9 in the file, half kept leaves 4 + 5 / 2 = 6 bytes, rounded down;
    // dropped leaves 4.
    const off_t kept = unsynced_ == UnsyncedData::kHalfKept
                           ? durable + (st.st_size - durable) / 2
                           : durable;
    (void)::truncate(item.path().c_str(), kept);
  }
}

// The pattern of the calls below: off() comes first, so once the power is gone the real file
// system is not reached and nothing changes. Calls that only read are counted and fail as well.
int PowerCutFileSystem::open(const char* path, int flags, mode_t mode) {
  if (off()) return -1;
  return ForwardingFileSystem::open(path, flags, mode);
}

int PowerCutFileSystem::openAt(int folder, const char* name, int flags,
                               mode_t mode) {
  if (off()) return -1;
  return ForwardingFileSystem::openAt(folder, name, flags, mode);
}

ssize_t PowerCutFileSystem::read(int fd, void* buffer, std::size_t size) {
  if (off()) return -1;
  return ForwardingFileSystem::read(fd, buffer, size);
}

ssize_t PowerCutFileSystem::pread(int fd, void* buffer, std::size_t size,
                                  off_t offset) {
  if (off()) return -1;
  return ForwardingFileSystem::pread(fd, buffer, size, offset);
}

ssize_t PowerCutFileSystem::write(int fd, const void* data, std::size_t size) {
  if (off()) return -1;
  return ForwardingFileSystem::write(fd, data, size);
}

ssize_t PowerCutFileSystem::pwrite(int fd, const void* data, std::size_t size,
                                   off_t offset) {
  if (off()) return -1;
  return ForwardingFileSystem::pwrite(fd, data, size, offset);
}

ssize_t PowerCutFileSystem::copyFileRange(int in, int out, std::size_t size) {
  if (off()) return -1;
  return ForwardingFileSystem::copyFileRange(in, out, size);
}

// Does not go through flushed(): started writeback is no promise that the data arrived, so it
// still counts as unflushed.
int PowerCutFileSystem::startWriteback(int fd, off_t offset, off_t size) {
  if (off()) return -1;
  return ForwardingFileSystem::startWriteback(fd, offset, size);
}

// Nothing is recorded for a change of names; it lasts only if the folders concerned are flushed
// afterwards.
int PowerCutFileSystem::rename(const char* from, const char* to) {
  if (off()) return -1;
  return ForwardingFileSystem::rename(from, to);
}

int PowerCutFileSystem::renameNoReplace(const char* from, const char* to) {
  if (off()) return -1;
  return ForwardingFileSystem::renameNoReplace(from, to);
}

int PowerCutFileSystem::link(const char* from, const char* to) {
  if (off()) return -1;
  return ForwardingFileSystem::link(from, to);
}

int PowerCutFileSystem::unlink(const char* path) {
  if (off()) return -1;
  return ForwardingFileSystem::unlink(path);
}

int PowerCutFileSystem::unlinkAt(int folder, const char* name, int flags) {
  if (off()) return -1;
  return ForwardingFileSystem::unlinkAt(folder, name, flags);
}

int PowerCutFileSystem::mkdir(const char* path, mode_t mode) {
  if (off()) return -1;
  return ForwardingFileSystem::mkdir(path, mode);
}

int PowerCutFileSystem::chmod(const char* path, mode_t mode) {
  if (off()) return -1;
  return ForwardingFileSystem::chmod(path, mode);
}

int PowerCutFileSystem::fchmod(int fd, mode_t mode) {
  if (off()) return -1;
  return ForwardingFileSystem::fchmod(fd, mode);
}

int PowerCutFileSystem::chmodAt(int folder, const char* name, mode_t mode,
                                int flags) {
  if (off()) return -1;
  return ForwardingFileSystem::chmodAt(folder, name, mode, flags);
}

int PowerCutFileSystem::flock(int fd, int operation) {
  if (off()) return -1;
  return ForwardingFileSystem::flock(fd, operation);
}

int PowerCutFileSystem::setStatusFlags(int fd, int flags) {
  if (off()) return -1;
  return ForwardingFileSystem::setStatusFlags(fd, flags);
}

int PowerCutFileSystem::listFolder(int fd, std::vector<std::string>& names) {
  if (off()) return -1;
  return ForwardingFileSystem::listFolder(fd, names);
}

int PowerCutFileSystem::stat(const char* path, struct stat* st) {
  if (off()) return -1;
  return ForwardingFileSystem::stat(path, st);
}

int PowerCutFileSystem::lstat(const char* path, struct stat* st) {
  if (off()) return -1;
  return ForwardingFileSystem::lstat(path, st);
}

int PowerCutFileSystem::fstat(int fd, struct stat* st) {
  if (off()) return -1;
  return ForwardingFileSystem::fstat(fd, st);
}

int PowerCutFileSystem::statAt(int folder, const char* name, struct stat* st,
                               int flags) {
  if (off()) return -1;
  return ForwardingFileSystem::statAt(folder, name, st, flags);
}

int PowerCutFileSystem::truncate(const char* path, off_t size) {
  if (off()) return -1;
  return ForwardingFileSystem::truncate(path, size);
}

int PowerCutFileSystem::ftruncate(int fd, off_t size) {
  if (off()) return -1;
  return ForwardingFileSystem::ftruncate(fd, size);
}

}  // namespace kestrune::faults
