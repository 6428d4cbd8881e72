// The seed manifest "seed.json": the accounts a new service starts with while
// no multiplayer database exists.
#ifndef KESTRUNE_PROFILES_SEED_MANIFEST_H_
#define KESTRUNE_PROFILES_SEED_MANIFEST_H_

#include <string>

#include "save/verdict.h"

namespace kestrune {

inline constexpr const char* kInvalidSeedManifest =
    "The existing seed manifest is invalid. Its accounts were not replaced.";
inline constexpr const char* kProfileTooDeep =
    "The existing profile is nested too deeply to import. It was backed up "
    "and was not replaced.";

// The manifest at `seed` as the launch judges it; read only.
Verdict inspectSeedManifest(const std::string& seed);

// Whether the launch still has to make sure that the multiplayer database
// is usable, or has just written it itself (the one-time cleanup).
enum class DatabaseCheck { kNeeded, kDone };

// Which case of the step applied.
enum class SeedOutcome {
  kDatabaseWritten,  // the cleanup has just written the database
  kDatabaseUsable,   // the database, or its backup, is usable
  kManifestValid,    // the existing manifest is valid
  kEmpty,            // no primary profile: an empty manifest was written
  kImported,         // a manifest holding the primary profile was written
};

// Validates the database when it or its backup exists (unless `check`
// says that is done); else validates an existing manifest; else writes one,
// importing the primary profile.
SeedOutcome prepareSeedManifest(const std::string& store,
                                const std::string& seed,
                                const std::string& profile,
                                const std::string& identity,
                                DatabaseCheck check = DatabaseCheck::kNeeded);

}  // namespace kestrune

#endif  // KESTRUNE_PROFILES_SEED_MANIFEST_H_
