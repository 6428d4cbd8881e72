// What the launcher prints: the ready line on success, and the failure
// report, one line on the error stream and an alert when the player did not
// start the launcher from a terminal. Each stays one line whatever the paths
// in it hold.
#ifndef KESTRUNE_LAUNCHER_REPORT_H_
#define KESTRUNE_LAUNCHER_REPORT_H_

#include <exception>
#include <string>

#include "base/context.h"
#include "launcher/port.h"
#include "save/layout.h"

namespace kestrune {

// "Kestrune Beta local profiles ready: {server_url}. Saves: {game_folder}",
// the folder with its control characters escaped; no newline.
std::string readyLine(const Port& port, const SaveTree& save);

// "Kestrune Beta: " followed by the error's own text, with its control
// characters and bytes that are not UTF-8 escaped.
std::string reportLine(const std::exception& error);

// The line the report prints for `failure`, as main's handlers choose it:
// reportLine for an error, the fixed lines of reportOutOfMemory and of
// reportUnexpected for a lack of memory and for a failure of no known type.
std::string failureLine(const std::exception_ptr& failure);

// Writes the line to standard error and shows the alert when `alert` holds,
// unless "--no-ui" is given or standard error is a terminal.
void reportFailure(const Context& ctx, const std::string& line, bool alert);
// The same for `error`'s line; when no memory is left for it, the line of
// reportOutOfMemory.
void reportFailure(const Context& ctx, const std::exception& error,
                   bool alert) noexcept;

// A fixed line (and the alert) for a launch that ran out of memory, written
// without allocating; the alert is skipped when it cannot be had either.
void reportOutOfMemory(const Context& ctx) noexcept;
// A fixed line (and the alert) for a failure of no known type.
void reportUnexpected(const Context& ctx) noexcept;

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_REPORT_H_
