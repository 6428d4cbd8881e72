// The launcher with the real engine (Debian's Godot 3: godot3-server without
// a display, godot3-runner on a virtual X display) running the project's own
// test game in tests/engine/game: its local profile service and its client.
// Skipped where the engine, Xvfb or xwininfo is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// For an engine to start and a client to report, on a loaded machine.
constexpr auto kPatience = seconds(60);

// The machine's program `name`, if it has one.
std::optional<std::string> installed(const std::string& name) {
  for (const char* folder : {"/usr/games", "/usr/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::vector<std::string> environmentOf(
    const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// Starts `argv` with exactly `env` in `folder`, standard input from
// /dev/null and its output appended to `log`; `more` adds file actions,
// `flags` spawn flags.
pid_t startProgram(
    std::vector<std::string> argv_text, std::vector<std::string> env_text,
    const std::string& folder, const std::string& log,
    const std::function<void(posix_spawn_file_actions_t*)>& more = {},
    short flags = 0) {
  const std::vector<char*> argv = execVector(argv_text);
  const std::vector<char*> envp = execVector(env_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  if (more) more(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes,
                               argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_text[0]);
  return pid;
}

// Every process whose command line mentions `text`.
std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), {});
    const pid_t pid = std::stoi(name);
    if (pid != ::getpid() && line.find(text) != std::string::npos &&
        !processGone(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

// Asks each process to end, then kills what is left after a few seconds.
void endProcesses(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) ::kill(pid, SIGTERM);
  waitFor(
      [&] {
        for (const pid_t pid : pids) {
          if (!processGone(pid)) return false;
        }
        return true;
      },
      seconds(5));
  for (const pid_t pid : pids) {
    if (!processGone(pid)) ::kill(pid, SIGKILL);
  }
}

// The controlling terminal's device number from /proc/<pid>/stat (0: none).
long controllingTerminal(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  return tty;
}

struct Geometry {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

const Geometry kFirstSlot{80, 80, 1280, 800};
const Geometry kSecondSlot{200, 150, 1280, 800};

Geometry reportedWindow(const Json& report) {
  const Json& w = report.at("window");
  return {w.at("x").get<double>(), w.at("y").get<double>(),
          w.at("width").get<double>(), w.at("height").get<double>()};
}

// An X server of its own on a display number that Xvfb picks among the
// free ones (-displayfd), large enough for both client windows.
class VirtualDisplay {
 public:
  VirtualDisplay(const std::string& xvfb, const std::string& folder) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = startProgram({xvfb, "-displayfd", "3", "-screen", "0",
                         "1600x1000x24", "-nolisten", "tcp"},
                        {}, folder, folder + "/xvfb.log",
                        [&](posix_spawn_file_actions_t* actions) {
                          posix_spawn_file_actions_adddup2(actions, pipe_fds[1],
                                                           3);
                        });
    ::close(pipe_fds[1]);
    std::string number;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    char buffer[16];
    while (number.find('\n') == std::string::npos &&
           ::poll(&ready, 1, 20000) > 0) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (number.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("Xvfb did not start: " +
                               readFile(folder + "/xvfb.log"));
    }
    name_ = std::string(":").append(number, 0, number.find('\n'));
  }
  ~VirtualDisplay() { stop(); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    awaitExit(pid_, seconds(5));  // kills it when it does not end
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// A sandbox whose engine is the real one, with the test game's packs built
// by the engine's packer in its resource folder, the game's project folder
// at `project`, and a profile in the save, so the seed has one account.
class EngineTest : public ::testing::Test {
 protected:
  // The service and the clients are the launcher's children, not the
  // test's: each is found by its command line, which names a path inside
  // this test's folder.
  ~EngineTest() override {
    endProcesses(processesMentioning(box.root));
    display.reset();
  }

  // Sets everything up with `engine` as the package's engine; skips the
  // test where the packer (the headless engine) is missing.
  void prepare(const std::optional<std::string>& engine) {
    server = installed("godot3-server");
    if (!server) GTEST_SKIP() << "godot3-server is not installed";
    if (!engine) GTEST_SKIP() << "the engine is not installed";
    project = box.root + "/project";
    reports = box.root + "/reports";
    fs::copy(KESTRUNE_TEST_GAME, project, fs::copy_options::recursive);
    fs::copy_file(KESTRUNE_TEST_PACKER, box.root + "/pack.gd");
    fs::create_directories(reports);
    box.env["KESTRUNE_TESTGAME_REPORTS"] = reports;
    fs::remove(box.engine);
    fs::create_symlink(*engine, box.engine);
    pack("server.pck", {"game/multiplayer/local_service.gd"});
    pack("Kestrune_Beta.pck", {"client.tscn", "client.gd"});
    writeFile(box.game_folder + "/profile.json",
              R"({"format": "kestrune.local_profile", "version": 2,
                  "payload": {"profile_name": "Ada", "credits": 40}})");
  }

  void pack(const std::string& name, const std::vector<std::string>& files) {
    std::vector<std::string> argv = {*server,
                                     "--path",
                                     project,
                                     "--script",
                                     box.root + "/pack.gd",
                                     "--",
                                     box.resources + "/" + name};
    argv.insert(argv.end(), files.begin(), files.end());
    const std::string log = box.root + "/pack.log";
    const pid_t pid = startProgram(argv, environmentOf(box.env), box.root, log);
    ASSERT_EQ(awaitExit(pid, kPatience), 0) << readFile(log);
  }

  // The reports named "<kind>-<pid>.json" so far.
  std::vector<Json> reportsNow(const std::string& kind) const {
    std::vector<Json> found;
    for (const std::string& name : listFolder(reports)) {
      if (name.rfind(kind + "-", 0) != 0 || !name.ends_with(".json")) continue;
      Json parsed = Json::parse(readFile(reports + "/" + name), nullptr, false);
      if (!parsed.is_discarded()) found.push_back(std::move(parsed));
    }
    return found;
  }

  // The reports once there are `count` of them, or after kPatience.
  std::vector<Json> awaitReports(const std::string& kind, size_t count = 1) {
    std::vector<Json> found;
    waitFor(
        [&] {
          found = reportsNow(kind);
          return found.size() >= count;
        },
        kPatience);
    return found;
  }

  // The ends of the children's logs, to tell why a report is missing.
  std::string logs() const {
    std::string text;
    for (const char* name :
         {"service.log", "client.log", "second-client.log"}) {
      const std::string path = box.multiplayer + "/" + name;
      if (!exists(path)) continue;
      const std::string log = readFile(path);
      text += std::string("--- ") + name + "\n" +
              log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }
    return text;
  }

  std::string accountId() const {
    return Json::parse(readFile(box.multiplayer + "/identity-v1.json"))
        .at("account_id");
  }

  pid_t recordedPid() const {
    return Json::parse(readFile(box.multiplayer + "/service-process.json"))
        .at("pid");
  }

  // What a client that asked the service as it should has reported.
  void expectClientExchange(const Json& client) {
    EXPECT_TRUE(client.at("error").is_null()) << client;
    EXPECT_TRUE(client.at("access_token_read")) << client;
    EXPECT_EQ(client.at("refused").at("ok"), false) << client;
    EXPECT_EQ(client.at("profiles").at("ok"), true) << client;
    EXPECT_EQ(
        client.at("profiles").at("data").at("accounts"),
        Json::parse(R"([{"id": ")" + accountId() + R"(", "name": "Ada"}])"))
        << client;
  }

  Sandbox box;
  std::optional<std::string> server;
  std::string project;
  std::string reports;
  std::optional<VirtualDisplay> display;
};

// The headless engine serves as the service and as clients without windows.
class HeadlessEngineTest : public EngineTest {
 protected:
  void SetUp() override { prepare(installed("godot3-server")); }
};

// The engine with windows, on a virtual display of the test's own.
class WindowedEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    const auto xvfb = installed("Xvfb");
    xwininfo = installed("xwininfo");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    if (!xwininfo) GTEST_SKIP() << "xwininfo is not installed";
    runner = installed("godot3-runner");
    if (!runner) GTEST_SKIP() << "godot3-runner is not installed";
    prepare(runner);
    if (IsSkipped() || HasFatalFailure()) return;
    display.emplace(*xvfb, box.root);
    box.env["DISPLAY"] = display->name();
  }

  // The window titled with the client's pid, as the X server has it.
  Geometry windowOf(const Json& client) {
    const std::string title =
        "Kestrune Test Client " + std::to_string(client.at("pid").get<int>());
    const std::string out = box.root + "/xwininfo.txt";
    fs::remove(out);
    const pid_t pid =
        startProgram({*xwininfo, "-name", title},
                     {"DISPLAY=" + display->name()}, box.root, out);
    EXPECT_EQ(awaitExit(pid, seconds(20)), 0) << readFile(out);
    Geometry found{-1, -1, -1, -1};
    std::istringstream lines(readFile(out));
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(line.find_first_not_of(' '),
                                          colon - line.find_first_not_of(' '));
      const std::string value = line.substr(colon + 1);
      if (key == "Absolute upper-left X") found.x = std::stod(value);
      if (key == "Absolute upper-left Y") found.y = std::stod(value);
      if (key == "Width") found.width = std::stod(value);
      if (key == "Height") found.height = std::stod(value);
    }
    return found;
  }

  std::optional<std::string> runner;
  std::optional<std::string> xwininfo;
};

TEST_F(WindowedEngineTest, TwoClientsOpenSideBySideAndAskTheService) {
  const Result r =
      box.run({"--no-ui", "--two-clients"},
              {{"KESTRUNE_LOCAL_SESSION", "from-the-desktop"}}, kPatience);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readyLine(box));

  const std::vector<Json> clients = awaitReports("client", 2);
  ASSERT_EQ(clients.size(), 2u) << logs();
  std::set<std::string> settings;
  for (const Json& client : clients) {
    const Json& env = client.at("env");
    const std::string settings_file = env.at("KESTRUNE_LOCAL_SETTINGS");
    settings.insert(settings_file);
    const bool second =
        settings_file == box.game_folder + "/second-settings.json";
    const Geometry expected = second ? kSecondSlot : kFirstSlot;
    EXPECT_EQ(env.at("KESTRUNE_LOCAL_PROFILES"),
              box.multiplayer + "/local-access.json");
    EXPECT_EQ(env.at("KESTRUNE_SERVER_URL"),
              "ws://127.0.0.1:" + std::to_string(box.port));
    EXPECT_EQ(env.at("KESTRUNE_LOCAL_DATA_DIR"), box.game_folder);
    EXPECT_EQ(client.at("session_variable"), false);
    expectClientExchange(client);
    EXPECT_EQ(reportedWindow(client), expected) << settings_file;
    EXPECT_EQ(windowOf(client), expected) << settings_file;
  }
  EXPECT_EQ(settings,
            (std::set<std::string>{box.game_folder + "/settings.json",
                                   box.game_folder + "/second-settings.json"}));

  const std::vector<Json> services = awaitReports("service");
  ASSERT_EQ(services.size(), 1u);
  const Json& service = services[0];
  EXPECT_EQ(service.at("pid"), recordedPid());
  EXPECT_EQ(service.at("options"),
            Json({{"--store", box.multiplayer + "/service.json"},
                  {"--seed", box.multiplayer + "/seed.json"},
                  {"--profile-access", box.multiplayer + "/local-access.json"},
                  {"--port", std::to_string(box.port)}}));
  EXPECT_EQ(service.at("seed_accounts"), 1);
  // The engine has no such option, ignores it and hands it to the script.
  EXPECT_EQ(service.at("args").at(0), "--headless");
}

