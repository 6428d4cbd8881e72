#include "launcher/save_tree.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/error.h"
#include "base/unicode.h"
#include "platform/platform.h"
#include "platform/process_state.h"
#include "platform/process_table.h"

namespace kestrune {

namespace {

// How often a launcher waiting for the lock tries again.
constexpr std::chrono::milliseconds kLockRetry{50};

// "Another launcher (pid N)", or without the pid where the system does not
// say who holds the lock.
std::string anotherLauncher(std::optional<pid_t> holder) {
  if (!holder) return "Another launcher";
  return "Another launcher (pid " + std::to_string(*holder) + ")";
}

// "60 seconds", or "0.25 seconds" for a bound a test has shortened.
std::string inSeconds(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " seconds";
}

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
  fm::createFolders(save.multiplayer, 0700);
  fm::setFolderPermissions(save.multiplayer, 0700);
}

LauncherLock LauncherLock::acquire(
    const std::string& multiplayer,
    const std::function<void(const std::string&)>& tell,
    std::chrono::milliseconds patience) {
  const std::string path = paths::join(multiplayer, kLauncherLock);
  fm::Descriptor file = fm::openLockFile(path);
  // Tried again and again rather than waited for in one blocking call: a
  // blocking flock restarts after a signal's handler, and a signal must end
  // the wait; so must the bound, since the holder may be stopped for good.
  std::optional<std::chrono::steady_clock::time_point> until;
  for (;;) {
    if (fm::fileSystem().flock(file.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    // ENOLCK and the like: the system's reason, naming the file.
    if (errno != EWOULDBLOCK) failWithErrno("Could not lock " + path);
    const auto now = std::chrono::steady_clock::now();
    if (!until) {
      until = now + patience;
      tell(anotherLauncher(platform::lockHolder(file.get())) +
           " is working on this save; this launch waits for it to finish.");
    } else if (now >= *until) {
      fail(anotherLauncher(platform::lockHolder(file.get())) +
           " has been working on this save for " + inSeconds(patience) +
           ". Nothing was changed. Close it, or try again once it "
           "has finished.");
    }
    if (!platform::pauseUnlessInterrupted(kLockRetry)) {
      platform::stopIfInterrupted();
    }
  }
  return LauncherLock(std::move(file));
}

LauncherLock::~LauncherLock() { release(); }

void LauncherLock::release() noexcept {
  if (!file_.valid()) return;
  (void)fm::fileSystem().flock(file_.get(), LOCK_UN);
  file_.reset();
}

}  // namespace kestrune
