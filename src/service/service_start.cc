#include "service/service_start.h"

namespace kestrune {

void startService(const ServiceStart& /*start*/) {}

}  // namespace kestrune
