#include "service/existing_service.h"

#include <string>

#include "base/error.h"
#include "service/readiness.h"
#include "store/file_manager.h"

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

}  // namespace

void acceptRunningService(const Json& data, int port,
                          const ServiceFiles& files) {
  // Another program, or the service of another save: never ours to use.
  if (!data.is_object() || data.empty() ||
      !hasText(data, "service", "kestrune.local") ||
      !hasText(data, "store_path", files.store)) {
    fail(portTaken(port));
  }
  if (!localProfilesReady(data, files.store)) {
    fail(kOlderService);
  }
  if (!fm::exists(files.access)) {
    fail(kAccessMissing);
  }
}

}  // namespace kestrune
