#include "files/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "files/atomic_file.h"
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
         fm::createDirectories(dir.path("kestrune/beta-backups/one"), 0700);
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

}  // namespace
}  // namespace kestrune
