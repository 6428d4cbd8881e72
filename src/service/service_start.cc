#include "service/service_start.h"

#include <optional>

#include "base/error.h"
#include "platform/platform.h"
#include "platform/process_state.h"
#include "service/child_process.h"
#include "service/health.h"
#include "service/readiness.h"
#include "files/file_manager.h"
#include "files/json_document.h"

namespace kestrune {

std::vector<std::string> serviceArguments(const EngineLocation& engine,
                                          const ServiceFiles& files, int port) {
  std::vector<std::string> args = {"--headless"};
  args.insert(args.end(), engine.engine_args.begin(), engine.engine_args.end());
  args.insert(args.end(),
              {"--script", kServiceScript, "--", "--store", files.store,
               "--seed", files.seed, "--profile-access", files.access, "--port",
               std::to_string(port)});
  return args;
}

void writeServiceRecord(const std::string& multiplayer, pid_t pid, int port,
                        const std::string& store) {
  document::write(paths::join(multiplayer, kServiceRecord),
                  jsonObject("pid", pid, "port", port, "store", store,
                             "beta_protocol", 2, "local_profile_protocol", 1));
}

pid_t startService(const ServiceOptions& options) {
  // Without a caller's trace the counts go to one that is dropped.
  ReadinessTrace discarded;
  ReadinessTrace& trace = options.trace != nullptr ? *options.trace : discarded;
  const std::string& store = options.files.store;

  ChildHandle service =
      run(options.engine.executable,
          serviceArguments(options.engine, options.files, options.port),
          paths::join(options.save.multiplayer, kServiceLog), options.env);
  trace.pid = service.pid();

  // The monotonic clock: setting the wall clock must neither cut the wait
  // short nor make it endless.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  // Ready when this save's service answers, and on a listener of this user:
  // another user's server may answer anything.
  auto probeReady = [&] {
    ++trace.probes;
    std::optional<Json> reply = health(options.port, options.probe_wait);
    if (!reply) return false;
    // Every reply of the wait goes without the allocating destruction.
    const TreeRelease release(*reply);
    return localProfilesReady(reply, store) &&
           platform::loopbackListenerOwner(options.port) !=
               platform::ListenerOwner::kForeign;
  };

  bool ready = false;
  try {
    ready = probeReady();
    trace.end = ReadinessTrace::End::kReady;
    while (!ready) {
      if (!platform::pauseUnlessInterrupted(options.pause)) {
        trace.end = ReadinessTrace::End::kInterrupted;
        break;
      }
      ++trace.pauses;
      if (!service.isRunning()) {
        trace.end = ReadinessTrace::End::kExited;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        // Once more before giving up: a launcher that was stopped (Ctrl-Z)
        // past the deadline finds a service that got ready meanwhile.
        ready = probeReady();
        if (!ready) trace.end = ReadinessTrace::End::kTimedOut;
        break;
      }
      ready = probeReady();
    }
  } catch (const LaunchError&) {
    // The probe could not run: the launch fails with its reason, and the
    // service it started goes with it.
    if (service.isRunning()) {
      service.terminate();
      trace.terminated = true;
    }
    throw;
  }

  // The launch that started it has failed: the service goes too, whether it
  // never became ready or a signal came before it was recorded.
  if (platform::interruption() != 0) {
    trace.end = ReadinessTrace::End::kInterrupted;
    ready = false;
  }
  if (!ready) {
    // The signal goes to the service's whole process group, also when the
    // service has ended by itself: the engine's own alert dialog, or any
    // helper it started, would otherwise stay on screen without it.
    trace.terminated = service.isRunning();
    service.terminate();
    platform::stopIfInterrupted();
    fail("The local profile service did not start. Read " +
         paths::join(options.save.multiplayer, kServiceLog) + ".");
  }

  writeServiceRecord(options.save.multiplayer, service.pid(), options.port,
                     store);
  return service.pid();
}

}  // namespace kestrune
