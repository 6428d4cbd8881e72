// Choosing the loopback port of the local profile service.
#ifndef KESTRUNE_LAUNCHER_PORT_H_
#define KESTRUNE_LAUNCHER_PORT_H_

#include "base/context.h"
#include "base/launch_context.h"

namespace kestrune {

// From "--port", else KESTRUNE_LOCAL_PORT, else 42420. Text that is not a
// decimal number falls back to 42420; a number outside 1024..65535 fails with
// "Choose a local port from 1024 through 65535.".
Port choosePort(const Context& ctx);

// Where the port text comes from: "--port", "KESTRUNE_LOCAL_PORT" or the
// default.
enum class PortSource { kFlag, kEnvironment, kDefault };
PortSource portSource(const Context& ctx);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_PORT_H_
