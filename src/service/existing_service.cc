#include "service/existing_service.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process_table.h"
#include "service/health.h"
#include "service/readiness.h"
#include "service/service_start.h"
#include "store/file_manager.h"
#include "store/json_document.h"

namespace kestrune {

namespace {

std::string portTaken(int port) {
  return "Port " + std::to_string(port) +
         " belongs to another service or save. Use --port with a free port.";
}
constexpr const char* kOlderService =
    "Close Kestrune and stop its older local service, then reopen Beta. Your "
    "saved players are preserved.";
constexpr const char* kAccessMissing =
    "The running local service is missing its access file. Close Kestrune and "
    "restart the local service before reopening Beta.";
std::string alreadyRunning(int port) {
  const std::string number = std::to_string(port);
  return "This save's local profile service is already running on port " +
         number + ". Use --port " + number + " to open Beta with it.";
}

std::string runningWithoutAnswer(pid_t pid) {
  return "This save's local profile service is running (pid " +
         std::to_string(pid) +
         ") but did not answer. Try again in a moment, or close it and reopen "
         "Beta.";
}

// The record's member `name` as an integer in [low, high], when the record
// is there, whole and has one. The record only points the way: a damaged
// one points nowhere, and the launch goes on as it would without it;
// anything else in its place ends the launch.
std::optional<std::int64_t> recordedInteger(const std::string& record,
                                            const char* name, std::int64_t low,
                                            std::int64_t high) {
  const std::optional<Json> document = document::readSignpost(record);
  if (!document) return std::nullopt;
  const auto it = document->find(name);
  if (it == document->end()) return std::nullopt;
  const auto value = integerValue(*it);
  if (!value || *value < low || *value > high) return std::nullopt;
  return *value;
}

std::optional<int> recordedPort(const std::string& record) {
  const auto port = recordedInteger(record, "port", 1024, 65535);
  if (!port) return std::nullopt;
  return static_cast<int>(*port);
}

std::optional<pid_t> recordedPid(const std::string& record) {
  const auto pid = recordedInteger(record, "pid", 1, INT32_MAX);
  if (!pid) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// This save's service answers on `port`, on a listener of this user.
bool answersAsThisSaveOn(int port, const std::string& store) {
  const std::optional<Json> reply = health(port);
  return reply && answersAsThisSave(*reply, store) &&
         platform::loopbackListenerOwner(port) !=
             platform::ListenerOwner::kForeign;
}

bool isServer(pid_t pid, const std::vector<platform::StoreServer>& servers) {
  return std::any_of(
      servers.begin(), servers.end(),
      [&](const platform::StoreServer& s) { return s.pid == pid; });
}

}  // namespace

void acceptRunningService(const Json& data, platform::ListenerOwner owner,
                          int port, const ServiceFiles& files) {
  // Another program, the service of another save, or another user's
  // listener: never ours to use.
  if (owner == platform::ListenerOwner::kForeign ||
      !answersAsThisSave(data, files.store)) {
    fail(portTaken(port));
  }
  if (!localProfilesReady(data, files.store)) {
    fail(kOlderService);
  }
  if (!fm::exists(files.access)) {
    fail(kAccessMissing);
  }
}

void refuseSecondService(const std::string& multiplayer,
                         const ServiceFiles& files, int port) {
  const auto recorded = recordedPort(paths::join(multiplayer, kServiceRecord));
  std::optional<int> asked;
  if (recorded && *recorded != port) {
    if (answersAsThisSaveOn(*recorded, files.store)) {
      fail(alreadyRunning(*recorded));
    }
    asked = recorded;
  }
  const auto servers = platform::processesServing(files.store);
  if (!servers || servers->empty()) return;
  for (const platform::StoreServer& server : *servers) {
    if (server.port && *server.port != port && server.port != asked &&
        answersAsThisSaveOn(*server.port, files.store)) {
      fail(alreadyRunning(*server.port));
    }
  }
  fail(runningWithoutAnswer(servers->front().pid));
}

void recordReusedService(const std::string& multiplayer,
                         const ServiceFiles& files, int port) {
  const std::string record = paths::join(multiplayer, kServiceRecord);
  // Without the process table, whether the record still holds is not known.
  // The record's own process is asked first: it is almost always there, and
  // one process is quicker to read than all of them.
  if (fm::exists(record)) {
    const auto pid = recordedPid(record);
    if (!pid) return;
    const auto serves = platform::processServes(*pid, files.store);
    if (!serves || *serves) return;
  }
  const auto servers = platform::processesServing(files.store);
  if (!servers) return;
  const auto inode = platform::loopbackListener(port).inode;
  if (!inode) return;
  const std::vector<pid_t> holders = platform::socketHolders(*inode);
  if (holders.empty()) return;
  // A process that inherited the socket is not the service; the one whose
  // command line serves this store is.
  const auto service =
      std::find_if(holders.begin(), holders.end(),
                   [&](pid_t holder) { return isServer(holder, *servers); });
  writeServiceRecord(multiplayer,
                     service != holders.end() ? *service : holders.front(),
                     port, files.store);
}

}  // namespace kestrune
