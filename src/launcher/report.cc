#include "launcher/report.h"

#include <unistd.h>

#include <cstdio>

#include "base/unicode.h"
#include "platform/platform.h"

namespace kestrune {

std::string readyLine(const Port& port, const SaveTree& save) {
  return "Kestrune Beta local profiles ready: " + port.server_url +
         ". Saves: " + printable(save.game_folder);
}

std::string reportLine(const std::exception& error) {
  // Escaped as a whole: a path reaches the line through the launcher's own
  // messages and the platform's alike.
  return "Kestrune Beta: " + printable(error.what());
}

void reportFailure(const Context& ctx, const std::string& line, bool alert) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  if (alert && !ctx.flag("--no-ui") && ::isatty(STDERR_FILENO) == 0) {
    platform::showAlert("Kestrune Beta could not start", line, ctx.env);
  }
}

}  // namespace kestrune
