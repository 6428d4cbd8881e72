#include "files/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "files/atomic_file.h"
#include "files/json_document.h"
#include "files/lock.h"
#include "files/logs.h"
#include "files/open_file.h"
#include "support/error_kind.h"
#include "support/files.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

using testing::ScratchFolder;

// Fails the first call of one kind with a chosen errno; the calls of the
// other kinds, and later ones of that kind, go through. It also makes the
// looks that come after a failure fail with another errno, so that a caller
// that reads errno late reports the wrong reason.
class FailFirst : public fm::ForwardingFileSystem {
 public:
  FailFirst(fm::Call call, int error)
      : ForwardingFileSystem(fm::posixFileSystem()),
        call_(call),
        error_(error) {}

  bool fired() const { return fired_; }

  int open(const char* path, int flags, mode_t mode) override {
    if (fire(fm::Call::kOpen)) return -1;
    return target().open(path, flags, mode);
  }
  int fstat(int fd, struct stat* st) override {
    if (fire(fm::Call::kFstat)) return -1;
    return target().fstat(fd, st);
  }
  int lstat(const char* path, struct stat* st) override {
    if (fired_) {
      errno = ELOOP;  // a look after the failure, with a reason of its own
      return -1;
    }
    return target().lstat(path, st);
  }
  int setStatusFlags(int fd, int flags) override {
    if (fire(fm::Call::kSetStatusFlags)) return -1;
    return target().setStatusFlags(fd, flags);
  }
  int fchmod(int fd, mode_t mode) override {
    if (fire(fm::Call::kFchmod)) return -1;
    return target().fchmod(fd, mode);
  }
  int fsync(int fd) override {
    if (fire(fm::Call::kSync)) return -1;
    return target().fsync(fd);
  }
  int close(int fd) override {
    const int result = target().close(fd);  // the descriptor goes anyway
    if (fire(fm::Call::kClose)) return -1;
    if (fired_) errno = EBADF;  // a close after the failure
    return result;
  }
  int rename(const char* from, const char* to) override {
    if (fire(fm::Call::kRename)) return -1;
    return target().rename(from, to);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (fire(fm::Call::kWrite)) return -1;
    return target().write(fd, data, size);
  }

 private:
  bool fire(fm::Call call) {
    if (fired_ || call != call_) return false;
    fired_ = true;
    errno = error_;
    return true;
  }

  fm::Call call_;
  int error_;
  bool fired_ = false;
};

// Every way of opening a file of the save fails with the reason of the call
// that failed, naming the file, and never hands back a closed descriptor.
TEST(FileSystemSeam, AFailedOpenTellsTheReasonOfTheCallThatFailed) {
  struct Case {
    fm::Call call;
    int error;
  };
  const Case cases[] = {
      {fm::Call::kOpen, EACCES},  {fm::Call::kOpen, EMFILE},
      {fm::Call::kFstat, EIO},    {fm::Call::kSetStatusFlags, EBADF},
      {fm::Call::kFchmod, EPERM},
  };
  struct Opener {
    const char* what;
    void (*open)(const std::string& path);
  };
  const Opener openers[] = {
      {"reading", [](const std::string& p) { (void)fm::openForReading(p); }},
      {"changing", [](const std::string& p) { (void)fm::openForChanging(p); }},
      {"log", [](const std::string& p) { (void)fm::openLog(p); }},
  };
  for (const Opener& opener : openers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(opener.what) + " " +
                   std::string(fm::callName(c.call)) + " " +
                   std::to_string(c.error));
      ScratchFolder dir;
      const std::string path = dir.put("service.log", "line\n");
      FailFirst failing(c.call, c.error);
      std::optional<LaunchError> failure;
      {
        const fm::ScopedFileSystem installed(failing);
        try {
          opener.open(path);
        } catch (const LaunchError& error) {
          failure = error;
        }
      }
      if (!failing.fired()) continue;  // an opener that makes no such call
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->code, c.error) << failure->what();
      EXPECT_EQ(failure->kind, kindOfErrno(c.error)) << failure->what();
      EXPECT_NE(failure->description.find(path), std::string::npos)
          << failure->what();
    }
  }
}

