#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::e2e {

namespace fs = std::filesystem;

namespace {

void copyExecutable(const std::string& from, const std::string& to) {
  // copy_file creates no folders, so the parent has to exist first.
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

}  // namespace

Sandbox::Sandbox(Layout layout) {
  std::string pattern =
      (fs::temp_directory_path() / "kestrune-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root = pattern;
  if (layout == Layout::kBundle) {
    package = root + "/Kestrune Beta.app";
    launcher = package + "/Contents/MacOS/kestrune-launcher";
    resources = package + "/Contents/Resources";
  } else {
    package = root + "/flat";
    launcher = package + "/kestrune-launcher";
    resources = package;
  }
  // The engine has this path in both layouts; kFlat moves only the launcher and the packs.
  engine = package + "/Contents/MacOS/KestruneEngine";
  copyExecutable(KESTRUNE_LAUNCHER_BINARY, launcher);
  copyExecutable(KESTRUNE_STUB_ENGINE_BINARY, engine);
  writeFile(resources + "/server.pck", "");
  writeFile(resources + "/Kestrune_Beta.pck", "");
  save_root = root + "/save";
  game_folder = save_root + "/kestrune";
  multiplayer = game_folder + "/multiplayer";
  bin = root + "/bin";
  // reserved_port_ is declared last but already exists here, because members are initialised
  // before the constructor's body runs.
  port = reserved_port_.number();
  fs::create_directories(root + "/home");
  fs::create_directories(bin);
  // Nothing is taken over from the test's own environment; a variable that a run needs must be
  // added here or through `extra`.
  env = {{"PATH", bin},
         {"HOME", root + "/home"},
         {"KESTRUNE_USER_DATA", save_root},
         {"KESTRUNE_LOCAL_PORT", std::to_string(port)}};
}

Sandbox::~Sandbox() {
  // The service has to stop before the tree goes, or it could still write into folders being
  // removed. The error code keeps remove_all from throwing out of a destructor.
  stopService();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void Sandbox::provide(const std::string& program) const {
  for (const char* folder : {"/usr/bin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + program;
    if (::access(path.c_str(), X_OK) == 0) {
      // create_symlink throws when the name already exists in `bin`, so a program can be provided
      // once per box.
      fs::create_symlink(path, bin + "/" + program);
      return;
    }
  }
  throw std::runtime_error("this machine has no " + program);
}

void Sandbox::stopService() const { stopServiceIn(multiplayer); }

void stopServiceIn(const std::string& multiplayer) {
  const std::string record = multiplayer + "/service-process.json";
  // Never a pipe or a device a test left there: reading one could block.
  std::error_code not_regular;
  if (!fs::is_regular_file(record, not_regular)) return;
  pid_t pid = 0;
  // A record that cannot be parsed, or has no numeric "pid", counts as no service and is left in
  // place.
  try {
    pid = nlohmann::json::parse(readFile(record)).at("pid").get<pid_t>();
  } catch (const std::exception&) {
    return;
  }
  terminate(pid);
  // A process that outlives terminate()'s wait keeps its record, so a later call can try again.
  if (processGone(pid)) {
    std::error_code ignored;
    fs::remove(record, ignored);
  }
}

std::string readyLine(const Sandbox& box) {
  return "Kestrune Beta local profiles ready: ws://127.0.0.1:" +
         std::to_string(box.port) + ". Saves: " + box.game_folder + "\n";
}

std::vector<nlohmann::json> stubStarts(const std::string& log) {
  std::vector<nlohmann::json> lines;
  if (!exists(log)) return lines;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, for which is_object()
    // is false. Plain text such as the "listening" line is skipped that way.
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("engine", "") == "stub") {
      lines.push_back(std::move(parsed));
    }
  }
  return lines;
}

std::vector<std::string> Sandbox::environment(
    const std::map<std::string, std::optional<std::string>>& extra) const {
  std::map<std::string, std::string> merged = env;
  // Each name ends up in the result once: a value in `extra` replaces the one from `env`, and HOME
  // with std::nullopt leaves no HOME entry at all, not an empty one.
  for (const auto& [name, value] : extra) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> entries;
  entries.reserve(merged.size());
  for (const auto& [name, value] : merged)
    entries.push_back(name + "=" + value);
  return entries;
}

namespace {

// Starts `argv_text` with exactly `env_text`, standard input from /dev/null
// and standard output and error on `out_fd` and `err_fd`; `more` adds the
// caller's own file actions. Throws naming `what` when it cannot start.
pid_t spawnProgram(
    std::vector<std::string> argv_text, std::vector<std::string> env_text,
    int out_fd, int err_fd, const char* what,
    const std::function<void(posix_spawn_file_actions_t*)>& more = {}) {
  // The pointers refer to the by-value parameters, which live until this function returns and so
  // outlast the spawn call.
  const std::vector<char*> argv = execVector(argv_text);
  const std::vector<char*> envp = execVector(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added. Descriptors 0, 1 and 2 are set first, so `more` can still
  // replace or close them. The copies on 1 and 2 stay open across exec even when `out_fd` and
  // `err_fd` are close-on-exec.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (more) more(&actions);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not search PATH, so argv[0] must be a
  // path.
  const int rc =
      ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + what);
  return pid;
}

}  // namespace

pid_t Sandbox::start(
    const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& extra, int out_fd,
    int err_fd, const std::vector<std::pair<int, int>>& inherit,
    const std::vector<int>& closed) const {
  // With a `runner` of {"/x/shim", "5"} the command becomes /x/shim 5 <launcher> <args>, and the
  // returned pid is that of the shim's process.
  std::vector<std::string> argv_text = runner;
  argv_text.push_back(launcher);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  return spawnProgram(std::move(argv_text), environment(extra), out_fd, err_fd,
                      "the launcher", [&](posix_spawn_file_actions_t* actions) {
                        for (const auto& [from, to] : inherit) {
                          posix_spawn_file_actions_adddup2(actions, from, to);
                        }
                        for (const int fd : closed) {
                          posix_spawn_file_actions_addclose(actions, fd);
                        }
                        // Files that the launcher creates by relative path land in the tree that
                        // the destructor removes.
                        posix_spawn_file_actions_addchdir_np(actions,
                                                             root.c_str());
                      });
}

Result collect(pid_t pid, int out_read, int err_read,
               std::chrono::milliseconds timeout) {
  Result result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true;
  bool err_open = true;
  bool killed = false;
  // Both pipes are drained in one loop, because a child blocked on a full pipe would never exit. A
  // pipe ends only when every process holding its write end has closed it, so a background service
  // that kept one would hold this loop until the deadline.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This check also keeps a negative number from poll, which would take it as no time limit.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // poll ignores a negative descriptor and reports no events for it, so a finished pipe is not
    // read again.
    pollfd fds[2] = {{out_open ? out_read : -1, POLLIN, 0},
                     {err_open ? err_read : -1, POLLIN, 0}};
    // After EINTR the revents are still 0, so both reads are skipped and the loop works out the
    // remaining time anew.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    char buffer[4096];
    // POLLHUP can arrive while data is still buffered, so it leads to a read; only a read of 0 or
    // an error closes the stream.
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(out_read, buffer, sizeof(buffer));
      if (n > 0) {
        result.out.append(buffer, static_cast<size_t>(n));
      } else {
        out_open = false;
      }
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(err_read, buffer, sizeof(buffer));
      if (n > 0) {
        result.err.append(buffer, static_cast<size_t>(n));
      } else {
        err_open = false;
      }
    }
  }
  ::close(out_read);
  ::close(err_read);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timed-out program reports -1 even if it exited by itself just before the signal.
  if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

Launch Sandbox::launch(
    const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& extra,
    const std::vector<std::pair<int, int>>& inherit) const {
  int out[2];
  int err[2];
  // Close-on-exec keeps these ends out of other launches running at the same time; a write end
  // inherited there would delay the end of file that collect() waits for.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The parent's copies of the write ends are closed right after the start for the same reason:
  // while they are open, the pipes never end.
  const pid_t pid = start(args, extra, out[1], err[1], inherit);
  ::close(out[1]);
  ::close(err[1]);
  return {pid, out[0], err[0]};
}

Result finish(const Launch& launch, std::chrono::milliseconds timeout) {
  return collect(launch.pid, launch.out, launch.err, timeout);
}

Result Sandbox::run(
    const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& extra,
    std::chrono::milliseconds timeout) const {
  return finish(launch(args, extra), timeout);
}

bool processGone(pid_t pid) {
  // Signal 0 only tests whether the pid can be signalled; any failure counts as gone.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows the parenthesised program name, which may itself contain ")", hence
  // the last one. In "42 (a) b) Z 1" it is at index 8 and the state at 10. An empty or cut-off
  // text means the process vanished after the check above.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ||
         text[paren + 2] == 'Z';
}

void terminate(pid_t pid) {
  // kill takes 0 and negative pids as process groups, and a log line without a "pid" yields 0, so
  // these must never reach it.
  if (pid <= 1 || ::kill(pid, SIGTERM) != 0) return;
  waitFor([pid] { return processGone(pid); }, std::chrono::seconds(5));
}

bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try catches a condition that came true during the final sleep, and tests the
  // predicate once even with a zero timeout.
  return predicate();
}

