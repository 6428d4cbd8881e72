/*
 * Ties an account id to one save: inspectIdentity judges the record with isValidIdentity, and
 * ensureIdentity acts on that verdict, writing a record only where none exists.
 */
#include "profiles/identity.h"

#include "base/error.h"
#include "files/file_manager.h"
#include "files/json_document.h"
#include "files/uuid.h"

namespace kestrune {

bool isValidIdentity(const Json& record, const std::string& profile) {
  return !record.empty() && hasInteger(record, "version", 1) &&
         hasText(record, "source_save", profile) &&
         hasNonEmptyString(record, "account_id");
}

Verdict inspectIdentity(const std::string& path, const std::string& profile) {
  return inspectDocument(
      path,
      [&](const Json& record) { return isValidIdentity(record, profile); },
      kIdentityMismatch);
}

std::string ensureIdentity(const std::string& path,
                           const std::string& profile) {
  const Verdict found = inspectIdentity(path, profile);
  if (found.absent()) {
    std::string account_id = randomUuid();
    // Written before the id is returned, so an id a caller receives is already in the record.
    document::write(path, jsonObject("version", 1, "account_id", account_id,
                                     "source_save", profile,
                                     "legacy_local_import", true));
    return account_id;
  }
  found.orFail();
  // orFail lets only a valid record through, and isValidIdentity has required a non-empty
  // "account_id".
  return found.content.at("account_id").get<std::string>();
}

}  // namespace kestrune
