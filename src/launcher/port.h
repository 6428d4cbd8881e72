// The loopback port of the local profile service and its server URL.
#ifndef KESTRUNE_LAUNCHER_PORT_H_
#define KESTRUNE_LAUNCHER_PORT_H_

#include <string>

#include "launcher/context.h"

namespace kestrune {

inline constexpr int kDefaultPort = 42420;

struct Port {
  int number = kDefaultPort;
  std::string server_url;  // "ws://127.0.0.1:{port}"
};

// From "--port", else KESTRUNE_LOCAL_PORT, else 42420. Text that is not a
// decimal number falls back to 42420; a number outside 1024..65535 fails with
// "Choose a local port from 1024 through 65535.".
Port choosePort(const Context& ctx);

std::string serverUrl(int port);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_PORT_H_
