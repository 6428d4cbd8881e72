// Opening the save's regular files, and the descriptors of the save.
//
// A save tree is outside input: any of its files may be a folder, a named
// pipe, a device, a socket or a symbolic link. Every open here is made
// without blocking and checked on the descriptor: a file that is read or
// copied must be a regular file (a link to one is followed), and a file that
// the launcher changes in place (appends to, locks, sets permissions on) is
// never reached through a link, symbolic or hard (a second name). Anything else
// ends the launch with an ErrorKind::kUnsafe and is left as it is; the sentence
// names the path and what lies there.
#ifndef KESTRUNE_FILES_OPEN_FILE_H_
#define KESTRUNE_FILES_OPEN_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/descriptor.h"

namespace kestrune::fm {

using platform::Descriptor;

// Takes over `fd`, opened through fileSystem(): it is closed through the
// file system installed when it goes.
Descriptor adopt(int fd);

// Fails as unsafe when `path` holds anything but a regular file: a link when
// `follow` is false, and otherwise a link to anything but a regular file.
// Nothing at the path passes.
void refuseUnsafe(const std::string& path, bool follow);

// Opens the regular file at `path` with `flags` (and `mode` for a file it
// creates), never blocking and, when `follow` is false (a file changed in
// place), never through a link nor to a file of more than one name. The
// path is looked at before the open, so that no device or pipe is opened,
// and the descriptor after it, in case the path changed meanwhile. Returns
// an open descriptor or fails: as unsafe for what lies there, and with the
// platform's error as "Could not open <path>" otherwise.
Descriptor openRegular(const std::string& path, int flags, mode_t mode,
                       bool follow);

// Opens the regular file at `path` for reading, following links.
Descriptor openForReading(const std::string& path);
// Opens the regular file at `path` for reading when the launcher will change
// it through the descriptor (its permissions): never through a link.
Descriptor openForChanging(const std::string& path);
// Sets the permissions of the file open as `file` (opened from `path`).
void setPermissions(const Descriptor& file, const std::string& path,
                    mode_t mode);

// Writes all of `size` bytes, looping over short writes and interruptions.
// Returns false with errno set on failure.
bool writeAll(int fd, const char* data, std::size_t size);

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_OPEN_FILE_H_
