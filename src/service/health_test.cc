#include "service/health.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ports.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far above the one-second wait plus the close bound, and far below any wait
// a test gives the probe to show it was not waited out: a safety net only,
// never a measure of speed.
constexpr auto kSafetyBound = 10s;

// A peer on an ephemeral loopback port. Every connection it accepts runs
// `script` on a thread of its own.
class Peer {
 public:
  using Script = std::function<void(tcp::socket)>;

  // Port 0 lets the system pick a free port. The acceptor is listening as soon as it is
  // constructed, so a probe may connect before the accepting thread has reached its first accept.
  explicit Peer(Script script)
      : script_(std::move(script)),
        acceptor_(context_, {asio::ip::address_v4::loopback(), 0}),
        port_(acceptor_.local_endpoint().port()),
        accepting_([this] { accept(); }) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Covers tests that leave early through a failed ASSERT; destroying a thread that is still
  // joinable would end the process.
  ~Peer() { stop(); }

  int port() const { return port_; }

  // Stops accepting and waits for every script to end. A script ends when
  // the probe lets go of its connection, so one that is still running long
  // after the probe returned is a connection the probe left open.
  void stop() {
    if (!accepting_.joinable()) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the accept
    accepting_.join();
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, 10s, [this] { return running_ == 0; })) {
      (void)std::fputs(
          "A peer connection is still open 10 s after the probe.\n", stderr);
      std::abort();
    }
    lock.unlock();
    for (std::thread& script : scripts_) script.join();
  }

 private:
  void accept() {
    for (;;) {
      tcp::socket socket(context_);
      error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      {
        const std::lock_guard lock(mutex_);
        // Counted before the thread exists; otherwise stop() could see zero while a script is
        // still about to start.
        ++running_;
      }
      scripts_.emplace_back([this, socket = std::move(socket)]() mutable {
        try {
          script_(std::move(socket));
        } catch (...) {
          // The probe went away mid-script, which is what most scripts expect.
        }
        {
          const std::lock_guard lock(mutex_);
          --running_;
        }
        ended_.notify_all();
      });
    }
  }

  const Script script_;
  // Its event loop is not run, because the acceptor and the scripts use blocking calls only.
  asio::io_context context_;
  tcp::acceptor acceptor_;
  const int port_;
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
  std::vector<std::thread> scripts_;
  // Declared last because its thread starts during construction and uses the members above, which
  // must already exist by then.
  std::thread accepting_;
};

using Server = websocket::stream<tcp::socket>;

// What the peer saw of the probe.
struct Seen {
  std::string request;
  bool request_text = false;
  int later_messages = 0;
  // Stays empty when the connection ends without a WebSocket close frame.
  std::optional<int> close_code;
  std::string close_reason;
};

void acceptRequest(Server& ws, Seen& seen) {
  ws.accept();
  beast::flat_buffer buffer;
  ws.read(buffer);
  seen.request = beast::buffers_to_string(buffer.data());
  seen.request_text = ws.got_text();
}

// Reads until the probe closes, counting any message it should not send.
void awaitClose(Server& ws, Seen& seen) {
  // Reading is also what answers the probe's close: Beast replies to a close frame inside read()
  // and then reports error::closed. Without this loop the probe would have to wait out its close
  // bound.
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
      seen.close_code = ws.reason().code;
      seen.close_reason.assign(ws.reason().reason.data(),
                               ws.reason().reason.size());
      return;
    }
    if (ec) return;
    ++seen.later_messages;
  }
}

// Reads and discards raw bytes until the connection ends.
void drain(tcp::socket& socket) {
  // Raw reads pass over a close frame without answering it, unlike awaitClose().
  char bytes[4096];
  error_code ec;
  while (!ec) socket.read_some(asio::buffer(bytes), ec);
}

// Implicit from a string, so that tables can list plain text replies.
struct Message {
  Message(std::string content, bool is_text = true)  // NOLINT
      : bytes(std::move(content)), text(is_text) {}
  std::string bytes;
  bool text;
};

