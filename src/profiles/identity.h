// The local identity record "identity-v1.json": a stable account id for the
// player of the primary profile, tied to the save it was imported from.
#ifndef KESTRUNE_PROFILES_IDENTITY_H_
#define KESTRUNE_PROFILES_IDENTITY_H_

#include <string>

#include "base/json.h"
#include "save/verdict.h"

namespace kestrune {

inline constexpr const char* kIdentityMismatch =
    "The existing identity does not match this local save. No player was "
    "replaced.";

// The record belongs to this save: "version" the integer 1, "source_save"
// naming `profile`, and a non-empty "account_id".
bool isValidIdentity(const Json& record, const std::string& profile);

// The record at `path` as the launch judges it, for the primary profile at
// `profile`; read only.
Verdict inspectIdentity(const std::string& path, const std::string& profile);

// The account id of the record at `path`, created with a new id when absent.
// An existing record must name `profile` as its "source_save"; it is never
// rewritten.
std::string ensureIdentity(const std::string& path, const std::string& profile);

}  // namespace kestrune

#endif  // KESTRUNE_PROFILES_IDENTITY_H_
