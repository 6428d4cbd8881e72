/*
 * Checks the reading of the kernel's replies in two ways. Replies built in memory go straight to
 * readListenerDump(), which needs no socket and lets broken, interrupted or unrelated messages be
 * tried at will. The other tests open real listeners at a reserved port, ask the running kernel
 * through listenersThroughDiag(), and compare what comes back, mostly after judge(), with the
 * inode fstat() gives for the descriptor. Those that need IPv6 or the superuser are skipped where
 * it is lacking.
 */
#include "platform/socket_diag.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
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

// message() stamps this number unless told otherwise; kSequence + 1 plays the part of another
// request.
constexpr std::uint32_t kSequence = 7;
// Only written into built messages, never bound: the tests with real sockets reserve a port
// instead.
constexpr int kPort = 42420;
constexpr uid_t kUid = 1000;

// One netlink message, padded as the kernel pads it.
Bytes message(std::uint16_t type, const Bytes& payload,
              std::uint32_t sequence = kSequence, std::uint16_t flags = 0) {
  nlmsghdr header{};
  // The length counts header and payload but not the padding, while the buffer below includes it:
  // a payload of 5 bytes gives a length of 21 in 24 bytes.
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = sequence;
  // The vector starts zeroed, so the padding is zero, and its size is a multiple of 4, so a
  // message joined after it starts aligned.
  Bytes bytes(NLMSG_SPACE(payload.size()));
  std::memcpy(bytes.data(), &header, sizeof header);
  std::copy(payload.begin(), payload.end(), bytes.begin() + NLMSG_HDRLEN);
  return bytes;
}

// Copies the object as it lies in memory, so T must be trivially copyable.
template <typename T>
Bytes bytesOf(const T& value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// A socket message without attributes. The defaults make one that a reader asking for kPort
// accepts; a case changes one argument to have it refused.
template <std::size_t Size>
Bytes listener(int family, const std::array<unsigned char, Size>& address,
               std::uint32_t inode, int port = kPort,
               std::uint8_t state = TCP_LISTEN,
               std::uint32_t sequence = kSequence) {
  inet_diag_msg socket{};
  socket.idiag_family = static_cast<std::uint8_t>(family);
  socket.idiag_state = state;
  socket.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  // An IPv4 address fills the first 4 of the 16 bytes; the rest stay zero from the initialization
  // above.
  std::memcpy(socket.id.idiag_src, address.data(), Size);
  socket.idiag_uid = kUid;
  socket.idiag_inode = inode;
  return message(SOCK_DIAG_BY_FAMILY, bytesOf(socket), sequence);
}

// An IPv6 listener as the kernel reports it, with its INET_DIAG_SKV6ONLY
// attribute (after `before`, another attribute of that many data bytes).
Bytes ipv6Listener(const std::array<unsigned char, 16>& address,
                   std::uint32_t inode, std::uint8_t v6only,
                   std::size_t before = 0) {
  inet_diag_msg socket{};
  socket.idiag_family = AF_INET6;
  socket.idiag_state = TCP_LISTEN;
  socket.id.idiag_sport = htons(static_cast<std::uint16_t>(kPort));
  std::memcpy(socket.id.idiag_src, address.data(), address.size());
  socket.idiag_uid = kUid;
  socket.idiag_inode = inode;
  Bytes payload = bytesOf(socket);
  // Attributes start at an aligned offset after the fixed part, which is where a reader looks for
  // the first one.
  payload.resize(NLMSG_ALIGN(payload.size()));
  const auto attribute = [&](std::uint16_t type, const Bytes& data) {
    rtattr header{};
    // Like nlmsg_len, rta_len leaves out the padding: one data byte gives a length of 5, yet the
    // attribute takes 8 bytes.
    header.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(data.size()));
    header.rta_type = type;
    Bytes bytes = bytesOf(header);
    bytes.insert(bytes.end(), data.begin(), data.end());
    // A reader has to round the length up to find the next attribute. With 3 data bytes the length
    // is 7 and the next one starts at 8; with 5 it is 9 and the next starts at 12.
    bytes.resize(RTA_ALIGN(bytes.size()));
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  };
  // The filler bytes are 1, so a reader that took this attribute for the IPv6-only flag would
  // wrongly drop a socket whose flag is 0.
  if (before > 0) attribute(INET_DIAG_TCLASS, Bytes(before, 0x01));
  attribute(INET_DIAG_SKV6ONLY, Bytes{v6only});
  return message(SOCK_DIAG_BY_FAMILY, payload);
}

