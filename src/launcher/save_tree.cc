#include "launcher/save_tree.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>

#include "base/error.h"
#include "base/unicode.h"
#include "platform/platform.h"
#include "platform/process_state.h"

namespace kestrune {

namespace {

constexpr const char* kLockFailure = "Could not lock the local launcher.";

// How often a launcher waiting for the lock tries again.
constexpr std::chrono::milliseconds kLockRetry{50};

std::string notUtf8(const std::string& root) {
  return "The save folder " + printable(root) +
         " has a name that is not valid UTF-8. Nothing was created.";
}

}  // namespace

SaveTree resolveSaveTree(const Context& ctx) {
  SaveTree save;
  save.root =
      paths::standardize(ctx.variable("KESTRUNE_USER_DATA")
                             .value_or(platform::defaultSaveRoot(ctx.env)));
  save.game_folder = paths::join(save.root, kGameFolder);
  save.primary_profile = paths::join(save.game_folder, kPrimaryProfile);
  save.multiplayer = paths::join(save.game_folder, kMultiplayerFolder);
  save.identity = paths::join(save.multiplayer, kIdentityRecord);
  // Every other path of the tree is the root and plain ASCII names. Its
  // files hold these paths as JSON text, which must be UTF-8.
  if (!isValidUtf8(save.root)) fail(notUtf8(save.root));
  return save;
}

void createSaveTree(const SaveTree& save) {
  fm::createDirectories(save.multiplayer, 0700);
  fm::setFolderPermissions(save.multiplayer, 0700);
}

LauncherLock LauncherLock::acquire(const std::string& multiplayer) {
  fm::Descriptor file =
      fm::openLockFile(paths::join(multiplayer, kLauncherLock));
  if (!file.valid()) fail(kLockFailure);
  // Tried again and again rather than waited for in one blocking call: a
  // blocking flock restarts after a signal's handler, and a signal must end
  // the wait.
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail(kLockFailure);
    if (!platform::pauseUnlessInterrupted(kLockRetry)) {
      platform::stopIfInterrupted();
    }
  }
  return LauncherLock(std::move(file));
}

LauncherLock::~LauncherLock() { release(); }

void LauncherLock::release() noexcept {
  if (!file_.valid()) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

}  // namespace kestrune
