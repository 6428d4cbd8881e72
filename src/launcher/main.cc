// The Kestrune Beta launcher: runs the launch sequence once and exits, leaving
// the local profile service and the game clients running.
#include <exception>
#include <iostream>

#include "base/context.h"
#include "launcher/launch.h"
#include "launcher/report.h"

extern char** environ;

int main(int argc, char** argv) {
  const kestrune::Context ctx = kestrune::makeContext(argc, argv, environ);
  std::string line;
  try {
    kestrune::runLaunchSequence(ctx, std::cout);
    return 0;
  } catch (const std::exception& error) {
    line = kestrune::reportLine(error);
  } catch (...) {
    line = "Kestrune Beta: An unexpected error stopped the launch.";
  }
  kestrune::reportFailure(ctx, line);
  return 1;
}
