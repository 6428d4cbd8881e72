// The kind of failure a call ends with, for tests that check how a failure
// is classified rather than only that one happened.
#ifndef KESTRUNE_TESTS_SUPPORT_ERROR_KIND_H_
#define KESTRUNE_TESTS_SUPPORT_ERROR_KIND_H_

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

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

// Whether `action` fails with a LaunchError of `kind` whose description
// begins with `message` (the whole description when `message` is all of it),
// for EXPECT_TRUE: a call that returns fails the expectation, and so does
// any other exception, which passes through.
template <class Action>
::testing::AssertionResult failsWith(Action&& action, ErrorKind kind,
                                     const std::string& message = "") {
  try {
    action();
  } catch (const LaunchError& error) {
    if (error.kind != kind) {
      return ::testing::AssertionFailure()
             << "failed as " << kindName(error.kind) << ", not "
             << kindName(kind) << ": " << error.description;
    }
    if (error.description.compare(0, message.size(), message) != 0) {
      return ::testing::AssertionFailure()
             << "failed with \"" << error.description << "\", not \"" << message
             << "\"";
    }
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "returned instead of failing as " << kindName(kind);
}

}  // namespace testing
}  // namespace kestrune

#endif  // KESTRUNE_TESTS_SUPPORT_ERROR_KIND_H_
