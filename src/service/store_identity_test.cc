/*
 * Checks which paths a ThisStore accepts as its own store and which it turns away. The first test
 * builds a folder tree with two symbolic links, makes the ThisStore, then runs a table of paths
 * through is(), sameText() and the callable from test(). The second covers a store whose folder
 * does not exist, where the path's text is all there is to compare.
 */
#include "service/store_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// One save reached by several paths is one store; another folder, another
// name or a path that cannot be looked at is not.
TEST(ThisStoreTest, OneFolderByAnyPathIsOneStore) {
  testing::ScratchFolder scratch;
  const std::string save = scratch.path("real save");
  fs::create_directories(save + "/kestrune/multiplayer");
  fs::create_directories(scratch.path("other/kestrune/multiplayer"));
  fs::create_symlink(save, scratch.path("link to save"));
  fs::create_symlink(save + "/kestrune/multiplayer",
                     scratch.path("multiplayer link"));
  const std::string store = save + "/kestrune/multiplayer/service.json";
  // The folder must exist by now: the constructor looks it up once and is() never repeats that.
  // service.json itself is never created, as only its folder and name count.
  const ThisStore ours(store);

  struct Case {
    const char* what;
    std::string path;
    bool is;
    bool same_text;
  };
  const Case cases[] = {
      {"the very text", store, true, true},
      {"through a link to the save",
       scratch.path("link to save/kestrune/multiplayer/service.json"), true,
       false},
      {"through a link to the folder",
       scratch.path("multiplayer link/service.json"), true, false},
      {"with a dot and a dot-dot",
       save + "/kestrune/./multiplayer/../multiplayer/service.json", true,
       false},
      {"another save", scratch.path("other/kestrune/multiplayer/service.json"),
       false, false},
      {"another name in the folder",
       save + "/kestrune/multiplayer/service.json.bak", false, false},
      {"a folder that is not there",
       scratch.path("gone/kestrune/multiplayer/service.json"), false, false},
      {"relative", "kestrune/multiplayer/service.json", false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ours.is(c.path), c.is) << c.what;
    EXPECT_EQ(ours.sameText(c.path), c.same_text) << c.what;
    // The callable holds a pointer to ours, so it works only while ours lives.
    EXPECT_EQ(ours.test()(c.path), c.is) << c.what;
  }
}

// A store whose folder cannot be seen matches its own text alone.
TEST(ThisStoreTest, WithoutItsFolderOnlyTheTextMatches) {
  testing::ScratchFolder scratch;
  const ThisStore missing(scratch.path("none/multiplayer/service.json"));
  EXPECT_TRUE(missing.is(scratch.path("none/multiplayer/service.json")));
  // The extra dot changes the text, and without a folder identity is() returns false before
  // looking at the other path's folder.
  EXPECT_FALSE(missing.is(scratch.path("none/multiplayer/./service.json")));
}

}  // namespace
}  // namespace kestrune
