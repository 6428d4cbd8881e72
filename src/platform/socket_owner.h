// Reading the kernel's socket tables (/proc/net/tcp and /proc/net/tcp6) for
// the owner of the listener a loopback connection reaches. Linux only.
#ifndef KESTRUNE_PLATFORM_SOCKET_OWNER_H_
#define KESTRUNE_PLATFORM_SOCKET_OWNER_H_

#include <sys/types.h>

#include <string_view>

#include "platform/platform.h"

namespace kestrune::platform {

// Judges the listeners at `port` in the text of /proc/net/tcp and of
// /proc/net/tcp6 (empty when there is none) as a connection to 127.0.0.1
// meets them: listeners on 127.0.0.1 itself (or ::ffff:127.0.0.1) take it
// before those on a wildcard address (0.0.0.0 or ::), so only the first of
// these two groups that holds any counts. kOwn when every listener of that
// group belongs to `self`; kForeign otherwise, or when neither group holds
// one. The inode is the first listener's of the group that counted.
Listener listenerIn(std::string_view tcp, std::string_view tcp6, int port,
                    uid_t self);

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_SOCKET_OWNER_H_
