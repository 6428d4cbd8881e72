#include "profiles/seed_manifest.h"

#include "base/error.h"
#include "migration/database_check.h"
#include "profiles/identity.h"
#include "profiles/primary_profile.h"
#include "profiles/token.h"
#include "store/file_manager.h"
#include "store/json_document.h"

namespace kestrune {

namespace {

Json importedAccount(const std::string& account_id, PrimaryProfile profile) {
  Json account = Json::object();
  account["id"] = account_id;
  account["token"] = randomToken();
  account["name"] = std::move(profile.name);
  account["profile"] = std::move(profile.payload);
  account["appearance"] = Json::object();
  account["driver_complete"] = true;
  return account;
}

}  // namespace

void prepareSeedManifest(const std::string& store, const std::string& seed,
                         const std::string& profile,
                         const std::string& identity) {
  if (fm::exists(store) || fm::exists(store + ".bak")) {
    // The service will load the database itself; this only makes sure it
    // can, without building a tree that would be dropped at once.
    checkDatabase(store);
    return;
  }
  if (fm::exists(seed)) {
    if (!isValidSeedManifest(document::read(seed))) fail(kInvalidSeedManifest);
    return;
  }
  Json accounts = Json::array();
  if (auto primary = readPrimaryProfile(profile)) {
    // The identity goes to disk first, so a launch that fails from here on
    // leaves the id for the next one to reuse.
    const std::string account_id = ensureIdentity(identity, profile);
    accounts.push_back(importedAccount(account_id, std::move(*primary)));
  }
  Json manifest = Json::object();
  manifest["version"] = 1;
  manifest["accounts"] = std::move(accounts);
  document::write(seed, manifest);
}

}  // namespace kestrune