// The end of a dump carries an int status: 0, or a negative errno when the dump failed on the way.
Bytes done(int status = 0, std::uint16_t flags = 0) {
  return message(NLMSG_DONE, bytesOf(status), kSequence, flags);
}

Bytes failure(int error) {
  nlmsgerr body{};
  // Netlink reports errors as negative errno values, so the caller passes the plain one, such as
  // EPERM.
  body.error = -error;
  return message(NLMSG_ERROR, bytesOf(body));
}

// Lays the parts end to end, as several messages share a datagram. Nothing is added between them,
// since message() has padded its own.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

constexpr std::array<unsigned char, 4> kLoopback = {127, 0, 0, 1};
constexpr std::array<unsigned char, 4> kLan = {192, 168, 1, 5};
constexpr std::array<unsigned char, 16> kAny6 = {};
constexpr std::array<unsigned char, 16> kMapped = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

TEST(SocketDiag, ReadsTheListenersOfTheReply) {
  struct Case {
    const char* what;
    int family;
    DumpProgress progress;
    Bytes datagram;
    std::vector<std::pair<Reach, std::uint64_t>> sockets;  // reach, inode
  };
  // Eight bytes of payload, too few for the inet_diag_msg that a socket message must hold.
  const Bytes short_socket = message(SOCK_DIAG_BY_FAMILY, Bytes(8));
  const Bytes overlong = [] {
    Bytes bytes = done();
    // The true length is 20, the header's 16 bytes and the status. With the first byte replaced, a
    // little-endian machine reads 255.
    bytes[0] = 0xff;  // nlmsg_len beyond the datagram
    return bytes;
  }();
  const Bytes underlong = [] {
    Bytes bytes = done();
    // The four bytes of the length are cleared first, so that on a little-endian machine it reads
    // exactly 8, half a header.
    std::memset(bytes.data(), 0, 4);
    bytes[0] = 8;  // nlmsg_len under a header
    return bytes;
  }();
  // The inodes differ so that a failure shows which socket was kept or lost. In the case of
  // sockets passed over, each differs from an acceptable one in a single point: address, port,
  // state, then family. Some failing cases still expect a socket: what was read before the failure
  // stays in the output, so a caller must go by the progress returned and not by the list.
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
      {"an IPv6-only socket cannot take the connection",
       AF_INET6,
       DumpProgress::kDone,
       joined({ipv6Listener(kAny6, 21, 1), ipv6Listener(kAny6, 22, 1, 3),
               ipv6Listener(kAny6, 23, 0), ipv6Listener(kMapped, 24, 0, 5),
               done()}),
       {{Reach::kWildcard, 23}, {Reach::kExact, 24}}},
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
    // readListenerDump() appends, so each case needs a fresh list.
    std::vector<ListeningSocket> sockets;
    EXPECT_EQ(readListenerDump(c.datagram, kSequence, c.family, kPort, sockets),
              c.progress)
        << c.what;
    // Comparing lists of pairs also checks the order, which must be that of the messages in the
    // datagram.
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
  // An AF_INET6 socket is IPv6 only unless `dual_stack`: then it takes the
  // IPv4 connections too, and the IPv4 loopback's port with them.
  Listening(int family, int port, bool dual_stack = false)
      : fd_(listenOn(family, port, dual_stack)) {}
  ~Listening() { close(); }
  // A copy would close the same descriptor number a second time, by then perhaps another file's.
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  int fd() const { return fd_; }
  // May be called before the object goes, to free the port in the middle of a test; the -1 keeps
  // the destructor from closing again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static int listenOn(int family, int port, bool dual_stack);
  int fd_;
};

