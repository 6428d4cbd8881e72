// The seam between the launcher and the operating system. Everything that
// differs between macOS and Linux is behind these declarations; the Linux
// build uses platform-linux.cc, the macOS build platform-apple.cc.
#ifndef KESTRUNE_PLATFORM_PLATFORM_H_
#define KESTRUNE_PLATFORM_PLATFORM_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace kestrune::platform {

// The two folders of the application package the launcher runs from: the one
// under which "Contents/MacOS/KestruneEngine" lies, and the one holding the
// game packs. `program` is argv[0], used only where the platform reports no
// package.
struct PackageFolders {
  std::string package;
  std::string resources;
};
PackageFolders packageFolders(const std::string& program);

// The engine's per-project user-data folder for this game, used as the save
// root when KESTRUNE_USER_DATA is absent.
std::string defaultSaveRoot(const Environment& env);

// The installed engine used with --project when GODOT_BIN is absent.
std::string defaultEngine();

// How long a shown alert is waited for, so that a player who walked away does
// not keep the launcher running. After it the launcher goes on to exit; a
// Linux dialog stays on screen, a macOS alert closes.
inline constexpr std::chrono::milliseconds kAlertWait =
    std::chrono::minutes(10);

// Shows a modal alert and waits until it is dismissed, or for `wait` at
// most. Shows nothing where the platform has no way to.
void showAlert(const std::string& message, const std::string& informative,
               const Environment& env,
               std::chrono::milliseconds wait = kAlertWait);

// Fills `size` bytes from the system's secure generator. Returns false, with
// errno set, rather than ever handing out weak bytes.
bool secureRandomBytes(std::uint8_t* out, std::size_t size);

// The system calls whose form differs between the platforms, in the shape
// of a system call: -1 with errno set on a failure. The file layer's POSIX
// file system is their one caller.
//
// Flushes a file's data and size (flushFileData: the data, and the size when
// it changed) to stable storage; a folder's entries, for a folder.
int flushFile(int fd);
int flushFileData(int fd);
// Asks the system to start writing the range out now, without waiting (the
// whole file from `offset` when `size` is 0), so that a later flush finds
// little left to do. 0 where the system has no such advice.
int startWriteback(int fd, off_t offset, off_t size);
// Renames `from` to `to` in one step, failing with EEXIST when something is
// at `to` already, and with EINVAL where the file system cannot.
int renameNoReplace(const char* from, const char* to);
// Copies up to `size` bytes from where `in` stands to where `out` stands
// inside the kernel, sharing the blocks where the file system can; 0 at the
// end. ENOSYS where the system has no such call.
ssize_t copyFileRange(int in, int out, std::size_t size);

// Adds to `names` every name in the folder open as `fd` but "." and "..",
// read from where the descriptor stands; the descriptor stays open. Returns
// false with errno set when the folder cannot be read to its end.
bool folderNames(int fd, std::vector<std::string>& names);

// Whose socket takes a connection to 127.0.0.1 at `port`: the one listening
// on 127.0.0.1 itself, or else one listening on a wildcard address.
enum class ListenerOwner {
  kUnknown,  // the system does not say (Linux without socket diagnostics
             // nor /proc/net; macOS)
  kOwn,      // this process's user
  kForeign,  // another user, or no such listener to be seen at all
};
struct Listener {
  ListenerOwner owner = ListenerOwner::kUnknown;
  // The inode of the listening socket that counted, when one did: the first
  // of the group that takes the connection.
  std::optional<std::uint64_t> inode;
};
Listener loopbackListener(int port);
inline ListenerOwner loopbackListenerOwner(int port) {
  return loopbackListener(port).owner;
}

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_PLATFORM_H_
