// Starting one or two game clients pointed at the service.
#ifndef KESTRUNE_LAUNCHER_CLIENTS_H_
#define KESTRUNE_LAUNCHER_CLIENTS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "launcher/port.h"
#include "save/layout.h"
#include "service/engine_location.h"

namespace kestrune {

// How one client is started.
struct ClientLaunch {
  std::vector<std::string> arguments;
  std::string log;
  Environment env;
};

// The clients to start, in slot order: none with "--service-only", two with
// "--two-clients", each of the second kind with "--second-client".
std::vector<ClientLaunch> plannedClients(const Context& ctx,
                                         const EngineLocation& engine,
                                         const SaveTree& save,
                                         const ServiceFiles& files,
                                         const Port& port);

// Starts the planned clients without waiting for them, and returns their
// pids. Fails with the runner's error; a client already started keeps
// running.
std::vector<pid_t> launchClients(const Context& ctx,
                                 const EngineLocation& engine,
                                 const SaveTree& save,
                                 const ServiceFiles& files, const Port& port);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_CLIENTS_H_
