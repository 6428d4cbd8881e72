// macOS: the application bundle, the alert and the secure generator come from
// CoreFoundation and Security. This file is built only on Apple systems.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/SecRandom.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "platform/platform.h"

namespace kestrune::platform {

namespace {

std::string pathOf(CFURLRef url) {
  if (url == nullptr) return {};
  char buffer[PATH_MAX];
  const bool ok = CFURLGetFileSystemRepresentation(
      url, true, reinterpret_cast<UInt8*>(buffer), sizeof(buffer));
  CFRelease(url);
  return ok ? std::string(buffer) : std::string();
}

CFStringRef cfString(const std::string& text) {
  return CFStringCreateWithBytes(
      nullptr, reinterpret_cast<const UInt8*>(text.data()),
      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

}  // namespace

PackageFolders packageFolders(const std::string& program) {
  CFBundleRef bundle = CFBundleGetMainBundle();
  PackageFolders folders;
  if (bundle != nullptr) {
    folders.package = pathOf(CFBundleCopyBundleURL(bundle));
    folders.resources = pathOf(CFBundleCopyResourcesDirectoryURL(bundle));
  }
  if (folders.resources.empty()) {
    folders.resources = paths::parent(paths::standardize(program));
  }
  return folders;
}

std::string defaultSaveRoot(const Environment& env) {
  // An empty or relative HOME counts as absent: it would put the save under
  // the working folder.
  std::string home = "/";
  if (const auto it = env.find("HOME");
      it != env.end() && it->second.starts_with('/')) {
    home = it->second;
  } else {
    // The reentrant lookup; a record without an absolute home folder leaves
    // the root.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(),
                     &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr &&
        found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  return paths::join(home,
                     "Library/Application Support/Godot/app_userdata/KESTRUNE");
}

std::string defaultEngine() {
  return "/Applications/Godot.app/Contents/MacOS/Godot";
}

void showAlert(const std::string& message, const std::string& informative,
               const Environment& /*env*/, std::chrono::milliseconds wait) {
  CFStringRef header = cfString(message);
  CFStringRef text = cfString(informative);
  CFOptionFlags response = 0;
  const CFTimeInterval seconds = std::chrono::duration<double>(wait).count();
  CFUserNotificationDisplayAlert(seconds, kCFUserNotificationStopAlertLevel,
                                 nullptr, nullptr, nullptr, header, text,
                                 nullptr, nullptr, nullptr, &response);
  if (header != nullptr) CFRelease(header);
  if (text != nullptr) CFRelease(text);
}

bool secureRandomBytes(std::uint8_t* out, std::size_t size) {
  if (SecRandomCopyBytes(kSecRandomDefault, size, out) != errSecSuccess) {
    errno = EIO;
    return false;
  }
  return true;
}

int flushFile(int fd) {
  // Plain fsync does not reach stable storage on macOS.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd);
}

int flushFileData(int fd) { return flushFile(fd); }

// The system has no such advice; the flush does all the writing.
int startWriteback(int /*fd*/, off_t /*offset*/, off_t /*size*/) { return 0; }

int renameNoReplace(const char* from, const char* to) {
  if (::renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  // A file system without the flag, in the words every caller knows.
  if (errno == ENOTSUP) errno = EINVAL;
  return -1;
}

// The caller's plain loop copies everything.
ssize_t copyFileRange(int /*in*/, int /*out*/, std::size_t /*size*/) {
  errno = ENOSYS;
  return -1;
}

bool folderNames(int fd, std::vector<std::string>& names) {
  // The stream takes over a descriptor of its own, leaving `fd` open.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(own);
    errno = saved;
    return false;
  }
  for (;;) {
    errno = 0;
    // Each call reads its own stream; readdir_r is deprecated.
    // cppcheck-suppress readdirCalled
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int saved = errno;
  ::closedir(dir);
  errno = saved;
  return saved == 0;
}

// macOS has no /proc/net; the reply is trusted as before.
Listener loopbackListener(int /*port*/) {
  return Listener{ListenerOwner::kUnknown, std::nullopt};
}

}  // namespace kestrune::platform
