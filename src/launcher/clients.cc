#include "launcher/clients.h"

namespace kestrune {

void launchClients(const Context& /*ctx*/, const EngineLocation& /*engine*/,
                   const SaveTree& /*save*/, const ServiceFiles& /*files*/,
                   const Port& /*port*/) {}

}  // namespace kestrune
