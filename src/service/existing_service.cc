#include "service/existing_service.h"

#include <string>

#include "launcher/error.h"
#include "launcher/file_manager.h"
#include "launcher/unicode.h"
#include "service/readiness.h"

namespace kestrune {

namespace {

// `key` holds a string equal to `expected` as Unicode text.
bool hasText(const Json& data, const char* key, const std::string& expected) {
  const auto it = data.find(key);
  return it != data.end() && it->is_string() &&
         unicodeEqual(it->get_ref<const std::string&>(), expected);
}

}  // namespace

void acceptRunningService(const Json& data, int port,
                          const ServiceFiles& files) {
  // Another program, or the service of another save: never ours to use.
  if (!data.is_object() || data.empty() ||
      !hasText(data, "service", "kestrune.local") ||
      !hasText(data, "store_path", files.store)) {
    fail("Port " + std::to_string(port) +
         " belongs to another service or save. Use --port with a free port.");
  }
  if (!localProfilesReady(data, files.store)) {
    fail(
        "Close Kestrune and stop its older local service, then reopen Beta. "
        "Your saved players are preserved.");
  }
  if (!fm::exists(files.access)) {
    fail(
        "The running local service is missing its access file. Close Kestrune "
        "and restart the local service before reopening Beta.");
  }
}

}  // namespace kestrune
