/*
 * Lists the TCP sockets listening at one port by asking the kernel over netlink.
 * listenersThroughDiag sends a request for IPv4 and then, unless an exact listener was found, one
 * for IPv6; readListenerDump adds what each datagram holds to one shared list until the dump is
 * done. A sequence number ties the answers to their request. An error or a missed deadline gives
 * std::nullopt for the whole call, discarding anything gathered so far.
 */
#include "platform/socket_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "platform/descriptor.h"

namespace kestrune::platform {

namespace {

// The bytes as they go out: the netlink header with the query directly behind it, which is where
// the kernel looks for it.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Copies a `T` out of `bytes` at `offset`: a datagram guarantees no
// alignment for what it holds.
template <typename T>
T readAt(std::span<const unsigned char> bytes, std::size_t offset) {
  // Nothing is checked here: the caller must already know that `offset` plus the size of `T` lies
  // within `bytes`.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

bool sendAll(int fd, const std::vector<unsigned char>& request) {
  // The port id stays 0, which is the kernel's own address.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n =
        ::sendto(fd, request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n < 0 && errno == EINTR) continue;
    // A datagram goes out whole or not at all, so any other count is a failure and there is no
    // remainder to send.
    return n == static_cast<ssize_t>(request.size());
  }
}

// Whether the attributes after the socket in `message` say IPV6_V6ONLY. The
// kernel adds INET_DIAG_SKV6ONLY to every listening IPv6 socket it reports.
bool ipv6Only(std::span<const unsigned char> message) {
  std::size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg));
  // `at` may step past the end after an aligned advance. Adding on the left avoids the unsigned
  // wrap that a subtraction would give, and makes the subtraction inside the loop sound.
  while (at + sizeof(rtattr) <= message.size()) {
    const auto attribute = readAt<rtattr>(message, at);
    // A length of 0 would never move `at` forward, and one beyond the message would lead to a read
    // outside it.
    if (attribute.rta_len < sizeof(rtattr) ||
        attribute.rta_len > message.size() - at) {
      return false;
    }
    // RTA_LENGTH(1) is 5, a four-byte attribute header plus one byte of value, so the byte read
    // next is there.
    if (attribute.rta_type == INET_DIAG_SKV6ONLY &&
        attribute.rta_len >= RTA_LENGTH(1)) {
      return message[at + RTA_LENGTH(0)] != 0;
    }
    // Attributes start at multiples of four: a length of 5 moves on by 8.
    at += RTA_ALIGN(attribute.rta_len);
  }
  return false;
}

}  // namespace

std::vector<unsigned char> listenerDumpRequest(int family, int port,
                                               std::uint32_t sequence) {
  // Zeroing the whole request leaves the fields not set below, such as the addresses and the
  // destination port, as zero.
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // The field is a mask with one bit for each TCP state, so this asks for listeners alone.
  request.body.idiag_states = 1U << TCP_LISTEN;
  // In a dump of listeners the kernel passes over those at other ports.
  request.body.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<unsigned char> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  return bytes;
}

