/*
 * Decides whose listener takes a connection to 127.0.0.1. listenerIn() passes both kernel tables
 * through collect(), which keeps the listening sockets at the port that such a connection can
 * reach, and judge() draws the owner and the inode from that list. reachOf() and judge() work on
 * bytes and records rather than table text, so they serve sockets learned in other ways too.
 * Nothing is kept between calls.
 */
#include "platform/socket_owner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/table_text.h"

namespace kestrune::platform {

namespace {

// The kernel's state number for a listening socket, as the tables print it.
constexpr std::string_view kListening = "0A";

// The address bytes in network order. The tables print each 32-bit word of
// the address as the machine holds it in memory, so the words are copied
// back as numbers of this machine.
template <std::size_t Size>
std::optional<std::array<unsigned char, Size>> addressBytes(
    std::string_view hex) {
  // Guarantees that each 8-digit piece taken below lies within the text.
  if (hex.size() != Size * 2) return std::nullopt;
  std::array<unsigned char, Size> bytes{};
  for (std::size_t word = 0; word < Size / 4; ++word) {
    const auto value = parseNumber<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  return bytes;
}

// The address of a table line, read back into network order.
Reach reachOfText(std::string_view hex, bool ipv6) {
  if (!ipv6) {
    const auto bytes = addressBytes<4>(hex);
    return bytes ? reachOf(*bytes) : Reach::kNone;
  }
  const auto bytes = addressBytes<16>(hex);
  return bytes ? reachOf(*bytes) : Reach::kNone;
}

// Appends to `out`, so the order of the calls is the order judge() sees.
void collect(std::string_view table, bool ipv6, int port,
             std::vector<ListeningSocket>& out) {
  while (!table.empty()) {
    // Without a newline find() gives npos, cut here to the table's size, so an unfinished last
    // line is still read.
    const std::size_t newline = std::min(table.find('\n'), table.size());
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(std::min(newline + 1, table.size()));

    const std::vector<std::string_view> f = tableFields(line);
    // The heading line fails the parses below like any malformed line.
    if (f.size() < 10 || f[3] != kListening) continue;
    const std::size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    // The port is in hexadecimal, unlike uid and inode: A5B4 is 42420.
    const auto local_port = parseNumber<int>(f[1].substr(colon + 1), 16);
    const auto uid = parseNumber<uid_t>(f[7], 10);
    const auto inode = parseNumber<std::uint64_t>(f[9], 10);
    if (!local_port || *local_port != port || !uid || !inode) continue;
    const Reach reach = reachOfText(f[1].substr(0, colon), ipv6);
    if (reach != Reach::kNone) out.push_back({reach, *uid, *inode});
  }
}

}  // namespace

Reach reachOf(std::span<const unsigned char> address) {
  constexpr std::array<unsigned char, 4> kLoopback = {127, 0, 0, 1};
  constexpr std::array<unsigned char, 16> kMappedLoopback = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const auto is = [&](std::span<const unsigned char> other) {
    return std::equal(address.begin(), address.end(), other.begin(),
                      other.end());
  };
  // Also true for an empty span, which the size checks below still turn into kNone.
  const bool any = std::all_of(address.begin(), address.end(),
                               [](unsigned char b) { return b == 0; });
  if (address.size() == 4) {
    if (is(kLoopback)) return Reach::kExact;
    return any ? Reach::kWildcard : Reach::kNone;
  }
  if (address.size() == 16) {
    if (is(kMappedLoopback)) return Reach::kExact;
    return any ? Reach::kWildcard : Reach::kNone;
  }
  return Reach::kNone;
}

Listener judge(const std::vector<ListeningSocket>& sockets, uid_t self) {
  // A first pass has to find the group, since an exact listener may come after wildcard ones.
  bool any_exact = false;
  for (const ListeningSocket& socket : sockets) {
    any_exact = any_exact || socket.reach == Reach::kExact;
  }
  const Reach counted = any_exact ? Reach::kExact : Reach::kWildcard;
  Listener out{ListenerOwner::kForeign, std::nullopt};
  bool all_own = true;
  for (const ListeningSocket& socket : sockets) {
    if (socket.reach != counted) continue;
    if (!out.inode) out.inode = socket.inode;
    all_own = all_own && socket.uid == self;
  }
  // all_own stays true when nothing was counted, so the inode must be there as well.
  if (out.inode && all_own) out.owner = ListenerOwner::kOwn;
  return out;
}

Listener listenerIn(std::string_view tcp, std::string_view tcp6, int port,
                    uid_t self) {
  std::vector<ListeningSocket> sockets;
  // IPv4 goes first, so its inode is reported when both tables hold a listener of the counted
  // group.
  collect(tcp, false, port, sockets);
  collect(tcp6, true, port, sockets);
  return judge(sockets, self);
}

}  // namespace kestrune::platform