// The lock file's open keeps its own promise: an invalid descriptor with
// the reason in errno, for the lock's own sentence.
TEST(FileSystemSeam, TheLockFileOpenNamesTheFileAndTheReason) {
  ScratchFolder dir;
  FailFirst failing(fm::Call::kOpen, EROFS);
  const fm::ScopedFileSystem installed(failing);
  const std::string path = dir.path("launcher.lock");
  EXPECT_TRUE(testing::failsWith([&] { (void)fm::openLockFile(path); },
                                 ErrorKind::kIo,
                                 "Could not open " + path +
                                     ": Read-only file system"));
}

// A document write that fails at any step leaves the document as it was and
// nothing beside it, and says which step and file.
TEST(FileSystemSeam, AFailedDocumentWriteLeavesTheOldDocumentAlone) {
  struct Case {
    fm::Call call;
    int error;
    const char* sentence;
  };
  const Case cases[] = {
      {fm::Call::kOpen, ENOSPC, "Could not create a file beside "},
      {fm::Call::kFchmod, EPERM, "Could not protect "},
      {fm::Call::kWrite, ENOSPC, "Could not write "},
      {fm::Call::kSync, EIO, "Could not flush "},
      {fm::Call::kClose, EIO, "Could not write "},
      {fm::Call::kRename, EXDEV, "Could not replace "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fm::callName(c.call));
    ScratchFolder dir;
    const std::string path = dir.put("seed.json", "{\"version\": 1}");
    FailFirst failing(c.call, c.error);
    std::optional<LaunchError> failure;
    {
      const fm::ScopedFileSystem installed(failing);
      try {
        document::write(path, Json{{"version", 2}});
      } catch (const LaunchError& error) {
        failure = error;
      }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, c.error) << failure->what();
    EXPECT_EQ(failure->description.rfind(c.sentence, 0), 0u) << failure->what();
    EXPECT_EQ(dir.get("seed.json"), "{\"version\": 1}");
    EXPECT_EQ(testing::folderNames(dir.root()),
              std::vector<std::string>{"seed.json"});
  }
}

// Writes that take a few bytes at a time, or are interrupted before any,
// still write the whole document; a write that takes nothing and gives no
// reason ends the write rather than asking again for ever.
class Trickle : public fm::ForwardingFileSystem {
 public:
  explicit Trickle(std::size_t most)
      : ForwardingFileSystem(fm::posixFileSystem()), most_(most) {}
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (most_ == 0) return 0;
    if (interrupt_ = !interrupt_; interrupt_) {
      errno = EINTR;
      return -1;
    }
    return target().write(fd, data, size < most_ ? size : most_);
  }

 private:
  std::size_t most_;
  bool interrupt_ = false;
};

TEST(FileSystemSeam, ShortAndInterruptedWritesAreCarriedOn) {
  ScratchFolder dir;
  const std::string path = dir.path("seed.json");
  Json document = Json::object();
  for (int i = 0; i < 200; ++i) document["key" + std::to_string(i)] = i;
  Trickle trickle(3);
  {
    const fm::ScopedFileSystem installed(trickle);
    document::write(path, document);
  }
  EXPECT_EQ(document::read(path), document);

  Trickle stuck(0);
  const fm::ScopedFileSystem installed(stuck);
  try {
    document::write(path, Json{{"version", 2}});
    FAIL() << "a write that took nothing succeeded";
  } catch (const LaunchError& error) {
    EXPECT_EQ(error.code, EIO) << error.what();
  }
}

// A descriptor of the save is closed through the file system installed, and
// the one before comes back when a test's goes.
TEST(FileSystemSeam, InstallationsNestAndDescriptorsCloseThroughThem) {
  class CountCloses : public fm::ForwardingFileSystem {
   public:
    CountCloses() : ForwardingFileSystem(fm::posixFileSystem()) {}
    int close(int fd) override {
      ++closes;
      return target().close(fd);
    }
    int closes = 0;
  };
  CountCloses outer;
  CountCloses inner;
  EXPECT_EQ(&fm::fileSystem(), &fm::posixFileSystem());
  {
    const fm::ScopedFileSystem first(outer);
    {
      const fm::ScopedFileSystem second(inner);
      EXPECT_EQ(&fm::fileSystem(), &inner);
      ScratchFolder dir;
      (void)fm::openForReading(dir.put("profile.json", "{}"));
    }
    EXPECT_EQ(&fm::fileSystem(), &outer);
  }
  EXPECT_EQ(&fm::fileSystem(), &fm::posixFileSystem());
  EXPECT_EQ(inner.closes, 1);
  EXPECT_EQ(outer.closes, 0);
}

}  // namespace
}  // namespace kestrune
