/*
 * Runs listenerIn() over table text written here in the kernel's layout, so neither open sockets
 * nor a particular user are needed. line() and tableAddress() produce the rows, the headings go
 * before them as in the real tables, and the tests check the owner, the inode and the passing over
 * of lines that cannot be read.
 */
#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kestrune::platform {
namespace {

// Its fourth word is not a state number, so the heading is dropped like any row that is not
// listening.
constexpr const char* kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n";
constexpr const char* kTcp6Heading =
    "  sl  local_address                         remote_address              "
    "          st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// An address as the kernel prints it: each 32-bit word as this machine
// holds it in memory, in hexadecimal.
template <std::size_t Size>
std::string tableAddress(const std::array<unsigned char, Size>& bytes) {
  std::string text;
  for (std::size_t word = 0; word < Size / 4; ++word) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + word * 4, 4);
    // Eight digits and the terminating zero.
    char hex[9];
    (void)std::snprintf(hex, sizeof hex, "%08X", value);
    text += hex;
  }
  return text;
}

constexpr std::array<unsigned char, 4> kLoopback = {127, 0, 0, 1};
constexpr std::array<unsigned char, 4> kAny = {0, 0, 0, 0};
// A loopback address too, but a listener bound to it gets no connection made to 127.0.0.1.
constexpr std::array<unsigned char, 4> kOtherLoopback = {127, 0, 0, 2};
constexpr std::array<unsigned char, 4> kLan = {192, 168, 1, 5};
constexpr std::array<unsigned char, 16> kAny6 = {};
constexpr std::array<unsigned char, 16> kMapped = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};

// One table line: the socket at `address`:`port` in state `state`, owned by
// `uid`, with `inode`.
template <std::size_t Size>
std::string line(const std::array<unsigned char, Size>& address, int port,
                 unsigned uid, const char* state = "0A",
                 unsigned long inode = 4242) {
  // Enough for an IPv6 row, whose two addresses take 32 digits each.
  char text[256];
  (void)std::snprintf(
      text, sizeof text,
      "   0: %s:%04X %s:0000 %s 00000000:00000000 00:00000000 "
      "00000000 %5u        0 %lu 1 0000000000000000 100 0 0 10 0\n",
      tableAddress(address).c_str(), port,
      tableAddress(std::array<unsigned char, Size>{}).c_str(), state, uid,
      inode);
  return text;
}

// Printed as A5B4 in the rows, the form the handwritten lines below use.
constexpr int kPort = 42420;
// Handed to listenerIn() as the user to compare with, so the outcome does not depend on who runs
// the tests.
constexpr unsigned kSelf = 1000;
constexpr unsigned kOther = 65534;

