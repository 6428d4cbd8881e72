// A stand-in for the game engine, for trying and testing the launcher without
// the game. It takes the engine's command line.
//
// With "--script" it is the local profile service: it listens on 127.0.0.1 at
// the port given by "--port" after "--", answers every health request with
//   {"id": <the request's id>, "data": {"service": "kestrune.local",
//    "store_path": <the text after "--store">, "local_profile_protocol": 1}}
// on any number of connections, and ends with status 0 on SIGTERM or SIGINT.
// Otherwise it is a game client: it reports itself and ends.
//
// Either way it first writes one JSON line to its standard output:
//   {"engine":"stub","mode":"service"|"client","pid":N,"program":argv[0],
//    "args":[the arguments after it],"env":{every KESTRUNE_ variable given}}
//
// Variables that make it misbehave, for tests:
//   KESTRUNE_STUB_LISTEN_DELAY_MS  start listening only after this many ms
//   KESTRUNE_STUB_EXIT             exit at once with this status (after the
//                                  JSON line)
//   KESTRUNE_STUB_SERVICE          answer with this "service" text
//   KESTRUNE_STUB_STORE_PATH       answer with this "store_path" text
//   KESTRUNE_STUB_PROTOCOL         answer with this JSON text as
//                                  "local_profile_protocol" (e.g. 0, "1", null)
//   KESTRUNE_STUB_REPLY            "binary": answer with a binary message;
//                                  "silent": read requests, never answer
//   KESTRUNE_STUB_REPLY_TEXT       answer with exactly this text instead, each
//                                  "%XX" in it the byte of hex XX ("%00": NUL)
//   KESTRUNE_STUB_LIST_FDS         "1": add "descriptors", the descriptors it
//                                  holds open at start (from /proc/self/fd)
//                                  with their targets, to the JSON line
//   KESTRUNE_STUB_STAY             "1": a client stays running, as a game
//                                  does, until a signal ends it
//   KESTRUNE_STUB_HELPER           "1": first start a child process of its
//                                  own that stays until a signal ends it, as
//                                  the engine's alert dialog does; its pid is
//                                  "helper" in the JSON line
//   KESTRUNE_STUB_IGNORE_TERM      "1": the service ignores SIGTERM (SIGINT
//                                  still ends it)
#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// After <utility>: Boost 1.74's Asio needs it and does not include it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The value after the first `name` at or after `from`, if any.
std::optional<std::string> optionAfter(const std::vector<std::string>& args,
                                       size_t from, const std::string& name) {
  for (size_t i = from; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

Json openDescriptors() {
  Json list = Json::object();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return list;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[PATH_MAX + 1];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    list[entry->d_name] =
        n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
  }
  ::closedir(dir);
  return list;
}

// What this process was started with.
struct Start {
  std::string program;
  std::vector<std::string> args;
  std::optional<Json> descriptors;  // taken before anything else is opened
  std::optional<pid_t> helper;      // the child of its own, when started
};

// A child that stays until a signal ends it, started before any handler is
// set so that every signal is at its default in it.
std::optional<pid_t> startHelper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  if (pid < 0) return std::nullopt;
  return pid;
}

void report(bool service, const Start& start) {
  Json env = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (entry.rfind("KESTRUNE_", 0) == 0 && eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  Json line = {{"engine", "stub"},   {"mode", service ? "service" : "client"},
               {"pid", ::getpid()},  {"program", start.program},
               {"args", start.args}, {"env", env}};
  if (start.descriptors) line["descriptors"] = *start.descriptors;
  if (start.helper) line["helper"] = *start.helper;
  // A variable that is not UTF-8 is reported with replacement characters
  // rather than ending the stand-in.
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace)
            << std::endl;
}

