// The values the launch phases hand forward: where the engine is, where the
// save lies, which files the service is given, and the port. Plain data, so
// that every layer can take them without knowing how they were found.
#ifndef KESTRUNE_BASE_LAUNCH_CONTEXT_H_
#define KESTRUNE_BASE_LAUNCH_CONTEXT_H_

#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"

namespace kestrune {

struct EngineLocation {
  std::string executable;
  std::vector<std::string>
      engine_args;  // "--main-pack" server.pck, or "--path" folder
  std::vector<std::string>
      client_args;  // "--main-pack" Kestrune_Beta.pck, or as above
  std::optional<std::string> project;  // absolute, standardised
};

struct SaveTree {
  std::string root;             // the engine's user-data folder for the game
  std::string game_folder;      // root/kestrune
  std::string primary_profile;  // game_folder/profile.json
  std::string multiplayer;      // game_folder/multiplayer
  std::string identity;         // multiplayer/identity-v1.json
};

// The files of the multiplayer folder that the service is started with.
struct ServiceFiles {
  std::string store;   // service.json, the multiplayer database
  std::string seed;    // seed.json
  std::string access;  // local-access.json
};

inline ServiceFiles serviceFiles(const SaveTree& save) {
  return {paths::join(save.multiplayer, "service.json"),
          paths::join(save.multiplayer, "seed.json"),
          paths::join(save.multiplayer, "local-access.json")};
}

inline constexpr int kDefaultPort = 42420;

struct Port {
  int number = kDefaultPort;
  std::string server_url;  // "ws://127.0.0.1:{port}"
};

inline std::string serverUrl(int port) {
  return "ws://127.0.0.1:" + std::to_string(port);
}

}  // namespace kestrune

#endif  // KESTRUNE_BASE_LAUNCH_CONTEXT_H_
