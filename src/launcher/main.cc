// The Kestrune Beta launcher: runs the launch sequence once and exits, leaving
// the local profile service and the game clients running.
//
// Its output goes through the C library's streams alone: a translation unit
// that includes <iostream> makes every start set up the standard C++ streams
// and their locale first, which is a good part of a quick run's time.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "launcher/launch.h"
#include "launcher/output.h"
#include "launcher/report.h"
#include "launcher/status.h"
#include "launcher/stop_service.h"
#include "launcher/usage.h"
#include "platform/process_state.h"

// glibc's <unistd.h> declares it; the one of macOS does not.
#if !defined(__GLIBC__)
extern char** environ;
#endif

int main(int argc, char** argv) {
  const kestrune::Context ctx = kestrune::makeContext(argc, argv, environ);
  try {
    // Before anything is opened, so that no file takes the number of a
    // closed standard descriptor.
    kestrune::platform::openStandardDescriptors();
    kestrune::platform::ignoreBrokenPipes();
    kestrune::platform::ignoreFileSizeLimit();

    // A person at a terminal who mistypes an option is told so before
    // anything happens; a desktop or a store's client may add arguments of
    // its own, which are ignored.
    if (::isatty(STDERR_FILENO) != 0) {
      if (const auto unknown = kestrune::unknownOption(ctx.args)) {
        kestrune::writeText(stderr,
                            kestrune::unknownOptionLine(*unknown) + '\n');
        return kestrune::kUsageStatus;
      }
    }

    // Questions, answered before anything else happens.
    if (kestrune::optionGiven(ctx, "--help")) {
      kestrune::writeText(stdout, kestrune::usageText());
      return 0;
    }
    if (kestrune::optionGiven(ctx, "--version")) {
      kestrune::writeText(stdout, kestrune::versionLine() + '\n');
      return 0;
    }
    if (ctx.flag("--status")) {
      kestrune::FileOutput buffer(stdout);
      std::ostream out(&buffer);
      kestrune::printStatus(ctx, out);
      return 0;
    }

    kestrune::platform::catchInterruptions();
    if (ctx.flag("--stop-service")) {
      kestrune::writeText(stdout, kestrune::stopThisSavesService(ctx) + '\n');
      return 0;
    }
    kestrune::runLaunchSequence(ctx, stdout);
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
