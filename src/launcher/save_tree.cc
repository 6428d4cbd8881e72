#include "launcher/save_tree.h"

#include <sys/file.h>

#include <cerrno>

#include "base/error.h"
#include "platform/platform.h"

namespace kestrune {

namespace {

constexpr const char* kLockFailure = "Could not lock the local launcher.";

}  // namespace

SaveTree resolveSaveTree(const Context& ctx) {
  SaveTree save;
  save.root =
      paths::standardize(ctx.variable("KESTRUNE_USER_DATA")
                             .value_or(platform::defaultSaveRoot(ctx.env)));
  save.game_folder = paths::join(save.root, "kestrune");
  save.primary_profile = paths::join(save.game_folder, "profile.json");
  save.multiplayer = paths::join(save.game_folder, "multiplayer");
  save.identity = paths::join(save.multiplayer, "identity-v1.json");
  return save;
}

void createSaveTree(const SaveTree& save) {
  fm::createDirectories(save.multiplayer, 0700);
  fm::setFolderPermissions(save.multiplayer, 0700);
}

LauncherLock LauncherLock::acquire(const std::string& multiplayer) {
  fm::Descriptor file =
      fm::openLockFile(paths::join(multiplayer, "launcher.lock"));
  if (!file.valid()) fail(kLockFailure);
  int result = 0;
  do {
    result = ::flock(file.get(), LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) fail(kLockFailure);
  return LauncherLock(std::move(file));
}

LauncherLock::~LauncherLock() { release(); }

void LauncherLock::release() noexcept {
  if (!file_.valid()) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

}  // namespace kestrune
