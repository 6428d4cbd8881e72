// The engine executable and the arguments that point it at the game, as the
// launcher found them; the service and the clients are started with them.
#ifndef KESTRUNE_SERVICE_ENGINE_LOCATION_H_
#define KESTRUNE_SERVICE_ENGINE_LOCATION_H_

#include <optional>
#include <string>
#include <vector>

namespace kestrune {

struct EngineLocation {
  std::string executable;
  std::vector<std::string>
      engine_args;  // "--main-pack" server.pck, or "--path" folder
  std::vector<std::string>
      client_args;  // "--main-pack" Kestrune_Beta.pck, or as above
  std::optional<std::string> project;  // absolute, standardised
};

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_ENGINE_LOCATION_H_
