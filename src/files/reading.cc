/*
 * Reads an open file into one buffer that grows when needed and ends in zeroed padding. The size
 * from fstat allows an early refusal and picks the first allocation, but the end is where read
 * returns 0. readPadded is readPaddedUpTo with a limit no real file reaches.
 */
#include "files/reading.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "files/file_system.h"

namespace kestrune::fm {

PaddedContent readPadded(const Descriptor& file, const std::string& path,
                         std::size_t padding) {
  // The largest limit for which expected + 1 + padding cannot overflow.
  return *readPaddedUpTo(file, path, padding, SIZE_MAX - padding - 1);
}

std::optional<PaddedContent> readPaddedUpTo(const Descriptor& file,
                                            const std::string& path,
                                            std::size_t padding,
                                            std::size_t limit) {
  FileSystem& fs = fileSystem();
  constexpr std::size_t kLeastRead = 1 << 16;
  struct stat info {};
  const std::size_t expected =
      fs.fstat(file.get(), &info) == 0 && info.st_size > 0
          ? static_cast<std::size_t>(info.st_size)
          : 0;
  if (expected > limit) return std::nullopt;
  PaddedContent content;
  // One byte more than the size, so that the end is seen without growing.
  content.buffer =
      platform::PageBuffer(std::max(expected + 1, kLeastRead) + padding);
  // A file of 100000 bytes gets room for 100001, so the read that returns 0 comes before any
  // growth.
  for (;;) {
    if (content.buffer.size() - padding == content.size) {
      if (content.size > limit) return std::nullopt;  // it grew past it
      content.buffer.resize(content.buffer.size() * 2);
    }
    const std::size_t room = content.buffer.size() - content.size - padding;
    const ssize_t n = fs.read(file.get(), content.buffer.data() + content.size,
                              std::min<std::size_t>(room, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWithErrno("Could not read " + path);
    if (n == 0) break;
    content.size += static_cast<std::size_t>(n);
  }
  // The first buffer has room for at least 65536 bytes, so a file can pass a small limit without
  // ever filling it.
  if (content.size > limit) return std::nullopt;
  content.buffer.resize(content.size + padding);
  std::memset(content.buffer.data() + content.size, 0, padding);
  return content;
}

}  // namespace kestrune::fm
