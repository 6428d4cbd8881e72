// Starting one or two game clients pointed at the service.
#ifndef KESTRUNE_LAUNCHER_CLIENTS_H_
#define KESTRUNE_LAUNCHER_CLIENTS_H_

#include "launcher/context.h"
#include "launcher/engine.h"
#include "launcher/port.h"
#include "launcher/save_tree.h"

namespace kestrune {

// Starts nothing with "--service-only"; two clients with "--two-clients".
void launchClients(const Context& ctx, const EngineLocation& engine,
                   const SaveTree& save, const ServiceFiles& files,
                   const Port& port);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_CLIENTS_H_