// `text` with each "%XX" turned into the byte of hex XX.
std::string decodePercent(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      bytes.push_back(
          static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

// How the service answers, from the KESTRUNE_STUB_ variables.
struct Behaviour {
  explicit Behaviour(const std::string& store) {
    Json protocol = 1;
    if (const auto given = variable("KESTRUNE_STUB_PROTOCOL")) {
      protocol = Json::parse(*given, nullptr, false);
      if (protocol.is_discarded()) protocol = *given;
    }
    data = {
        {"service",
         variable("KESTRUNE_STUB_SERVICE").value_or("kestrune.local")},
        {"store_path", variable("KESTRUNE_STUB_STORE_PATH").value_or(store)},
        {"local_profile_protocol", protocol}};
    const std::string reply = variable("KESTRUNE_STUB_REPLY").value_or("text");
    binary = reply == "binary";
    silent = reply == "silent";
    if (const auto raw = variable("KESTRUNE_STUB_REPLY_TEXT")) {
      text = decodePercent(*raw);
    }
  }

  Json data;
  bool binary = false;
  bool silent = false;
  std::optional<std::string> text;  // the whole reply, when given
};

// One WebSocket connection: answers each health request until the peer goes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Behaviour& behaviour)
      : ws_(std::move(socket)), behaviour_(behaviour) {}

  void start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec,
                                                        size_t /*n*/) {
      if (!ec) self->answer();
    });
  }

  void answer() {
    const bool text = ws_.got_text();
    const std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    const Json request = Json::parse(message, nullptr, false);
    if (!text || behaviour_.silent || !request.is_object() ||
        request.value("action", "") != "health") {
      read();
      return;
    }
    if (behaviour_.text) {
      reply_ = *behaviour_.text;
    } else {
      reply_ =
          Json{{"id", request.value("id", Json())}, {"data", behaviour_.data}}
              .dump();
    }
    ws_.binary(behaviour_.binary);
    ws_.async_write(
        asio::buffer(reply_),
        [self = shared_from_this()](beast::error_code ec, size_t /*n*/) {
          if (!ec) self->read();
        });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string reply_;
  const Behaviour& behaviour_;
};

class Listener {
 public:
  Listener(asio::io_context& io, const Behaviour& behaviour)
      : acceptor_(io), behaviour_(behaviour) {}

  // Throws boost::system::system_error when the port cannot be had.
  void listen(int port) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(port));
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    // The monotonic time lets a benchmark measure from this moment.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::cout
        << "stub engine: listening on 127.0.0.1:" << port << " at "
        << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()
        << " ns monotonic" << std::endl;
    accept();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), behaviour_)->start();
      accept();
    });
  }

  tcp::acceptor acceptor_;
  const Behaviour& behaviour_;
};

int runService(const Start& start) {
  const std::vector<std::string>& args = start.args;
  // Signals are handled before anything is reported, so a SIGTERM sent as
  // soon as the report line shows always ends the service cleanly.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT);
  if (variable("KESTRUNE_STUB_IGNORE_TERM") == "1") {
    std::signal(SIGTERM, SIG_IGN);
  } else {
    signals.add(SIGTERM);
  }
  int status = 0;
  signals.async_wait([&io](beast::error_code ec, int signal) {
    if (ec) return;
    std::cout << "stub engine: stopped by signal " << signal << std::endl;
    io.stop();
  });
  report(true, start);
  if (const auto exit_status = variable("KESTRUNE_STUB_EXIT")) {
    return std::atoi(exit_status->c_str());
  }

  size_t script_args = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      script_args = i + 1;
      break;
    }
  }
  const auto port_text = optionAfter(args, script_args, "--port");
  const int port = port_text ? std::atoi(port_text->c_str()) : 0;
  if (port <= 0 || port > 65535) {
    std::cerr << "stub engine: no usable --port after --" << std::endl;
    return 2;
  }
  const Behaviour behaviour(
      optionAfter(args, script_args, "--store").value_or(""));

  Listener listener(io, behaviour);
  const long delay = std::atol(
      variable("KESTRUNE_STUB_LISTEN_DELAY_MS").value_or("0").c_str());
  asio::steady_timer timer(io, std::chrono::milliseconds(delay));
  timer.async_wait([&](beast::error_code ec) {
    if (ec) return;
    try {
      listener.listen(port);
    } catch (const boost::system::system_error& error) {
      std::cerr << "stub engine: cannot listen on " << port << ": "
                << error.what() << std::endl;
      status = 1;
      io.stop();
    }
  });
  io.run();
  return status;
}

int run(int argc, char** argv) {
  Start start;
  if (variable("KESTRUNE_STUB_LIST_FDS") == "1") {
    start.descriptors = openDescriptors();
  }
  if (variable("KESTRUNE_STUB_HELPER") == "1") start.helper = startHelper();
  start.program = argc > 0 ? argv[0] : "";
  if (argc > 1) start.args.assign(argv + 1, argv + argc);
  for (const auto& a : start.args) {
    if (a == "--script") return runService(start);
  }
  report(false, start);
  if (const auto exit_status = variable("KESTRUNE_STUB_EXIT")) {
    return std::atoi(exit_status->c_str());
  }
  if (variable("KESTRUNE_STUB_STAY") == "1") {
    // Every signal at its default: whatever would end a game ends this.
    for (;;) ::pause();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "stub engine: " << error.what() << std::endl;
    return 1;
  }
}
