#include "profiles/primary_profile.h"

#include "base/error.h"
#include "store/file_manager.h"

namespace kestrune {

bool isValidPrimaryProfile(const Json& profile) {
  if (profile.empty()) return false;
  const auto format = profile.find("format");
  if (format == profile.end() || !format->is_string() ||
      *format != "kestrune.local_profile") {
    return false;
  }
  if (!hasInteger(profile, "version", 2)) return false;
  const auto payload = profile.find("payload");
  return payload != profile.end() && payload->is_object() &&
         !payload->empty() && hasNonEmptyString(*payload, "profile_name");
}

std::optional<PrimaryProfile> readPrimaryProfile(const std::string& path) {
  if (!fm::exists(path)) {
    // The backup only matters when the profile itself is gone: importing
    // nothing then would hide the player the backup still holds.
    if (fm::exists(path + ".bak")) fail(kMissingProfileWithBackup);
    return std::nullopt;
  }
  Json profile = document::read(path);
  if (!isValidPrimaryProfile(profile)) fail(kUnsupportedProfile);
  PrimaryProfile result;
  result.payload = std::move(profile["payload"]);
  result.name = result.payload["profile_name"].get<std::string>();
  return result;
}

}  // namespace kestrune