TEST(ListenerOwner, TheListenerThatTakesTheConnectionDecides) {
  struct Case {
    const char* what;
    std::vector<std::string> tcp;
    std::vector<std::string> tcp6;
    ListenerOwner owner;
  };
  // Where both users have a listener, the expected owner follows from the group that counts. One
  // foreign listener in that group is enough for kForeign, while one outside it changes nothing.
  const Case cases[] = {
      {"ours on loopback",
       {line(kLoopback, kPort, kSelf)},
       {},
       ListenerOwner::kOwn},
      {"another user's on loopback",
       {line(kLoopback, kPort, kOther)},
       {},
       ListenerOwner::kForeign},
      {"ours on 0.0.0.0", {line(kAny, kPort, kSelf)}, {}, ListenerOwner::kOwn},
      {"another user's on 0.0.0.0",
       {line(kAny, kPort, kOther)},
       {},
       ListenerOwner::kForeign},
      {"ours on ::", {}, {line(kAny6, kPort, kSelf)}, ListenerOwner::kOwn},
      {"another user's on ::",
       {},
       {line(kAny6, kPort, kOther)},
       ListenerOwner::kForeign},
      {"another user's on ::ffff:127.0.0.1",
       {},
       {line(kMapped, kPort, kOther)},
       ListenerOwner::kForeign},
      // Loopback itself takes the connection before any wildcard listener.
      {"ours on loopback, theirs on :: only for IPv6",
       {line(kLoopback, kPort, kSelf)},
       {line(kAny6, kPort, kOther)},
       ListenerOwner::kOwn},
      {"theirs on loopback, ours on ::",
       {line(kLoopback, kPort, kOther)},
       {line(kAny6, kPort, kSelf)},
       ListenerOwner::kForeign},
      {"two of ours on loopback, one of theirs",
       {line(kLoopback, kPort, kSelf), line(kLoopback, kPort, kOther)},
       {},
       ListenerOwner::kForeign},
      // What cannot take the connection does not count.
      {"theirs elsewhere, ours on loopback",
       {line(kLan, kPort, kOther), line(kOtherLoopback, kPort, kOther),
        line(kLoopback, kPort + 1, kOther), line(kLoopback, kPort, kSelf)},
       {line(kLoopback6, kPort, kOther)},
       ListenerOwner::kOwn},
      {"theirs connected, not listening, ours listening",
       {line(kLoopback, kPort, kOther, "01"), line(kLoopback, kPort, kSelf)},
       {},
       ListenerOwner::kOwn},
      // A reply came from somewhere: a listener that cannot be seen is not
      // trusted.
      {"nothing listening", {}, {}, ListenerOwner::kForeign},
      {"only on another address",
       {line(kLan, kPort, kSelf)},
       {line(kLoopback6, kPort, kSelf)},
       ListenerOwner::kForeign},
  };
  for (const Case& c : cases) {
    std::string tcp = kTcpHeading;
    for (const std::string& l : c.tcp) tcp += l;
    // With no IPv6 rows the whole text is empty, heading included, as when the system has no such
    // table.
    std::string tcp6 = c.tcp6.empty() ? "" : kTcp6Heading;
    for (const std::string& l : c.tcp6) tcp6 += l;
    EXPECT_EQ(listenerIn(tcp, tcp6, kPort, kSelf).owner, c.owner) << c.what;
  }
}

TEST(ListenerOwner, MalformedLinesAreSkipped) {
  const std::string ours = line(kLoopback, kPort, kSelf);
  // The broken lines have fewer than ten fields, so collect() passes over them and must go on to
  // the good row. That row comes last and without its newline, to show that the end of the text
  // closes a line as well.
  const std::string tcp = std::string(kTcpHeading) +
                          "garbage\n"
                          "   1: 0100007F 00000000:0000 0A\n"
                          "   2: XYZ:A5B4 00000000:0000 0A 0 0 0 0\n"
                          "   3: 0100007F:A5B4 00000000:0000 0A 0 0 0 -1\n" +
                          ours.substr(0, ours.size() - 1);  // no last newline
  EXPECT_EQ(listenerIn(tcp, "", kPort, kSelf).owner, ListenerOwner::kOwn);
  const Listener none = listenerIn(kTcpHeading, "", kPort, kSelf);
  EXPECT_EQ(none.owner, ListenerOwner::kForeign);
  // The missing inode tells "no listener" from "another user's listener"; the owner is kForeign in
  // both.
  EXPECT_FALSE(none.inode);
}

TEST(ListenerOwner, TheInodeIsTheCountedListeners) {
  // Inode 11 is a wildcard listener, 12 a loopback socket in another state, and 13 the one
  // listener on loopback, so 13 counts although it comes last and belongs to another user.
  const std::string tcp = std::string(kTcpHeading) +
                          line(kAny, kPort, kSelf, "0A", 11) +
                          line(kLoopback, kPort, kSelf, "01", 12) +
                          line(kLoopback, kPort, kOther, "0A", 13);
  const std::string tcp6 =
      std::string(kTcp6Heading) + line(kAny6, kPort, kSelf, "0A", 14);
  const Listener theirs = listenerIn(tcp, tcp6, kPort, kSelf);
  EXPECT_EQ(theirs.owner, ListenerOwner::kForeign);
  EXPECT_EQ(theirs.inode, 13U);
  // Without a loopback listener the wildcard group counts, here 11 and 14. Both are ours, and 11
  // is reported because the IPv4 table is read first.
  const Listener wildcard =
      listenerIn(std::string(kTcpHeading) + line(kAny, kPort, kSelf, "0A", 11),
                 tcp6, kPort, kSelf);
  EXPECT_EQ(wildcard.owner, ListenerOwner::kOwn);
  EXPECT_EQ(wildcard.inode, 11U);
}

}  // namespace
}  // namespace kestrune::platform