namespace {

// Each stand-in writes its own log, so that "listening" is its own line and
// not that of one started earlier on the same port.
int nextStandIn() {
  static int count = 0;
  return ++count;
}

}  // namespace

StandInService::StandInService(const Sandbox& box, const std::string& store,
                               const std::map<std::string, std::string>& env)
    : log_(box.root + "/stand-in-" + std::to_string(nextStandIn()) + ".log") {
  const int log =
      ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot open " + log_);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  try {
    pid_ = spawnProgram({KESTRUNE_STUB_ENGINE_BINARY, "--script", "x", "--",
                         "--store", store, "--port", std::to_string(box.port)},
                        std::move(env_text), log, log, "the stand-in service");
  } catch (...) {
    ::close(log);
    throw;
  }
  ::close(log);
  // Running out of time does not throw: listening() is then false and the process keeps running
  // until the destructor.
  listening_ = waitFor(
      [&] {
        return exists(log_) &&
               readFile(log_).find("listening") != std::string::npos;
      },
      std::chrono::seconds(20));
}

StandInService::~StandInService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

nlohmann::json withoutTimes(nlohmann::json value) {
  // Erasing an absent key does nothing, so every object is treated alike: {"m": [{"created_at": 5,
  // "x": 1}]} becomes {"m": [{"x": 1}]}.
  if (value.is_object()) {
    value.erase("settled_at");
    value.erase("created_at");
    for (auto& member : value) member = withoutTimes(std::move(member));
  } else if (value.is_array()) {
    for (auto& element : value) element = withoutTimes(std::move(element));
  }
  return value;
}

