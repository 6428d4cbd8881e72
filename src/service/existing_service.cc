#include "service/existing_service.h"

#include <optional>
#include <string>

#include "base/error.h"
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

std::optional<std::int64_t> integerMember(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? std::nullopt : integerValue(*it);
}

bool namesPort(const Json& record) {
  const auto port = integerMember(record, "port");
  return port && *port >= 1024 && *port <= 65535;
}

}  // namespace

Verdict inspectServiceRecord(const std::string& multiplayer) {
  try {
    // The record only points the way: a damaged one points nowhere, and
    // the launch goes on as it would without it.
    std::optional<Json> record =
        document::readSignpost(paths::join(multiplayer, kServiceRecord));
    if (!record || !namesPort(*record)) return absentVerdict();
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

void refuseServiceOnRecordedPort(const std::string& multiplayer,
                                 const ServiceFiles& files, int port) {
  const Verdict record = inspectServiceRecord(multiplayer);
  record.orFail();
  if (!record.valid()) return;
  const int recorded = recordedPort(record);
  if (recorded == port) return;
  const std::optional<Json> reply = health(recorded);
  if (!reply || !answersAsThisSave(*reply, files.store)) return;
  if (platform::loopbackListenerOwner(recorded) ==
      platform::ListenerOwner::kForeign) {
    return;
  }
  fail(alreadyRunning(recorded));
}

}  // namespace kestrune
