#include "launcher/port.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/unicode.h"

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

PortText readPortText(const Context& ctx) {
  PortText port;
  // Only existence decides: a "--port" value that is not a number still
  // wins over the environment variable.
  if (auto text = ctx.option("--port")) {
    port.source = PortSource::kFlag;
    port.text = std::move(*text);
  } else if (auto variable = ctx.variable("KESTRUNE_LOCAL_PORT")) {
    port.source = PortSource::kEnvironment;
    port.text = std::move(*variable);
  }
  // "--port" with nothing after it is passed over, as if it were absent.
  port.flag_without_value =
      port.source != PortSource::kFlag && ctx.flag("--port");
  if (port.source == PortSource::kDefault) return port;
  const auto number = decimal(port.text);
  port.number = number.has_value();
  port.value = number.value_or(kDefaultPort);
  return port;
}

Port choosePort(const Context& ctx) {
  const std::int64_t number = readPortText(ctx).value;
  if (number < 1024 || number > 65535) {
    fail(kPortRange);
  }
  Port port;
  port.number = static_cast<int>(number);
  port.server_url = serverUrl(port.number);
  return port;
}

std::string describePort(const Context& ctx) {
  const PortText port = readPortText(ctx);
  const char* names[] = {"--port", "KESTRUNE_LOCAL_PORT"};
  const std::string given =
      port.source == PortSource::kDefault
          ? std::string()
          : std::string(names[static_cast<int>(port.source)]) + " \"" +
                printable(port.text) + "\"";
  std::string text;
  if (port.value < 1024 || port.value > 65535) {
    text = "invalid: " + given + " is out of range; the launch stops with \"" +
           kPortRange + "\"";
  } else if (!port.number) {
    text = std::to_string(port.value) + " (the default, as " + given +
           " is not a number";
    // Only existence decides: the variable is passed over all the same.
    if (port.source == PortSource::kFlag &&
        ctx.variable("KESTRUNE_LOCAL_PORT")) {
      text += "; KESTRUNE_LOCAL_PORT is not read";
    }
    text += ")";
  } else if (port.source == PortSource::kDefault) {
    text = std::to_string(port.value) + " (the default)";
  } else {
    text = std::to_string(port.value) + " (from " +
           names[static_cast<int>(port.source)] + ")";
  }
  if (port.flag_without_value) text += "; --port is last and has no value";
  return text;
}

}  // namespace kestrune
