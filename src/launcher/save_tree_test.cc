#include "launcher/save_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/error_kind.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

using testing::ScratchFolder;

// Another launcher's hold on the lock of `folder`, as a second descriptor of
// this process: the holder the notice names is this process.
class HeldLock {
 public:
  explicit HeldLock(const std::string& folder)
      : fd_(::open((folder + "/launcher.lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ADD_FAILURE() << "cannot hold the lock of " << folder;
    }
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// The patience is the caller's: a launch that finds the lock held says so
// once, then gives up at the bound with the holder and the bound named, and
// leaves the folder as it was.
TEST(LauncherLockTest, HolderThatNeverLetsGoEndsTheWaitAtTheBound) {
  ScratchFolder folder;
  const HeldLock held(folder.root());
  const auto before = folder.snapshot();
  std::vector<std::string> told;
  const std::string holder =
      "Another launcher (pid " + std::to_string(::getpid()) + ")";
  EXPECT_TRUE(testing::failsWith(
      [&] {
        LauncherLock::acquire(
            folder.root(), [&](const std::string& line) { told.push_back(line); },
            std::chrono::milliseconds(250));
      },
      ErrorKind::kLaunch,
      holder +
          " has been working on this save for 0.25 seconds. Nothing was "
          "changed. Close it, or try again once it has finished."));
  EXPECT_EQ(told, std::vector<std::string>{
                      holder +
                      " is working on this save; this launch waits for it to "
                      "finish."});
  EXPECT_EQ(folder.snapshot(), before);
}

TEST(LauncherLockTest, FreeLockIsTakenAtOnceAndLetGoOnRelease) {
  ScratchFolder folder;
  bool told = false;
  LauncherLock lock = LauncherLock::acquire(
      folder.root(), [&](const std::string&) { told = true; },
      std::chrono::milliseconds(0));
  EXPECT_FALSE(told);
  EXPECT_EQ(folder.mode("launcher.lock") & 0777, 0600u);
  lock.release();
  const HeldLock again(folder.root());
}

// A lock file the launcher cannot create names itself and the system's
// reason, as every other file does.
TEST(LauncherLockTest, LockFileThatCannotBeOpenedNamesItselfAndTheReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens whatever it likes";
  ScratchFolder folder;
  ASSERT_EQ(::chmod(folder.root().c_str(), 0500), 0);
  const auto acquire = [&] {
    LauncherLock::acquire(folder.root(), [](const std::string&) {});
  };
  EXPECT_TRUE(testing::failsWith(acquire, ErrorKind::kIo,
                                 "Could not open " + folder.root() +
                                     "/launcher.lock: Permission denied"));
  ::chmod(folder.root().c_str(), 0700);
}

}  // namespace
}  // namespace kestrune
