#include "service/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/error.h"
#include "launcher/file_manager.h"
#include "platform/spawn.h"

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

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

ChildHandle run(const std::string& executable,
                const std::vector<std::string>& arguments,
                const std::string& log, const Environment& environment) {
  if (!fm::exists(log)) {
    // Private from the first byte. A failure here shows in the next step.
    const int created =
        ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (created >= 0) ::close(created);
  }
  fm::setPermissions(log, 0600);

  // O_APPEND: every write of the child lands at the end, after what the log
  // already holds, whoever else writes to it.
  const Descriptor out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (out.get() < 0) failWithErrno("Could not open " + log);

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
