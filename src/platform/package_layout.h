// Where the package and resource folders lie for an executable on a system
// without application bundles.
#ifndef KESTRUNE_PLATFORM_PACKAGE_LAYOUT_H_
#define KESTRUNE_PLATFORM_PACKAGE_LAYOUT_H_

#include <string>

#include "platform/platform.h"

namespace kestrune::platform {

// In the bundle layout (".../X.app/Contents/MacOS/launcher") the package is
// the X.app folder and the resources are its Contents/Resources; otherwise
// both are the executable's own folder.
PackageFolders packageFoldersForExecutable(const std::string& executable);

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_PACKAGE_LAYOUT_H_
