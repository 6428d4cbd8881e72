#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

#include "base/error.h"
#include "platform/spawn.h"

namespace kestrune::platform {

namespace {

void check(int rc, const std::string& executable) {
  if (rc != 0) {
    // EAGAIN here is fork's: no process could be had.
    failWithCode(rc, "Could not start " + executable,
                 rc == EAGAIN ? ErrorKind::kResource : kindOfErrno(rc));
  }
}

}  // namespace

pid_t spawnChild(const std::string& executable, char* const argv[],
                 char* const envp[], int output_fd) {
  // With POSIX_SPAWN_CLOEXEC_DEFAULT only the descriptors named here reach
  // the child: /dev/null as its input, `output_fd` as its output and error.
  // Each initialiser may fail (ENOMEM); only what was initialised is
  // destroyed.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  check(posix_spawn_file_actions_init(&actions), executable);
  if (const int init = posix_spawnattr_init(&attr); init != 0) {
    posix_spawn_file_actions_destroy(&actions);
    check(init, executable);
  }
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  // After the dup2s, in case `output_fd` is 0.
  if (rc == 0) {
    rc =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) {
    // A session of its own: no controlling terminal, out of the launcher's
    // process group, and the leader of a group of its own (see
    // spawn-linux.cc).
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSIGDEF |
                   POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  }
  pid_t pid = 0;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv, envp);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  check(rc, executable);
  return pid;
}

}  // namespace kestrune::platform
