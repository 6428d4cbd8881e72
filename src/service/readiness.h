// Whether health data comes from the local profile service of this save.
#ifndef KESTRUNE_SERVICE_READINESS_H_
#define KESTRUNE_SERVICE_READINESS_H_

#include <optional>
#include <string>

#include "base/json.h"

namespace kestrune {

// The health data names this save's service: "kestrune.local" with this
// store as its "store_path" (equal as Unicode strings). The protocol is not
// looked at.
bool answersAsThisSave(const Json& data, const std::string& store);

// True when `data` names the service "kestrune.local", the multiplayer
// database `store` as its "store_path" (equal as Unicode strings) and a
// positive "local_profile_protocol". Reads nothing else; never fails.
bool localProfilesReady(const std::optional<Json>& data,
                        const std::string& store);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_READINESS_H_
