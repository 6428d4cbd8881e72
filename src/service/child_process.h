// The child-process runner: the launcher's only way of starting a process,
// used for the local profile service and the game clients.
#ifndef KESTRUNE_SERVICE_CHILD_PROCESS_H_
#define KESTRUNE_SERVICE_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/context.h"

namespace kestrune {

// A started child. The launcher never waits for one to finish; it only asks
// whether it still runs and may ask it to terminate.
class ChildHandle {
 public:
  explicit ChildHandle(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }

  // Reaps the child without blocking once it has ended. The exit is
  // remembered, so the pid is never looked at again after that.
  bool isRunning();

  // Sends SIGTERM unless the child is known to have ended; does not wait.
  void terminate();

 private:
  pid_t pid_;
  bool ended_ = false;
};

// Starts `executable` with `arguments` after argv[0] (the executable path)
// and exactly `environment`, its standard output and standard error appended
// to `log`, which is kept at permissions 0600. It reads /dev/null and runs in
// a session of its own (platform::spawnChild).
// Fails with the platform's error when the log cannot be
// prepared or the process cannot be started.
ChildHandle run(const std::string& executable,
                const std::vector<std::string>& arguments,
                const std::string& log, const Environment& environment);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_CHILD_PROCESS_H_
