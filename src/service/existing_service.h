// The decision on a service that already answers on the port, and the one
// service a save may have.
#ifndef KESTRUNE_SERVICE_EXISTING_SERVICE_H_
#define KESTRUNE_SERVICE_EXISTING_SERVICE_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/platform.h"
#include "platform/process_table.h"
#include "save/layout.h"
#include "save/verdict.h"
#include "service/store_identity.h"

namespace kestrune {

// Returns when the running service may be reused; otherwise fails with the
// message that tells the player what to do. `owner` is whose listener
// answered: another user's is never this player's service, whatever it says.
// Only a reply that names the store by the very text of `files.store` is
// reused; one that names it through another path to the save is refused
// with a line naming that path and how to stop that service.
void acceptRunningService(const Json& data, platform::ListenerOwner owner,
                          int port, const ServiceFiles& files);

// The record of the service a launch started, "service-process.json" in
// `multiplayer`, as the launch judges it; read only. Valid when it names a
// port from 1024 through 65535 (the record is its content); absent when it
// points nowhere: missing, damaged or naming no such port.
Verdict inspectServiceRecord(const std::string& multiplayer);
// The port a valid record names, and its pid when it names one.
int recordedPort(const Verdict& record);
std::optional<std::int64_t> recordedPid(const Verdict& record);

// The live processes of this user that serve `store`, by whatever path
// their command line names it; std::nullopt when the process table cannot be
// read. The one search for this save's services, for the launch and for
// stopping them.
std::optional<std::vector<platform::StoreServer>> servicesOf(
    const ThisStore& store);

// Called when nothing answers on `port`, before anything of the save is
// changed. Fails when this save's service runs all the same: a second
// service on the same database would lose the first one's changes. That is
// when this save's own service answers, on a listener of this user, on the
// port that "service-process.json" in `multiplayer` records or that the
// service's command line names; or when a process of this user serves this
// save's store without answering (busy, or stopped). The store counts by its
// folder, whatever path a service was started with (ThisStore); one started
// through another path is named with that path and --stop-service. Where the
// process table cannot be read, only the recorded port is asked. Anything else
// in the record's place (a pipe, a file this user may not read) ends the launch
// with that file's error.
void refuseSecondService(const std::string& multiplayer,
                         const ServiceFiles& files, int port);

// Called when this save's service answered on `port` and is reused. Writes
// "service-process.json" in `multiplayer` when it is missing or names no
// live process serving this save, with the pid of the process that holds
// the listening socket. Leaves it alone when that pid cannot be found, and
// a damaged record too; anything else in its place ends the launch with that
// file's error, as a failure of the writer does. Returns the service's pid
// as the record names it, when one does.
std::optional<pid_t> recordReusedService(const std::string& multiplayer,
                                         const ServiceFiles& files, int port);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_EXISTING_SERVICE_H_
