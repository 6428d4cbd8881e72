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
#include "files/file_manager.h"
#include "files/json_document.h"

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

std::optional<std::int64_t> integerMember(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? std::nullopt : integerValue(*it);
}

bool namesPort(const Json& record) {
  const auto port = integerMember(record, "port");
  return port && *port >= 1024 && *port <= 65535;
}

std::string runningWithoutAnswer(pid_t pid) {
  return "This save's local profile service is running (pid " +
         std::to_string(pid) +
         ") but did not answer. Try again in a moment, or close it and reopen "
         "Beta.";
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

Verdict inspectServiceRecord(const std::string& multiplayer) {
  try {
    // The record only points the way: a damaged one points nowhere, and
    // the launch goes on as it would without it.
    std::optional<Json> record =
        document::readSignpost(paths::join(multiplayer, kServiceRecord));
    if (!record) return absentVerdict();
    const TreeRelease release(*record);
    if (!namesPort(*record)) return absentVerdict();
    return validVerdict(std::move(*record));
  } catch (const LaunchError& error) {
    return verdictOf(error);
  }
}

int recordedPort(const Verdict& record) {
  return static_cast<int>(integerMember(record.content, "port").value_or(0));
}

std::optional<std::int64_t> recordedPid(const Verdict& record) {
  return integerMember(record.content, "pid");
}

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
  const Verdict record = inspectServiceRecord(multiplayer);
  record.orFail();
  std::optional<int> asked;
  if (record.valid() && recordedPort(record) != port) {
    asked = recordedPort(record);
    if (answersAsThisSaveOn(*asked, files.store)) fail(alreadyRunning(*asked));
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

std::optional<pid_t> recordReusedService(const std::string& multiplayer,
                                         const ServiceFiles& files, int port) {
  const Verdict record = inspectServiceRecord(multiplayer);
  record.orFail();
  if (record.valid()) {
    // The record's own process is asked first: it is almost always there,
    // and one process is quicker to read than all of them. Without the
    // process table, whether the record still holds is not known.
    const auto pid = recordedPid(record);
    if (pid && *pid > 0 && *pid <= INT32_MAX) {
      const auto serves =
          platform::processServes(static_cast<pid_t>(*pid), files.store);
      if (!serves || *serves) return static_cast<pid_t>(*pid);
    }
  } else if (fm::exists(paths::join(multiplayer, kServiceRecord))) {
    return std::nullopt;  // a damaged record is left as it is
  }
  const auto servers = platform::processesServing(files.store);
  if (!servers) return std::nullopt;
  const auto inode = platform::loopbackListener(port).inode;
  if (!inode) return std::nullopt;
  const std::vector<pid_t> holders = platform::socketHolders(*inode);
  if (holders.empty()) return std::nullopt;
  // A process that inherited the socket is not the service; the one whose
  // command line serves this store is.
  const auto service =
      std::find_if(holders.begin(), holders.end(),
                   [&](pid_t holder) { return isServer(holder, *servers); });
  const pid_t pid = service != holders.end() ? *service : holders.front();
  writeServiceRecord(multiplayer, pid, port, files.store);
  return pid;
}

}  // namespace kestrune
