#include "platform/socket_owner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace kestrune::platform {

namespace {

// The kernel's state number for a listening socket, as the tables print it.
constexpr std::string_view kListening = "0A";

enum class Reach { kNone, kExact, kWildcard };

template <typename Number>
std::optional<Number> parse(std::string_view text, int base) {
  Number value{};
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The address bytes in network order. The tables print each 32-bit word of
// the address as the machine holds it in memory, so the words are copied
// back as numbers of this machine.
template <std::size_t Size>
std::optional<std::array<unsigned char, Size>> addressBytes(
    std::string_view hex) {
  if (hex.size() != Size * 2) return std::nullopt;
  std::array<unsigned char, Size> bytes{};
  for (std::size_t word = 0; word < Size / 4; ++word) {
    const auto value = parse<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  return bytes;
}

Reach reachOf(std::string_view hex, bool ipv6) {
  if (!ipv6) {
    const auto bytes = addressBytes<4>(hex);
    if (!bytes) return Reach::kNone;
    if (*bytes == std::array<unsigned char, 4>{127, 0, 0, 1}) {
      return Reach::kExact;
    }
    if (*bytes == std::array<unsigned char, 4>{}) return Reach::kWildcard;
    return Reach::kNone;
  }
  const auto bytes = addressBytes<16>(hex);
  if (!bytes) return Reach::kNone;
  constexpr std::array<unsigned char, 16> kMappedLoopback = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (*bytes == kMappedLoopback) return Reach::kExact;
  if (*bytes == std::array<unsigned char, 16>{}) return Reach::kWildcard;
  return Reach::kNone;
}

struct Socket {
  Reach reach;
  uid_t uid;
  std::uint64_t inode;
};

// The fields of one table line: "sl local rem st queues timer retrnsmt uid
// timeout inode ...", separated by runs of spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

void collect(std::string_view table, bool ipv6, int port,
             std::vector<Socket>& out) {
  while (!table.empty()) {
    const std::size_t newline = std::min(table.find('\n'), table.size());
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(std::min(newline + 1, table.size()));

    const std::vector<std::string_view> f = fields(line);
    // The heading line fails the parses below like any malformed line.
    if (f.size() < 10 || f[3] != kListening) continue;
    const std::size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    const auto local_port = parse<int>(f[1].substr(colon + 1), 16);
    const auto uid = parse<uid_t>(f[7], 10);
    const auto inode = parse<std::uint64_t>(f[9], 10);
    if (!local_port || *local_port != port || !uid || !inode) continue;
    const Reach reach = reachOf(f[1].substr(0, colon), ipv6);
    if (reach != Reach::kNone) out.push_back({reach, *uid, *inode});
  }
}

}  // namespace

Listener listenerIn(std::string_view tcp, std::string_view tcp6, int port,
                    uid_t self) {
  std::vector<Socket> sockets;
  collect(tcp, false, port, sockets);
  collect(tcp6, true, port, sockets);
  bool any_exact = false;
  for (const Socket& socket : sockets) {
    any_exact = any_exact || socket.reach == Reach::kExact;
  }
  const Reach counted = any_exact ? Reach::kExact : Reach::kWildcard;
  Listener out{ListenerOwner::kForeign, std::nullopt};
  bool all_own = true;
  for (const Socket& socket : sockets) {
    if (socket.reach != counted) continue;
    if (!out.inode) out.inode = socket.inode;
    all_own = all_own && socket.uid == self;
  }
  if (out.inode && all_own) out.owner = ListenerOwner::kOwn;
  return out;
}

}  // namespace kestrune::platform
