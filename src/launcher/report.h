// The failure report: one line on the error stream, and an alert when the
// player did not start the launcher from a terminal.
#ifndef KESTRUNE_LAUNCHER_REPORT_H_
#define KESTRUNE_LAUNCHER_REPORT_H_

#include <exception>
#include <string>

#include "base/context.h"

namespace kestrune {

// "Kestrune Beta: " followed by the error's own text.
std::string reportLine(const std::exception& error);

// Writes the line to standard error and shows the alert unless "--no-ui" is
// given or standard error is a terminal.
void reportFailure(const Context& ctx, const std::string& line);

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_REPORT_H_
