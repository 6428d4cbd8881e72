#include "profiles/access_file.h"

namespace kestrune {

void ensureLocalAccess(const std::string& /*path*/) {}

}  // namespace kestrune
