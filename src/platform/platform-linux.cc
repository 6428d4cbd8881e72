#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "platform/kernel_file.h"
#include "platform/package_layout.h"
#include "platform/platform.h"
#include "platform/socket_diag.h"
#include "platform/socket_owner.h"
#include "platform/spawn.h"

namespace kestrune::platform {

PackageFolders packageFolders(const std::string& program) {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  std::string executable;
  if (n > 0) {
    executable.assign(buffer, static_cast<size_t>(n));
  } else {
    executable = paths::standardize(program);
  }
  return packageFoldersForExecutable(executable);
}

namespace {

bool isAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// An empty or relative HOME would put the save under the working folder, so
// it counts as absent, as an empty or relative XDG_DATA_HOME does.
std::string homeFolder(const Environment& env) {
  if (const auto it = env.find("HOME");
      it != env.end() && isAbsolute(it->second.c_str())) {
    return it->second;
  }
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) ==
          0 &&
      found != nullptr && isAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

std::string defaultSaveRoot(const Environment& env) {
  if (const auto it = env.find("XDG_DATA_HOME");
      it != env.end() && !it->second.empty() && it->second.front() == '/') {
    return paths::join(it->second, "godot/app_userdata/KESTRUNE");
  }
  return paths::join(homeFolder(env),
                     ".local/share/godot/app_userdata/KESTRUNE");
}

std::string defaultEngine() { return "/usr/bin/godot"; }

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The first executable called `name` in the snapshot's PATH.
std::string findOnPath(const Environment& env, const std::string& name) {
  const auto it = env.find("PATH");
  if (it == env.end()) return {};
  const std::string& search = it->second;
  size_t start = 0;
  while (start <= search.size()) {
    const size_t end = search.find(':', start);
    const std::string folder =
        search.substr(start, end == std::string::npos ? end : end - start);
    if (!folder.empty()) {
      std::string candidate = paths::join(folder, name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

void runAndWait(const std::vector<std::string>& argv, const Environment& env,
                std::chrono::milliseconds wait) {
  const std::vector<std::string> entries = environmentEntries(env);
  pid_t pid = 0;
  try {
    pid = spawnChild(argv[0], cStrings(argv).data(), cStrings(entries).data(),
                     STDERR_FILENO);
  } catch (const LaunchError&) {
    // The report line is already on the error stream; a dialog that cannot
    // start has nowhere else to be reported.
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) return;  // left shown
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void showAlert(const std::string& message, const std::string& informative,
               const Environment& env, std::chrono::milliseconds wait) {
  if (env.find("DISPLAY") == env.end() &&
      env.find("WAYLAND_DISPLAY") == env.end()) {
    return;
  }
  if (const std::string zenity = findOnPath(env, "zenity"); !zenity.empty()) {
    runAndWait({zenity, "--error", "--no-markup", "--title=" + message,
                "--text=" + informative},
               env, wait);
    return;
  }
  if (const std::string kdialog = findOnPath(env, "kdialog");
      !kdialog.empty()) {
    runAndWait({kdialog, "--title", message, "--error", informative}, env,
               wait);
  }
}

bool secureRandomBytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short read is a failure, never a reason to pad or to mix sources.
    if (static_cast<size_t>(n) != size) {
      errno = EIO;
      return false;
    }
    return true;
  }
  return true;
}

int flushFile(int fd) { return ::fsync(fd); }

int flushFileData(int fd) { return ::fdatasync(fd); }

int startWriteback(int fd, off_t offset, off_t size) {
  return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
}

int renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

ssize_t copyFileRange(int in, int out, std::size_t size) {
  return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}

bool folderNames(int fd, std::vector<std::string>& names) {
  // Straight from the kernel into a buffer of this frame: no stream to set
  // up, nothing to allocate but the names.
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
}

namespace {

// The bound on the diagnostics' answer: the kernel gives it at once.
constexpr std::chrono::milliseconds kSocketDiagWait{1000};

}  // namespace

Listener loopbackListener(int port) {
  const uid_t self = ::geteuid();
  if (const auto sockets = listenersThroughDiag(port, kSocketDiagWait)) {
    return judge(*sockets, self);
  }
  // Where the diagnostics cannot be asked, the tables tell the same.
  const auto tcp = readKernelTable("/proc/net/tcp");
  if (!tcp) return Listener{ListenerOwner::kUnknown, std::nullopt};
  // Absent when the kernel has no IPv6: then there are no such listeners.
  const auto tcp6 = readKernelTable("/proc/net/tcp6");
  return listenerIn(*tcp, tcp6.value_or(""), port, self);
}

}  // namespace kestrune::platform
