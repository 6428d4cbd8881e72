// The texts of "--help" and "--version".
#ifndef KESTRUNE_LAUNCHER_USAGE_H_
#define KESTRUNE_LAUNCHER_USAGE_H_

#include <string>

namespace kestrune {

// The version of the project, such as "0.1.0".
const char* launcherVersion();

// "Kestrune Beta launcher <version>".
std::string versionLine();

// A short usage text: options, environment, package layouts, exit statuses.
std::string usageText();

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_USAGE_H_
