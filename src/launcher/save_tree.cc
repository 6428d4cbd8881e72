#include "launcher/save_tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/error.h"
#include "launcher/file_manager.h"
#include "platform/platform.h"

namespace kestrune {

SaveTree resolveSaveTree(const Context& ctx) {
  SaveTree save;
  save.root =
      paths::standardize(ctx.variable("KESTRUNE_USER_DATA")
                             .value_or(platform::defaultSaveRoot(ctx.env)));
  save.game_folder = paths::join(save.root, "kestrune");
  save.primary_profile = paths::join(save.game_folder, "profile.json");
  save.multiplayer = paths::join(save.game_folder, "multiplayer");
  return save;
}

void createSaveTree(const SaveTree& save) {
  fm::createDirectories(save.multiplayer, 0700);
  fm::setPermissions(save.multiplayer, 0700);
}

ServiceFiles serviceFiles(const SaveTree& save) {
  return {paths::join(save.multiplayer, "service.json"),
          paths::join(save.multiplayer, "seed.json"),
          paths::join(save.multiplayer, "local-access.json"),
          paths::join(save.multiplayer, "identity-v1.json")};
}

LauncherLock LauncherLock::acquire(const std::string& multiplayer) {
  const std::string path = paths::join(multiplayer, "launcher.lock");
  // Close-on-exec: a child holding the lock would block every later launcher.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("Could not lock the local launcher.");
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd);
    fail("Could not lock the local launcher.");
  }
  return LauncherLock(fd);
}

LauncherLock::LauncherLock(LauncherLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

LauncherLock::~LauncherLock() { release(); }

void LauncherLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kestrune
