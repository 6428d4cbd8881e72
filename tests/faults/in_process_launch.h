// A launch run inside the test's own process, so that a test can fail what
// the launcher asks of the machine (an allocation, a file-system call) at a
// chosen point: a throwaway save tree with every kind of file an earlier
// beta left, the stand-in engine as the engine, and the checks every run
// must pass whatever failed in it.
#ifndef KESTRUNE_TESTS_FAULTS_IN_PROCESS_LAUNCH_H_
#define KESTRUNE_TESTS_FAULTS_IN_PROCESS_LAUNCH_H_

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/ports.h"

namespace kestrune::faults {

using Json = nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out;     // what the run wrote on standard output
  std::string err;     // and on the error stream
  int signal = 0;      // the signal that ended the run's process (runInChild)
  bool fired = false;  // the fault the run was given came about
};

// Runs `body` in a child process forked from this one and gives back what
// it returned, so that a run which aborts is seen ending by its signal
// instead of taking the test with it. The child dies of std::terminate with
// the stack it was called from, as symbol names, on the error stream.
Outcome runInChild(const std::function<Outcome()>& body);

// Runs the launcher's entry point here with exactly `args` (after the
// program path `program`) and `env`, its standard output and error going to
// memory. `arm` runs right before the entry point and `disarm` right after
// it, when everything the call needs is already allocated and opened.
Outcome runLauncherHere(const std::string& program,
                        const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::function<void()>& arm = {},
                        const std::function<void()>& disarm = {});

// What a save held before the launch: every file by its path relative to the
// save root, and the multiplayer database in its cleaned form as an
// uninterrupted launch writes it.
struct SaveContents {
  std::map<std::string, std::string> files;
};

class LaunchSandbox {
 public:
  LaunchSandbox();
  // Stops every service the launches started and removes the tree.
  ~LaunchSandbox();
  LaunchSandbox(const LaunchSandbox&) = delete;
  LaunchSandbox& operator=(const LaunchSandbox&) = delete;

  // A save from the earlier beta: a multiplayer database with synthetic
  // accounts and open matches between them, its older backup, a seed
  // manifest with a test account, the identity record, the primary profile
  // and its backup, both settings files. Returns what it wrote.
  SaveContents layOutEarlierBeta() const;
  // Writes `contents` into the save, as layOutEarlierBeta left it.
  void layOut(const SaveContents& contents) const;

  // "--no-ui --service-only", the project and the port.
  std::vector<std::string> arguments() const;
  // A PATH holding nothing, HOME, the save root and the engine.
  std::map<std::string, std::string> environment() const;

  // One launch with `arm` and `disarm` around it (see runLauncherHere).
  Outcome launch(const std::function<void()>& arm = {},
                 const std::function<void()>& disarm = {}) const;

  // Ends every service the stand-in engine started for this save (by the
  // start lines in its log) and reaps it, and removes the service record,
  // so that the next launch starts from no running service.
  void stopServices() const;

  // The ready line a successful launch prints.
  std::string readyLine() const;

  std::string root;
  std::string engine;
  std::string project;
  std::string save_root;
  std::string game;
  std::string multiplayer;
  std::string backups;
  testing::ReservedPort port;
};

// The documents a finished launch leaves in the save outside the backup
// folder, by path relative to the save root, with what differs from run to
// run (time stamps, tokens, pids, ports, the backup folders' names) blanked.
// The lock, the logs and the backup folder are left out.
std::map<std::string, Json> finishedDocuments(const LaunchSandbox& box);

// The checks every launch passes whatever went wrong in it, given what the
// save held before (`before`) and what an uninterrupted launch of the same
// save leaves (`cleaned`, as finishedDocuments gives it):
// - it succeeded with the ready line alone, or it printed exactly one line
//   "Kestrune Beta: ..." on the error stream and nothing else, with status 1;
// - the files the launcher only reads are byte-identical;
// - the database and the seed manifest are byte-identical or whole and
//   cleaned, and never taken from a backup;
// - every copy in the backup folder is byte-identical to its source as it
//   was before or as cleaned;
// - a migration marker names a backup folder that holds a copy of every
//   file it is to hold;
// - the original database is still somewhere: in place or copied whole.
// Returns the error line (without its newline), or "" for a success.
std::string expectSafeOutput(const LaunchSandbox& box, const Outcome& outcome);
void expectNothingLost(const LaunchSandbox& box, const SaveContents& before,
                       const std::map<std::string, Json>& cleaned);
// Both.
std::string expectSafeOutcome(const LaunchSandbox& box, const Outcome& outcome,
                              const SaveContents& before,
                              const std::map<std::string, Json>& cleaned);

// The same documents by name; a difference is told by its name and first
// few changes.
void expectSameDocuments(const std::map<std::string, Json>& actual,
                         const std::map<std::string, Json>& expected);

// After a faulted run: a launch without faults succeeds and leaves the same
// documents as an uninterrupted one. A run of a loop often leaves what an
// earlier one left: given `finished_states`, a state already relaunched
// there (the same files with the same content, times, pids and the random
// parts of names aside) is not launched again.
void expectRelaunchFinishes(const LaunchSandbox& box,
                            const SaveContents& before,
                            const std::map<std::string, Json>& cleaned,
                            std::set<std::size_t>* finished_states = nullptr);

// What identifies the save's state for that.
std::size_t stateKey(const LaunchSandbox& box);

}  // namespace kestrune::faults

#endif  // KESTRUNE_TESTS_FAULTS_IN_PROCESS_LAUNCH_H_
