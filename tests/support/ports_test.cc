/*
 * Checks how the test port range is chosen and that a reserved port stays exclusive. The range
 * cases are pure arithmetic, while the ReservedPort cases take real locks and open a loopback
 * socket. The last test uses a range of one port, so that a refusal can come only from that port.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <utility>

namespace kestrune::testing {
namespace {

TEST(TestPortRange, StaysOutsideTheEphemeralRange) {
  struct Case {
    int first, last;
    PortRange expected;
  };
  // In the first case 1024 to 32767 is free below, and the top 12000 ports start at 32767 - 12000
  // + 1 = 20768.
  const Case cases[] = {
      {32768, 60999, {20768, 32767}},  // Linux's default: the ports below
      {49152, 65535, {37152, 49151}},
      {2000, 65535, {1024, 1999}},    // little room, but only below
      {1200, 60000, {60001, 65535}},  // more room above
      {10000, 20000, {1024, 9999}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testPortRange(c.first, c.last), c.expected)
        << c.first << "-" << c.last;
  }
  // Both sides are empty here, so the result is 1024 to 1023, of size 0.
  const PortRange none = testPortRange(1024, 65535);
  EXPECT_GT(none.first, none.last) << "no room at all";
  EXPECT_THROW(ReservedPort{none}, std::runtime_error);
}

TEST(ReservedPort, TwoHoldersNeverShareAPort) {
  const PortRange range = testPortRange();
  const ReservedPort a;
  const ReservedPort b;
  EXPECT_NE(a.number(), b.number());
  for (const int port : {a.number(), b.number()}) {
    EXPECT_GE(port, range.first);
    EXPECT_LE(port, range.last);
  }
}

// A loopback listener on `port`; -1 when the port cannot be bound.
int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ReservedPort, HeldOrListenedOnPortsAreSkipped) {
  ReservedPort first;
  const int port = first.number();
  const PortRange only{port, port};
  EXPECT_THROW(ReservedPort{only}, std::runtime_error) << "it is held";
  std::optional<ReservedPort> held{std::move(first)};
  EXPECT_THROW(ReservedPort{only}, std::runtime_error) << "held when moved";

  // Opened while the lock is still held, so no other ReservedPort can take the port in between.
  // After the reset only the listener can cause the refusal.
  const int listener = listenOn(port);
  ASSERT_GE(listener, 0);
  held.reset();
  EXPECT_THROW(ReservedPort{only}, std::runtime_error) << "it is listened on";
  ::close(listener);
}

}  // namespace
}  // namespace kestrune::testing