TEST_F(HeadlessEngineTest, ReuseLaunchStartsNoSecondService) {
  const Result first = box.run({"--no-ui", "--service-only"}, {}, kPatience);
  ASSERT_EQ(first.status, 0) << first.err;
  const pid_t service = recordedPid();

  const Result reuse = box.run({"--no-ui"}, {}, kPatience);
  ASSERT_EQ(reuse.status, 0) << reuse.err;
  EXPECT_EQ(reuse.out, readyLine(box));
  const std::vector<Json> clients = awaitReports("client");
  ASSERT_EQ(clients.size(), 1u) << logs();
  expectClientExchange(clients[0]);

  const std::vector<Json> services = awaitReports("service");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].at("pid"), service);
  EXPECT_EQ(recordedPid(), service);
  EXPECT_EQ(processesMentioning(box.multiplayer + "/service.json").size(), 1u);
}

TEST_F(HeadlessEngineTest, ProbeClosesWithNormalClosure) {
  const Result r = box.run({"--no-ui", "--service-only"}, {}, kPatience);
  ASSERT_EQ(r.status, 0) << r.err;
  Json connections;
  // The service notes a close on its next turn, maybe after the launcher
  // went.
  EXPECT_TRUE(waitFor(
      [&] {
        const std::vector<Json> services = reportsNow("service");
        if (services.size() != 1) return false;
        connections = services[0].at("connections");
        return !connections.empty() &&
               std::all_of(
                   connections.begin(), connections.end(),
                   [](const Json& c) { return !c.at("clean").is_null(); });
      },
      kPatience))
      << connections;
  for (const Json& probe : connections) {
    EXPECT_EQ(probe.at("requests"), Json::parse(R"(["health"])")) << probe;
    EXPECT_EQ(probe.at("close_code"), 1000) << probe;
    EXPECT_EQ(probe.at("clean"), true) << probe;
  }
}

