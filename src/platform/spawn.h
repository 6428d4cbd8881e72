// Starting a child process with a clean slate: a session of its own with no
// controlling terminal, default signal handling, an empty signal mask,
// /dev/null as its input and no other descriptor of ours but its output.
#ifndef KESTRUNE_PLATFORM_SPAWN_H_
#define KESTRUNE_PLATFORM_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrune::platform {

// Starts `executable` with the null-terminated `argv` and `envp` in a new
// session, so that it outlives the launcher whatever happens to the
// launcher's terminal or process group. The child leads that session's
// process group, whose number is its pid. The child reads /dev/null, writes
// both its standard output and standard error to `output_fd`, and inherits
// no other descriptor, close-on-exec or not. Fails with the platform's error
// naming the executable when the start fails, including an executable that
// cannot be run.
pid_t spawnChild(const std::string& executable, char* const argv[],
                 char* const envp[], int output_fd);

// The null-terminated list of pointers that argv and envp take; valid as long
// as `strings` is.
inline std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> list;
  list.reserve(strings.size() + 1);
  for (const auto& s : strings) list.push_back(const_cast<char*>(s.c_str()));
  list.push_back(nullptr);
  return list;
}

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_SPAWN_H_
