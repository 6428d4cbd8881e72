// Preloaded into a launcher under test to stop it dead at one chosen file
// operation, as a power cut or a kill would. STOP_SHIM_AT names it:
// "rename:NAME" stops just before a file is renamed onto NAME (the last step
// of every document write), "unlink:NAME" just before NAME is removed.
// Anything else passes through untouched.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void stopIfChosen(std::string_view operation, const char* path) {
  const char* chosen = std::getenv("STOP_SHIM_AT");
  if (chosen == nullptr || path == nullptr) return;
  const std::string_view at(chosen);
  if (!at.starts_with(operation) || at.size() <= operation.size() ||
      at[operation.size()] != ':') {
    return;
  }
  const char* slash = std::strrchr(path, '/');
  if (at.substr(operation.size() + 1) == (slash ? slash + 1 : path)) {
    ::kill(::getpid(), SIGKILL);
  }
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  stopIfChosen("rename", to);
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int unlink(const char* path) {
  stopIfChosen("unlink", path);
  static const auto real = next<int (*)(const char*)>("unlink");
  return real(path);
}

}  // extern "C"
