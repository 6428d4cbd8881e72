// The kind of failure a call ends with, for tests that check how a failure
// is classified rather than only that one happened.
#ifndef KESTRUNE_TESTS_SUPPORT_ERROR_KIND_H_
#define KESTRUNE_TESTS_SUPPORT_ERROR_KIND_H_

#include <optional>
#include <ostream>

#include "base/error.h"

namespace kestrune {

// GoogleTest prints a kind by its name.
inline void PrintTo(ErrorKind kind, std::ostream* out) {
  *out << kindName(kind);
}

namespace testing {

// The kind of the LaunchError that `action` throws, or nothing when it
// returns. Any other exception passes through and fails the test.
template <class Action>
std::optional<ErrorKind> failureKind(Action&& action) {
  try {
    action();
  } catch (const LaunchError& error) {
    return error.kind;
  }
  return std::nullopt;
}

}  // namespace testing
}  // namespace kestrune

#endif  // KESTRUNE_TESTS_SUPPORT_ERROR_KIND_H_
