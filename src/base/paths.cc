/*
 * Joins, splits and normalises paths as plain text with '/' as the separator; the working
 * directory is read only when `standardize` gets a relative path.
 */
#include "base/paths.h"

#include <filesystem>

namespace kestrune::paths {

std::string standardize(const std::string& path) {
  std::filesystem::path p =
      path.empty() ? std::filesystem::path(".") : std::filesystem::path(path);
  if (p.is_relative()) p = std::filesystem::current_path() / p;
  // lexically_normal can leave a trailing slash: "/w/proj/x/.." becomes "/w/proj/", which the loop
  // cuts to "/w/proj". The size test keeps "/" whole.
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string fileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kestrune::paths
