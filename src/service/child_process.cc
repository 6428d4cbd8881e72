#include "service/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/spawn.h"
#include "files/file_manager.h"

namespace kestrune {

ChildHandle::~ChildHandle() {
  if (!ended_ || gone_) return;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

bool ChildHandle::isRunning() {
  if (ended_) return false;
  siginfo_t info{};
  int rc = 0;
  do {
    // WNOWAIT: the ended child stays a zombie, holding its pid and its
    // group's number, until this handle goes.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                  WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return true;
  // Ended now, or already reaped elsewhere (ECHILD, as when SIGCHLD is
  // ignored): either way it runs no more.
  ended_ = true;
  gone_ = rc < 0;
  return false;
}

void ChildHandle::terminate() {
  // Unreaped, the child keeps its pid and with it the number of the group
  // it leads, so the signal never reaches a stranger.
  if (gone_) return;
  ::kill(-pid_, SIGTERM);
}

ChildHandle run(const std::string& executable,
                const std::vector<std::string>& arguments,
                const std::string& log, const Environment& environment) {
  const fm::Descriptor out = fm::openLog(log);

  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(executable);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> envp = environmentEntries(environment);
  std::vector<char*> argv_list = platform::cStrings(argv);
  std::vector<char*> envp_list = platform::cStrings(envp);

  const pid_t pid = platform::spawnChild(executable, argv_list.data(),
                                         envp_list.data(), out.get());
  return ChildHandle(pid);
}

}  // namespace kestrune
