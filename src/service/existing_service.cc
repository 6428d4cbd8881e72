#include "service/existing_service.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "files/file_manager.h"
#include "files/json_document.h"
#include "platform/process_table.h"
#include "service/health.h"
#include "service/readiness.h"
#include "service/service_start.h"
#include "service/store_identity.h"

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

std::string servedThroughAnotherPath(int port, const std::string& path) {
  return "This save's local profile service is already running on port " +
         std::to_string(port) +
         ", started through another path to this save: " + path +
         ". Stop it with --stop-service, then open Beta again.";
}

// The store path that `data` names when it is the local profile service of
// this save's database, by whatever path it was started.
std::optional<std::string> storeOfThisSave(const Json& data,
                                           const ThisStore& store) {
  if (!data.is_object() || !hasText(data, "service", "kestrune.local")) {
    return std::nullopt;
  }
  const auto it = data.find("store_path");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  const auto& path = it->get_ref<const std::string&>();
  if (!store.is(path)) return std::nullopt;
  return path;
}

// Fails when this save's service answers on `port`, on a listener of this
// user: to be reused on that port, or, when it was started through another
// path to the save, to be stopped first.
void refuseIfServedOn(int port, const ThisStore& store) {
  std::optional<Json> reply = health(port);
  if (!reply) return;
  const TreeRelease release(*reply);
  const auto path = storeOfThisSave(*reply, store);
  if (!path || platform::loopbackListenerOwner(port) ==
                   platform::ListenerOwner::kForeign) {
    return;
  }
  if (store.sameText(*path)) fail(alreadyRunning(port));
  fail(servedThroughAnotherPath(port, *path));
}

bool isServer(pid_t pid, const std::vector<platform::StoreServer>& servers) {
  return std::any_of(
      servers.begin(), servers.end(),
      [&](const platform::StoreServer& s) { return s.pid == pid; });
}

}  // namespace

std::optional<std::vector<platform::StoreServer>> servicesOf(
    const ThisStore& store) {
  return platform::processesServing(store.test());
}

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
  if (owner == platform::ListenerOwner::kForeign) fail(portTaken(port));
  if (!answersAsThisSave(data, files.store)) {
    // Reused only as the very path it was started with, but a second
    // service on this database must not be started either.
    if (const auto path = storeOfThisSave(data, ThisStore(files.store))) {
      fail(servedThroughAnotherPath(port, *path));
    }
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
  const ThisStore store(files.store);
  std::optional<int> asked;
  if (record.valid() && recordedPort(record) != port) {
    asked = recordedPort(record);
    refuseIfServedOn(*asked, store);
  }
  const auto servers = servicesOf(store);
  if (!servers || servers->empty()) return;
  for (const platform::StoreServer& server : *servers) {
    if (server.port && *server.port != port && server.port != asked) {
      refuseIfServedOn(*server.port, store);
    }
  }
  fail(runningWithoutAnswer(servers->front().pid));
}

std::optional<pid_t> recordReusedService(const std::string& multiplayer,
                                         const ServiceFiles& files, int port) {
  const Verdict record = inspectServiceRecord(multiplayer);
  record.orFail();
  const ThisStore store(files.store);
  if (record.valid()) {
    // The record's own process is asked first: it is almost always there,
    // and one process is quicker to read than all of them. Without the
    // process table, whether the record still holds is not known.
    const auto pid = recordedPid(record);
    if (pid && *pid > 0 && *pid <= INT32_MAX) {
      const auto serves =
          platform::processServes(static_cast<pid_t>(*pid), store.test());
      if (!serves || *serves) return static_cast<pid_t>(*pid);
    }
  } else if (fm::exists(paths::join(multiplayer, kServiceRecord))) {
    return std::nullopt;  // a damaged record is left as it is
  }
  const auto servers = servicesOf(store);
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
