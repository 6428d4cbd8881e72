// The launcher's options, and the texts of "--help" and "--version".
#ifndef KESTRUNE_LAUNCHER_USAGE_H_
#define KESTRUNE_LAUNCHER_USAGE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace kestrune {

// One option of the launcher, as "--help" lists it.
struct LauncherOption {
  const char* name;   // "--port"
  const char* alias;  // a short form a person types ("-h"), or nullptr
  const char* value;  // what follows it ("NUMBER"), nullptr for a flag
  const char* help;   // one or more lines, joined by '\n'
};

// Every option the launcher knows, in the order "--help" lists them.
std::span<const LauncherOption> launcherOptions();

// Whether the option `name` of the table, or its short form, is given.
bool optionGiven(const Context& ctx, std::string_view name);

// The first argument that begins with "-" and is neither an option of the
// table nor the value that follows one; none when there is no such argument.
// A desktop or a store's client may add arguments of its own, so only a
// launch from a terminal refuses one.
std::optional<std::string> unknownOption(const std::vector<std::string>& args);

// The one line that refuses `argument`, without a newline.
std::string unknownOptionLine(std::string_view argument);

// The exit status of a launch refused for an unknown option.
inline constexpr int kUsageStatus = 2;

// The version of the project, such as "0.1.0".
const char* launcherVersion();

// "Kestrune Beta launcher <version>".
std::string versionLine();

// A short usage text: options, environment, package layouts, exit statuses.
std::string usageText();

}  // namespace kestrune

#endif  // KESTRUNE_LAUNCHER_USAGE_H_
