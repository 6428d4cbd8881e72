// The Kestrune Beta launcher: runs the launch sequence once and exits, leaving
// the local profile service and the game clients running.
#include <exception>
#include <iostream>
#include <new>

#include "base/context.h"
#include "base/error.h"
#include "launcher/launch.h"
#include "launcher/report.h"
#include "launcher/status.h"
#include "launcher/usage.h"
#include "platform/process_state.h"

extern char** environ;

int main(int argc, char** argv) {
  const kestrune::Context ctx = kestrune::makeContext(argc, argv, environ);
  try {
    // Before anything is opened, so that no file takes the number of a
    // closed standard descriptor.
    kestrune::platform::openStandardDescriptors();
    kestrune::platform::ignoreBrokenPipes();
    kestrune::platform::ignoreFileSizeLimit();

    // Questions, answered before anything else happens.
    if (ctx.flag("--help")) {
      std::cout << kestrune::usageText() << std::flush;
      return 0;
    }
    if (ctx.flag("--version")) {
      std::cout << kestrune::versionLine() << std::endl;
      return 0;
    }
    if (ctx.flag("--status")) {
      kestrune::printStatus(ctx, std::cout);
      return 0;
    }

    kestrune::platform::catchInterruptions();
    kestrune::runLaunchSequence(ctx, std::cout);
    return 0;
  } catch (const kestrune::LaunchError& error) {
    // Whoever sent the signal is not waiting for a dialog.
    kestrune::reportFailure(ctx, error,
                            error.kind != kestrune::ErrorKind::kInterrupted);
  } catch (const std::bad_alloc&) {
    kestrune::reportOutOfMemory(ctx);
  } catch (const std::exception& error) {
    kestrune::reportFailure(ctx, error, true);
  } catch (...) {
    kestrune::reportUnexpected(ctx);
  }
  return 1;
}
