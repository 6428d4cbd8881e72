// The save's folders: making them, their permissions, their entries.
#ifndef KESTRUNE_FILES_FOLDERS_H_
#define KESTRUNE_FILES_FOLDERS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "files/open_file.h"

namespace kestrune::fm {

// Creates `path` and every missing folder above it; each folder created here
// gets exactly `mode`. An existing folder is fine.
void createFolders(const std::string& path, mode_t mode);

// Sets the permissions of the folder at `path`. A link to a folder is
// followed: a save may have been moved to another disk.
void setFolderPermissions(const std::string& path, mode_t mode);

// Every name in the folder open as `folder` but "." and "..", read from where
// the descriptor stands; `path` names it in the failure.
std::vector<std::string> listFolder(const Descriptor& folder,
                                    const std::string& path);

// Removes the file at `path`, or the link itself, never what it points to,
// and makes the removal durable. Nothing at `path` is fine.
void removeFile(const std::string& path);

// Flushes a folder's entries to stable storage, so that a rename or a
// removal in it survives a crash. Fails with the platform's error when the
// folder cannot be opened or flushed; a file system that cannot flush a
// folder at all (EINVAL) has nothing to flush.
void syncFolder(const std::string& path);

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_FOLDERS_H_