// Returns a descriptor the caller owns, or -1 with nothing left open. Port 0 lets the kernel
// choose a free one.
int Listening::listenOn(int family, int port, bool dual_stack) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large and aligned enough for either address type; `size` tells bind() which one it holds.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof a;
  } else {
    // Set either way, because the default is a system setting (net.ipv6.bindv6only), and before
    // bind(), which decides by it whether the IPv4 port is taken too.
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_any;
    size = sizeof a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The inode of a socket's descriptor is the number the kernel also reports in its diagnostics,
// which ties an answer to one particular socket.
std::uint64_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST(SocketDiag, FindsTheListenersOfThePortWithTheirInodes) {
  const testing::ReservedPort port;
  const uid_t self = ::geteuid();
  // Asks the kernel anew at each call, so the answer follows the sockets opened and closed in
  // between. ASSERT_TRUE would not compile in a lambda that returns a value; hence the expectation
  // and the empty Listener.
  const auto ask = [&] {
    const auto sockets =
        listenersThroughDiag(port.number(), std::chrono::seconds(5));
    EXPECT_TRUE(sockets) << "the socket diagnostics did not answer";
    return sockets ? judge(*sockets, self) : Listener{};
  };
  // With nothing listening, judge() has no group to count and answers kForeign.
  EXPECT_EQ(ask().owner, ListenerOwner::kForeign);

  {
    // The block closes this socket before the next ones open: being dual-stack it also holds the
    // IPv4 side of the port, where the loopback listener has to bind.
    Listening wildcard(AF_INET6, port.number(), /*dual_stack=*/true);
    if (wildcard.fd() < 0) GTEST_SKIP() << "no IPv6 here";
    // The loopback listener at another port is not this port's.
    const Listening elsewhere(AF_INET, 0);
    ASSERT_GE(elsewhere.fd(), 0);
    const Listener seen = ask();
    EXPECT_EQ(seen.owner, ListenerOwner::kOwn);
    EXPECT_EQ(seen.inode, inodeOf(wildcard.fd()));
  }

  // An IPv6-only socket on :: takes no connection to 127.0.0.1.
  Listening ipv6_only(AF_INET6, port.number());
  ASSERT_GE(ipv6_only.fd(), 0);
  // The socket is there but is dropped while the reply is read, so the outcome is the same as with
  // no listener.
  EXPECT_EQ(ask().owner, ListenerOwner::kForeign);
  // Can bind beside the socket above because that one, being IPv6 only, leaves the IPv4 port free.
  Listening loopback(AF_INET, port.number());
  ASSERT_GE(loopback.fd(), 0);
  Listener seen = ask();
  EXPECT_EQ(seen.owner, ListenerOwner::kOwn);
  EXPECT_EQ(seen.inode, inodeOf(loopback.fd()));

  loopback.close();
  ipv6_only.close();
  EXPECT_EQ(ask().owner, ListenerOwner::kForeign);
}

// Another user's IPv6-only socket on [::]:P beside this user's IPv4 wildcard
// listener on 0.0.0.0:P: the connection to 127.0.0.1 reaches ours, which is
// not foreign for it.
TEST(SocketDiag, AnotherUsersIpv6OnlySocketLeavesOursOwn) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a socket of another user takes the superuser";
  }
  const testing::ReservedPort port;
  // The child writes one byte here once it has tried to listen, so the parent does not ask the
  // kernel too early.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The group goes first: after setuid() the process no longer has the right to change it. The
    // child leaves through _exit(), which runs none of the exit handlers or buffer flushes
    // inherited from the test process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const Listening theirs(AF_INET6, port.number());
    const char state = theirs.fd() >= 0 ? 'y' : 'n';
    if (::write(ready[1], &state, 1) != 1) ::_exit(3);
    ::pause();  // until the test ends it
    ::_exit(0);
  }
  ::close(ready[1]);
  char state = 0;
  // Blocks until the child reports. The parent has closed its own writing end, so a child that
  // exits without a byte makes read() return 0 rather than wait forever.
  const bool told = ::read(ready[0], &state, 1) == 1;
  ::close(ready[0]);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<std::uint16_t>(port.number()));
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Kept as a value and asserted later: a failed ASSERT here would leave the test with the child
  // still paused.
  const bool ours =
      fd >= 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::listen(fd, 1) == 0;
  // Both listeners must be open at this moment; they are closed only afterwards.
  const auto sockets =
      listenersThroughDiag(port.number(), std::chrono::seconds(5));
  if (fd >= 0) ::close(fd);
  ::kill(child, SIGKILL);
  // Collects the killed child so that no zombie remains; from here on the test may return early.
  int status = 0;
  ::waitpid(child, &status, 0);
  if (told && state == 'n') GTEST_SKIP() << "no IPv6 here";
  ASSERT_TRUE(told);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(sockets) << "the socket diagnostics did not answer";
  const Listener seen = judge(*sockets, ::geteuid());
  // Had the other user's socket been counted, both would stand in the wildcard group, and one
  // foreign uid there is enough for kForeign.
  EXPECT_EQ(seen.owner, ListenerOwner::kOwn);
}

