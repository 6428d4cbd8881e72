// Starts a program under resource limits, as `ulimit` in a shell would:
//   kestrune-limit-shim [--address-space BYTES] [--file-size BYTES] --
//       PROGRAM ARGS...
// Each limit is set, soft and hard, in this process; exec hands it on.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool setLimit(int resource, const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  for (; at + 1 < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
    int resource = -1;
    if (std::strcmp(argv[at], "--address-space") == 0) resource = RLIMIT_AS;
    if (std::strcmp(argv[at], "--file-size") == 0) resource = RLIMIT_FSIZE;
    if (resource < 0 || !setLimit(resource, argv[at + 1])) {
      std::fprintf(stderr, "limit shim: bad limit %s\n", argv[at]);
      return 125;
    }
  }
  if (at + 1 >= argc) {
    std::fprintf(stderr, "limit shim: no program after --\n");
    return 125;
  }
  ::execv(argv[at + 1], argv + at + 1);
  std::perror("limit shim: exec");
  return 126;
}
