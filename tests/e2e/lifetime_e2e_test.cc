// The service and the clients outlive the launcher whatever happens to the
// terminal or the process group it ran in; a save has one service however
// slow it is or whatever its record says; and every wait of the launch has a
// bound, kept also by a launcher that was stopped for a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "launcher/save_tree.h"
#include "service/service_start.h"

namespace kestrune::e2e {
namespace {

using Json = nlohmann::json;

constexpr auto kPatience = std::chrono::seconds(20);
// How long a signal that was going to end a process is given to do so.
constexpr auto kGrace = std::chrono::milliseconds(500);

// Starts the launcher by fork and exec, with /dev/null as its input, `out`
// and `err` as its output and error, in `box.root`. `prepare` runs in the
// child just before exec and may make only async-signal-safe calls.
pid_t forkLauncher(
    const Sandbox& box, const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& extra, int out,
    int err, const std::function<void()>& prepare = [] {}) {
  std::vector<std::string> argv_text = {box.launcher};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = box.environment(extra);
  const std::vector<char*> argv = execVector(argv_text);
  const std::vector<char*> envp = execVector(env_text);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::chdir(box.root.c_str()) != 0) {
      ::_exit(126);
    }
    prepare();
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Makes the calling child the leader of a new session whose controlling
// terminal is `slave`, on its standard descriptors.
void leadTerminalSession(const char* slave) {
  if (::setsid() < 0) ::_exit(125);
  const int tty = ::open(slave, O_RDWR);
  if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0 || ::dup2(tty, 0) < 0 ||
      ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0) {
    ::_exit(125);
  }
  if (tty > 2) ::close(tty);
}

// Processes the launcher left running; each is sent SIGTERM when this goes,
// so a failed test leaves no client behind.
struct Survivors {
  std::vector<pid_t> pids;
  ~Survivors() {
    for (const pid_t pid : pids) terminate(pid);
  }
};

// The service named in the record and the clients that reported in their
// logs, once all of them have.
bool collectSurvivors(const Sandbox& box, size_t clients, Survivors& out) {
  const std::string record = box.multiplayer + "/service-process.json";
  if (!exists(record)) return false;
  out.pids.push_back(Json::parse(readFile(record)).at("pid").get<pid_t>());
  for (const char* log : {"client.log", "second-client.log"}) {
    if (out.pids.size() == clients + 1) break;
    const std::string path = box.multiplayer + "/" + log;
    if (!waitFor([&] { return !stubStarts(path).empty(); }, kPatience)) {
      return false;
    }
    out.pids.push_back(stubStarts(path)[0].at("pid").get<pid_t>());
  }
  return out.pids.size() == clients + 1;
}

// The fields of /proc/<pid>/stat after the command name: state, ppid,
// pgrp, session, tty_nr, ...
std::vector<std::string> statFields(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::string standardInput(pid_t pid) {
  char target[PATH_MAX + 1];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
  const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Alive, the leader of a session of its own, without a controlling
// terminal, and reading /dev/null.
void expectOnItsOwn(pid_t pid, const std::string& what) {
  ASSERT_FALSE(processGone(pid)) << what << " " << pid << " was ended";
  EXPECT_EQ(::getsid(pid), pid) << what;
  const std::vector<std::string> stat = statFields(pid);
  ASSERT_GT(stat.size(), 4u) << what;
  EXPECT_EQ(stat[4], "0") << what << ": a controlling terminal";
  EXPECT_EQ(standardInput(pid), "/dev/null") << what;
}

const std::map<std::string, std::optional<std::string>> kStaying = {
    {"KESTRUNE_STUB_STAY", "1"}};

TEST(LifetimeE2E, ServiceAndClientsOutliveTheTerminalOfTheLauncher) {
  Sandbox box;
  Terminal terminal;
  const char* slave = terminal.slave().c_str();
  // As `xterm -e` or `ssh -t` run it: the leader of the terminal's session,
  // the terminal on its standard descriptors.
  const pid_t pid = forkLauncher(box, {"--no-ui", "--two-clients"}, kStaying, 2,
                                 2, [slave] { leadTerminalSession(slave); });
  const std::string shown = terminal.readUntil("ready", kPatience * 2);
  ASSERT_NE(shown.find("Kestrune Beta local profiles ready"), std::string::npos)
      << shown;
  // The leader's exit hangs up its terminal's foreground group; the
  // terminal closing hangs up the session.
  ASSERT_EQ(awaitExit(pid, kPatience), 0) << shown;
  Survivors survivors;
  ASSERT_TRUE(collectSurvivors(box, 2, survivors))
      << "a process ended before it reported";
  terminal.hangUp();
  std::this_thread::sleep_for(kGrace);

  const char* names[] = {"the service", "the first client",
                         "the second client"};
  for (size_t i = 0; i < survivors.pids.size(); ++i) {
    expectOnItsOwn(survivors.pids[i], names[i]);
  }
}

TEST(LifetimeE2E, SignalToTheLaunchersGroupAfterTheReadyLineSparesThem) {
  // Ctrl-C or a hang-up in a shell after `launcher | (cat; sleep 20)`: the
  // signal goes to every process of the pipeline's group.
  for (const int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    Sandbox box;
    // The rest of the pipeline, which keeps the group alive after the
    // launcher has gone.
    const pid_t keeper = ::fork();
    if (keeper == 0) {
      for (;;) ::pause();
    }
    ASSERT_GT(keeper, 0);
    ::setpgid(keeper, keeper);
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t pid =
        forkLauncher(box, {"--no-ui", "--two-clients"}, kStaying, out[1],
                     err[1], [keeper] { ::setpgid(0, keeper); });
    ::close(out[1]);
    ::close(err[1]);
    const Result r = collect(pid, out[0], err[0], std::chrono::seconds(60));
    Survivors survivors;
    const bool started = collectSurvivors(box, 2, survivors);

    ASSERT_EQ(::killpg(keeper, signal), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(keeper, &status, 0), keeper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << "the group was not signalled";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readyLine(box));
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(kGrace);
    for (const pid_t survivor : survivors.pids) {
      EXPECT_FALSE(processGone(survivor)) << survivor;
    }
  }
}

std::string recordOf(const Sandbox& box) {
  return box.multiplayer + "/service-process.json";
}

// Continues a process the test stopped, however the test ends.
struct Stopped {
  explicit Stopped(pid_t stopped) : pid(stopped) { ::kill(pid, SIGSTOP); }
  ~Stopped() { ::kill(pid, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  pid_t pid;
};

TEST(LifetimeE2E, StoppedServiceOfThisSaveIsNeverJoinedByASecond) {
  Sandbox box;
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  const std::string record = readFile(recordOf(box));
  const pid_t service = Json::parse(record).at("pid").get<pid_t>();
  const std::string log = box.multiplayer + "/service.log";
  const testing::ReservedPort other;
  const auto before = listFolder(box.multiplayer);
  const std::string message =
      "Kestrune Beta: This save's local profile service is running (pid " +
      std::to_string(service) +
      ") but did not answer. Try again in a moment, or close it and reopen "
      "Beta.\n";
  {
    // Busy, or stopped with Ctrl-Z: it does not answer within the probe's
    // time, but it holds the database.
    const Stopped stopped(service);
    for (const int port : {box.port, other.number()}) {
      SCOPED_TRACE(port == box.port ? "the same port" : "another port");
      const Result r =
          box.run({"--no-ui", "--port", std::to_string(port)}, kStaying);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, message);
      EXPECT_EQ(stubStarts(log).size(), 1u) << "a second service was started";
      EXPECT_EQ(readFile(recordOf(box)), record);
      EXPECT_EQ(listFolder(box.multiplayer), before);
    }
  }
  // Once it answers again, it is reused.
  const Result r = box.run({"--no-ui", "--service-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stubStarts(log).size(), 1u);
}

// A pid that no process has: a child that has ended and been reaped.
pid_t pidOfAnEndedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(LifetimeE2E, ReuseWritesTheRecordALauncherDidNotLeave) {
  Sandbox box;
  ASSERT_EQ(box.run({"--no-ui", "--service-only"}).status, 0);
  const Json record = Json::parse(readFile(recordOf(box)));
  const std::string log = box.multiplayer + "/service.log";
  const testing::ReservedPort other;
  const std::string port = std::to_string(box.port);

  struct Case {
    const char* what;
    std::optional<Json> left;  // the record as a launcher left it
  };
  Json gone = record;
  gone["pid"] = pidOfAnEndedProcess();
  const Case cases[] = {
      {"a launcher killed before it wrote the record", std::nullopt},
      {"a record of a process that has gone", gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(recordOf(box));
    if (c.left) writeFile(recordOf(box), c.left->dump());

    // Another port is refused: this save's service answers on its own.
    Result r = box.run({"--no-ui", "--port", std::to_string(other.number())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Kestrune Beta: This save's local profile service is already "
              "running on port " +
                  port + ". Use --port " + port + " to open Beta with it.\n");
    EXPECT_EQ(stubStarts(log).size(), 1u);

    r = box.run({"--no-ui", "--service-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readyLine(box));
    EXPECT_EQ(stubStarts(log).size(), 1u);
    ASSERT_TRUE(exists(recordOf(box)));
    EXPECT_EQ(Json::parse(readFile(recordOf(box))), record);
    EXPECT_EQ(fileMode(recordOf(box)), 0600u);
  }
}

// Holds the launcher lock of `box` as another launcher would.
class LockHolder {
 public:
  explicit LockHolder(const Sandbox& box) {
    std::filesystem::create_directories(box.multiplayer);
    const std::string lock = box.multiplayer + "/launcher.lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      throw std::runtime_error("cannot hold " + lock);
    }
  }
  ~LockHolder() { letGo(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void letGo() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(LifetimeE2E, LockHolderThatNeverLetsGoEndsTheLaunchAfterTheBound) {
  Sandbox box;
  const LockHolder holder(box);
  const auto before = listFolder(box.multiplayer);
  const auto started = std::chrono::steady_clock::now();
  const Result r = box.run({"--no-ui"}, {}, kLockPatience * 2);
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLockPatience);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Not at a terminal: the bound's line alone.
  EXPECT_EQ(r.err, "Kestrune Beta: Another launcher (pid " +
                       std::to_string(::getpid()) +
                       ") has been working on this save for 60 seconds. "
                       "Nothing was changed. Close it, or try again once it "
                       "has finished.\n");
  EXPECT_EQ(listFolder(box.multiplayer), before);
  EXPECT_EQ(std::filesystem::file_size(box.multiplayer + "/launcher.lock"), 0u);
}

TEST(LifetimeE2E, WaitForTheLockIsToldAtATerminal) {
  Sandbox box;
  LockHolder holder(box);
  Terminal terminal;
  const int tty =
      ::open(terminal.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  int out[2];
  int none[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(none, O_CLOEXEC), 0);
  const pid_t pid =
      forkLauncher(box, {"--no-ui", "--service-only"}, {}, out[1], tty);
  ::close(out[1]);
  ::close(none[1]);
  const std::string line =
      "Kestrune Beta: Another launcher (pid " + std::to_string(::getpid()) +
      ") is working on this save; this launch waits for it to finish.\r\n";
  EXPECT_EQ(terminal.readUntil("\n", kPatience), line);

  holder.letGo();
  const Result r = collect(pid, out[0], none[0], std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, readyLine(box));
  ::close(tty);
  // Everything else the launcher wrote to the terminal: nothing.
  EXPECT_EQ(terminal.readUntil("never shown", kGrace), line);
}

}  // namespace
}  // namespace kestrune::e2e
