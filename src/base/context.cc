/*
 * Copies what main() receives into a Context and answers lookups on it. makeContext splits the
 * environment entries through environmentFrom; option, flag and variable then only read those
 * copies, and environmentEntries joins the pairs into text again.
 */
#include "base/context.h"

#include <algorithm>

namespace kestrune {

Environment environmentFrom(const char* const* envp) {
  Environment env;
  for (; envp != nullptr && *envp != nullptr; ++envp) {
    const std::string_view entry(*envp);
    const auto eq = entry.find('=');
    // Only the first '=' separates, so "B==2" gives B the value "=2"; an entry with no '=' or with
    // an empty name is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first definition wins, as getenv() would see it.
    env.emplace(std::string(entry.substr(0, eq)),
                std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::vector<std::string> environmentEntries(const Environment& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

std::optional<std::string> Context::option(std::string_view name) const {
  const auto it = std::find(args.begin(), args.end(), name);
  // Absence is tested first, because std::next on the end iterator is undefined.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

bool Context::flag(std::string_view name) const {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::optional<std::string> Context::variable(const std::string& name) const {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

Context makeContext(int argc, const char* const* argv,
                    const char* const* envp) {
  Context ctx;
  ctx.env = environmentFrom(envp);
  // With argc 0 the program stays empty and the loop below adds nothing.
  if (argc > 0 && argv[0] != nullptr) ctx.program = argv[0];
  for (int i = 1; i < argc; ++i) ctx.args.emplace_back(argv[i]);
  return ctx;
}

}  // namespace kestrune
