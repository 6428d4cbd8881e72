// Who owns the listener a loopback connection reaches, from what the kernel
// says about the listening sockets at a port. Linux only.
#ifndef KESTRUNE_PLATFORM_SOCKET_OWNER_H_
#define KESTRUNE_PLATFORM_SOCKET_OWNER_H_

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kestrune::platform {

// How a connection to 127.0.0.1 meets a listener, by its local address.
enum class Reach {
  kNone,      // it cannot take the connection
  kExact,     // 127.0.0.1 or ::ffff:127.0.0.1
  kWildcard,  // 0.0.0.0 or ::
};

// `address` in network order: 4 bytes for IPv4, 16 for IPv6.
Reach reachOf(std::span<const unsigned char> address);

// One listening socket at the port in question.
struct ListeningSocket {
  Reach reach = Reach::kNone;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// Listeners on 127.0.0.1 itself take the connection before those on a
// wildcard address, so only the first of these two groups that holds any
// counts. kOwn when every listener of that group belongs to `self`;
// kForeign otherwise, or when neither group holds one. The inode is the
// first listener's of the group that counted.
Listener judge(const std::vector<ListeningSocket>& sockets, uid_t self);

// judge() over the listeners at `port` in the text of /proc/net/tcp and of
// /proc/net/tcp6 (empty when there is none).
Listener listenerIn(std::string_view tcp, std::string_view tcp6, int port,
                    uid_t self);

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_SOCKET_OWNER_H_
