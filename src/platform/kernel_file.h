// Reading a file of the kernel's (/proc) whole: its size is known only once
// it has been read to its end. Linux only. The one reader of the kernel's
// tables.
#ifndef KESTRUNE_PLATFORM_KERNEL_FILE_H_
#define KESTRUNE_PLATFORM_KERNEL_FILE_H_

#include <optional>
#include <string>

#include "platform/descriptor.h"

namespace kestrune::platform {

// Everything `file` reads until its end, then closes it; std::nullopt when
// it is not open (its open failed) or a read fails. An empty file gives an
// empty text.
std::optional<std::string> readToEnd(Descriptor file);

// The kernel's table at `path`, or `name` in the folder open as `folder`,
// read whole; std::nullopt when it cannot be opened or read.
std::optional<std::string> readKernelTable(const char* path);
std::optional<std::string> readKernelTableAt(int folder, const char* name);

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_KERNEL_FILE_H_
