// The launch sequence, from finding the engine to starting the clients.
#ifndef KESTRUNE_LAUNCHER_LAUNCH_H_
#define KESTRUNE_LAUNCHER_LAUNCH_H_

#include <cstdio>

#include "base/context.h"

namespace kestrune {

// Runs every phase in order and writes the ready line to `out`. Throws the
// first failure; the launcher lock is released before the throw leaves.
void runLaunchSequence(const Context& ctx, std::FILE* out);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_LAUNCH_H_
