#include "service/service_start.h"

#include <optional>
#include <thread>

#include "launcher/error.h"
#include "launcher/file_manager.h"
#include "launcher/json_document.h"
#include "service/child_process.h"
#include "service/health.h"
#include "service/readiness.h"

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

void startService(const ServiceStart& start) {
  ReadinessTrace unused;
  ReadinessTrace& trace = start.trace != nullptr ? *start.trace : unused;
  const std::string& store = start.files.store;

  ChildHandle service =
      run(start.engine.executable,
          serviceArguments(start.engine, start.files, start.port),
          paths::join(start.save.multiplayer, "service.log"), start.env);
  trace.pid = service.pid();

  // The monotonic clock: setting the wall clock must neither cut the wait
  // short nor make it endless.
  const auto deadline = std::chrono::steady_clock::now() + start.deadline;
  auto probe = [&] {
    ++trace.probes;
    return health(start.port);
  };

  std::optional<Json> reply = probe();
  trace.end = ReadinessTrace::End::kReady;
  while (!localProfilesReady(reply, store)) {
    std::this_thread::sleep_for(kProbePause);
    ++trace.pauses;
    if (!service.isRunning()) {
      trace.end = ReadinessTrace::End::kExited;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      trace.end = ReadinessTrace::End::kTimedOut;
      break;
    }
    reply = probe();
  }

  if (!localProfilesReady(reply, store)) {
    if (service.isRunning()) {
      service.terminate();
      trace.terminated = true;
    }
    fail("The local profile service did not start. Read " +
         start.save.multiplayer + "/service.log.");
  }

  document::write(paths::join(start.save.multiplayer, "service-process.json"),
                  Json{{"pid", service.pid()},
                       {"port", start.port},
                       {"store", store},
                       {"beta_protocol", 2},
                       {"local_profile_protocol", 1}});
}

}  // namespace kestrune
