#include "service/readiness.h"

namespace kestrune {

bool localProfilesReady(const std::optional<Json>& data,
                        const std::string& store) {
  if (!data || !data->is_object() || data->empty()) return false;
  if (!hasText(*data, "service", "kestrune.local")) return false;
  if (!hasText(*data, "store_path", store)) return false;
  const auto protocol = data->find("local_profile_protocol");
  if (protocol == data->end()) return false;
  const auto version = integerValue(*protocol);
  return version && *version > 0;
}

}  // namespace kestrune
