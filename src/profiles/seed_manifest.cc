#include "profiles/seed_manifest.h"

namespace kestrune {

void prepareSeedManifest(const std::string& /*store*/,
                         const std::string& /*seed*/,
                         const std::string& /*profile*/,
                         const std::string& /*identity*/) {}

}  // namespace kestrune
