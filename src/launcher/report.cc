#include "launcher/report.h"

#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace kestrune {

std::string reportLine(const std::exception& error) {
  return std::string("Kestrune Beta: ") + error.what();
}

void reportFailure(const Context& ctx, const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  if (!ctx.flag("--no-ui") && ::isatty(STDERR_FILENO) == 0) {
    platform::showAlert("Kestrune Beta could not start", line, ctx.env);
  }
}

}  // namespace kestrune
