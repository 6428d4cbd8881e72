#include "migration/cleanup.h"

namespace kestrune {

void backupAndClean(const std::string& /*directory*/,
                    const std::string& /*profile*/) {}

}  // namespace kestrune
