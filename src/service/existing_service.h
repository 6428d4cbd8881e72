// The decision on a service that already answers on the port, and the one
// service a save may have.
#ifndef KESTRUNE_SERVICE_EXISTING_SERVICE_H_
#define KESTRUNE_SERVICE_EXISTING_SERVICE_H_

#include <string>

#include "base/json.h"
#include "platform/platform.h"
#include "save/layout.h"

namespace kestrune {

// Returns when the running service may be reused; otherwise fails with the
// message that tells the player what to do. `owner` is whose listener
// answered: another user's is never this player's service, whatever it says.
void acceptRunningService(const Json& data, platform::ListenerOwner owner,
                          int port, const ServiceFiles& files);

// Called when nothing answers on `port`, before anything of the save is
// changed. Fails when this save's service runs all the same: a second
// service on the same database would lose the first one's changes. That is
// when this save's own service answers, on a listener of this user, on the
// port that "service-process.json" in `multiplayer` records or that the
// service's command line names; or when a process of this user serves this
// save's store without answering (busy, or stopped). Where the process table
// cannot be read, only the recorded port is asked.
void refuseSecondService(const std::string& multiplayer,
                         const ServiceFiles& files, int port);

// Called when this save's service answered on `port` and is reused. Writes
// "service-process.json" in `multiplayer` when it is missing or names no
// live process serving this save, with the pid of the process that holds
// the listening socket. Leaves it alone when that pid cannot be found, and
// a record that cannot be read too. Fails with the writer's error.
void recordReusedService(const std::string& multiplayer,
                         const ServiceFiles& files, int port);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_EXISTING_SERVICE_H_
