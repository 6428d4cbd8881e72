// The player's save tree, and the lock that makes launchers on one save run
// one after another.
#ifndef KESTRUNE_LAUNCHER_SAVE_TREE_H_
#define KESTRUNE_LAUNCHER_SAVE_TREE_H_

#include <string>

#include "launcher/context.h"

namespace kestrune {

struct SaveTree {
  std::string root;             // the engine's user-data folder for the game
  std::string game_folder;      // root/kestrune
  std::string primary_profile;  // game_folder/profile.json
  std::string multiplayer;      // game_folder/multiplayer
};

// Resolves the tree from KESTRUNE_USER_DATA (or the platform default) without
// touching the disk.
SaveTree resolveSaveTree(const Context& ctx);

// Creates the multiplayer folder and any missing folder above it with 0700,
// and makes an existing multiplayer folder 0700 too.
void createSaveTree(const SaveTree& save);

// The files of the multiplayer folder that the service phases hand around.
struct ServiceFiles {
  std::string store;     // service.json, the multiplayer database
  std::string seed;      // seed.json
  std::string access;    // local-access.json
  std::string identity;  // identity-v1.json
};
ServiceFiles serviceFiles(const SaveTree& save);

// An exclusive flock on "launcher.lock", held until release() or destruction.
class LauncherLock {
 public:
  // Waits as long as another launcher holds the lock. Fails with "Could not
  // lock the local launcher." when the file cannot be opened or locked.
  static LauncherLock acquire(const std::string& multiplayer);

  LauncherLock(LauncherLock&& other) noexcept;
  LauncherLock& operator=(LauncherLock&&) = delete;
  LauncherLock(const LauncherLock&) = delete;
  ~LauncherLock();

  // Unlocks, then closes the descriptor. Safe to call more than once.
  void release() noexcept;

 private:
  explicit LauncherLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_SAVE_TREE_H_
