// The player's primary profile "profile.json" in the game folder, read only
// to import the player into a new seed manifest.
#ifndef KESTRUNE_PROFILES_PRIMARY_PROFILE_H_
#define KESTRUNE_PROFILES_PRIMARY_PROFILE_H_

#include <optional>
#include <string>

#include "save/verdict.h"
#include "files/json_document.h"

namespace kestrune {

inline constexpr const char* kUnsupportedProfile =
    "The existing profile has an unsupported format. It was backed up and was "
    "not replaced.";
inline constexpr const char* kMissingProfileWithBackup =
    "The primary profile is missing but its backup exists. Restore the "
    "verified profile backup before continuing; no empty replacement was "
    "created.";

// The tree's moves do not throw; the check cannot see through them.
struct PrimaryProfile {  // NOLINT(bugprone-exception-escape)
  std::string name;      // the payload's "profile_name"
  Json payload;          // the whole "payload" object as read

  PrimaryProfile() = default;  // NOLINT(bugprone-exception-escape)
  PrimaryProfile(const PrimaryProfile&) = default;
  PrimaryProfile(PrimaryProfile&&) noexcept = default;
  PrimaryProfile& operator=(const PrimaryProfile&) = default;
  PrimaryProfile& operator=(PrimaryProfile&&) noexcept = default;
  // The payload goes without the library's allocating destruction.
  ~PrimaryProfile() { releaseTree(payload); }
};

// A supported profile: "format" "kestrune.local_profile", "version" the
// integer 2 and a non-empty "payload" with a non-empty "profile_name".
bool isValidPrimaryProfile(const Json& profile);

// The profile as the launch judges it, read only: absent when neither the
// profile nor its backup "profile.json.bak" exists, invalid when it is
// unsupported or missing beside its backup.
Verdict inspectPrimaryProfile(const std::string& path);

// Nothing when neither the profile nor its backup "profile.json.bak" exists.
// Fails when the profile is unsupported, or missing beside its backup.
std::optional<PrimaryProfile> readPrimaryProfile(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_PROFILES_PRIMARY_PROFILE_H_
