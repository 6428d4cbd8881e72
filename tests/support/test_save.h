// A throwaway save tree for the migration tests: a game folder holding the
// multiplayer folder, removed with everything in it afterwards.
#ifndef KESTRUNE_TESTS_SUPPORT_TEST_SAVE_H_
#define KESTRUNE_TESTS_SUPPORT_TEST_SAVE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace kestrune::testing {

// Derives a fixed set of paths from one unique root, creates the folders down to the multiplayer
// one, and deletes the root on destruction. Tests build full paths with the name helpers or public
// fields and pass them to the static file helpers, which add no root themselves. Comparing two
// snapshots of the same object shows whether a step changed the save.
class TestSave {
 public:
  TestSave()
      : root(uniqueRoot()),
        game(root + "/kestrune"),
        multiplayer(game + "/multiplayer"),
        profile(game + "/profile.json"),
        backups(game + "/beta-backups") {
    // Also creates the root and game folders as parents; the profile and backup folder don't exist
    // until something writes them.
    std::filesystem::create_directories(multiplayer);
  }
  ~TestSave() { std::filesystem::remove_all(root); }
  TestSave(const TestSave&) = delete;
  TestSave& operator=(const TestSave&) = delete;

  std::string mp(const std::string& name) const {
    return multiplayer + "/" + name;
  }
  std::string inGame(const std::string& name) const {
    return game + "/" + name;
  }

  static void put(const std::string& path, const std::string& text) {
    writeFile(path, text);
  }
  static std::string get(const std::string& path) { return readFile(path); }
  static bool exists(const std::string& path) { return pathExists(path); }
  static mode_t mode(const std::string& path) { return fileMode(path); }
  static std::vector<std::string> list(const std::string& folder) {
    return folderNames(folder);
  }

  // Every file of the save outside the backup folder, with its content, to
  // show that nothing changed.
  std::vector<std::pair<std::string, std::string>> snapshot() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root)) {
      // The trailing slash limits the match to the folder's contents: "beta-backups/a" is skipped,
      // "beta-backups-old/a" is kept.
      if (entry.is_regular_file() &&
          entry.path().string().rfind(backups + "/", 0) != 0) {
        files.emplace_back(entry.path().string(), get(entry.path().string()));
      }
    }
    // Directory iteration order is unspecified, so unsorted lists could differ for identical
    // trees.
    std::sort(files.begin(), files.end());
    return files;
  }

 private:
  static std::string uniqueRoot() {
    static std::atomic<int> counter{0};
    // The process id separates concurrent test processes, the counter objects within one: process
    // 412 gets "-412-0", then "-412-1".
    return (std::filesystem::temp_directory_path() /
            ("kestrune-migration-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter++)))
        .string();
  }

 public:
  // Declaration order is initialisation order: root must precede game, and game the three paths
  // built from it.
  std::string root;
  std::string game;
  std::string multiplayer;
  std::string profile;
  std::string backups;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_TEST_SAVE_H_
