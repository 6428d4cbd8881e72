// Starting a child process with a clean slate: default signal handling, an
// empty signal mask, and no descriptor of ours but 0, 1 and 2.
#ifndef KESTRUNE_PLATFORM_SPAWN_H_
#define KESTRUNE_PLATFORM_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrune::platform {

// Starts `executable` with the null-terminated `argv` and `envp`. The child
// keeps our standard input, writes both its standard output and standard
// error to `output_fd`, and inherits no other descriptor, close-on-exec or
// not. Fails with the platform's error naming the executable when the start
// fails, including an executable that cannot be run.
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
