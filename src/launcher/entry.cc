#include "launcher/entry.h"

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

namespace kestrune {

namespace {

int answerOrLaunch(const Context& ctx, const LaunchBounds& bounds) {
  // A person at a terminal who mistypes an option is told so before
  // anything happens; a desktop or a store's client may add arguments of
  // its own, which are ignored.
  if (::isatty(STDERR_FILENO) != 0) {
    if (const auto unknown = unknownOption(ctx.args)) {
      writeText(stderr, unknownOptionLine(*unknown) + '\n');
      return kUsageStatus;
    }
  }

  // Questions, answered before anything else happens.
  if (optionGiven(ctx, "--help")) {
    writeText(stdout, usageText());
    return 0;
  }
  if (optionGiven(ctx, "--version")) {
    writeText(stdout, versionLine() + '\n');
    return 0;
  }
  if (ctx.flag("--status")) {
    FileOutput buffer(stdout);
    std::ostream out(&buffer);
    printStatus(ctx, out);
    return 0;
  }

  platform::catchInterruptions();
  if (ctx.flag("--stop-service")) {
    writeText(stdout, stopThisSavesService(ctx) + '\n');
    return 0;
  }
  runLaunchSequence(ctx, stdout, bounds);
  return 0;
}

}  // namespace

int runLauncher(int argc, const char* const* argv, const char* const* envp,
                const LaunchBounds& bounds) noexcept {
  // Built inside the handling below: the snapshot is the run's first
  // allocation, and running out of memory there gets the same one line as
  // anywhere else. Until it is built the context is empty (its construction
  // allocates nothing), and a report from an empty one knows of no display
  // and shows no alert.
  Context ctx;
  try {
    // Before anything is opened, so that no file takes the number of a
    // closed standard descriptor.
    platform::openStandardDescriptors();
    platform::ignoreBrokenPipes();
    platform::ignoreFileSizeLimit();
    ctx = makeContext(argc, argv, envp);
    return answerOrLaunch(ctx, bounds);
  } catch (const LaunchError& error) {
    // Whoever sent the signal is not waiting for a dialog.
    reportFailure(ctx, error, error.kind != ErrorKind::kInterrupted);
  } catch (const std::bad_alloc&) {
    reportOutOfMemory(ctx);
  } catch (const std::exception& error) {
    reportFailure(ctx, error, true);
  } catch (...) {
    reportUnexpected(ctx);
  }
  return 1;
}

int runLauncher(int argc, const char* const* argv,
                const char* const* envp) noexcept {
  return runLauncher(argc, argv, envp, LaunchBounds{});
}

}  // namespace kestrune