TEST_F(WindowedEngineTest, ProjectModeRunsTheProjectFolder) {
  // With --project the package's engine is not used: GODOT_BIN is.
  fs::remove(box.engine);
  const std::string godot = box.root + "/godot/godot";
  fs::create_directories(box.root + "/godot");
  fs::create_symlink(*runner, godot);
  const Result r = box.run({"--no-ui", "--project", project},
                           {{"GODOT_BIN", godot}}, kPatience);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::vector<Json> clients = awaitReports("client");
  ASSERT_EQ(clients.size(), 1u) << logs();
  EXPECT_EQ(clients[0].at("res"), project + "/");
  expectClientExchange(clients[0]);
  EXPECT_EQ(reportedWindow(clients[0]), kFirstSlot);
  const std::vector<Json> services = awaitReports("service");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].at("res"), project + "/");
}

TEST_F(WindowedEngineTest, ServiceAndClientsOutliveAHungUpTerminal) {
  Terminal terminal;
  // The launcher leads a new session whose controlling terminal is the
  // pseudo-terminal, as when a terminal window runs it.
  const pid_t launcher = startProgram(
      {box.launcher, "--two-clients"}, environmentOf(box.env), box.root,
      box.root + "/launcher.log",
      [&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addclose(actions, 0);
        posix_spawn_file_actions_addopen(actions, 0, terminal.slave().c_str(),
                                         O_RDWR, 0);
        posix_spawn_file_actions_adddup2(actions, 0, 1);
        posix_spawn_file_actions_adddup2(actions, 0, 2);
      },
      POSIX_SPAWN_SETSID);
  ASSERT_EQ(awaitExit(launcher, kPatience), 0) << terminal.shown();
  EXPECT_NE(terminal.shown().find("Kestrune Beta local profiles ready"),
            std::string::npos);
  // Its exit as the session's leader hung up the terminal's processes; now
  // the terminal itself goes too.
  terminal.hangUp();
  // A process that the hang-up was going to end has had time to go.
  std::this_thread::sleep_for(seconds(1));

  const pid_t service = recordedPid();
  std::vector<pid_t> survivors =
      processesMentioning(box.resources + "/Kestrune_Beta.pck");
  EXPECT_EQ(survivors.size(), 2u) << "clients left running";
  EXPECT_FALSE(processGone(service));
  survivors.push_back(service);
  for (const pid_t pid : survivors) {
    EXPECT_EQ(controllingTerminal(pid), 0) << pid;
  }
  ASSERT_FALSE(HasFailure()) << logs();

  const std::vector<Json> clients = awaitReports("client", 2);
  ASSERT_EQ(clients.size(), 2u) << logs();
  for (const Json& client : clients) expectClientExchange(client);
  const Result again = box.run({"--no-ui", "--service-only"}, {}, kPatience);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(recordedPid(), service);
}

