#include "launcher/save_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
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
            folder.root(),
            [&](const std::string& line) { told.push_back(line); },
            std::chrono::milliseconds(250));
      },
      ErrorKind::kLaunch,
      holder + " has been working on this save for 0.25 seconds. Nothing was "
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

// What `action` fails with, as "kind: description", run in a child in a user
// namespace of its own: there even root is a stranger to the files it
// meets, so a folder's mode refuses it as it would any player. Nothing when
// the system gives no user namespaces.
template <class Action>
std::optional<std::string> failureAsStranger(Action action) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    std::string line = "returned";
    try {
      action();
    } catch (const LaunchError& error) {
      line = std::string(kindName(error.kind)) + ": " + error.description;
    }
    const bool told = ::write(report[1], line.data(), line.size()) ==
                      static_cast<ssize_t>(line.size());
    ::_exit(told ? 0 : 1);
  }
  ::close(report[1]);
  std::string line;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child ||
      !WIFEXITED(status) || WEXITSTATUS(status) == 77) {
    return std::nullopt;
  }
  return line;
}

// A lock file the launcher cannot create names itself and the system's
// reason, as every other file does, and is no resource failure.
TEST(LauncherLockTest, LockFileThatCannotBeOpenedNamesItselfAndTheReason) {
  ScratchFolder folder;
  ASSERT_EQ(::chmod(folder.root().c_str(), 0500), 0);
  const auto line = failureAsStranger(
      [&] { LauncherLock::acquire(folder.root(), [](const std::string&) {}); });
  ::chmod(folder.root().c_str(), 0700);
  if (!line) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ(*line, "io: Could not open " + folder.root() +
                       "/launcher.lock: Permission denied");
}

}  // namespace
}  // namespace kestrune