// A socket listening at `port` on ::ffff:127.0.0.1, sharing the port through
// SO_REUSEPORT; -1 and errno set where the kernel refuses it.
int listenOnMappedLoopback(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Sharing needs SO_REUSEPORT on every socket at the port, set before bind().
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  const std::array<unsigned char, 16> mapped = {0, 0, 0,    0,    0,   0, 0, 0,
                                                0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::memcpy(&a.sin6_addr, mapped.data(), mapped.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0) {
    // close() may overwrite errno, and the callers tell EAFNOSUPPORT and EADDRINUSE apart by it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// A socket listening at `port` on 127.0.0.1 that shares the port.
int listenOnSharedLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The first socket at the port must opt in as well, or a later one would be refused even for the
  // same user.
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
  // An absent answer fails the expectation and becomes an empty list, so an empty list without a
  // failure means the kernel did answer.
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
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].reach, Reach::kExact);
  EXPECT_EQ(seen[0].inode, inodeOf(loopback.fd()));
  // Written by hand: both open listeners, as judge() would get them if the IPv6 side were asked
  // for too. The wildcard one must change neither result.
  const std::vector<ListeningSocket> every = {
      {Reach::kExact, self, inodeOf(loopback.fd())},
      {Reach::kWildcard, self, inodeOf(wildcard.fd())}};
  EXPECT_EQ(judge(seen, self).owner, judge(every, self).owner);
  EXPECT_EQ(judge(seen, self).inode, judge(every, self).inode);
  loopback.close();

  // Without it the IPv6 sockets are asked for again: an IPv6-only one
  // cannot take the connection, a dual-stack one can.
  EXPECT_TRUE(asked().empty());
  // Must go first, since the dual-stack socket binds the same address and port.
  wildcard.close();
  const Listening dual_stack(AF_INET6, port.number(), /*dual_stack=*/true);
  ASSERT_GE(dual_stack.fd(), 0);
  seen = asked();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].inode, inodeOf(dual_stack.fd()));
}

// The ground the shortcut stands on: beside a listener on 127.0.0.1 that
// shares its port, another socket of the same user may listen on
// ::ffff:127.0.0.1, and one of another user may not.
TEST(SocketDiag, OnlyTheSameUserListensOnTheMappedLoopbackBeside) {
  const testing::ReservedPort port;
  // These are plain descriptors without an owning object, so the paths that skip close them by
  // hand.
  const int loopback = listenOnSharedLoopback(port.number());
  ASSERT_GE(loopback, 0);
  const int mapped = listenOnMappedLoopback(port.number());
  // Without IPv6 the socket() call itself fails. Any other error is a real failure and is reported
  // below.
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
  // Both sockets are exact matches here, and judge() takes the inode of the first, which is the
  // IPv4 one.
  EXPECT_EQ(seen.inode, inodeOf(loopback));
  // Closed before the child tries, so that the IPv4 listener alone stands in its way.
  if (mapped >= 0) ::close(mapped);

  if (self != 0) {
    ::close(loopback);
    GTEST_SKIP() << "another user's socket takes the superuser";
  }
  // A child that becomes another user tries; its exit status tells.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = listenOnMappedLoopback(port.number());
    ::_exit(fd >= 0 ? 0 : (errno == EADDRINUSE ? 1 : 3));
  }
  // The child ends by itself whatever happens, so waiting is enough and no signal is needed.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(loopback);
  // The exit code has a meaning only if the child was not ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  // 1 stands for EADDRINUSE: the kernel refused the address because of the other user's listener.
  EXPECT_EQ(WEXITSTATUS(status), 1)
      << "0: it listens; 2: it could not change user; 3: another error";
}

}  // namespace
}  // namespace kestrune::platform
