// Wall time of one health probe against a closed port, a ready service and a
// listener that never answers.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <thread>
#include <utility>

#include "service/health.h"
#include "support/ports.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Serves one connection after another on an ephemeral loopback port, each
// with `serve`, until destroyed.
template <class Serve>
class Listener {
 public:
  explicit Listener(Serve serve)
      : serve_(std::move(serve)),
        acceptor_(context_, {asio::ip::address_v4::loopback(), 0}),
        port_(acceptor_.local_endpoint().port()),
        thread_([this] { run(); }) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the accept
    thread_.join();
  }

  int port() const { return port_; }

 private:
  void run() {
    for (;;) {
      tcp::socket socket(context_);
      error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      try {
        serve_(std::move(socket));
      } catch (const std::exception&) {
        // The probe ended the connection; the next one is served as usual.
      }
    }
  }

  Serve serve_;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  const int port_;
  std::thread thread_;
};

// Answers like the local profile service and waits for the close.
void answerLikeTheService(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept();
  beast::flat_buffer request;
  ws.read(request);
  const std::string reply =
      R"({"id":"launcher-health","data":{"service":"kestrune.local",)"
      R"("store_path":"/saves/multiplayer/service.json",)"
      R"("local_profile_protocol":1}})";
  ws.text(true);
  ws.write(asio::buffer(reply));
  beast::flat_buffer rest;
  error_code ec;
  while (!ec) ws.read(rest, ec);
}

// Reads nothing and says nothing until the probe goes away.
void stayQuiet(tcp::socket socket) {
  char byte = 0;
  error_code ec;
  while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
}

void BM_HealthClosedPort(benchmark::State& state) {
  const kestrune::testing::ReservedPort closed;  // nothing listens on it
  const int port = closed.number();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    benchmark::DoNotOptimize(kestrune::health(port));
  }
}
BENCHMARK(BM_HealthClosedPort)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HealthReadyService(benchmark::State& state) {
  Listener service(answerLikeTheService);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const auto data = kestrune::health(service.port());
    if (!data) state.SkipWithError("the service gave no health data");
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_HealthReadyService)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HealthSilentListener(benchmark::State& state) {
  Listener silent(stayQuiet);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    benchmark::DoNotOptimize(kestrune::health(silent.port()));
  }
}
BENCHMARK(BM_HealthSilentListener)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
