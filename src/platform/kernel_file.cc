/*
 * Collects the descriptor's bytes in pieces of up to 16 KiB until a read returns 0, closing it on
 * success and on failure alike.
 */
#include "platform/kernel_file.h"

#include <unistd.h>

#include <cerrno>

namespace kestrune::platform {

std::optional<std::string> readToEnd(int fd) {
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that came before any data is no failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace kestrune::platform
