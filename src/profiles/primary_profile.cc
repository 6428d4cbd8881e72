#include "profiles/primary_profile.h"

#include "launcher/error.h"
#include "launcher/file_manager.h"

namespace kestrune {

namespace {

bool isNonEmptyString(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         !it->get_ref<const std::string&>().empty();
}

bool isSupported(const Json& profile) {
  if (profile.empty()) return false;
  const auto format = profile.find("format");
  if (format == profile.end() || !format->is_string() ||
      *format != "kestrune.local_profile") {
    return false;
  }
  if (!hasInteger(profile, "version", 2)) return false;
  const auto payload = profile.find("payload");
  return payload != profile.end() && payload->is_object() &&
         !payload->empty() && isNonEmptyString(*payload, "profile_name");
}

}  // namespace

std::optional<PrimaryProfile> readPrimaryProfile(const std::string& path) {
  if (!fm::exists(path)) {
    // The backup only matters when the profile itself is gone: importing
    // nothing then would hide the player the backup still holds.
    if (fm::exists(path + ".bak")) fail(kMissingProfileWithBackup);
    return std::nullopt;
  }
  Json profile = document::read(path);
  if (!isSupported(profile)) fail(kUnsupportedProfile);
  PrimaryProfile result;
  result.payload = std::move(profile["payload"]);
  result.name = result.payload["profile_name"].get<std::string>();
  return result;
}

}  // namespace kestrune
