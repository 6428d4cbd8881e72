// Path text helpers. Nothing here touches the disk but the working folder
// that `standardize` reads.
#ifndef KESTRUNE_BASE_PATHS_H_
#define KESTRUNE_BASE_PATHS_H_

#include <string>

namespace kestrune::paths {

// `path` made absolute against the working folder, with "." and ".."
// resolved lexically and no trailing separator. No symlink is resolved.
std::string standardize(const std::string& path);
std::string join(const std::string& folder, const std::string& name);
std::string parent(const std::string& path);
std::string fileName(const std::string& path);

}  // namespace kestrune::paths

#endif  // KESTRUNE_BASE_PATHS_H_
