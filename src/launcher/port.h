// Choosing the loopback port of the local profile service.
#ifndef KESTRUNE_LAUNCHER_PORT_H_
#define KESTRUNE_LAUNCHER_PORT_H_

#include <cstdint>
#include <string>

#include "base/context.h"

namespace kestrune {

inline constexpr int kDefaultPort = 42420;
inline constexpr const char* kPortRange =
    "Choose a local port from 1024 through 65535.";

struct Port {
  int number = kDefaultPort;
  std::string server_url;  // "ws://127.0.0.1:{port}"
};

inline std::string serverUrl(int port) {
  return "ws://127.0.0.1:" + std::to_string(port);
}

// From "--port", else KESTRUNE_LOCAL_PORT, else 42420. Text that is not a
// decimal number falls back to 42420; a number outside 1024..65535 fails with
// "Choose a local port from 1024 through 65535.".
Port choosePort(const Context& ctx);

// Where the port text comes from, what it says and how the launch reads it,
// for "--status" to tell a support desk. choosePort reads it the same way.
enum class PortSource { kFlag, kEnvironment, kDefault };
struct PortText {
  PortSource source = PortSource::kDefault;
  std::string text;                   // as given; empty for the default
  bool number = true;                 // the text is a decimal number
  std::int64_t value = kDefaultPort;  // the number, or 42420 when it is none
  bool flag_without_value = false;    // "--port" given as the last argument
};
PortText readPortText(const Context& ctx);

// For "--status": the port a launch would use and where it comes from, or
// why it would stop. A text that is no port is shown as it is (escaped),
// beside what the launch makes of it.
std::string describePort(const Context& ctx);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_PORT_H_
