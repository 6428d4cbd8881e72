#include "service/readiness.h"

#include "launcher/unicode.h"

namespace kestrune {

namespace {

bool hasString(const Json& data, const char* key, const std::string& expected) {
  const auto it = data.find(key);
  return it != data.end() && it->is_string() &&
         unicodeEqual(it->get_ref<const std::string&>(), expected);
}

}  // namespace

bool localProfilesReady(const std::optional<Json>& data,
                        const std::string& store) {
  if (!data || !data->is_object() || data->empty()) return false;
  if (!hasString(*data, "service", "kestrune.local")) return false;
  if (!hasString(*data, "store_path", store)) return false;
  const auto protocol = data->find("local_profile_protocol");
  if (protocol == data->end()) return false;
  const auto version = integerValue(*protocol);
  return version && *version > 0;
}

}  // namespace kestrune
