#include "launcher/engine.h"

#include "base/error.h"
#include "files/file_manager.h"

namespace kestrune {

EngineLocation chooseEngine(const Context& ctx,
                            const platform::PackageFolders& package) {
  EngineLocation engine;
  // A "--project" without a value yields nothing here and so falls through to the package.
  if (const auto project = ctx.option("--project")) {
    engine.project = paths::standardize(*project);
    // GODOT_BIN is used as given; a relative value is relative to the
    // working folder, which is how the OS resolves it anyway.
    engine.executable =
        ctx.variable("GODOT_BIN").value_or(platform::defaultEngine());
    engine.engine_args = {"--path", *engine.project};
    engine.client_args = engine.engine_args;
  } else {
    engine.executable =
        paths::join(package.package, "Contents/MacOS/KestruneEngine");
    engine.engine_args = {"--main-pack",
                          paths::join(package.resources, "server.pck")};
    engine.client_args = {"--main-pack",
                          paths::join(package.resources, "Kestrune_Beta.pck")};
  }
  return engine;
}

void checkGamePack(const std::string& pack) {
  try {
    // Opened as every file of the save is read: never blocking on a pipe,
    // a link followed only to a regular file.
    fm::openForReading(pack);
  } catch (const LaunchError& error) {
    if (error.kind == ErrorKind::kMissing) {
      fail("Game pack is missing: " + pack);
    }
    throw;
  }
}

EngineLocation locateEngine(const Context& ctx,
                            const platform::PackageFolders& package) {
  EngineLocation engine = chooseEngine(ctx, package);
  if (!fm::isExecutableFile(engine.executable)) {
    fail("Godot runtime is missing: " + engine.executable);
  }
  // Before anything of the save changes: without its pack the engine shows
  // only a dialog of its own, and a client's missing pack would otherwise
  // end in a ready line and status 0.
  if (!engine.project) {
    checkGamePack(engine.engine_args.at(1));
    checkGamePack(engine.client_args.at(1));
  }
  return engine;
}

}  // namespace kestrune
