#include "profiles/identity.h"

#include "base/error.h"
#include "store/file_manager.h"
#include "store/json_document.h"
#include "store/uuid.h"

namespace kestrune {

bool isValidIdentity(const Json& record, const std::string& profile) {
  return !record.empty() && hasInteger(record, "version", 1) &&
         hasText(record, "source_save", profile) &&
         hasNonEmptyString(record, "account_id");
}

std::string ensureIdentity(const std::string& path,
                           const std::string& profile) {
  if (!fm::exists(path)) {
    std::string account_id = randomUuid();
    Json record = Json::object();
    record["version"] = 1;
    record["account_id"] = account_id;
    record["source_save"] = profile;
    record["legacy_local_import"] = true;
    document::write(path, record);
    return account_id;
  }
  const Json record = document::read(path);
  if (!isValidIdentity(record, profile)) fail(kIdentityMismatch);
  return record.at("account_id").get<std::string>();
}

}  // namespace kestrune
