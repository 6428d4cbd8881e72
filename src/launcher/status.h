// "--status": what a launch with the same arguments and environment would
// find, for a player or a support desk, without changing anything.
#ifndef KESTRUNE_LAUNCHER_STATUS_H_
#define KESTRUNE_LAUNCHER_STATUS_H_

#include <ostream>

#include "base/context.h"

namespace kestrune {

// Writes one "name: value" line per fact. Creates, locks, starts and sets
// nothing, and shows no file's content: only whether each file is absent,
// valid, or invalid with the launch's own message.
void printStatus(const Context& ctx, std::ostream& out);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_STATUS_H_
