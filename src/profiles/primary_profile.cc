/*
 * Judges the primary profile and hands over its payload and name without writing anything.
 * readPrimaryProfile builds on inspectPrimaryProfile, which looks at the backup only when the
 * profile itself is absent.
 */
#include "profiles/primary_profile.h"

#include "base/error.h"
#include "save/layout.h"
#include "files/file_manager.h"

namespace kestrune {

bool isValidPrimaryProfile(const Json& profile) {
  if (profile.empty()) return false;
  const auto format = profile.find("format");
  // The type is checked before the comparison, so a number or null here is just an unsupported
  // format.
  if (format == profile.end() || !format->is_string() ||
      *format != "kestrune.local_profile") {
    return false;
  }
  if (!hasInteger(profile, "version", 2)) return false;
  const auto payload = profile.find("payload");
  return payload != profile.end() && payload->is_object() &&
         !payload->empty() && hasNonEmptyString(*payload, "profile_name");
}

Verdict inspectPrimaryProfile(const std::string& path) {
  Verdict found =
      inspectDocument(path, isValidPrimaryProfile, kUnsupportedProfile);
  if (!found.absent()) return found;
  // The backup only matters when the profile itself is gone: importing
  // nothing then would hide the player the backup still holds.
  Verdict backup = inspectPresence(backupOf(path));
  if (backup.valid()) {
    return invalidVerdict(kMissingProfileWithBackup, ErrorKind::kLaunch);
  }
  // With no backup either, this is the absent verdict that readPrimaryProfile turns into nullopt.
  return backup;
}

std::optional<PrimaryProfile> readPrimaryProfile(const std::string& path) {
  Verdict found = inspectPrimaryProfile(path);
  if (found.absent()) return std::nullopt;
  found.orFail();
  PrimaryProfile result;
  result.payload = std::move(found.content["payload"]);
  // Read from the moved payload: `found.content` no longer holds it after the line above.
  result.name = result.payload["profile_name"].get<std::string>();
  return result;
}

}  // namespace kestrune
