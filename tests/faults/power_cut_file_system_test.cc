// The power-cut file system leaves what the strict POSIX reading promises,
// no more and no less: the loops over it are only as good as that.
#include "faults/power_cut_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/files.h"

namespace kestrune::faults {
namespace {

namespace fs = std::filesystem;
using testing::pathExists;
using testing::readFile;
using testing::writeFile;

// Gives each test a temporary root holding one old file, which a cut must leave intact, and an
// empty shadow folder.
class PowerCutTest : public ::testing::Test {
 protected:
  PowerCutTest() {
    std::string pattern =
        (fs::temp_directory_path() / "kestrune-power-cut-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer. A
    // throw stops the test here, as a fatal assertion cannot be used in a constructor.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp");
    top_ = pattern;
    fs::create_directories(top_ + "/root/old");
    // Beside the root and not in it: inside, cut() would treat the copies as part of the tree.
    fs::create_directories(top_ + "/shadow");
    writeFile(root() + "/old/kept.json", "old");
  }
  ~PowerCutTest() override { fs::remove_all(top_); }

  std::string root() const { return top_ + "/root"; }
  std::string shadow() const { return top_ + "/shadow"; }

  // Writes `text` to a new file at `path` through `disk`, flushing it when
  // `flush` holds.
  static void create(PowerCutFileSystem& disk, const std::string& path,
                     const std::string& text, bool flush) {
    // O_EXCL makes sure the file is a new one, with an inode the disk has no durable size for.
    const int fd = disk.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // A fatal assertion returns only from this helper; the case that called it goes on.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(disk.write(fd, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    if (flush) {
      ASSERT_EQ(disk.fsync(fd), 0);
    }
    disk.close(fd);
  }
  // An fsync on a folder's descriptor is what makes its names durable; flushing the files in it
  // does not.
  static void flushFolder(PowerCutFileSystem& disk, const std::string& path) {
    const int fd = disk.open(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(disk.fsync(fd), 0);
    disk.close(fd);
  }

  std::string top_;
};

// One scenario: `act` runs while the power is on, `check` looks at the tree once cut() has
// restored it.
struct Case {
  const char* name;
  UnsyncedData unsynced;
  // Acts on the disk, with the test's root.
  std::function<void(PowerCutFileSystem&, const std::string&)> act;
  // What is left after the cut.
  std::function<void(const std::string&)> check;
};

TEST_F(PowerCutTest, LeavesWhatWasFlushedAndNothingElse) {
  const std::string data = "0123456789";
  const std::vector<Case> cases = {
      {"file and folder flushed", UnsyncedData::kDropped,
       [&](PowerCutFileSystem& disk, const std::string& r) {
         create(disk, r + "/new.json", data, true);
         flushFolder(disk, r);
       },
       [&](const std::string& r) {
         EXPECT_EQ(readFile(r + "/new.json"), data);
       }},
      {"file flushed, its folder not", UnsyncedData::kDropped,
       [&](PowerCutFileSystem& disk, const std::string& r) {
         create(disk, r + "/new.json", data, true);
       },
       [](const std::string& r) { EXPECT_FALSE(pathExists(r + "/new.json")); }},
      {"folder flushed, the file's data not", UnsyncedData::kDropped,
       [&](PowerCutFileSystem& disk, const std::string& r) {
         // The name is durable but the file has no flushed size, so it comes back with 0 bytes.
         create(disk, r + "/new.json", data, false);
         flushFolder(disk, r);
       },
       [](const std::string& r) { EXPECT_EQ(readFile(r + "/new.json"), ""); }},
      {"half of the unflushed data kept", UnsyncedData::kHalfKept,
       [&](PowerCutFileSystem& disk, const std::string& r) {
         // Nothing of the 10 bytes was flushed, so 0 + 10 / 2 = 5 of them stay.
         create(disk, r + "/new.json", data, false);
         flushFolder(disk, r);
       },
       [](const std::string& r) {
         EXPECT_EQ(readFile(r + "/new.json"), "01234");
       }},
      {"a new folder whose parent was not flushed", UnsyncedData::kDropped,
       [&](PowerCutFileSystem& disk, const std::string& r) {
         // The folder and its file are both flushed, yet the root's durable listing lacks the
         // folder's name, so the whole subtree goes.
         ASSERT_EQ(disk.mkdir((r + "/backups").c_str(), 0700), 0);
         create(disk, r + "/backups/copy.json", data, true);
         flushFolder(disk, r + "/backups");
       },
       [](const std::string& r) { EXPECT_FALSE(pathExists(r + "/backups")); }},
      {"a new folder, flushed with its parent", UnsyncedData::kDropped,
       [&](PowerCutFileSystem& disk, const std::string& r) {
         ASSERT_EQ(disk.mkdir((r + "/backups").c_str(), 0700), 0);
         create(disk, r + "/backups/copy.json", data, true);
         flushFolder(disk, r + "/backups");
         // This flush adds the folder's name to the root's durable listing, the one step the case
         // above leaves out.
         flushFolder(disk, r);
       },
       [&](const std::string& r) {
         EXPECT_EQ(readFile(r + "/backups/copy.json"), data);
       }},
      {"a rename over a file, its folder not flushed", UnsyncedData::kDropped,
       [&](PowerCutFileSystem& disk, const std::string& r) {
         // Flushing the new file's data does not save the rename: the durable listing of the
         // folder still ties the old name to the old inode.
         create(disk, r + "/old/aux", data, true);
         ASSERT_EQ(disk.rename((r + "/old/aux").c_str(),
                               (r + "/old/kept.json").c_str()),
                   0);
       },
       [](const std::string& r) {
         EXPECT_EQ(readFile(r + "/old/kept.json"), "old");
         EXPECT_FALSE(pathExists(r + "/old/aux"));
       }},
      {"a removal, its folder not flushed", UnsyncedData::kDropped,
       [](PowerCutFileSystem& disk, const std::string& r) {
         // The file's last name is gone, so its content can only come from the copy taken when the
         // disk was built.
         ASSERT_EQ(disk.unlink((r + "/old/kept.json").c_str()), 0);
       },
       [](const std::string& r) {
         EXPECT_EQ(readFile(r + "/old/kept.json"), "old");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    // The shadow must be emptied too: copies are named by inode and not replaced, so a reused
    // inode number could bring back a file of an earlier case.
    fs::remove_all(shadow());
    fs::create_directories(root() + "/old");
    fs::create_directories(shadow());
    writeFile(root() + "/old/kept.json", "old");
    // Built after the tree is laid out, because what exists at this point counts as durable. The
    // limit of 1000 is far above the few calls a case makes.
    PowerCutFileSystem disk(root(), shadow(), 1000, c.unsynced);
    c.act(disk, root());
    // Had the limit been reached, some call of the case could have failed and the check would
    // judge something else.
    ASSERT_FALSE(disk.powerWentOff());
    disk.cut();
    c.check(root());
    EXPECT_EQ(readFile(root() + "/old/kept.json"), "old");
  }
}

// With the limit at 2, the stat passes as call 1, the mkdir is the first to fail and the open,
// call 3, shows that the power stays off.
TEST_F(PowerCutTest, FromTheCutOnEveryCallFailsAndChangesNothing) {
  PowerCutFileSystem disk(root(), shadow(), 2, UnsyncedData::kDropped);
  struct stat st {};
  ASSERT_EQ(disk.stat(root().c_str(), &st), 0);  // call 1
  // Cleared so that the EIO below can only come from the failed mkdir.
  errno = 0;
  EXPECT_EQ(disk.mkdir((root() + "/late").c_str(), 0700), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(
      disk.open((root() + "/late.json").c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_TRUE(disk.powerWentOff());
  disk.cut();
  EXPECT_FALSE(pathExists(root() + "/late"));
  EXPECT_FALSE(pathExists(root() + "/late.json"));
  EXPECT_EQ(readFile(root() + "/old/kept.json"), "old");
}

}  // namespace
}  // namespace kestrune::faults
