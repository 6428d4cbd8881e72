/*
 * Turns the port text into a checked number and its URL. Text that decimal cannot read becomes the
 * default port, while a number it can read must pass the range check in choosePort.
 */
#include "launcher/port.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace kestrune {

namespace {

// At most one sign, then one or more ASCII digits, fitting in int64.
std::optional<std::int64_t> decimal(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand, once: a second one, as in "+-1024", fails the digit check
  // below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that INT64_MIN still fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // With digits alone left, this fails only when the number overflows 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64 to negate.
    return magnitude == kMax + 1 ? INT64_MIN
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

Port choosePort(const Context& ctx) {
  auto text = ctx.option("--port");
  if (!text) text = ctx.variable("KESTRUNE_LOCAL_PORT");
  std::int64_t number = kDefaultPort;
  if (text) number = decimal(*text).value_or(kDefaultPort);
  if (number < 1024 || number > 65535) {
    fail("Choose a local port from 1024 through 65535.");
  }
  Port port;
  port.number = static_cast<int>(number);
  port.server_url = serverUrl(port.number);
  return port;
}

// Keeps choosePort's order. Unreadable text still counts as the source: "--port abc" gives kFlag,
// though the port is 42420.
PortSource portSource(const Context& ctx) {
  if (ctx.option("--port")) return PortSource::kFlag;
  if (ctx.variable("KESTRUNE_LOCAL_PORT")) return PortSource::kEnvironment;
  return PortSource::kDefault;
}

}  // namespace kestrune