TEST_F(HeadlessEngineTest, ServiceNeverReadyIsTerminatedAfterTheWait) {
  const auto start = std::chrono::steady_clock::now();
  const Result r = box.run(
      {"--no-ui", "--service-only"},
      {{"KESTRUNE_TESTGAME_STORE_PATH", box.root + "/elsewhere/service.json"}},
      seconds(90));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Kestrune Beta: The local profile service did not start. "
            "Read " +
                box.multiplayer + "/service.log.\n");
  EXPECT_GE(waited, seconds(25));
  EXPECT_FALSE(exists(box.multiplayer + "/service-process.json"));

  const std::vector<Json> services = awaitReports("service");
  ASSERT_EQ(services.size(), 1u) << logs();
  EXPECT_TRUE(services[0].at("listening"));
  EXPECT_GT(services[0].at("connections").size(), 1u);
  const pid_t service = services[0].at("pid");
  EXPECT_TRUE(waitFor([&] { return processGone(service); }, seconds(10)));
}

// Without the client's pack the engine would show only a dialog of its own
// while the launch reported success: it stops before the save is touched.
TEST_F(HeadlessEngineTest, MissingClientPackStopsBeforeTheSave) {
  const std::string pack = box.resources + "/Kestrune_Beta.pck";
  fs::remove(pack);
  const Result r = box.run({"--no-ui"}, {}, kPatience);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Kestrune Beta: Game pack is missing: " + pack + "\n");
  EXPECT_FALSE(exists(box.multiplayer));
  EXPECT_TRUE(processesMentioning(box.root).empty());
}