// Answers the request with `replies`, then waits for the close.
Peer::Script answering(std::vector<Message> replies, Seen& seen) {
  // The script keeps a reference to `seen`, so the Seen must be declared before the Peer and
  // outlive it.
  return [replies = std::move(replies), &seen](tcp::socket socket) {
    Server ws(std::move(socket));
    acceptRequest(ws, seen);
    for (const Message& reply : replies) {
      ws.text(reply.text);
      ws.write(asio::buffer(reply.bytes));
    }
    awaitClose(ws, seen);
  };
}

struct Probe {
  std::optional<Json> data;
  Clock::duration elapsed;
};

Probe probe(int port, std::chrono::milliseconds wait = kHealthWait) {
  const auto start = Clock::now();
  std::optional<Json> data = health(port, wait);
  return {std::move(data), Clock::now() - start};
}

const char kReply[] =
    R"({"id":"launcher-health","data":{"service":"kestrune.local",)"
    R"("store_path":"/s/service.json","local_profile_protocol":1}})";

TEST(Health, SendsTheRequestAndClosesNormally) {
  Seen seen;
  Peer peer(answering({{kReply}}, seen));
  const Probe result = probe(peer.port());
  peer.stop();

  ASSERT_TRUE(result.data);
  EXPECT_EQ(*result.data, Json::parse(kReply)["data"]);
  EXPECT_EQ(seen.request,
            R"({"id":"launcher-health","action":"health","data":{}})");
  EXPECT_EQ(seen.request.size(), 52u);
  EXPECT_TRUE(seen.request_text);
  EXPECT_EQ(seen.later_messages, 0);
  EXPECT_EQ(seen.close_code, 1000);
  EXPECT_EQ(seen.close_reason, "");
}