std::optional<std::chrono::steady_clock::time_point> listeningTime(
    const std::string& log) {
  const std::string text = readFile(log);
  // The last match is taken because several services may have written to one log.
  const std::size_t line = text.rfind("listening on ");
  if (line == std::string::npos) return std::nullopt;
  const std::size_t at = text.find(" at ", line);
  if (at == std::string::npos) return std::nullopt;
  // Skips the four characters of " at ": "listening on 7000 at 1500" gives 1500 nanoseconds. atoll
  // stops at the first character that is not a digit.
  const long long ns = std::atoll(text.c_str() + at + 4);
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

int awaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it is reaped. waitFor
  // stops at the first true, so the child is not waited for twice.
  if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
               timeout)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<char*> execVector(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  // A string may keep short text inside its own object, so even adding to `texts` could leave
  // these pointers dangling.
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

Terminal::Terminal() {
  // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[PATH_MAX];
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  slave_ = name;
}

std::string Terminal::readUntil(const std::string& text,
                                std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (master_ >= 0) {
    // Searches everything shown since the start, so text that appeared before this call ends it at
    // once. An empty `text` never matches, which lets shown() drain what is ready.
    if (!text.empty() && shown_.find(text) != std::string::npos) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready{master_, POLLIN, 0};
    // The clamp to 0 keeps a passed deadline from becoming an endless wait, and output that is
    // already there is still read.
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <=
        0) {
      if (left.count() <= 0) break;
      // An interrupted poll with time left is tried again.
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    // EIO once nothing holds the other side open any more.
    if (n <= 0) break;
    shown_.append(buffer, static_cast<size_t>(n));
  }
  return shown_;
}

void Terminal::hangUp() {
  if (master_ >= 0) ::close(master_);
  // The -1 makes a second call harmless, such as the destructor's, and lets readUntil() return the
  // text gathered so far without touching the closed descriptor.
  master_ = -1;
}

}  // namespace kestrune::e2e
