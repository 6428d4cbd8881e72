// File-system operations the phases share. Every descriptor opened here is
// close-on-exec, so no child inherits one.
#ifndef KESTRUNE_LAUNCHER_FILE_MANAGER_H_
#define KESTRUNE_LAUNCHER_FILE_MANAGER_H_

#include <sys/types.h>

#include <string>

namespace kestrune::fm {

// Something exists at `path` (a symbolic link counts by its target).
bool exists(const std::string& path);
// A regular file (after links) that the current user may execute.
bool isExecutableFile(const std::string& path);

// Creates `path` and every missing folder above it; each folder created here
// gets exactly `mode`. An existing directory is fine.
void createDirectories(const std::string& path, mode_t mode);
// As above with the platform's default permissions (0777 less the umask).
void createDirectoriesDefault(const std::string& path);

void setPermissions(const std::string& path, mode_t mode);

// Copies the file `from` to the new file `to`, which must not exist yet. The
// copy gets 0600 and is flushed to stable storage before this returns.
void copyItem(const std::string& from, const std::string& to);

// Flushes a directory's entries to stable storage; failure to open is ignored.
void syncDirectory(const std::string& path);

// Writes all of `size` bytes, looping over short writes and interruptions.
// Returns false with errno set on failure.
bool writeAll(int fd, const char* data, size_t size);

}  // namespace kestrune::fm

namespace kestrune::paths {

// `path` made absolute against the working directory, with "." and ".."
// resolved lexically and no trailing separator. No symlink is resolved.
std::string standardize(const std::string& path);
std::string join(const std::string& folder, const std::string& name);
std::string parent(const std::string& path);
std::string fileName(const std::string& path);

}  // namespace kestrune::paths

#endif  // KESTRUNE_LAUNCHER_FILE_MANAGER_H_
