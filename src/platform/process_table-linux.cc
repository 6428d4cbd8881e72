// The process table on Linux: /proc/<pid>/cmdline and /proc/<pid>/fd of this
// user's processes, and /proc/locks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/kernel_file.h"
#include "platform/platform.h"
#include "platform/process_table.h"

namespace kestrune::platform {

namespace {

// The names in the folder `name` of the one open as `at`; std::nullopt when
// it cannot be opened or read to its end.
std::optional<std::vector<std::string>> namesIn(int at, const char* name,
                                                Descriptor& folder) {
  folder = Descriptor(
      ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  std::vector<std::string> names;
  if (!folder.valid() || !folderNames(folder.get(), names)) return std::nullopt;
  return names;
}

std::optional<pid_t> pidOf(const char* name) {
  pid_t pid = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || pid > (INT_MAX - 9) / 10) return std::nullopt;
    pid = pid * 10 + (*c - '0');
  }
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// This process and its user, asked once for a whole walk of the table.
struct Self {
  pid_t pid = ::getpid();
  uid_t user = ::geteuid();
};

// Calls `visit(pid, folder)` with the folder of `name` in /proc (open as
// `proc`), when it is a process of this user other than this one. A process
// gone since the listing is skipped like one of another user.
template <typename Visit>
void visitOwnProcess(int proc, const char* name, const Self& self,
                     Visit& visit) {
  const auto pid = pidOf(name);
  if (!pid || *pid == self.pid) return;
  const Descriptor folder(
      ::openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  struct stat st {};
  if (::fstat(folder.get(), &st) == 0 && st.st_uid == self.user) {
    visit(*pid, folder.get());
  }
}

// Calls `visit(pid, folder)` with the /proc folder, open, of each process of
// this user but this one. False when /proc cannot be listed.
template <typename Visit>
bool forEachOwnProcess(Visit visit) {
  Descriptor proc;
  const auto names = namesIn(AT_FDCWD, "/proc", proc);
  if (!names) return false;
  const Self self;
  for (const std::string& name : *names) {
    visitOwnProcess(proc.get(), name.c_str(), self, visit);
  }
  return true;
}

// The StoreServer that the process of `folder` is for a store `serves`
// takes, if any.
std::optional<StoreServer> serverIn(pid_t pid, int folder,
                                    const StoreTest& serves) {
  // A zombie's command line is empty: it serves nothing.
  const auto text = readKernelTableAt(folder, "cmdline");
  if (!text) return std::nullopt;
  return storeServerOf(pid, commandLineArguments(*text), serves);
}

bool holdsSocketIn(int process_folder, std::uint64_t inode) {
  Descriptor fds;
  const auto names = namesIn(process_folder, "fd", fds);
  if (!names) return false;
  for (const std::string& name : *names) {
    char target[64];
    const ssize_t n =
        ::readlinkat(fds.get(), name.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) continue;
    if (socketInode(std::string_view(target, static_cast<size_t>(n))) ==
        inode) {
      return true;
    }
  }
  return false;
}

// Whether one of the descriptors of the process of `process_folder` holds the
// flock on the file of `major`:`minor`:`inode`: the kernel shows under
// fdinfo the locks each open file holds ("lock:" lines), whoever took them.
bool holdsFlockIn(int process_folder, unsigned major, unsigned minor,
                  std::uint64_t inode) {
  Descriptor fds;
  const auto names = namesIn(process_folder, "fdinfo", fds);
  if (!names) return false;
  for (const std::string& name : *names) {
    const auto info = readKernelTableAt(fds.get(), name.c_str());
    if (!info) continue;
    // Each "lock:\t" line is a line of /proc/locks once the prefix is gone.
    std::string locks;
    for (size_t at = info->find("lock:\t"); at != std::string::npos;
         at = info->find("lock:\t", at)) {
      at += 6;
      const size_t end = info->find('\n', at);
      locks.append(*info, at, end == std::string::npos ? end : end - at + 1);
    }
    if (!locks.empty() && flockHolderIn(locks, major, minor, inode))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<StoreServer>> processesServing(
    const StoreTest& serves) {
  std::vector<StoreServer> servers;
  const bool read = forEachOwnProcess([&](pid_t pid, int folder) {
    if (auto server = serverIn(pid, folder, serves)) servers.push_back(*server);
  });
  if (!read) return std::nullopt;
  return servers;
}

std::optional<bool> processServes(pid_t pid, const StoreTest& serves) {
  const Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return std::nullopt;
  bool found_server = false;
  auto visit = [&](pid_t found, int folder) {
    found_server = serverIn(found, folder, serves).has_value();
  };
  visitOwnProcess(proc.get(), std::to_string(pid).c_str(), Self{}, visit);
  return found_server;
}

bool processEnded(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // "pid (name) S ...": the state follows the last parenthesis, since the
  // name may hold any.
  const auto stat =
      readKernelTable(("/proc/" + std::to_string(pid) + "/stat").c_str());
  if (!stat) return ::kill(pid, 0) != 0 && errno == ESRCH;
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return false;
  const char state = (*stat)[paren + 2];
  return state == 'Z' || state == 'X';
}

std::vector<pid_t> socketHolders(std::uint64_t inode) {
  std::vector<pid_t> holders;
  forEachOwnProcess([&](pid_t pid, int folder) {
    if (holdsSocketIn(folder, inode)) holders.push_back(pid);
  });
  return holders;
}

std::optional<pid_t> lockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const unsigned major = ::major(st.st_dev);
  const unsigned minor = ::minor(st.st_dev);
  const auto locks = readKernelTable("/proc/locks");
  if (!locks) return std::nullopt;
  // The pid /proc/locks shows is the one that took the lock, which may have
  // exited since, leaving a child that inherited the descriptor holding it.
  const auto taker = flockHolderIn(*locks, major, minor, st.st_ino);
  if (!taker) return std::nullopt;
  const auto holds = [&](pid_t pid) {
    const Descriptor folder(::open(("/proc/" + std::to_string(pid)).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.valid() &&
           holdsFlockIn(folder.get(), major, minor, st.st_ino);
  };
  if (holds(*taker)) return taker;
  // Otherwise the first process of this user that holds it, or none: a pid
  // that no longer holds the lock is never named.
  std::optional<pid_t> holder;
  forEachOwnProcess([&](pid_t pid, int folder) {
    if (!holder && holdsFlockIn(folder, major, minor, st.st_ino)) holder = pid;
  });
  return holder;
}

}  // namespace kestrune::platform
