// The health probe: one short WebSocket exchange with whatever listens on the
// port.
#ifndef KESTRUNE_SERVICE_HEALTH_H_
#define KESTRUNE_SERVICE_HEALTH_H_

#include <optional>

#include "launcher/json_document.h"

namespace kestrune {

// The "data" object of the health reply, or nothing. Never fails; blocks the
// caller for at most about one second.
std::optional<Json> health(int port);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_HEALTH_H_
