/*
 * Checks folderNames against real folders built in a ScratchFolder and opened through Open, which
 * closes the descriptor at scope end. One test covers an empty folder, then a folder of 601
 * entries listed and compared as sorted lists, then a second call on the same descriptor. The
 * other covers the errno left by a plain file and by a bad descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_folder.h"

namespace kestrune::platform {
namespace {

// A descriptor, closed when this goes.
class Open {
 public:
  Open(const std::string& path, int flags)
      : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Open() {
    if (fd_ >= 0) ::close(fd_);
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(FolderNames, ListsEveryNameOnceWithoutTheDots) {
  const testing::ScratchFolder scratch;
  {
    const Open empty(scratch.root(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(empty.get(), 0);
    std::vector<std::string> names = {"kept"};
    ASSERT_TRUE(folderNames(empty.get(), names));
    // Added to, not replaced.
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
  }

  // Far more than one read of the kernel's entries, of every length.
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    // The number keeps names distinct and the tail varies their length: 0 gives "0." and 599 gives
    // "599." with 199 letters, 203 bytes in all. Every third entry is a folder.
    std::string name = std::to_string(i) + "." + std::string(i % 200, 'n');
    if (i % 3 == 0) {
      ASSERT_EQ(::mkdir(scratch.path(name).c_str(), 0700), 0);
    } else {
      scratch.put(name, "");
    }
    expected.push_back(name);
  }
  // A dangling link whose name starts with a dot: it must be listed, since only the exact names
  // "." and ".." are left out.
  ASSERT_EQ(::symlink("nowhere", scratch.path(".link").c_str()), 0);
  expected.emplace_back(".link");
  const Open folder(scratch.root(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder.get(), 0);
  std::vector<std::string> names;
  ASSERT_TRUE(folderNames(folder.get(), names));
  // A folder gives its names in no promised order, so both lists are sorted; a name listed twice
  // would still show.
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // The descriptor stays open, and stands at the end.
  names.clear();
  EXPECT_TRUE(folderNames(folder.get(), names));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(::fcntl(folder.get(), F_GETFD), FD_CLOEXEC);
}

TEST(FolderNames, FailsOnWhatIsNoFolder) {
  const testing::ScratchFolder scratch;
  const Open file(scratch.put("file", "text"), O_RDONLY);
  ASSERT_GE(file.get(), 0);
  std::vector<std::string> names;
  // Cleared so that a value left by an earlier call cannot pass for this one's.
  errno = 0;
  EXPECT_FALSE(folderNames(file.get(), names));
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_FALSE(folderNames(-1, names));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace kestrune::platform
