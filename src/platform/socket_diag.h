// Asking the kernel's socket diagnostics (NETLINK_SOCK_DIAG) for the TCP
// sockets listening at one port. The kernel walks only its table of
// listeners and answers with this port's alone, where reading /proc/net/tcp
// makes it walk every bucket of every TCP table. Linux only.
#ifndef KESTRUNE_PLATFORM_SOCKET_DIAG_H_
#define KESTRUNE_PLATFORM_SOCKET_DIAG_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/socket_owner.h"

namespace kestrune::platform {

// The request for a dump of the TCP sockets of `family` (AF_INET or
// AF_INET6) that listen at `port`, numbered `sequence`.
std::vector<unsigned char> listenerDumpRequest(int family, int port,
                                               std::uint32_t sequence);

enum class DumpProgress {
  kMore,    // the reply goes on in another datagram
  kDone,    // the reply is complete
  kFailed,  // an error, or a message that cannot be read
};

// Reads one datagram of the reply to request `sequence`, adding each socket
// of `family` listening at `port` to `out`. Messages of other requests are
// skipped; so is any socket the kernel did not filter out, and an IPv6 one
// marked IPV6_V6ONLY (INET_DIAG_SKV6ONLY), which no connection to 127.0.0.1
// reaches.
DumpProgress readListenerDump(std::span<const unsigned char> datagram,
                              std::uint32_t sequence, int family, int port,
                              std::vector<ListeningSocket>& out);

// The sockets listening at `port` that judge() needs, or nothing when the
// diagnostics cannot be opened, refuse, or do not answer within `wait`. The
// IPv4 ones come first. The IPv6 ones are not asked for once an IPv4
// listener on 127.0.0.1 itself is among them: such a listener takes the
// connections before any wildcard one, and beside it the kernel lets a
// socket listen on ::ffff:127.0.0.1 at that port only when both share the
// port (SO_REUSEPORT), which it allows only to sockets of the same user. So
// the IPv6 sockets could not change the owner judge() finds, nor its inode.
std::optional<std::vector<ListeningSocket>> listenersThroughDiag(
    int port, std::chrono::milliseconds wait);

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_SOCKET_DIAG_H_
