// Looking at what lies at a path of the save, without changing anything.
#ifndef KESTRUNE_FILES_LOOK_H_
#define KESTRUNE_FILES_LOOK_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrune::fm {

// Whether something is at `path`; a symbolic link counts by its target. A
// link whose target is missing is neither: taking it for absence would make
// the next step write through it or replace it, so it fails as unsafe. When
// the system will not say (a folder above that may not be searched), it
// fails with the platform's error.
bool exists(const std::string& path);
// What lies at `path` itself (a link is not followed), looked at without
// opening it. Nothing there is kNothing; fails with the platform's error when
// the system will not say, as for a folder above that may not be searched.
struct Look {
  enum class Type { kNothing, kRegular, kFolder, kLink, kOther };
  Type type = Type::kNothing;
  off_t size = 0;  // of a regular file
};
Look lookAt(const std::string& path);
// Which folder `path` names (links followed), by its device and inode: one
// folder reached by two paths (a link to a save moved to another disk) is
// the same. Nothing when `path` is not absolute, or when no folder can be
// seen there; looked at without opening it, so nothing can block.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
std::optional<FolderIdentity> folderIdentity(const std::string& path);
// Fails with the platform's error unless the folder at `path` (a link is
// followed) can be opened to list it. Changes nothing.
void checkFolderReadable(const std::string& path);
// Fails with the platform's error unless the current user may create and
// remove entries in the folder at `path` (a link is followed), as the system
// judges it without opening or changing anything: write and search
// permission on a file system mounted read-write.
void checkFolderWritable(const std::string& path);
// Whether the current user may set the permissions of what lies at `path`
// (a link is followed): its owner, or root. Fails with the platform's error
// when the system will not say.
bool mayChangePermissions(const std::string& path);

// A regular file (after links) that the current user may execute. Asked of
// the engine, not of the save: straight to the system.
bool isExecutableFile(const std::string& path);

}  // namespace kestrune::fm

#endif  // KESTRUNE_FILES_LOOK_H_
