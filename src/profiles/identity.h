// The local identity record "identity-v1.json": a stable account id for the
// player of the primary profile, tied to the save it was imported from.
#ifndef KESTRUNE_PROFILES_IDENTITY_H_
#define KESTRUNE_PROFILES_IDENTITY_H_

#include <string>

namespace kestrune {

inline constexpr const char* kIdentityMismatch =
    "The existing identity does not match this local save. No player was "
    "replaced.";

// The account id of the record at `path`, created with a new id when absent.
// An existing record must name `profile` as its "source_save"; it is never
// rewritten.
std::string ensureIdentity(const std::string& path, const std::string& profile);

}  // namespace kestrune

#endif  // KESTRUNE_PROFILES_IDENTITY_H_
