/*
 * Opens kernel tables close-on-exec and hands each descriptor to readToEnd, which owns it, so it
 * is closed on success and failure alike.
 */
#include "platform/kernel_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::platform {

std::optional<std::string> readToEnd(Descriptor file) {
  if (!file.valid()) return std::nullopt;
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A signal can interrupt a read before any byte arrives; the read is then tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> readKernelTable(const char* path) {
  return readToEnd(Descriptor(::open(path, O_RDONLY | O_CLOEXEC)));
}

std::optional<std::string> readKernelTableAt(int folder, const char* name) {
  return readToEnd(Descriptor(::openat(folder, name, O_RDONLY | O_CLOEXEC)));
}

}  // namespace kestrune::platform
