#include "service/health.h"

namespace kestrune {

std::optional<Json> health(int /*port*/) { return std::nullopt; }

}  // namespace kestrune
