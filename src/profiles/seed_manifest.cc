#include "profiles/seed_manifest.h"

#include "base/error.h"
#include "profiles/identity.h"
#include "profiles/primary_profile.h"
#include "profiles/token.h"
#include "save/shapes.h"
#include "files/file_manager.h"
#include "files/json_document.h"

namespace kestrune {

namespace {

// The seed account as far as the profile alone decides it; its "id" and
// "token" are set once the profile is known to fit.
Json importedAccount(PrimaryProfile profile) {
  Json account = Json::object();
  account["name"] = std::move(profile.name);
  account["profile"] = std::move(profile.payload);
  account["appearance"] = Json::object();
  account["driver_complete"] = true;
  return account;
}

}  // namespace

Verdict inspectSeedManifest(const std::string& seed) {
  return inspectDocument(seed, isValidSeedManifest, kInvalidSeedManifest);
}

SeedOutcome prepareSeedManifest(const std::string& store,
                                const std::string& seed,
                                const std::string& profile,
                                const std::string& identity,
                                DatabaseCheck check) {
  // It exists, and is usable.
  if (check == DatabaseCheck::kDone) return SeedOutcome::kDatabaseWritten;
  // The service will load the database itself; this only makes sure it
  // can, without building a tree that would be dropped at once.
  if (const Verdict database = inspectDatabase(store); !database.absent()) {
    database.orFail();
    return SeedOutcome::kDatabaseUsable;
  }
  if (const Verdict existing = inspectSeedManifest(seed); !existing.absent()) {
    existing.orFail();
    return SeedOutcome::kManifestValid;
  }
  Json manifest = Json::object();
  manifest["version"] = 1;
  manifest["accounts"] = Json::array();
  SeedOutcome outcome = SeedOutcome::kEmpty;
  if (auto primary = readPrimaryProfile(profile)) {
    outcome = SeedOutcome::kImported;
    manifest["accounts"].push_back(importedAccount(std::move(*primary)));
    // The manifest nests the payload two levels deeper than the profile
    // does; one the reader would refuse must never be written, as it would
    // stop every later launch. Nothing is written yet at this point.
    if (!document::withinDepthLimit(manifest)) fail(kProfileTooDeep);
    // The identity goes to disk first, so a launch that fails from here on
    // leaves the id for the next one to reuse.
    Json& account = manifest["accounts"][0];
    account["id"] = ensureIdentity(identity, profile);
    account["token"] = randomToken();
  }
  document::write(seed, manifest);
  return outcome;
}

}  // namespace kestrune
