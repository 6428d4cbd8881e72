// Where the player's save tree lies, and the lock that makes launchers on one
// save run one after another.
#ifndef KESTRUNE_LAUNCHER_SAVE_TREE_H_
#define KESTRUNE_LAUNCHER_SAVE_TREE_H_

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "save/layout.h"
#include "files/file_manager.h"

namespace kestrune {

// Resolves the tree from KESTRUNE_USER_DATA (or the platform default) without
// touching the disk. Fails when the save root is not valid UTF-8.
SaveTree resolveSaveTree(const Context& ctx);

// Creates the multiplayer folder and any missing folder above it with 0700,
// and makes an existing multiplayer folder 0700 too.
void createSaveTree(const SaveTree& save);

// How long a launch waits for another one on the same save.
inline constexpr std::chrono::seconds kLockPatience{60};

// An exclusive flock on "launcher.lock", held until release() or destruction.
class LauncherLock {
 public:
  // Waits while another launcher holds the lock, at most `patience`, or
  // until a signal asks the launch to stop (ErrorKind::kInterrupted). When the
  // lock is not free at once, `tell` is given one line that says who holds
  // it. Fails, having changed nothing, when the bound passes; with the
  // system's reason, naming the lock file, when the file cannot be opened
  // (EACCES, EROFS, ENOSPC) or locked (ENOLCK); and with the file layer's
  // line when a link, a pipe or a folder is there.
  static LauncherLock acquire(
      const std::string& multiplayer,
      const std::function<void(const std::string&)>& tell,
      std::chrono::milliseconds patience = kLockPatience);

  LauncherLock(LauncherLock&& other) noexcept = default;
  LauncherLock& operator=(LauncherLock&&) = delete;
  LauncherLock(const LauncherLock&) = delete;
  ~LauncherLock();

  // Unlocks, then closes the descriptor. Safe to call more than once.
  void release() noexcept;

 private:
  explicit LauncherLock(fm::Descriptor file) : file_(std::move(file)) {}
  fm::Descriptor file_;
};

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_SAVE_TREE_H_
