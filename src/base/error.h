// The launcher's own failures, and the way platform failures are raised.
#ifndef KESTRUNE_BASE_ERROR_H_
#define KESTRUNE_BASE_ERROR_H_

#include <exception>
#include <string>

namespace kestrune {

// A failure the launcher detects itself. `description` is a finished sentence
// for the player: what happened and what was preserved.
class LaunchError : public std::exception {
 public:
  explicit LaunchError(std::string text) : description(std::move(text)) {}
  const char* what() const noexcept override { return description.c_str(); }

  std::string description;
};

// A launch that SIGINT, SIGTERM or SIGHUP stopped at a safe point. Reported
// like any other failure, but without the alert: whoever sent the signal is
// not waiting for a dialog.
class LaunchInterrupted : public LaunchError {
 public:
  explicit LaunchInterrupted(const std::string& signal_name)
      : LaunchError("The launch was interrupted by " + signal_name + ".") {}
};

[[noreturn]] void fail(const std::string& message);

// Throws std::system_error for the current errno. `what` names the operation
// and the path, e.g. "Could not open /a/b", so the report says where.
[[noreturn]] void failWithErrno(const std::string& what);

}  // namespace kestrune

#endif  // KESTRUNE_BASE_ERROR_H_
