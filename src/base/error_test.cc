/*
 * Checks how errors are classified and worded. The first test builds a LaunchError of each kind
 * and asks allowsFallback; the other two call the throwing helpers and inspect what they catch, so
 * the kind, the errno and the text are read from the thrown object itself.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/error_kind.h"

namespace kestrune {
namespace {

// Which failures of a read let a copy or record that may stand in for the
// file take its place, and which end the launch.
TEST(ErrorKind, OnlyMissingOrDamagedContentFallsBack) {
  // Every kind has a row here, and just two of the seven may fall back; a new kind needs a row of
  // its own.
  const struct {
    ErrorKind kind;
    bool falls_back;
  } cases[] = {
      {ErrorKind::kMissing, true},      {ErrorKind::kMalformed, true},
      {ErrorKind::kLaunch, false},      {ErrorKind::kUnsafe, false},
      {ErrorKind::kIo, false},          {ErrorKind::kResource, false},
      {ErrorKind::kInterrupted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kindName(c.kind));
    EXPECT_EQ(allowsFallback(LaunchError(c.kind, "x")), c.falls_back);
  }
}

TEST(ErrorKind, PlatformFailuresAreClassifiedByErrno) {
  const struct {
    int code;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::kMissing},  {ENOTDIR, ErrorKind::kMissing},
      {EACCES, ErrorKind::kIo},       {EPERM, ErrorKind::kIo},
      {ENOSPC, ErrorKind::kIo},       {EFBIG, ErrorKind::kIo},
      {EIO, ErrorKind::kIo},          {EROFS, ErrorKind::kIo},
      {EISDIR, ErrorKind::kIo},       {EEXIST, ErrorKind::kIo},
      {ENOMEM, ErrorKind::kResource}, {EMFILE, ErrorKind::kResource},
      {ENFILE, ErrorKind::kResource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    try {
      // errno is set as the last step before the call, since other library calls may overwrite it.
      errno = c.code;
      failWithErrno("Could not open /a/b");
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_EQ(e.code, c.code);
    }
  }
}

TEST(ErrorKind, DescriptionsAreTheSentenceOrThePlatformsOwn) {
  try {
    errno = ENOENT;
    failWithErrno("Could not open /a/b");
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.description, "Could not open /a/b: No such file or directory");
    // what() gives the same text as the description, so a handler that knows only std::exception
    // still gets the whole sentence.
    EXPECT_STREQ(e.what(), e.description.c_str());
  }
  try {
    fail("Port 1 belongs to another service or save.");
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kLaunch);
    // The one-argument fail() has no errno to pass on, so the code keeps its default of 0.
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.description, "Port 1 belongs to another service or save.");
  }
  try {
    failInterrupted("SIGTERM");
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kInterrupted);
    EXPECT_EQ(e.description, "The launch was interrupted by SIGTERM.");
  }
}

}  // namespace
}  // namespace kestrune
