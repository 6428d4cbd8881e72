#include "files/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/error.h"
#include "files/atomic_file.h"
#include "files/file_system.h"
#include "files/json_document.h"
#include "files/logs.h"
#include "support/entry_watch.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

using testing::ScratchFolder;

// Every change to a folder's entries is followed by a flush of that folder
// before the call returns: else a power cut can take a folder, or the new
// name of a file, that a later step already counts on.
TEST(FolderEntries, EveryChangedFolderIsFlushedBeforeTheCallReturns) {
  struct Case {
    const char* what;
    std::function<void(const ScratchFolder&)> prepare;
    std::function<void(const ScratchFolder&)> act;
  };
  const std::string aux = ".service.json.4242.0.17.tmp";
  const Case cases[] = {
      {"a chain of missing folders", [](const ScratchFolder&) {},
       [](const ScratchFolder& dir) {
         fm::createFolders(dir.path("kestrune/beta-backups/one"), 0700);
       }},
      {"a document in a missing folder", [](const ScratchFolder&) {},
       [](const ScratchFolder& dir) {
         document::write(dir.path("kestrune/multiplayer/seed.json"),
                         Json{{"version", 1}});
       }},
      {"a document replaced",
       [](const ScratchFolder& dir) {
         dir.put("multiplayer/seed.json", "{\"version\": 1}");
       },
       [](const ScratchFolder& dir) {
         document::write(dir.path("multiplayer/seed.json"),
                         Json{{"version", 2}});
       }},
      {"a file removed",
       [](const ScratchFolder& dir) {
         dir.put("multiplayer/beta-v2-migration.pending.json", "{}");
       },
       [](const ScratchFolder& dir) {
         fm::removeFile(dir.path("multiplayer/beta-v2-migration.pending.json"));
       }},
      {"left-over auxiliary files swept",
       [&aux](const ScratchFolder& dir) {
         dir.put("multiplayer/" + aux, "{");
         dir.put("beta-backups/one/" + aux, "{");
       },
       [](const ScratchFolder& dir) {
         fm::removeStaleAuxiliaryFiles(dir.path("multiplayer"),
                                       dir.path("beta-backups"));
       }},
      {"a full log set aside",
       [](const ScratchFolder& dir) {
         const std::string log = dir.put("multiplayer/service.log", "x");
         ASSERT_EQ(::truncate(log.c_str(), fm::kLogLimit + 1), 0);
       },
       [](const ScratchFolder& dir) {
         fm::openLog(dir.path("multiplayer/service.log"));
       }},
  };
  for (const Case& c : cases) {
    ScratchFolder dir;
    c.prepare(dir);
    testing::EntryWatch watch;
    {
      const fm::ScopedFileSystem installed(watch);
      c.act(dir);
    }
    EXPECT_EQ(watch.unflushed(), std::set<std::string>{}) << c.what;
  }
}

// A player's own folder that it may not read or list (0300, 0000) still has
// its mode set, as its owner may always do: run as a user that is not root,
// for whom the permissions count (root's would be set anyway). A link to the
// folder is followed, as for a save moved to another disk.
TEST(FolderPermissions, TheOwnerSetsThemOnAFolderItMayNotRead) {
  struct Case {
    mode_t mode;
    bool through_link;
  };
  const Case cases[] = {
      {0300, false}, {0000, false}, {0500, false},
      {0755, false}, {0300, true},  {0000, true},
  };
  constexpr uid_t kNobody = 65534;
  for (const Case& c : cases) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o",
                        static_cast<unsigned>(c.mode));
    SCOPED_TRACE(std::string(mode) + (c.through_link ? " via a link" : ""));
    ScratchFolder dir;
    const std::string folder = dir.path("multiplayer");
    const std::string link = dir.path("link");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(dir.root().c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const std::string target = c.through_link ? link : folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(2);
      }
      try {
        fm::setFolderPermissions(target, 0700);
      } catch (const LaunchError& error) {
        ::_exit(error.code == EACCES ? 3 : 4);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: could not change user; 3: refused; 4: another error";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ::chmod(folder.c_str(), 0700);  // for the clean-up, whatever happened
  }
}

// A folder on the way that cannot be looked at is not taken for a missing
// one: the mkdir that followed would meet EEXIST and go on, and the launch
// would build on a folder it never saw. Only absence means "make it".
TEST(FolderCreation, AFolderThatCannotBeLookedAtIsNotTakenForMissing) {
  // Fails every stat of one path with one errno.
  class FailingStat final : public fm::ForwardingFileSystem {
   public:
    FailingStat(std::string path, int error)
        : ForwardingFileSystem(fm::posixFileSystem()),
          path_(std::move(path)),
          error_(error) {}
    int stat(const char* path, struct stat* st) override {
      if (path_ == path) {
        errno = error_;
        return -1;
      }
      return ForwardingFileSystem::stat(path, st);
    }

   private:
    std::string path_;
    int error_;
  };
  const int errors[] = {EACCES, EIO, ELOOP, ENAMETOOLONG, ENOMEM};
  for (const int error : errors) {
    SCOPED_TRACE(std::strerror(error));
    ScratchFolder dir;
    const std::string existing = dir.path("multiplayer");
    ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
    FailingStat failing(existing, error);
    try {
      const fm::ScopedFileSystem installed(failing);
      fm::createFolders(dir.path("multiplayer/beta-backups/one"), 0700);
      ADD_FAILURE() << "a folder that could not be looked at was made into";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.code, error) << e.what();
      EXPECT_NE(std::string(e.what()).find(existing), std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path("multiplayer/beta-backups")));
  }
  // Absence, and a file where a folder on the way should be, are what the
  // walk up is for: the first is made, the second refused as no folder.
  ScratchFolder dir;
  fm::createFolders(dir.path("a/b/c"), 0700);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("a/b/c")));
  dir.put("file", "x");
  try {
    fm::createFolders(dir.path("file/b"), 0700);
    ADD_FAILURE() << "a folder was made under a file";
  } catch (const LaunchError& e) {
    EXPECT_EQ(e.code, ENOTDIR) << e.what();
    EXPECT_EQ(e.kind, ErrorKind::kMissing) << e.what();
  }
}

}  // namespace
}  // namespace kestrune
