#include "service/existing_service.h"

namespace kestrune {

void acceptRunningService(const Json& /*data*/, int /*port*/,
                          const ServiceFiles& /*files*/) {}

}  // namespace kestrune
