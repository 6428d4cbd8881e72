#include "launcher/report.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "base/unicode.h"
#include "platform/platform.h"

namespace kestrune {

namespace {

constexpr const char* kAlertTitle = "Kestrune Beta could not start";

// Lines ready before they are needed: when memory has run out there may be
// none for building one.
constexpr const char kOutOfMemoryLine[] =
    "Kestrune Beta: The launcher ran out of memory and stopped. A file it "
    "was rewriting was left as it was.";
constexpr const char kUnexpectedLine[] =
    "Kestrune Beta: An unexpected error stopped the launch.";

// Writes `text` and a newline to the error stream without allocating.
void writeLine(const char* text) noexcept {
  // The error stream is the report's last resort; a failure to write to it
  // has nowhere to go.
  (void)std::fputs(text, stderr);
  (void)std::fputc('\n', stderr);
  (void)std::fflush(stderr);
}

bool alertWanted(const Context& ctx) {
  return !ctx.flag("--no-ui") && ::isatty(STDERR_FILENO) == 0;
}

// The alert after a line already written, which stays the report should
// there still be no memory for the dialog.
void alertAfterLine(const Context& ctx, const char* line) noexcept {
  try {
    if (alertWanted(ctx)) platform::showAlert(kAlertTitle, line, ctx.env);
  } catch (const std::bad_alloc&) {
    // The error stream holds the report.
  }
}

}  // namespace

std::string readyLine(const Port& port, const SaveTree& save) {
  return "Kestrune Beta local profiles ready: " + port.server_url +
         ". Saves: " + printable(save.game_folder);
}

std::string reportLine(const std::exception& error) {
  // Escaped as a whole: a path reaches the line through the launcher's own
  // messages and the platform's alike.
  return "Kestrune Beta: " + printable(error.what());
}

std::string failureLine(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return kOutOfMemoryLine;
  } catch (const std::exception& error) {
    return reportLine(error);
  } catch (...) {
    return kUnexpectedLine;
  }
}

void reportFailure(const Context& ctx, const std::string& line, bool alert) {
  writeLine(line.c_str());
  if (alert && alertWanted(ctx))
    platform::showAlert(kAlertTitle, line, ctx.env);
}

void reportFailure(const Context& ctx, const std::exception& error,
                   bool alert) noexcept {
  try {
    reportFailure(ctx, reportLine(error), alert);
  } catch (const std::bad_alloc&) {
    reportOutOfMemory(ctx);
  }
}

void reportOutOfMemory(const Context& ctx) noexcept {
  writeLine(kOutOfMemoryLine);
  alertAfterLine(ctx, kOutOfMemoryLine);
}

void reportUnexpected(const Context& ctx) noexcept {
  writeLine(kUnexpectedLine);
  alertAfterLine(ctx, kUnexpectedLine);
}

}  // namespace kestrune