// What the headless engine does with a service pack that is not a pack: it
// says so in its log, runs no script and ends at once, starting nothing of
// its own. The launch notices the end without waiting out its deadline.
TEST_F(HeadlessEngineTest, DamagedServicePackEndsTheServiceAtOnce) {
  writeFile(box.resources + "/server.pck", std::string(4096, '\x5a'));
  const auto start = std::chrono::steady_clock::now();
  const Result r = box.run({"--no-ui", "--service-only"}, {}, kPatience);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Kestrune Beta: The local profile service did not start. Read " +
                box.multiplayer + "/service.log.\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  EXPECT_NE(readFile(box.multiplayer + "/service.log")
                .find("Cannot open resource pack"),
            std::string::npos)
      << logs();
  EXPECT_TRUE(waitFor([&] { return processesMentioning(box.root).empty(); },
                      seconds(10)));
  EXPECT_FALSE(exists(box.multiplayer + "/service-process.json"));
}

// The engine with a display shows its own alert for a damaged pack, through
// the first dialog program on PATH, and waits for it. Here that program is
// the stand-in engine, which stays as a dialog does. When the launch ends the
// service (here a signal while it waits), the dialog goes with the engine.
TEST_F(WindowedEngineTest, EnginesOwnDialogGoesWithTheService) {
  fs::copy_file(KESTRUNE_STUB_ENGINE_BINARY, box.bin + "/zenity");
  fs::permissions(box.bin + "/zenity", fs::perms(0755));
  box.env["KESTRUNE_STUB_STAY"] = "1";
  writeFile(box.resources + "/server.pck", std::string(4096, '\x5a'));

  const Launch launch = box.launch({"--no-ui", "--service-only"});
  pid_t dialog = 0;
  const bool shown = waitFor(
      [&] {
        for (const Json& start : stubStarts(box.multiplayer + "/service.log")) {
          if (start.at("program") == box.bin + "/zenity") {
            dialog = start.at("pid");
            return true;
          }
        }
        return false;
      },
      kPatience);
  const std::vector<pid_t> engine =
      processesMentioning(box.resources + "/server.pck");
  ::kill(launch.pid, SIGTERM);
  const Result r = finish(launch, kPatience);
  ASSERT_TRUE(shown) << logs();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kestrune Beta: The launch was interrupted by SIGTERM.\n");
  EXPECT_EQ(engine.size(), 1u);
  EXPECT_TRUE(waitFor([&] { return processGone(dialog); }, seconds(10)))
      << "the engine's dialog was left on screen";
  for (const pid_t pid : engine) {
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }, seconds(10)));
  }
  if (!processGone(dialog)) ::kill(dialog, SIGKILL);
}

}  // namespace
}  // namespace kestrune::e2e
