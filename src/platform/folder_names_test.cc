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

int openFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TEST(FolderNames, ListsEveryNameOnceWithoutTheDots) {
  const testing::ScratchFolder scratch;
  const int empty = openFolder(scratch.root());
  ASSERT_GE(empty, 0);
  std::vector<std::string> names = {"kept"};
  ASSERT_TRUE(folderNames(empty, names));
  EXPECT_EQ(names, std::vector<std::string>{"kept"});  // added to, not reset
  ::close(empty);

  // Far more than one read of the kernel's entries, of every length.
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    std::string name = std::to_string(i) + "." + std::string(i % 200, 'n');
    if (i % 3 == 0) {
      ASSERT_EQ(::mkdir(scratch.path(name).c_str(), 0700), 0);
    } else {
      scratch.put(name, "");
    }
    expected.push_back(name);
  }
  ASSERT_EQ(::symlink("nowhere", scratch.path(".link").c_str()), 0);
  expected.emplace_back(".link");
  const int fd = openFolder(scratch.root());
  ASSERT_GE(fd, 0);
  names.clear();
  ASSERT_TRUE(folderNames(fd, names));
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // The descriptor stays open, and stands at the end.
  names.clear();
  EXPECT_TRUE(folderNames(fd, names));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(::close(fd), 0);
}

TEST(FolderNames, FailsOnWhatIsNoFolder) {
  const testing::ScratchFolder scratch;
  const int file =
      ::open(scratch.put("file", "text").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  std::vector<std::string> names;
  errno = 0;
  EXPECT_FALSE(folderNames(file, names));
  EXPECT_EQ(errno, ENOTDIR);
  ::close(file);
  errno = 0;
  EXPECT_FALSE(folderNames(-1, names));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace kestrune::platform