// Reads the messages packed into one datagram and returns kMore if none of them ends the dump.
// Listeners found before a failure stay in `out`, so after kFailed the caller must not use it.
DumpProgress readListenerDump(std::span<const unsigned char> datagram,
                              std::uint32_t sequence, int family, int port,
                              std::vector<ListeningSocket>& out) {
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t left = datagram.size() - at;
    if (left < sizeof(nlmsghdr)) return DumpProgress::kFailed;
    const auto header = readAt<nlmsghdr>(datagram, at);
    // A length shorter than the header could keep the loop in place, and one longer than what is
    // left would reach past the datagram.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left) {
      return DumpProgress::kFailed;
    }
    const std::span<const unsigned char> message =
        datagram.subspan(at, header.nlmsg_len);
    // The step comes before any `continue`, so a skipped message cannot be read twice. The last
    // message may lack its padding: 70 bytes with 70 left align to 72 and are cut back to 70.
    at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
    // Leftovers of another request are dropped before their type is looked at, so an old error or
    // end mark cannot settle this dump.
    if (header.nlmsg_seq != sequence) continue;
    // The tables changed during the dump: a listener may have been missed.
    if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
      return DumpProgress::kFailed;
    }
    switch (header.nlmsg_type) {
      case NLMSG_NOOP:
        continue;
      case NLMSG_DONE:
        // The dump's own status follows the header.
        if (message.size() >= NLMSG_LENGTH(sizeof(int)) &&
            readAt<int>(message, NLMSG_HDRLEN) < 0) {
          return DumpProgress::kFailed;
        }
        return DumpProgress::kDone;
      case SOCK_DIAG_BY_FAMILY:
        break;
      default:  // NLMSG_ERROR, NLMSG_OVERRUN and whatever else
        return DumpProgress::kFailed;
    }
    if (message.size() < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return DumpProgress::kFailed;
    }
    const auto socket = readAt<inet_diag_msg>(message, NLMSG_HDRLEN);
    // The answer is checked against the request again, so the list stays right even if the kernel
    // reports more than was asked for.
    if (socket.idiag_family != family || socket.idiag_state != TCP_LISTEN ||
        ntohs(socket.id.idiag_sport) != port) {
      continue;
    }
    // An IPv6 socket with IPV6_V6ONLY, even on ::, cannot take a connection
    // to 127.0.0.1: another user's must not hide this user's IPv4 listener.
    if (family == AF_INET6 && ipv6Only(message)) continue;
    std::array<unsigned char, sizeof socket.id.idiag_src> address{};
    std::memcpy(address.data(), socket.id.idiag_src, address.size());
    // The address field has room for 16 bytes, of which IPv4 fills the first four.
    const std::size_t size = family == AF_INET ? 4 : 16;
    const Reach reach = reachOf(std::span(address).first(size));
    if (reach != Reach::kNone) {
      out.push_back({reach, socket.idiag_uid, socket.idiag_inode});
    }
  }
  return DumpProgress::kMore;
}

std::optional<std::vector<ListeningSocket>> listenersThroughDiag(
    int port, std::chrono::milliseconds wait) {
  const Descriptor socket(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket.valid()) return std::nullopt;
  const int fd = socket.get();
  // Both families share this one deadline, and a steady clock keeps changes to the system time
  // from moving it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Large enough for any datagram of a dump; a larger one is refused below.
  // Left uninitialised: only the bytes the kernel wrote are read.
  constexpr std::size_t kBufferSize = std::size_t{1} << 16;
  const auto buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  std::vector<ListeningSocket> sockets;
  std::uint32_t sequence = 0;
  for (const int family : {AF_INET, AF_INET6}) {
    ++sequence;
    if (!sendAll(fd, listenerDumpRequest(family, port, sequence))) {
      return std::nullopt;
    }
    for (;;) {
      // Rounding up keeps the last fraction usable: 0.3 ms left becomes a poll of 1 ms, where
      // rounding down would count as time run out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p = {fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      sockaddr_nl from{};
      socklen_t from_size = sizeof from;
      // MSG_TRUNC returns the datagram's real length even when it did not fit, which is what the
      // size check below relies on. MSG_DONTWAIT sends a false wake-up back to poll, where the
      // deadline holds, instead of blocking here.
      const ssize_t n =
          ::recvfrom(fd, buffer.get(), kBufferSize, MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 || static_cast<std::size_t>(n) > kBufferSize) {
        return std::nullopt;
      }
      if (from.nl_pid != 0) continue;  // only the kernel answers
      const DumpProgress progress =
          readListenerDump(std::span(buffer.get(), static_cast<std::size_t>(n)),
                           sequence, family, port, sockets);
      if (progress == DumpProgress::kFailed) return std::nullopt;
      // Only the receive loop ends here; the next family may still be asked.
      if (progress == DumpProgress::kDone) break;
    }
    // One exact listener is enough, so if IPv4 has it the IPv6 request is never sent.
    if (std::any_of(sockets.begin(), sockets.end(), [](const auto& listener) {
          return listener.reach == Reach::kExact;
        })) {
      break;
    }
  }
  return sockets;
}

}  // namespace kestrune::platform
