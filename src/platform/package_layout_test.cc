/*
 * Runs a table of executable paths through packageFoldersForExecutable and compares both folders,
 * naming the path in any failure.
 */
#include "platform/package_layout.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

TEST(PackageLayout, BundleAndFlatLayouts) {
  struct Case {
    const char* executable;
    const char* package;
    const char* resources;
  };
  // The last two come close to a bundle: "NotContents" lacks the slash before "Contents", and
  // "/Contents/MacOS" has no package folder before it, so both count as flat.
  const Case cases[] = {
      {"/g/Kestrune Beta.app/Contents/MacOS/kestrune-launcher",
       "/g/Kestrune Beta.app", "/g/Kestrune Beta.app/Contents/Resources"},
      {"/opt/kestrune/kestrune-launcher", "/opt/kestrune", "/opt/kestrune"},
      {"/opt/NotContents/MacOS/launcher", "/opt/NotContents/MacOS",
       "/opt/NotContents/MacOS"},
      {"/Contents/MacOS/launcher", "/Contents/MacOS", "/Contents/MacOS"},
  };
  for (const Case& c : cases) {
    const PackageFolders folders = packageFoldersForExecutable(c.executable);
    EXPECT_EQ(folders.package, c.package) << c.executable;
    EXPECT_EQ(folders.resources, c.resources) << c.executable;
  }
}

}  // namespace
}  // namespace kestrune::platform
