#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>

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

// EAGAIN from a file is a would-block: the file would hold the launch, and
// nothing of the launcher's own is short.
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
      {ENFILE, ErrorKind::kResource}, {ENOBUFS, ErrorKind::kResource},
      {EAGAIN, ErrorKind::kIo},       {ENOLCK, ErrorKind::kIo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kindOfErrno(c.code), c.kind);
    EXPECT_TRUE(testing::failsWith(
        [&] {
          errno = c.code;
          failWithErrno("Could not open /a/b");
        },
        c.kind, "Could not open /a/b: "));
    errno = c.code;
    const LaunchError error = [] {
      try {
        failWithErrno("Could not open /a/b");
      } catch (const LaunchError& e) {
        return e;
      }
    }();
    EXPECT_EQ(error.code, c.code);
  }
}

TEST(ErrorKind, DescriptionsAreTheSentenceOrThePlatformsOwn) {
  EXPECT_TRUE(testing::failsWith(
      [] {
        errno = ENOENT;
        failWithErrno("Could not open /a/b");
      },
      ErrorKind::kMissing, "Could not open /a/b: No such file or directory"));
  try {
    errno = ENOENT;
    failWithErrno("Could not open /a/b");
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.code, ENOENT);
    EXPECT_STREQ(e.what(), e.description.c_str());
  }
  EXPECT_TRUE(testing::failsWith(
      [] { fail("Port 1 belongs to another service or save."); },
      ErrorKind::kLaunch, "Port 1 belongs to another service or save."));
  EXPECT_TRUE(testing::failsWith([] { failInterrupted("SIGTERM"); },
                                 ErrorKind::kInterrupted,
                                 "The launch was interrupted by SIGTERM."));
  // The caller's kind for an errno that means something else there.
  EXPECT_TRUE(testing::failsWith(
      [] { failWithCode(EAGAIN, "Could not start /e", ErrorKind::kResource); },
      ErrorKind::kResource, "Could not start /e: Resource temporarily"));
}

// Out of memory inside an action becomes the platform's ENOMEM naming the
// file; what the action returns, or any other failure, passes untouched.
TEST(ErrorKind, OutOfMemoryBecomesENOMEMNamingTheFile) {
  EXPECT_TRUE(testing::failsWith(
      [] {
        namingOutOfMemory("Could not read /s/a.json",
                          []() -> int { throw std::bad_alloc(); });
      },
      ErrorKind::kResource,
      "Could not read /s/a.json: Cannot allocate memory"));
  EXPECT_EQ(namingOutOfMemory("Could not read /s/a.json", [] { return 7; }), 7);
  EXPECT_TRUE(testing::failsWith(
      [] {
        namingOutOfMemory("Could not read /s/a.json",
                          [] { fail(ErrorKind::kMalformed, "Invalid JSON"); });
      },
      ErrorKind::kMalformed, "Invalid JSON"));
}

}  // namespace
}  // namespace kestrune
