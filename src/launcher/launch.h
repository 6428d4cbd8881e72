// The launch sequence, from finding the engine to starting the clients.
#ifndef KESTRUNE_LAUNCHER_LAUNCH_H_
#define KESTRUNE_LAUNCHER_LAUNCH_H_

#include <chrono>
#include <cstdio>

#include "base/context.h"
#include "launcher/save_tree.h"
#include "service/health.h"
#include "service/service_start.h"

namespace kestrune {

// Every bound the launch waits for, each at the player's value unless a
// test shortens it.
struct LaunchBounds {
  std::chrono::milliseconds lock_patience = kLockPatience;
  std::chrono::milliseconds readiness_deadline = kReadinessDeadline;
  std::chrono::milliseconds probe_pause = kProbePause;
  std::chrono::milliseconds probe_wait = kHealthWait;
};

// Runs every phase in order and writes the ready line to `out`. Throws the
// first failure; the launcher lock is released before the throw leaves.
void runLaunchSequence(const Context& ctx, std::FILE* out,
                       const LaunchBounds& bounds = {});

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_LAUNCH_H_
