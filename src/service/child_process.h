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
//
// The child leads a session, and so a process group, of its own; whatever
// it starts (the engine's own alert dialog, a helper) stays in that group
// unless it leaves it. An ended child is left unreaped while its handle
// lives, so that neither its pid nor its group's number can pass to another
// process while the handle may still signal them.
class ChildHandle {
 public:
  explicit ChildHandle(pid_t pid) : pid_(pid) {}
  ChildHandle(ChildHandle&& other) noexcept
      : pid_(other.pid_), ended_(other.ended_), gone_(other.gone_) {
    other.gone_ = true;
  }
  ChildHandle& operator=(ChildHandle&&) = delete;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  // Reaps a child known to have ended; one still running is left to run.
  ~ChildHandle();

  pid_t pid() const { return pid_; }

  // Whether the child still runs; notices its end without reaping it.
  bool isRunning();

  // Sends SIGTERM to the child's whole process group, whether or not the
  // child itself has ended: what it started goes with it. Does not wait.
  // Sends nothing once the child was reaped elsewhere, when its number may
  // be another's.
  void terminate();

 private:
  pid_t pid_;
  bool ended_ = false;
  bool gone_ = false;  // reaped (elsewhere, or handed to another handle)
};

// Starts `executable` with `arguments` after argv[0] (the executable path)
// and exactly `environment`, its standard output and standard error appended
// to `log`, which is kept at permissions 0600. It reads /dev/null and leads
// a session and a process group of its own (platform::spawnChild).
// Fails with the platform's error when the log cannot be
// prepared or the process cannot be started.
ChildHandle run(const std::string& executable,
                const std::vector<std::string>& arguments,
                const std::string& log, const Environment& environment);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_CHILD_PROCESS_H_
