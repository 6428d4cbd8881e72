// The decision on a service that already answers on the port.
#ifndef KESTRUNE_SERVICE_EXISTING_SERVICE_H_
#define KESTRUNE_SERVICE_EXISTING_SERVICE_H_

#include "base/json.h"
#include "base/launch_context.h"

namespace kestrune {

// Returns when the running service may be reused; otherwise fails with the
// message that tells the player what to do.
void acceptRunningService(const Json& data, int port,
                          const ServiceFiles& files);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_EXISTING_SERVICE_H_
