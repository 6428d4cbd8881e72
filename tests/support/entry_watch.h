// A file system that keeps the strict reading of durability for folder
// entries: an entry made, renamed or removed persists only once the folder
// that holds it has been flushed. It names every folder whose changed
// entries were never flushed afterwards.
#ifndef KESTRUNE_TESTS_SUPPORT_ENTRY_WATCH_H_
#define KESTRUNE_TESTS_SUPPORT_ENTRY_WATCH_H_

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/paths.h"
#include "files/file_system.h"

namespace kestrune::testing {

class EntryWatch : public fm::ForwardingFileSystem {
 public:
  EntryWatch() : ForwardingFileSystem(fm::posixFileSystem()) {}

  // The folders (by path as first seen) with entries changed since their
  // last flush. The creation of a log or of the lock file is not counted: a
  // power cut that takes one leaves nothing that the next launch misses.
  std::set<std::string> unflushed() const {
    std::set<std::string> names;
    for (const auto& [folder, path] : pending_) names.insert(path);
    return names;
  }

  int mkdir(const char* path, mode_t mode) override {
    const int result = target().mkdir(path, mode);
    if (result == 0) changed(path);
    return result;
  }
  int rename(const char* from, const char* to) override {
    const int result = target().rename(from, to);
    if (result == 0) changed(from, to);
    return result;
  }
  int renameNoReplace(const char* from, const char* to) override {
    const int result = target().renameNoReplace(from, to);
    if (result == 0) changed(from, to);
    return result;
  }
  int link(const char* from, const char* to) override {
    const int result = target().link(from, to);
    if (result == 0) changed(to);
    return result;
  }
  int unlink(const char* path) override {
    const auto folder = folderOf(path);  // before the entry goes
    const int result = target().unlink(path);
    if (result == 0 && folder) pending_.emplace(*folder, paths::parent(path));
    return result;
  }
  int unlinkAt(int at, const char* name, int flags) override {
    struct stat st {};
    const bool known = target().fstat(at, &st) == 0;
    const int result = target().unlinkAt(at, name, flags);
    if (result == 0 && known) {
      pending_.emplace(Identity{st.st_dev, st.st_ino}, "a listed folder");
    }
    return result;
  }
  int fsync(int fd) override {
    const int result = target().fsync(fd);
    struct stat st {};
    if (result == 0 && target().fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      pending_.erase(Identity{st.st_dev, st.st_ino});
    }
    return result;
  }

 private:
  using Identity = std::pair<dev_t, ino_t>;

  // The folder that holds `path`'s entry, while it can be looked at.
  static std::optional<Identity> folderOf(const std::string& path) {
    struct stat st {};
    if (::stat(paths::parent(path).c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
  }

  void changed(const std::string& path) {
    if (const auto folder = folderOf(path)) {
      pending_.emplace(*folder, paths::parent(path));
    }
  }
  void changed(const std::string& from, const std::string& to) {
    changed(from);
    changed(to);
  }

  std::map<Identity, std::string> pending_;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_ENTRY_WATCH_H_
