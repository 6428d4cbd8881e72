// A throwaway folder for the tests of the local profile files and the
// multiplayer database, with byte-level access to what lies in it.
#ifndef KESTRUNE_TESTS_SUPPORT_SCRATCH_FOLDER_H_
#define KESTRUNE_TESTS_SUPPORT_SCRATCH_FOLDER_H_

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"

namespace kestrune::testing {

class ScratchFolder {
 public:
  ScratchFolder() : ScratchFolder("kestrune-unit") {}
  // A folder whose name starts with `prefix` and a dash.
  explicit ScratchFolder(const std::string& prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX"))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // Writes `text` to `name` (below the root) with `mode`.
  std::string put(const std::string& name, const std::string& text,
                  mode_t mode = 0600) const {
    std::string file = path(name);
    writeFile(file, text);
    ::chmod(file.c_str(), mode);
    return file;
  }

  std::string get(const std::string& name) const {
    return readFile(path(name));
  }
  bool has(const std::string& name) const { return pathExists(path(name)); }
  mode_t mode(const std::string& name) const { return fileMode(path(name)); }

  // Every file below the root with its content, to show nothing changed.
  std::vector<std::pair<std::string, std::string>> snapshot() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root_)) {
      const std::string name =
          std::filesystem::relative(entry.path(), root_).string();
      files.emplace_back(name, entry.is_regular_file() ? get(name) : "<dir>");
    }
    std::sort(files.begin(), files.end());
    return files;
  }

 private:
  std::string root_;
};

// Whether `path` is opened while `action` runs.
template <class Action>
bool opensDuring(const std::string& path, Action action) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw std::runtime_error("inotify failed");
  if (::inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
    ::close(fd);
    throw std::runtime_error("cannot watch " + path);
  }
  action();
  alignas(inotify_event) char buffer[4096];
  const bool opened = ::read(fd, buffer, sizeof buffer) > 0;
  ::close(fd);
  return opened;
}

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_SCRATCH_FOLDER_H_
