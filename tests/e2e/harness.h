// End-to-end test harness: a throwaway application package and save tree,
// and a way to run the built launcher in them as a player would.
#ifndef KESTRUNE_TESTS_E2E_HARNESS_H_
#define KESTRUNE_TESTS_E2E_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/ports.h"

namespace kestrune::e2e {

struct Result {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out;
  std::string err;
};

using testing::fileMode;
using testing::readFile;
using testing::writeFile;
inline bool exists(const std::string& path) {
  return testing::pathExists(path);
}
inline std::vector<std::string> listFolder(const std::string& path) {
  return testing::folderNames(path);
}

// A launcher started by Sandbox::launch: its pid and the read ends of its
// output pipes.
struct Launch {
  pid_t pid;
  int out;
  int err;
};

class Sandbox {
 public:
  enum class Layout {
    kBundle,  // "<root>/Kestrune Beta.app/Contents/MacOS/kestrune-launcher"
    kFlat,    // "<root>/flat/kestrune-launcher" with the engine beside it
  };

  explicit Sandbox(Layout layout = Layout::kBundle);
  // Stops every service recorded in service-process.json, removes the tree.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string root;         // the temporary folder holding everything
  std::string package;      // the package folder
  std::string launcher;     // the launcher's copy inside the package
  std::string engine;       // package + "/Contents/MacOS/KestruneEngine"
  std::string resources;    // folder holding the packs
  std::string save_root;    // KESTRUNE_USER_DATA
  std::string game_folder;  // save_root + "/kestrune"
  std::string multiplayer;  // game_folder + "/multiplayer"
  std::string bin;          // root + "/bin", the launcher's whole PATH
  int port;                 // KESTRUNE_LOCAL_PORT, reserved while the box lives

  // When not empty, the program (and its first arguments) that each run
  // starts the launcher through, such as the limit shim.
  std::vector<std::string> runner;

  // The environment every run starts from: PATH (`bin` alone, so no program
  // installed on the machine is ever found through it), HOME,
  // KESTRUNE_USER_DATA and KESTRUNE_LOCAL_PORT. Tests may change it.
  std::map<std::string, std::string> env;

  // Links the machine's `program` (from /usr/bin or /bin) into `bin`, for a
  // test's own script that calls it by name. Throws when there is none.
  void provide(const std::string& program) const;

  // Runs the launcher with `args`, stdin from /dev/null, and `extra` merged
  // over `env` (a value of std::nullopt removes the variable). Kills it after
  // `timeout`.
  Result run(
      const std::vector<std::string>& args = {"--no-ui"},
      const std::map<std::string, std::optional<std::string>>& extra = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Starts the launcher without waiting; pair with collect(). Each pair in
  // `inherit` hands descriptor `first` to the launcher as `second`, open
  // across exec, as a careless parent process would. The descriptors in
  // `closed` (0, 1 or 2 too) are closed in the launcher.
  pid_t start(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& extra,
              int out_fd, int err_fd,
              const std::vector<std::pair<int, int>>& inherit = {},
              const std::vector<int>& closed = {}) const;

  // Starts the launcher with its output on pipes, without waiting; pair
  // with finish().
  Launch launch(
      const std::vector<std::string>& args,
      const std::map<std::string, std::optional<std::string>>& extra = {},
      const std::vector<std::pair<int, int>>& inherit = {}) const;

  // Sends SIGTERM to the service recorded in service-process.json, if any,
  // waits briefly for it to go and removes the record, so that a later
  // launch starts a new service and nothing is signalled twice.
  void stopService() const;

  // `env` with `extra` merged over it, as "NAME=value" entries.
  std::vector<std::string> environment(
      const std::map<std::string, std::optional<std::string>>& extra) const;

  // Released after the destructor has stopped the box's service.
  testing::ReservedPort reserved_port_;
};

// Waits for `pid`, reading its output pipes; kills it after `timeout`.
Result collect(pid_t pid, int out_read, int err_read,
               std::chrono::milliseconds timeout);

// Stops the service recorded in `multiplayer`/service-process.json, if any,
// and removes the record.
void stopServiceIn(const std::string& multiplayer);

// The process has ended (a zombie that nobody reaped yet counts as ended).
bool processGone(pid_t pid);

// Sends SIGTERM and waits up to a few seconds for the process to end.
void terminate(pid_t pid);

// The stand-in engine run as a local profile service on the sandbox's port
// with `store` as its store and exactly `env` as its environment, as another
// launch or another program would have left it. Stopped when this goes.
class StandInService {
 public:
  StandInService(const Sandbox& box, const std::string& store,
                 const std::map<std::string, std::string>& env);
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  // It began to listen within the harness's patience.
  bool listening() const { return listening_; }
  pid_t pid() const { return pid_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// `value` without the times a settlement stamps ("settled_at",
// "created_at"), at every depth.
nlohmann::json withoutTimes(nlohmann::json value);

// The one line a successful launch in `box` prints on standard output.
std::string readyLine(const Sandbox& box);

// The stand-in engine's start lines in `log`, one JSON object per process
// started with it; empty when there is no log.
std::vector<nlohmann::json> stubStarts(const std::string& log);

// When the last service in `log` began to listen, on the monotonic clock
// (std::chrono::steady_clock), as the stand-in engine writes it; nothing
// when `log` holds no such line.
std::optional<std::chrono::steady_clock::time_point> listeningTime(
    const std::string& log);

// collect() for a launcher started with Sandbox::launch.
Result finish(const Launch& launch,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls `predicate` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout);

// The exit status of the child `pid`, or -1 when it was killed, or did not
// exit by itself within `timeout` (it is killed then).
int awaitExit(pid_t pid, std::chrono::milliseconds timeout);

// Pointers to `texts`, then a null pointer: an argument or environment
// vector for exec and spawn, valid while `texts` stays as it is.
std::vector<char*> execVector(std::vector<std::string>& texts);

// A pseudo-terminal whose master side the test holds.
class Terminal {
 public:
  Terminal();
  ~Terminal() { hangUp(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The path of the side a program opens as its terminal.
  const std::string& slave() const { return slave_; }

  // Everything the terminal has shown, once `text` appears or `timeout`
  // passes.
  std::string readUntil(const std::string& text,
                        std::chrono::milliseconds timeout);
  // Everything the terminal has shown so far, without waiting.
  std::string shown() { return readUntil({}, std::chrono::milliseconds(0)); }

  // Closing the master side is the terminal going away: the kernel hangs
  // up the session that it controls.
  void hangUp();

 private:
  int master_ = -1;
  std::string slave_;
  std::string shown_;
};

}  // namespace kestrune::e2e

#endif  // KESTRUNE_TESTS_E2E_HARNESS_H_
