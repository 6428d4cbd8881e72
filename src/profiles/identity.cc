#include "profiles/identity.h"

#include "launcher/error.h"
#include "launcher/file_manager.h"
#include "launcher/json_document.h"
#include "launcher/unicode.h"
#include "launcher/uuid.h"

namespace kestrune {

namespace {

bool matches(const Json& record, const std::string& profile) {
  if (record.empty()) return false;
  if (!hasInteger(record, "version", 1)) return false;
  const auto source = record.find("source_save");
  if (source == record.end() || !source->is_string() ||
      !unicodeEqual(source->get_ref<const std::string&>(), profile)) {
    return false;
  }
  const auto id = record.find("account_id");
  return id != record.end() && id->is_string() &&
         !id->get_ref<const std::string&>().empty();
}

}  // namespace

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
  if (!matches(record, profile)) fail(kIdentityMismatch);
  return record.at("account_id").get<std::string>();
}

}  // namespace kestrune
