// Reading a file of the kernel's (/proc) whole: its size is known only once
// it has been read to its end. Linux only.
#ifndef KESTRUNE_PLATFORM_KERNEL_FILE_H_
#define KESTRUNE_PLATFORM_KERNEL_FILE_H_

#include <optional>
#include <string>

namespace kestrune::platform {

// Everything `fd` reads until its end, then closes it; std::nullopt when `fd`
// is negative (its open failed) or a read fails. An empty file gives an empty
// text. Takes `fd` in every case.
std::optional<std::string> readToEnd(int fd);

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_KERNEL_FILE_H_
