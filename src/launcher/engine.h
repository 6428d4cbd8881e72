// Which engine executable runs the service and the clients, and how it finds
// the game: from the packs in the package, or from a project folder.
#ifndef KESTRUNE_LAUNCHER_ENGINE_H_
#define KESTRUNE_LAUNCHER_ENGINE_H_

#include "base/context.h"
#include "platform/platform.h"
#include "service/engine_location.h"

namespace kestrune {

// The engine and its location arguments as chosen, without looking at the
// disk. `package` comes from the platform.
EngineLocation chooseEngine(const Context& ctx,
                            const platform::PackageFolders& package);

// The same, and fails with "Godot runtime is missing: {engine_path}" when the
// chosen engine is not an executable file. Without a project folder it also
// fails unless both packs are regular files this user may read: with "Game
// pack is missing: {pack_path}" when one is not there, and with the file
// layer's line naming it otherwise (a folder, a pipe, no permission).
EngineLocation locateEngine(const Context& ctx,
                            const platform::PackageFolders& package);

// Fails as above unless `pack` is a regular file this user may read.
void checkGamePack(const std::string& pack);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_ENGINE_H_
