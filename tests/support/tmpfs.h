// A small tmpfs mounted for one test, to make a disk fill up or turn
// read-only on demand. Needs root; `mounted()` says whether it worked.
#ifndef KESTRUNE_TESTS_SUPPORT_TMPFS_H_
#define KESTRUNE_TESTS_SUPPORT_TMPFS_H_

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrune::testing {

class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(const std::string& size) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrune-tmpfs-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    const std::string options = "size=" + size + ",mode=0755";
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0,
                                           options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }

  // Remounts read-only (or back to read-write).
  bool setReadOnly(bool read_only) {
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return ::mount("tmpfs", path_.c_str(), "tmpfs", flags, nullptr) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_TMPFS_H_
