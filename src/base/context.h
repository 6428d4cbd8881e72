// The process-wide context every phase reads: the environment snapshot taken
// at start and the command-line arguments.
#ifndef KESTRUNE_BASE_CONTEXT_H_
#define KESTRUNE_BASE_CONTEXT_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

using Environment = std::map<std::string, std::string>;

// Builds the snapshot from an envp-style array ("NAME=value" entries).
Environment environmentFrom(const char* const* envp);

// The environment as an envp-style list of "NAME=value" strings.
std::vector<std::string> environmentEntries(const Environment& env);

struct Context {
  Environment env;                // snapshot taken at start, never changed
  std::vector<std::string> args;  // arguments without the program path
  std::string program;            // the program path as given (argv[0])

  // The element right after the first argument equal to `name`, whatever it
  // holds; none when `name` is absent or last.
  std::optional<std::string> option(std::string_view name) const;
  // True when any argument equals `name`.
  bool flag(std::string_view name) const;
  // Exact, case-sensitive lookup in the snapshot.
  std::optional<std::string> variable(const std::string& name) const;
};

Context makeContext(int argc, const char* const* argv, const char* const* envp);

}  // namespace kestrune

#endif  // KESTRUNE_BASE_CONTEXT_H_
