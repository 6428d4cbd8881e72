/*
 * Stops the processes that serve one save's store and returns the line that reports the result.
 * The process table supplies the pids, and the list askToTerminate returns is the one that is
 * waited for and named in the messages. The service record picks no process: it is checked first,
 * and removed once nothing is left to stop.
 */
#include "launcher/stop_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/error.h"
#include "files/file_manager.h"
#include "launcher/output.h"
#include "launcher/save_tree.h"
#include "platform/process_state.h"
#include "platform/process_table.h"
#include "save/layout.h"
#include "service/existing_service.h"
#include "service/store_identity.h"

namespace kestrune {

namespace {

// How often the wait looks whether the service has ended.
constexpr std::chrono::milliseconds kStopPoll{50};

constexpr const char* kNotRunning =
    "This save's local profile service is not running.";

// "pid 12" or "pids 12 and 34".
std::string pidList(const std::vector<pid_t>& pids) {
  std::string text = pids.size() == 1 ? "pid " : "pids ";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    // With pids 12, 34 and 56 the separator is ", " before the second and " and " before the last,
    // giving "pids 12, 34 and 56".
    if (i > 0) text += i + 1 == pids.size() ? " and " : ", ";
    text += std::to_string(pids[i]);
  }
  return text;
}

// "10 seconds", "0.3 seconds".
std::string secondsText(std::chrono::milliseconds bound) {
  // Rounds to the nearest tenth of a second: 300 ms gives 3 and prints "0.3 seconds", 10000 ms
  // gives 100 and prints "10 seconds", and only exactly 10 tenths takes the singular.
  const auto tenths = (bound.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    text.push_back('.');
    text.push_back(static_cast<char>('0' + tenths % 10));
  }
  text.append(tenths == 10 ? " second" : " seconds");
  return text;
}

// The record, valid or damaged, points at a service no longer there. Any
// other thing in its place has already ended the stop (Verdict::orFail).
void removeRecord(const std::string& multiplayer, const Verdict& record) {
  const std::string path = paths::join(multiplayer, kServiceRecord);
  // A record that does not parse is not valid, so the file type decides: a damaged regular file
  // goes too, while an absent one is left alone.
  if (record.valid() || fm::lookAt(path).type == fm::Look::Type::kRegular) {
    fm::removeFile(path);
  }
}

}  // namespace

std::string stopThisSavesService(const Context& ctx,
                                 std::chrono::milliseconds bound) {
  const SaveTree save = resolveSaveTree(ctx);
  // Without its folder the save has no database for a service to serve, and
  // nothing is created to find that out.
  if (fm::lookAt(save.multiplayer).type == fm::Look::Type::kNothing) {
    return kNotRunning;
  }
  LauncherLock lock =
      LauncherLock::acquire(save.multiplayer, [](const std::string& line) {
        if (::isatty(STDERR_FILENO) == 0) return;
        writeText(stderr, "Kestrune Beta: " + line + '\n');
      });

  const Verdict record = inspectServiceRecord(save.multiplayer);
  record.orFail();
  const ThisStore store(serviceFiles(save).store);
  const auto servers = servicesOf(store);
  // No list differs from an empty list: reporting "not running" here could be untrue, and would
  // drop the record of a live service.
  if (!servers) {
    fail(
        "The list of running programs cannot be read, so this save's local "
        "profile service cannot be looked for. Nothing was stopped.");
  }
  std::vector<pid_t> pids;
  pids.reserve(servers->size());
  for (const platform::StoreServer& server : *servers) {
    pids.push_back(server.pid);
  }
  const std::vector<pid_t> asked = platform::askToTerminate(pids);
  if (asked.empty()) {
    removeRecord(save.multiplayer, record);
    return kNotRunning;
  }

  const auto until = std::chrono::steady_clock::now() + bound;
  const auto allEnded = [&] {
    return std::all_of(asked.begin(), asked.end(), platform::processEnded);
  };
  // The processes are looked at before the deadline, so a service that ends during the last pause
  // still counts as stopped. On a timeout fail() leaves the function before the record is removed.
  while (!allEnded()) {
    if (std::chrono::steady_clock::now() >= until) {
      std::vector<pid_t> left;
      std::copy_if(asked.begin(), asked.end(), std::back_inserter(left),
                   [](pid_t pid) { return !platform::processEnded(pid); });
      fail("This save's local profile service (" + pidList(left) +
           ") did not stop within " + secondsText(bound) +
           ". Nothing was killed; try again, or end it yourself.");
    }
    if (!platform::pauseUnlessInterrupted(kStopPoll)) {
      platform::stopIfInterrupted();
    }
  }
  removeRecord(save.multiplayer, record);
  return "This save's local profile service was stopped (" + pidList(asked) +
         ").";
}

}  // namespace kestrune
