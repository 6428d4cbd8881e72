#include "service/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/spawn.h"
#include "files/file_manager.h"

namespace kestrune {

bool ChildHandle::isRunning() {
  if (ended_) return false;
  int status = 0;
  pid_t rc = 0;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return true;
  // Reaped now, or already reaped elsewhere (ECHILD): it has ended either way.
  ended_ = true;
  return false;
}

void ChildHandle::terminate() {
  // An unreaped child keeps its pid, so this never reaches a stranger.
  if (!ended_) ::kill(pid_, SIGTERM);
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
