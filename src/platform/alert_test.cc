/*
 * Runs showAlert against a shell script named zenity and looks at the real child processes with
 * waitpid. One dialog outlasts the wait and must be left running; the other exits at once and must
 * already be reaped. The pid file proves that the script ran.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/scratch_folder.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A zenity of the test's own, the whole PATH, running `body` after writing
// its pid to "dialog.pid".
class FakeDialog {
 public:
  explicit FakeDialog(const std::string& body) {
    // PATH holds only the scratch folder, so the script finds sleep through this link.
    fs::create_symlink("/bin/sleep", scratch_.path("sleep"));
    scratch_.put("zenity",
                 "#!/bin/sh\necho $$ > '" + pidFile() + "'\n" + body + "\n",
                 0755);
  }
  Environment env() const {
    return {{"PATH", scratch_.root()}, {"DISPLAY", ":99"}};
  }
  std::string pidFile() const { return scratch_.path("dialog.pid"); }

 private:
  testing::ScratchFolder scratch_;
};

TEST(Alert, ADialogNobodyDismissesIsLeftAfterTheWait) {
  // exec lets sleep take over the shell's pid, so the pid file names the process that keeps
  // running.
  const FakeDialog dialog("exec sleep 30");
  showAlert("title", "text", dialog.env(), 300ms);
  for (int i = 0; i < 100 && !fs::exists(dialog.pidFile()); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const pid_t pid = std::stoi(testing::readFile(dialog.pidFile()));
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not exited.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the dialog still runs";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

TEST(Alert, ADismissedDialogIsReaped) {
  const FakeDialog dialog("exit 0");
  showAlert("title", "text", dialog.env(), 60s);
  ASSERT_TRUE(fs::exists(dialog.pidFile())) << "the dialog was shown";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "no child is left";
}

}  // namespace
}  // namespace kestrune::platform
