/*
 * Works on the path text alone, without looking at the disk: the executable's folder either loses
 * its bundle tail to give the package, or serves as both folders.
 */
#include "platform/package_layout.h"

#include "base/paths.h"

namespace kestrune::platform {

PackageFolders packageFoldersForExecutable(const std::string& executable) {
  const std::string folder = paths::parent(executable);
  constexpr std::string_view kBundleTail = "/Contents/MacOS";
  // Strictly longer, so that "/Contents/MacOS" itself does not yield an empty package.
  if (folder.size() > kBundleTail.size() && folder.ends_with(kBundleTail)) {
    const std::string package =
        folder.substr(0, folder.size() - kBundleTail.size());
    return {package, paths::join(package, "Contents/Resources")};
  }
  return {folder, folder};
}

}  // namespace kestrune::platform
