/*
 * Checks readToEnd on files, a pipe, a folder and an empty Descriptor, and readKernelTable on a
 * missing path. The tests keep the descriptor's number so that isOpen can ask afterwards whether
 * readToEnd closed it.
 */
#include "platform/kernel_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/scratch_folder.h"

namespace kestrune::platform {
namespace {

// EBADF is the error for a number that is not open, so a failure with another error still counts
// as open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// More than one read's worth, with no two neighbouring blocks alike, so a
// block read twice or dropped shows.
std::string longText() {
  std::string text;
  // 100,000 bytes need at least seven reads into readToEnd's buffer of 16,384.
  for (int i = 0; text.size() < 100'000; ++i) text += std::to_string(i) + ",";
  return text;
}

TEST(ReadToEndTest, ReadsAFileWholeAndClosesIt) {
  const kestrune::testing::ScratchFolder folder;
  for (const std::string& text :
       {std::string(), std::string("1 2 3\n"), longText()}) {
    const std::string path = folder.put("table", text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::optional<std::string> read = readToEnd(Descriptor(fd));
    ASSERT_TRUE(read.has_value()) << text.size();
    EXPECT_EQ(*read, text);
    EXPECT_FALSE(isOpen(fd));
  }
}

TEST(ReadToEndTest, ReadsAPipeUntilItsWriterCloses) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string text = "0 1 2 3 4 5 6 7 8 9\n";
  ASSERT_EQ(::write(fds[1], text.data(), 10), 10);
  ASSERT_EQ(::write(fds[1], text.data() + 10, text.size() - 10),
            static_cast<ssize_t>(text.size() - 10));
  ::close(fds[1]);
  // The write end is closed by now, so the read after the 20 bytes returns 0; while it stayed
  // open, that read would wait.
  EXPECT_EQ(readToEnd(Descriptor(fds[0])), text);
  EXPECT_FALSE(isOpen(fds[0]));
}

TEST(ReadToEndTest, NothingWhenTheOpenOrAReadFails) {
  EXPECT_EQ(readToEnd(Descriptor()), std::nullopt);
  EXPECT_EQ(readKernelTable("/nonexistent/table"), std::nullopt);
  // A folder opens but cannot be read.
  const kestrune::testing::ScratchFolder folder;
  const int fd = ::open(folder.root().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(readToEnd(Descriptor(fd)), std::nullopt);
  // The failed read must close the descriptor too.
  EXPECT_FALSE(isOpen(fd));
}

}  // namespace
}  // namespace kestrune::platform
