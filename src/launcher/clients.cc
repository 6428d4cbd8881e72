/*
 * Turns the launcher's flags into a list of client launches, then starts them. Planning only
 * builds values from the engine location, the save's folders, the service files and the port, and
 * starts no process. Launching runs that plan in slot order and collects the pids.
 */
#include "launcher/clients.h"

#include "service/child_process.h"

namespace kestrune {

std::vector<ClientLaunch> plannedClients(const Context& ctx,
                                         const EngineLocation& engine,
                                         const SaveTree& save,
                                         const ServiceFiles& files,
                                         const Port& port) {
  std::vector<ClientLaunch> clients;
  if (ctx.flag("--service-only")) return clients;
  const int count = ctx.flag("--two-clients") ? 2 : 1;
  const bool all_second = ctx.flag("--second-client");
  for (int slot = 0; slot < count; ++slot) {
    // Slot 1 is of the second kind whatever the flags; "--second-client" makes slot 0 so too,
    // without adding a client.
    const bool second = slot == 1 || all_second;
    // Slot 0 opens at 80,80 and slot 1 at 200,150, so the two windows never start at the same
    // point.
    const std::string position =
        std::to_string(80 + 120 * slot) + "," + std::to_string(80 + 70 * slot);

    ClientLaunch client;
    client.arguments = engine.client_args;
    client.arguments.insert(
        client.arguments.end(),
        {"--windowed", "--resolution", "1280x800", "--position", position});
    client.log =
        paths::join(save.multiplayer, second ? kSecondClientLog : kClientLog);
    client.env = ctx.env;
    // No client inherits a session from the launcher's own environment.
    client.env.erase("KESTRUNE_LOCAL_SESSION");
    // Assigned after the launcher's environment is copied, so these replace inherited values of
    // the same names.
    client.env["KESTRUNE_LOCAL_PROFILES"] = files.access;
    client.env["KESTRUNE_SERVER_URL"] = port.server_url;
    client.env["KESTRUNE_LOCAL_DATA_DIR"] = save.game_folder;
    client.env["KESTRUNE_LOCAL_SETTINGS"] =
        paths::join(save.game_folder, second ? kSecondSettings : kSettings);
    clients.push_back(std::move(client));
  }
  return clients;
}

std::vector<pid_t> launchClients(const Context& ctx,
                                 const EngineLocation& engine,
                                 const SaveTree& save,
                                 const ServiceFiles& files, const Port& port) {
  std::vector<pid_t> pids;
  for (const ClientLaunch& client :
       plannedClients(ctx, engine, save, files, port)) {
    pids.push_back(
        run(engine.executable, client.arguments, client.log, client.env).pid());
  }
  return pids;
}

}  // namespace kestrune
