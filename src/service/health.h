// The health probe: one short WebSocket exchange with whatever listens on the
// port.
#ifndef KESTRUNE_SERVICE_HEALTH_H_
#define KESTRUNE_SERVICE_HEALTH_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "files/json_document.h"

namespace kestrune {

// The one message the probe sends, byte for byte.
inline constexpr std::string_view kHealthRequest =
    R"({"id":"launcher-health","action":"health","data":{}})";

// How long the caller waits for the reply, from the start of the wait.
inline constexpr std::chrono::milliseconds kHealthWait{1000};

// Replies larger than this are not read to the end and yield nothing.
inline constexpr std::size_t kMaxHealthReplyBytes = std::size_t{1} << 20;

// The "data" object of the health reply, or nothing when nothing on the port
// gives one. Blocks the caller for at most about one second plus a short
// bounded close. Fails only when the probe itself cannot run (no socket, no
// thread, no memory), with ErrorKind::kResource and the system's reason:
// that is no answer from the port, and must not be taken for one.
std::optional<Json> health(int port);

// The same with another wait, for tests and benchmarks.
std::optional<Json> health(int port, std::chrono::milliseconds wait);

// The "data" object of one reply message (`text` false for a binary one), or
// nothing when the reply is not a JSON object holding a "data" object.
std::optional<Json> healthReplyData(bool text, std::string_view bytes);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_HEALTH_H_
