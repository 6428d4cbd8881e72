// Reading a whole file of the save into memory.
#ifndef KESTRUNE_FILES_READING_H_
#define KESTRUNE_FILES_READING_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "files/open_file.h"
#include "platform/page_buffer.h"

namespace kestrune::fm {

// The whole content of a file, then `padding` zero bytes that are not part
// of it, for parsers that read a little past the end of their input.
struct PaddedContent {
  platform::PageBuffer buffer;  // the content, then the padding
  std::size_t size = 0;         // the content's length
  std::string_view text() const { return {buffer.data(), size}; }
};
// Reads the file open as `file` (opened from `path`) from where it stands to
// its end in one buffer. A file that grows or shrinks meanwhile is read as
// far as its end was when reached: a read, unlike a mapping, never faults on
// a file cut short. Fails with the platform's error, or std::bad_alloc.
PaddedContent readPadded(const Descriptor& file, const std::string& path,
                         std::size_t padding);
// The same, but nothing when the file holds more than `limit` bytes: one
// whose size says so is not read at all.
std::optional<PaddedContent> readPaddedUpTo(const Descriptor& file,
                                            const std::string& path,
                                            std::size_t padding,
                                            std::size_t limit);

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_READING_H_
