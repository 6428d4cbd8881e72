#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

#include "base/error.h"
#include "platform/spawn.h"

namespace kestrune::platform {

namespace {

// posix_spawn reports its failure as the return value; errno is untouched.
void check(int rc, const std::string& executable) {
  if (rc != 0) {
    // EAGAIN here is fork's: no process could be had.
    failWithCode(rc, "Could not start " + executable,
                 rc == EAGAIN ? ErrorKind::kResource : kindOfErrno(rc));
  }
}

// Each initialiser may fail (ENOMEM); only what was initialised is destroyed.
class FileActions {
 public:
  explicit FileActions(const std::string& executable) {
    check(posix_spawn_file_actions_init(&actions_), executable);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Attributes {
 public:
  explicit Attributes(const std::string& executable) {
    check(posix_spawnattr_init(&attr_), executable);
  }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

pid_t spawnChild(const std::string& executable, char* const argv[],
                 char* const envp[], int output_fd) {
  FileActions actions(executable);
  check(posix_spawn_file_actions_adddup2(actions.get(), output_fd, 1),
        executable);
  check(posix_spawn_file_actions_adddup2(actions.get(), output_fd, 2),
        executable);
  // After the dup2s, in case `output_fd` is 0. A terminal the launcher was
  // started from must not stay the input of a process that outlives it.
  check(posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null",
                                         O_RDONLY, 0),
        executable);
  // Runs after the dup2s: whatever the launcher holds open (the launcher
  // lock, sockets, descriptors opened without O_CLOEXEC by a library) stays
  // out of a process that may outlive it by hours.
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), executable);

  // The launcher may block or ignore signals; the child must not start so.
  // A session of its own leaves it without a controlling terminal and out of
  // the launcher's process group: neither the hang-up of the terminal the
  // launcher ran in nor Ctrl-C or SIGHUP sent to the launcher's group after
  // it has gone reaches the child. It also leads a process group of its own
  // (the session's), which holds whatever it starts, so that one signal to
  // the group ends the child with its helpers.
  Attributes attr(executable);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(attr.get(), &all), executable);
  check(posix_spawnattr_setsigmask(attr.get(), &none), executable);
  check(posix_spawnattr_setflags(
            attr.get(),
            static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                               POSIX_SPAWN_SETSID)),
        executable);

  pid_t pid = 0;
  check(::posix_spawn(&pid, executable.c_str(), actions.get(), attr.get(), argv,
                      envp),
        executable);
  return pid;
}

}  // namespace kestrune::platform
