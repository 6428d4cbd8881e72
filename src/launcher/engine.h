// Which engine executable runs the service and the clients, and how it finds
// the game: from the packs in the package, or from a project folder.
#ifndef KESTRUNE_LAUNCHER_ENGINE_H_
#define KESTRUNE_LAUNCHER_ENGINE_H_

#include <optional>
#include <string>
#include <vector>

#include "launcher/context.h"
#include "platform/platform.h"

namespace kestrune {

struct EngineLocation {
  std::string executable;
  std::vector<std::string>
      engine_args;  // "--main-pack" server.pck, or "--path" folder
  std::vector<std::string>
      client_args;  // "--main-pack" Kestrune_Beta.pck, or as above
  std::optional<std::string> project;  // absolute, standardised
};

// Fails with "Godot runtime is missing: {engine_path}" when the chosen engine
// is not an executable file. `package` comes from the platform.
EngineLocation locateEngine(const Context& ctx,
                            const platform::PackageFolders& package);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_ENGINE_H_