TEST(Health, ReadsOnlyTheDataObjectOfATextReply) {
  struct Case {
    const char* what;
    Message reply;
    // No value means the probe gave no result, which differs from an empty object that was really
    // received.
    std::optional<Json> data;
  };
  // The 600 nested arrays make a reply of about 1.2 kB, far below the size limit, so only the
  // depth can be the reason to refuse it.
  const std::string deep =
      R"({"data":{"x":)" + std::string(600, '[') + std::string(600, ']') + "}}";
  const std::vector<Case> cases = {
      {"another id", {R"({"id":"other","data":{"a":1}})"}, Json{{"a", 1}}},
      {"no id", {R"({"data":{"a":[true]}})"}, Json{{"a", Json::array({true})}}},
      {"empty data", {R"({"data":{}})"}, Json::object()},
      {"binary", {kReply, false}, std::nullopt},
      {"array top level", {std::string("[") + kReply + "]"}, std::nullopt},
      {"string top level", {R"("data")"}, std::nullopt},
      {"data an array", {R"({"data":[{"a":1}]})"}, std::nullopt},
      {"data a string", {R"({"data":"{}"})"}, std::nullopt},
      {"data null", {R"({"data":null})"}, std::nullopt},
      {"no data", {R"({"id":"launcher-health"})"}, std::nullopt},
      {"not JSON", {"ok"}, std::nullopt},
      {"trailing text", {R"({"data":{}} {})"}, std::nullopt},
      {"nested too deep", {deep}, std::nullopt},
      // The JSON library alone takes a NUL byte for the end of the text.
      {"trailing NUL", {std::string(kReply) + '\0'}, std::nullopt},
      {"NUL then garbage",
       {std::string(kReply) + '\0' + "]]} garbage"},
       std::nullopt},
      {"NUL in a string",
       {std::string(R"({"data":{"a":"x)") + '\0' + R"("}})"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    Seen seen;
    Peer peer(answering({c.reply}, seen));
    const Probe result = probe(peer.port());
    peer.stop();
    EXPECT_EQ(result.data, c.data) << c.what;
    // Even a reply of no use is a complete message on an open connection, so the probe still
    // closes with the normal code.
    EXPECT_EQ(seen.close_code, 1000) << c.what;
  }
}

TEST(Health, ReadsOnlyTheFirstOfTwoMessages) {
  Seen seen;
  Peer peer(
      answering({{R"({"data":{"n":1}})"}, {R"({"data":{"n":2}})"}}, seen));
  // The second message may reach the probe while it is closing. Beast discards it while waiting
  // for the peer's close frame, so the close still completes normally.
  const Probe result = probe(peer.port());
  peer.stop();
  EXPECT_EQ(result.data, (Json{{"n", 1}}));
  EXPECT_EQ(seen.later_messages, 0);
  EXPECT_EQ(seen.close_code, 1000);
}

// The reply as one message of exactly `size` bytes.
std::string replyOfSize(std::size_t size) {
  // The frame has 19 characters and the padding goes in at index 16, between the last two quotes.
  // For 1048576 bytes that makes 1048557 times 'x'. A size below 19 would wrap around in the
  // subtraction.
  const std::string frame = R"({"data":{"pad":""}})";
  std::string reply = frame;
  reply.insert(frame.size() - 3, size - frame.size(), 'x');
  return reply;
}

TEST(Health, RepliesAboveOneMebibyteAreNotRead) {
  // The limit itself is still allowed: 1048576 bytes give data, 1048577 do not.
  for (const std::size_t size :
       {kMaxHealthReplyBytes, kMaxHealthReplyBytes + 1}) {
    Seen seen;
    Peer peer(answering({{replyOfSize(size)}}, seen));
    const Probe result = probe(peer.port());
    peer.stop();
    EXPECT_EQ(result.data.has_value(), size == kMaxHealthReplyBytes) << size;
    EXPECT_LT(result.elapsed, kSafetyBound) << size;
  }
}

TEST(Health, CompleteFragmentedReplyIsOneMessage) {
  Seen seen;
  Peer peer([&seen](tcp::socket socket) {
    Server ws(std::move(socket));
    acceptRequest(ws, seen);
    const std::string reply = R"({"data":{"service":"kestrune.local"}})";
    ws.text(true);
    // False marks a frame as not final. The 37 bytes go out as 5, 10 and 22, and only the last
    // frame completes the message that the probe's read waits for.
    ws.write_some(false, asio::buffer(reply.substr(0, 5)));
    ws.write_some(false, asio::buffer(reply.substr(5, 10)));
    ws.write_some(true, asio::buffer(reply.substr(15)));
    awaitClose(ws, seen);
  });
  const Probe result = probe(peer.port());
  peer.stop();
  EXPECT_EQ(result.data, (Json{{"service", "kestrune.local"}}));
  EXPECT_EQ(seen.close_code, 1000);
}

// Answers `delay` after the request unless the probe closes first.
Peer::Script answeringAfter(std::chrono::milliseconds delay, Seen& seen) {
  return [delay, &seen](tcp::socket socket) {
    Server ws(std::move(socket));
    acceptRequest(ws, seen);
    pollfd input{ws.next_layer().native_handle(), POLLIN, 0};
    // Zero means that the delay passed with nothing arriving. The probe sends nothing between its
    // request and its close, so any input means that it has given up and no reply is due.
    if (::poll(&input, 1, static_cast<int>(delay.count())) == 0) {
      ws.write(asio::buffer(std::string(kReply)));
    }
    awaitClose(ws, seen);
  };
}

TEST(Health, WaitsOneSecondThenClosesNormally) {
  struct Case {
    std::chrono::milliseconds delay;
    bool answered;
  };
  // 300 ms lies within the one-second wait. In the 2000 ms case the probe's close arrives after
  // about one second and wakes the poll early, so that peer does not reply.
  for (const Case c : {Case{300ms, true}, Case{2000ms, false}}) {
    Seen seen;
    Peer peer(answeringAfter(c.delay, seen));
    const Probe result = probe(peer.port());
    peer.stop();
    EXPECT_EQ(result.data.has_value(), c.answered) << c.delay.count();
    EXPECT_LT(result.elapsed, kSafetyBound) << c.delay.count();
    EXPECT_EQ(seen.close_code, 1000) << c.delay.count();
    EXPECT_EQ(seen.close_reason, "") << c.delay.count();
  }
}

TEST(Health, ClosedPortAnswersAtOnce) {
  const testing::ReservedPort closed;  // nothing listens on it
  // Given an hour, the refusal still ends the probe: it is not waited out.
  const Probe result = probe(closed.number(), std::chrono::hours(1));
  EXPECT_FALSE(result.data);
  EXPECT_LT(result.elapsed, kSafetyBound);
}

// A probe that cannot run is the launcher's own failure, not silence from
// the port: taken for silence, it would send the launch down the fresh-start
// path while this save's service may be running. Tried in a child whose
// descriptors are used up, where neither the socket nor the event loop's
// own descriptors can be had.
TEST(Health, ProbeWithoutDescriptorsFailsAsAResourceNotAsSilence) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer's type check opens a pipe of its own to look
  // at memory, which a process without descriptors cannot have: the check
  // itself fails there, not the probe.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const testing::ReservedPort port;  // refused: "no answer" if probed
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
    while (::dup(report[1]) >= 0) {
    }
    std::string line;
    int code = 3;
    try {
      line = health(port.number()) ? "answered" : "no answer";
    } catch (const LaunchError& error) {
      line = std::string(kindName(error.kind)) + ": " + error.description;
      code = 0;
    }
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(code);
  }
  ASSERT_GT(child, 0);
  ::close(report[1]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
  EXPECT_EQ(line, "resource: Could not probe port " +
                      std::to_string(port.number()) + ": Too many open files");
}

TEST(Health, PeerThatNeverAnswersTheCloseCannotHoldTheProbe) {
  Seen seen;
  Peer peer([&seen](tcp::socket socket) {
    Server ws(std::move(socket));
    acceptRequest(ws, seen);
    ws.write(asio::buffer(std::string(kReply)));
    // The close frame is read as plain bytes and left unanswered, so the probe has to close the
    // socket itself when its close bound runs out, which in turn ends this drain. The data was
    // handed over before the close began and must survive it.
    drain(ws.next_layer());
  });
  const Probe result = probe(peer.port());
  peer.stop();
  EXPECT_TRUE(result.data);
  EXPECT_LT(result.elapsed, kSafetyBound);
}

TEST(Health, ConnectionIsCloseOnExec) {
  std::optional<bool> close_on_exec;
  // Both ends live in this process, so its own descriptor table also lists the probe's socket. The
  // script has not answered the handshake yet, which keeps the probe connected and that descriptor
  // open during the search.
  Peer peer([&close_on_exec](tcp::socket socket) {
    // The probe's socket is the one whose local port is our remote port.
    const auto probe_port = socket.remote_endpoint().port();
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in address{};
      socklen_t length = sizeof address;
      // Fails for descriptors that are not sockets, and these are skipped. The peer's own end is
      // skipped too, because its local port is the listening one.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) ||
          address.sin_family != AF_INET ||
          ntohs(address.sin_port) != probe_port) {
        continue;
      }
      close_on_exec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    drain(socket);
  });
  probe(peer.port());
  peer.stop();
  ASSERT_TRUE(close_on_exec) << "the probe's socket was not found";
  EXPECT_TRUE(*close_on_exec);
}

// Peers that are not the service, or misbehave as one: the probe gives no
// result and returns within the wait plus the close bound.
struct Hostile {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  Peer::Script script;
};

// GoogleTest finds this by its name and prints the peer's name instead of the raw bytes of the
// struct.
void PrintTo(const Hostile& hostile, std::ostream* out) {
  *out << hostile.name;
}

void acceptRequest(Server& ws) {
  Seen ignored;
  acceptRequest(ws, ignored);
}

// A text frame header that announces far more than the probe reads.
std::string hugeFrameHeader() {
  // The first byte marks a final text frame, the second an unmasked payload whose length follows
  // in 64 bits.
  std::string header = {'\x81', '\x7f'};
  const std::uint64_t length = std::uint64_t{1} << 40;
  // Highest byte first, as the protocol wants it: 2^40 comes out as 00 00 01 followed by five zero
  // bytes.
  for (int shift = 56; shift >= 0; shift -= 8) {
    header.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  return header;
}

const Hostile kHostile[] = {
    {"SilentListener", [](tcp::socket socket) { drain(socket); }},
    {"PlainHttpServer",
     [](tcp::socket socket) {
       char request[1024];
       socket.read_some(asio::buffer(request));
       asio::write(socket, asio::buffer(std::string(
                               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                               "ok")));
       drain(socket);
     }},
    {"UnfinishedHandshake",
     [](tcp::socket socket) {
       // The reply below lacks the empty line that ends the headers, so the handshake stays
       // pending until the deadline.
       char request[1024];
       socket.read_some(asio::buffer(request));
       asio::write(socket, asio::buffer(std::string(
                               "HTTP/1.1 101 Switching Protocols\r\n"
                               "Upgrade: websocket\r\n")));
       drain(socket);
     }},
    {"TrickledReply",
     [](tcp::socket socket) {
       Server ws(std::move(socket));
       acceptRequest(ws);
       const std::string payload = R"({"data":{"service":"kestrune.local"}})";
       // The payload's 37 bytes fit the one-byte length, which reaches up to 125. With the two
       // header bytes that makes 39 bytes at 40 ms each, about 1.6 seconds, so a perfectly valid
       // reply comes too late.
       std::string frame = {'\x81', static_cast<char>(payload.size())};
       frame += payload;
       for (const char byte : frame) {
         asio::write(ws.next_layer(), asio::buffer(&byte, 1));
         std::this_thread::sleep_for(40ms);
       }
       drain(ws.next_layer());
     }},
    {"HugeFrame",
     [](tcp::socket socket) {
       Server ws(std::move(socket));
       acceptRequest(ws);
       asio::write(ws.next_layer(), asio::buffer(hugeFrameHeader()));
       const std::string chunk(std::size_t{64} << 10, 'x');
       // Left only through the exception that write throws once the probe has closed the
       // connection; the Peer catches it. The endless loops in the next two scripts end the same
       // way.
       for (;;) asio::write(ws.next_layer(), asio::buffer(chunk));
     }},
    {"EndlessFragments",
     [](tcp::socket socket) {
       Server ws(std::move(socket));
       acceptRequest(ws);
       ws.text(true);
       ws.write_some(false, asio::buffer(std::string(R"({"data":{"a":")")));
       for (;;) {
         // Some 16 bytes every 10 ms add up to about 1.6 kB in a second, far below the size limit,
         // so it is the deadline that has to end this one.
         ws.write_some(false, asio::buffer(std::string(16, 'x')));
         std::this_thread::sleep_for(10ms);
       }
     }},
    {"PingFlood",
     [](tcp::socket socket) {
       Server ws(std::move(socket));
       acceptRequest(ws);
       // Pings are control frames and complete no message, so the probe's read stays pending
       // however many arrive.
       for (;;) ws.ping({});
     }},
};

class HealthAgainst : public ::testing::TestWithParam<Hostile> {};

TEST_P(HealthAgainst, GivesNoResultWithinTheWait) {
  Peer peer(GetParam().script);
  const Probe result = probe(peer.port());
  // Also checks that the probe let go of the connection, since stop() aborts when a script is
  // still running after 10 seconds.
  peer.stop();
  EXPECT_FALSE(result.data);
  EXPECT_LT(result.elapsed, kSafetyBound);
}

INSTANTIATE_TEST_SUITE_P(HostilePeers, HealthAgainst,
                         ::testing::ValuesIn(kHostile),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace kestrune
