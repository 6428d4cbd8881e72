#include "launcher/engine.h"

#include "base/error.h"
#include "files/file_manager.h"

namespace kestrune {

EngineLocation chooseEngine(const Context& ctx,
                            const platform::PackageFolders& package) {
  EngineLocation engine;
  if (const auto project = ctx.option("--project")) {
    engine.project = paths::standardize(*project);
    // GODOT_BIN is used as given; a relative value is relative to the
    // working directory, which is how the OS resolves it anyway.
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

EngineLocation locateEngine(const Context& ctx,
                            const platform::PackageFolders& package) {
  EngineLocation engine = chooseEngine(ctx, package);
  if (!fm::isExecutableFile(engine.executable)) {
    fail("Godot runtime is missing: " + engine.executable);
  }
  return engine;
}

}  // namespace kestrune
