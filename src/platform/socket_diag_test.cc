/*
 * Tests the netlink lookup of listeners at two levels. The parser gets datagrams built by hand,
 * each a payload wrapped in a header and joined to others, and its progress value and the sockets
 * it added are compared with a table. The whole query then runs against the live kernel, with real
 * listeners opened at a reserved port and told apart by the inode that fstat gives. These live
 * tests are skipped where an IPv6 socket cannot be had, and the second half of the last one needs
 * the superuser, because a forked child has to become another user.
 */
#include "platform/socket_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "support/ports.h"

namespace kestrune::platform {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kSequence = 7;
// In hexadecimal 0xA5B4. Its two bytes differ, so a comparison that forgot the network order would
// see 0xB4A5 on a little-endian machine and match nothing.
constexpr int kPort = 42420;
constexpr uid_t kUid = 1000;

// One netlink message, padded as the kernel pads it.
Bytes message(std::uint16_t type, const Bytes& payload,
              std::uint32_t sequence = kSequence, std::uint16_t flags = 0) {
  nlmsghdr header{};
  // The length counts header and payload but not the padding, while the buffer below includes it:
  // a payload of 5 bytes would give a length of 21 in a buffer of 24.
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = sequence;
  Bytes bytes(NLMSG_SPACE(payload.size()));
  std::memcpy(bytes.data(), &header, sizeof header);
  std::copy(payload.begin(), payload.end(), bytes.begin() + NLMSG_HDRLEN);
  return bytes;
}

// The value's bytes as they lie in memory. Netlink stays on one machine, so its headers and counts
// are in host order and need no conversion. T must be trivially copyable.
template <typename T>
Bytes bytesOf(const T& value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// A complete socket message. The defaults describe a listener that the reader accepts, so a case
// changes just the argument for which it wants the message passed over. The port is stored in
// network order, as the address already is; a 4-byte address leaves the other 12 bytes of the
// field zero.
template <std::size_t Size>
Bytes listener(int family, const std::array<unsigned char, Size>& address,
               std::uint32_t inode, int port = kPort,
               std::uint8_t state = TCP_LISTEN,
               std::uint32_t sequence = kSequence) {
  inet_diag_msg socket{};
  socket.idiag_family = static_cast<std::uint8_t>(family);
  socket.idiag_state = state;
  socket.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  std::memcpy(socket.id.idiag_src, address.data(), Size);
  socket.idiag_uid = kUid;
  socket.idiag_inode = inode;
  return message(SOCK_DIAG_BY_FAMILY, bytesOf(socket), sequence);
}

// The message that ends a dump. A negative status is a negated errno and makes the reader report a
// failure.
Bytes done(int status = 0, std::uint16_t flags = 0) {
  return message(NLMSG_DONE, bytesOf(status), kSequence, flags);
}

Bytes failure(int error) {
  nlmsgerr body{};
  // Netlink carries errors negated: EPERM, which is 1, travels as -1.
  body.error = -error;
  return message(NLMSG_ERROR, bytesOf(body));
}

// Each part brings its own padding, so putting them end to end leaves every header where the
// reader looks for it.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// In network order, as reachOf() wants them: kLoopback and kMapped are kExact, kAny6 is kWildcard
// and kLan is kNone.
constexpr std::array<unsigned char, 4> kLoopback = {127, 0, 0, 1};
constexpr std::array<unsigned char, 4> kLan = {192, 168, 1, 5};
constexpr std::array<unsigned char, 16> kAny6 = {};
constexpr std::array<unsigned char, 16> kMapped = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// Runs the reader alone, with no socket. The failing rows that still list a socket pin down that
// entries read before a failure stay in the vector, which is why the caller has to drop it.
TEST(SocketDiag, ReadsTheListenersOfTheReply) {
  struct Case {
    const char* what;
    int family;
    DumpProgress progress;
    Bytes datagram;
    std::vector<std::pair<Reach, std::uint64_t>> sockets;  // reach, inode
  };
  // The length in this header is true and fits the datagram, so the failure comes from the later
  // check that an inet_diag_msg fits in the payload.
  const Bytes short_socket = message(SOCK_DIAG_BY_FAMILY, Bytes(8));
  // The end message is 20 bytes long. With 0xff in the first byte its length reads as 255 on a
  // little-endian machine and as far more on a big-endian one, too long either way.
  const Bytes overlong = [] {
    Bytes bytes = done();
    bytes[0] = 0xff;  // nlmsg_len beyond the datagram
    return bytes;
  }();
  const Bytes underlong = [] {
    Bytes bytes = done();
    std::memset(bytes.data(), 0, 4);
    bytes[0] = 8;  // nlmsg_len under a header
    return bytes;
  }();
  // A row holds the family asked for, the expected progress, the datagram and the sockets
  // expected, in order. In the row of listeners passed over, the four fail by address, port, state
  // and family in turn. In the row about another request, the error carries sequence 8 and so does
  // not fail the dump numbered 7. In the last row 4 bytes remain after a whole message, where a
  // header needs 16.
  const Case cases[] = {
      {"a listener on loopback, then the end",
       AF_INET,
       DumpProgress::kDone,
       joined({listener(AF_INET, kLoopback, 11), done()}),
       {{Reach::kExact, 11}}},
      {"listeners on :: and the mapped loopback, the end still to come",
       AF_INET6,
       DumpProgress::kMore,
       joined({listener(AF_INET6, kAny6, 12), listener(AF_INET6, kMapped, 13)}),
       {{Reach::kWildcard, 12}, {Reach::kExact, 13}}},
      {"what cannot take the connection is passed over",
       AF_INET,
       DumpProgress::kDone,
       joined({listener(AF_INET, kLan, 1),
               listener(AF_INET, kLoopback, 2, kPort + 1),
               listener(AF_INET, kLoopback, 3, kPort, TCP_ESTABLISHED),
               listener(AF_INET6, kAny6, 4), done()}),
       {}},
      {"another request's messages are skipped",
       AF_INET,
       DumpProgress::kDone,
       joined(
           {listener(AF_INET, kLoopback, 5, kPort, TCP_LISTEN, kSequence + 1),
            message(NLMSG_ERROR, bytesOf(nlmsgerr{}), kSequence + 1),
            message(NLMSG_NOOP, {}), done()}),
       {}},
      {"nothing but the end", AF_INET, DumpProgress::kDone, done(), {}},
      {"an empty datagram", AF_INET, DumpProgress::kMore, {}, {}},
      {"an error", AF_INET6, DumpProgress::kFailed, failure(EPERM), {}},
      {"the end with a failed status",
       AF_INET,
       DumpProgress::kFailed,
       done(-ENOBUFS),
       {}},
      {"a dump the kernel interrupted",
       AF_INET,
       DumpProgress::kFailed,
       joined({listener(AF_INET, kLoopback, 6), done(0, NLM_F_DUMP_INTR)}),
       {{Reach::kExact, 6}}},
      {"an overrun",
       AF_INET,
       DumpProgress::kFailed,
       message(NLMSG_OVERRUN, {}),
       {}},
      {"a length beyond the datagram",
       AF_INET,
       DumpProgress::kFailed,
       overlong,
       {}},
      {"a length under a header",
       AF_INET,
       DumpProgress::kFailed,
       underlong,
       {}},
      {"a socket message too short",
       AF_INET,
       DumpProgress::kFailed,
       short_socket,
       {}},
      {"bytes after the end fewer than a header",
       AF_INET,
       DumpProgress::kFailed,
       joined({listener(AF_INET, kLoopback, 8), Bytes(4)}),
       {{Reach::kExact, 8}}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because the reader appends to what it is given.
    std::vector<ListeningSocket> sockets;
    EXPECT_EQ(readListenerDump(c.datagram, kSequence, c.family, kPort, sockets),
              c.progress)
        << c.what;
    std::vector<std::pair<Reach, std::uint64_t>> seen;
    for (const ListeningSocket& s : sockets) {
      EXPECT_EQ(s.uid, kUid) << c.what;
      seen.emplace_back(s.reach, s.inode);
    }
    EXPECT_EQ(seen, c.sockets) << c.what;
  }
}

// A listening TCP socket at `port` on 127.0.0.1 (AF_INET) or :: (AF_INET6),
// closed when it goes; fd() is -1 where it could not be made.
class Listening {
 public:
  Listening(int family, int port) : fd_(listenOn(family, port)) {}
  ~Listening() { close(); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  int fd() const { return fd_; }
  // Resetting fd_ lets a test close early: the destructor then does nothing, instead of closing a
  // number that may have been given out again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static int listenOn(int family, int port);
  int fd_;
};

// With port 0 the kernel picks a free port. Failures return -1 and leave it to the test whether to
// skip or to fail.
int Listening::listenOn(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large and aligned enough for either family; `size` tells bind() how much of it is in use.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof a;
  } else {
    // IPv6 only, so that it does not take the IPv4 loopback's port too.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_any;
    size = sizeof a;
  }
  // listen() is needed as well as bind(): until then the socket is not in the listening state that
  // the dump asks for.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The inode of a socket's descriptor is the number the diagnostics report for it, so it identifies
// a listener exactly.
std::uint64_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Takes one port through four stages: no listener, an IPv6 wildcard, an IPv4 loopback listener
// beside it, and none again.
TEST(SocketDiag, FindsTheListenersOfThePortWithTheirInodes) {
  const testing::ReservedPort port;
  const uid_t self = ::geteuid();
  const auto ask = [&] {
    // The five seconds are a limit, not a delay. The check below is an EXPECT because an ASSERT
    // returns without a value, which this lambda cannot do.
    const auto sockets =
        listenersThroughDiag(port.number(), std::chrono::seconds(5));
    EXPECT_TRUE(sockets) << "the socket diagnostics did not answer";
    return sockets ? judge(*sockets, self) : Listener{};
  };
  // The kernel answers with no socket, so the query succeeds with an empty list, and judge() calls
  // that foreign.
  EXPECT_EQ(ask().owner, ListenerOwner::kForeign);

  Listening wildcard(AF_INET6, port.number());
  if (wildcard.fd() < 0) GTEST_SKIP() << "no IPv6 here";
  // The loopback listener at another port is not this port's.
  const Listening elsewhere(AF_INET, 0);
  ASSERT_GE(elsewhere.fd(), 0);
  // The IPv4 dump has nothing for this port, so this result shows that the IPv6 one is asked for
  // too.
  Listener seen = ask();
  EXPECT_EQ(seen.owner, ListenerOwner::kOwn);
  EXPECT_EQ(seen.inode, inodeOf(wildcard.fd()));

  Listening loopback(AF_INET, port.number());
  ASSERT_GE(loopback.fd(), 0);
  seen = ask();
  EXPECT_EQ(seen.owner, ListenerOwner::kOwn);
  // The wildcard is still open, but an exact listener takes its place in the judgement.
  EXPECT_EQ(seen.inode, inodeOf(loopback.fd()));

  loopback.close();
  wildcard.close();
  EXPECT_EQ(ask().owner, ListenerOwner::kForeign);
}

// A socket listening at `port` on ::ffff:127.0.0.1, sharing the port through
// SO_REUSEPORT; -1 and errno set where the kernel refuses it.
int listenOnMappedLoopback(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Both sockets at a shared port must set SO_REUSEPORT before bind(); one of them alone is not
  // enough.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // IPV6_V6ONLY is not set here, unlike in Listening: a socket limited to IPv6 cannot be bound to
  // a mapped address.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  const std::array<unsigned char, 16> mapped = {0, 0, 0,    0,    0,   0, 0, 0,
                                                0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::memcpy(&a.sin6_addr, mapped.data(), mapped.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0) {
    // close() may change errno, and the last test reads it to tell a missing IPv6 from a port in
    // use.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// A socket listening at `port` on 127.0.0.1 that shares the port.
int listenOnSharedLoopback(int port) {
  // Listening does not set SO_REUSEPORT, so beside one of its sockets the mapped one would be
  // refused even to the same user.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Beside an IPv4 listener on 127.0.0.1 the IPv6 sockets are not asked for:
// the owner and the inode come out as judge() makes them of every listener.
TEST(SocketDiag, AnIpv4LoopbackListenerDecidesAlone) {
  const testing::ReservedPort port;
  const uid_t self = ::geteuid();
  const auto asked = [&] {
    auto sockets = listenersThroughDiag(port.number(), std::chrono::seconds(5));
    EXPECT_TRUE(sockets) << "the socket diagnostics did not answer";
    return sockets.value_or(std::vector<ListeningSocket>{});
  };

  Listening wildcard(AF_INET6, port.number());
  if (wildcard.fd() < 0) GTEST_SKIP() << "no IPv6 here";
  Listening loopback(AF_INET, port.number());
  ASSERT_GE(loopback.fd(), 0);
  std::vector<ListeningSocket> seen = asked();
  // Two sockets listen but one comes back: the query stopped after IPv4.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].reach, Reach::kExact);
  EXPECT_EQ(seen[0].inode, inodeOf(loopback.fd()));
  // What both dumps together would have given, in their order, as the measure for the shorter
  // answer.
  const std::vector<ListeningSocket> every = {
      {Reach::kExact, self, inodeOf(loopback.fd())},
      {Reach::kWildcard, self, inodeOf(wildcard.fd())}};
  EXPECT_EQ(judge(seen, self).owner, judge(every, self).owner);
  EXPECT_EQ(judge(seen, self).inode, judge(every, self).inode);
  loopback.close();

  // Without it the IPv6 sockets are asked for again.
  seen = asked();
  // The wildcard shows up now, so its absence above came from the shortcut and not from the dump
  // failing to see it.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].inode, inodeOf(wildcard.fd()));
}

// The ground the shortcut stands on: beside a listener on 127.0.0.1 that
// shares its port, another socket of the same user may listen on
// ::ffff:127.0.0.1, and one of another user may not.
TEST(SocketDiag, OnlyTheSameUserListensOnTheMappedLoopbackBeside) {
  const testing::ReservedPort port;
  const int loopback = listenOnSharedLoopback(port.number());
  ASSERT_GE(loopback, 0);
  const int mapped = listenOnMappedLoopback(port.number());
  if (mapped < 0 && errno == EAFNOSUPPORT) {
    ::close(loopback);
    GTEST_SKIP() << "no IPv6 here";
  }
  EXPECT_GE(mapped, 0) << std::strerror(errno);
  const uid_t self = ::geteuid();
  const auto sockets =
      listenersThroughDiag(port.number(), std::chrono::seconds(5));
  ASSERT_TRUE(sockets);
  const Listener seen = judge(*sockets, self);
  EXPECT_EQ(seen.owner, ListenerOwner::kOwn);
  // Both sockets are exact and have the same owner. judge() takes the first one's inode, and IPv4
  // comes first, so this holds whether or not the mapped one is listed.
  EXPECT_EQ(seen.inode, inodeOf(loopback));
  // Closed before the second half, so that the child has just the IPv4 listener to contend with.
  if (mapped >= 0) ::close(mapped);

  if (self != 0) {
    ::close(loopback);
    GTEST_SKIP() << "another user's socket takes the superuser";
  }
  // A child that becomes another user tries; its exit status tells.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid() the process may no longer change it. _exit()
    // keeps the child from running the cleanup that belongs to the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = listenOnMappedLoopback(port.number());
    ::_exit(fd >= 0 ? 0 : (errno == EADDRINUSE ? 1 : 3));
  }
  int status = 0;
  // Waits before closing the listener: were it closed earlier, the child could find the port free
  // and succeed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(loopback);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1)
      << "0: it listens; 2: it could not change user; 3: another error";
}

}  // namespace
}  // namespace kestrune::platform
