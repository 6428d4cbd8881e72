// The service and the clients outlive the launcher whatever happens to the
// terminal or the process group it ran in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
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

// A pseudo-terminal: the test holds the master side.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[PATH_MAX];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_ = name;
  }
  ~Terminal() { hangUp(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const char* slave() const { return slave_.c_str(); }

  // Closing the master side is the terminal going away: the kernel hangs
  // up the session that it controls.
  void hangUp() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // What the terminal shows until `text` appears or `timeout` passes.
  std::string readUntil(const std::string& text,
                        std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (shown_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      // EIO once nothing holds the other side open any more.
      if (n <= 0) break;
      shown_.append(buffer, static_cast<size_t>(n));
    }
    return shown_;
  }

 private:
  int master_ = -1;
  std::string slave_;
  std::string shown_;
};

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

// The exit status of a child launcher, or -1 when it did not exit in time.
int awaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
               timeout)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  const char* slave = terminal.slave();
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

}  // namespace
}  // namespace kestrune::e2e
