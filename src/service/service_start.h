// Starting the local profile service and waiting until it is ready.
#ifndef KESTRUNE_SERVICE_SERVICE_START_H_
#define KESTRUNE_SERVICE_SERVICE_START_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "save/layout.h"
#include "service/engine_location.h"
#include "service/health.h"

namespace kestrune {

inline constexpr std::chrono::milliseconds kReadinessDeadline{25000};
inline constexpr std::chrono::milliseconds kProbePause{200};

inline constexpr const char* kServiceScript =
    "res://game/multiplayer/local_service.gd";

// What one readiness wait saw, for tests and benchmarks.
struct ReadinessTrace {
  enum class End { kReady, kExited, kTimedOut, kInterrupted };
  pid_t pid = 0;
  int probes = 0;
  int pauses = 0;
  End end = End::kTimedOut;
  bool terminated = false;  // the service was running when its group was
                            // asked to terminate
};

// Everything the service is started with.
struct ServiceOptions {
  const Environment& env;  // the start-up snapshot, handed on unchanged
  const EngineLocation& engine;
  const SaveTree& save;
  const ServiceFiles& files;
  int port;
  // Measured on the monotonic clock from the service's launch.
  std::chrono::milliseconds deadline = kReadinessDeadline;
  // Between two probes, and how long each probe waits for its reply.
  std::chrono::milliseconds pause = kProbePause;
  std::chrono::milliseconds probe_wait = kHealthWait;
  ReadinessTrace* trace = nullptr;  // filled in when given
};

// The service's command line after the program name: "--headless", the
// engine location arguments, the script and its options.
std::vector<std::string> serviceArguments(const EngineLocation& engine,
                                          const ServiceFiles& files, int port);

// Writes "service-process.json" in `multiplayer`: the service of `store`
// runs as `pid` on `port`. Fails with the writer's error.
void writeServiceRecord(const std::string& multiplayer, pid_t pid, int port,
                        const std::string& store);

// Starts the service, waits until it answers as this save's service on a
// listener of this user and writes "service-process.json"; otherwise stops
// it and fails. The wait probes once more after its deadline before it
// gives up. A signal that asks the launch to stop ends the wait at once
// and stops the service the same way (ErrorKind::kInterrupted); so does a
// probe that cannot run, whose failure is passed on. Returns the service's
// pid.
pid_t startService(const ServiceOptions& options);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_SERVICE_START_H_
