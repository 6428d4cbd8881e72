// Stopping this save's local profile service on request (--stop-service):
// for a game's updater that replaces the packs, a player who wants the port
// back, or a support desk resetting a save.
#ifndef KESTRUNE_LAUNCHER_STOP_SERVICE_H_
#define KESTRUNE_LAUNCHER_STOP_SERVICE_H_

#include <chrono>
#include <string>

#include "base/context.h"

namespace kestrune {

// How long a stop waits for the service to end.
inline constexpr std::chrono::milliseconds kStopBound{10000};

// Under the launcher lock, finds the processes of this user that serve this
// save's store, by whatever path they were started with (the search a
// launch makes before it starts a service), asks each to terminate with its
// whole process group, and waits for them to end, at most `bound`. Nothing
// else is signalled: not another save's service, nor a process that answers
// or is recorded as this save's without serving its store.
//
// Returns the line to print: the service was stopped (with its pid), or it
// is not running. Removes "service-process.json" once no service is left.
// Fails, having killed nothing, when a service has not ended within `bound`,
// when the process table cannot be read, and as a launch does on the save
// tree, the lock or the record.
std::string stopThisSavesService(const Context& ctx,
                                 std::chrono::milliseconds bound = kStopBound);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_STOP_SERVICE_H_
