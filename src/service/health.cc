#include "service/health.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace kestrune {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A peer that never answers the closing handshake holds the probe no longer
// than this once the exchange has ended.
constexpr std::chrono::milliseconds kCloseWait{100};

// What the caller and the worker share. Either may be the last to let go.
struct Outcome {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;   // the exchange has ended, with or without data
  bool taken = false;  // the caller has read the result; later data is dropped
  std::optional<Json> data;
  // The probe itself could not run: no answer was asked for.
  std::optional<LaunchError> failure;

  void finish(std::optional<Json> result) {
    bool first = false;
    {
      const std::lock_guard lock(mutex);
      if (!done) {
        done = true;
        first = true;
        if (!taken) data.swap(result);  // leaves `result` empty
      }
    }
    // Data that came too late goes without the allocating destruction.
    if (result) releaseTree(*result);
    if (first) signal.notify_all();
  }

  Outcome() = default;
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() {
    if (data) releaseTree(*data);
  }

  void fail(LaunchError error) {
    {
      const std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      if (!taken) failure = std::move(error);
    }
    signal.notify_all();
  }
};

// The probe's own failure: no socket, no thread, no memory. It says nothing
// about what listens on the port, so it must never pass for silence.
LaunchError probeFailure(int port, int code, const std::string& reason) {
  return LaunchError(
      ErrorKind::kResource,
      "Could not probe port " + std::to_string(port) + ": " + reason, code);
}
LaunchError probeFailure(int port, int code) {
  return probeFailure(port, code, std::generic_category().message(code));
}

// One probe's connection, driven by its own event loop on the worker thread.
// The loop runs out of work once the connection is closed, which the deadline
// and the close bound guarantee.
class Exchange {
 public:
  Exchange(int port, Clock::time_point deadline,
           std::shared_ptr<Outcome> outcome)
      : ws_(loop_),
        deadline_(loop_),
        close_bound_(loop_),
        port_(port),
        outcome_(std::move(outcome)) {
    deadline_.expires_at(deadline);
  }

  void run() {
    deadline_.async_wait([this](error_code ec) {
      if (!ec) end(std::nullopt);
    });
    connect();
    loop_.run();
  }

 private:
  tcp::socket& socket() { return ws_.next_layer(); }

  void connect() {
    // Asio opens sockets without close-on-exec; the processes the launcher
    // starts must not inherit this one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(probeFailure(port_, errno));
    error_code assigned;
    socket().assign(tcp::v4(), fd, assigned);
    if (assigned) {
      ::close(fd);
      return fail(probeFailure(port_, assigned.value(), assigned.message()));
    }
    const tcp::endpoint service(asio::ip::address_v4::loopback(),
                                static_cast<unsigned short>(port_));
    socket().async_connect(service, [this](error_code ec) {
      if (ec) return end(std::nullopt);
      handshake();
    });
  }

  void handshake() {
    ws_.async_handshake("127.0.0.1:" + std::to_string(port_), "/",
                        [this](error_code ec) {
                          if (ec) return end(std::nullopt);
                          send();
                        });
  }

  void send() {
    ws_.text(true);
    ws_.async_write(asio::buffer(kHealthRequest),
                    [this](error_code ec, std::size_t) {
                      if (ec) return end(std::nullopt);
                      receive();
                    });
  }

  void receive() {
    ws_.read_message_max(kMaxHealthReplyBytes);
    ws_.async_read(reply_, [this](error_code ec, std::size_t) {
      if (ec) return end(std::nullopt);
      const std::string_view bytes(
          static_cast<const char*>(reply_.data().data()), reply_.size());
      end(healthReplyData(ws_.got_text(), bytes));
    });
  }

  // Reports the outcome once and closes; later completions only find the
  // exchange over.
  void end(std::optional<Json> data) {
    if (ended_) {
      if (data) releaseTree(*data);
      return;
    }
    ended_ = true;
    outcome_->finish(std::move(data));
    deadline_.cancel();
    close();
  }

  void fail(LaunchError error) {
    ended_ = true;
    outcome_->fail(std::move(error));
    deadline_.cancel();
  }

  // Close code 1000 without a reason when the WebSocket is open, also with a
  // read still waiting; otherwise, or once the bound has passed, the socket
  // is simply closed, which cancels whatever is outstanding.
  void close() {
    if (!ws_.is_open()) return closeSocket();
    close_bound_.expires_after(kCloseWait);
    close_bound_.async_wait([this](error_code ec) {
      if (!ec) closeSocket();
    });
    ws_.async_close(websocket::close_code::normal, [this](error_code) {
      close_bound_.cancel();
      closeSocket();
    });
  }

  void closeSocket() {
    error_code ignored;
    socket().close(ignored);
  }

  asio::io_context loop_{1};
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer deadline_;
  asio::steady_timer close_bound_;
  beast::flat_buffer reply_;
  const int port_;
  const std::shared_ptr<Outcome> outcome_;
  bool ended_ = false;
};

void runExchange(int port, Clock::time_point deadline,
                 const std::shared_ptr<Outcome>& outcome) {
  try {
    Exchange exchange(port, deadline, outcome);
    exchange.run();
  } catch (const LaunchError& error) {
    outcome->fail(error);
  } catch (const std::bad_alloc&) {
    outcome->fail(probeFailure(port, ENOMEM));
  } catch (const boost::system::system_error& error) {
    // The event loop's own descriptors (epoll, eventfd) could not be had.
    outcome->fail(
        probeFailure(port, error.code().value(), error.code().message()));
  } catch (const std::exception& error) {
    outcome->fail(probeFailure(port, 0, error.what()));
  }
  outcome->finish(std::nullopt);
}

}  // namespace

std::optional<Json> healthReplyData(bool text, std::string_view bytes) {
  if (!text) return std::nullopt;
  Json reply;
  const TreeRelease release(reply);
  try {
    reply = parseJson(bytes, "health reply");
  } catch (const LaunchError& error) {
    // Not JSON: the peer is not the service.
    if (error.kind == ErrorKind::kMalformed) return std::nullopt;
    throw;
  }
  if (!reply.is_object()) return std::nullopt;
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return std::nullopt;
  return std::move(*data);
}

std::optional<Json> health(int port) { return health(port, kHealthWait); }

std::optional<Json> health(int port, std::chrono::milliseconds wait) {
  std::shared_ptr<Outcome> outcome;
  std::jthread worker;
  try {
    outcome = std::make_shared<Outcome>();
    const auto deadline = Clock::now() + wait;
    worker = std::jthread(
        [port, deadline, outcome] { runExchange(port, deadline, outcome); });
    std::unique_lock lock(outcome->mutex);
    outcome->signal.wait_until(lock, deadline, [&] { return outcome->done; });
    outcome->taken = true;
  } catch (const std::bad_alloc&) {
    throw probeFailure(port, ENOMEM);
  } catch (const std::system_error& error) {
    // No thread for the exchange.
    throw probeFailure(port, error.code().value(), error.code().message());
  }
  // Short: the worker closes within its own bound once the deadline passed.
  worker.join();
  if (outcome->failure) throw std::move(*outcome->failure);
  return std::move(outcome->data);
}

}  // namespace kestrune
