/*
 * Judges a health reply in two steps, first the service name and store, then the protocol, so that
 * a missing reply, a missing member or a wrong type yields false.
 */
#include "service/readiness.h"

namespace kestrune {

bool answersAsThisSave(const Json& data, const std::string& store) {
  return data.is_object() && !data.empty() &&
         hasText(data, "service", "kestrune.local") &&
         hasText(data, "store_path", store);
}

bool localProfilesReady(const std::optional<Json>& data,
                        const std::string& store) {
  if (!data || !answersAsThisSave(*data, store)) return false;
  const auto protocol = data->find("local_profile_protocol");
  if (protocol == data->end()) return false;
  // A whole number passes in either notation, 1 or 1.0, while 2.5, "1" and true do not.
  const auto version = integerValue(*protocol);
  return version && *version > 0;
}

}  // namespace kestrune
