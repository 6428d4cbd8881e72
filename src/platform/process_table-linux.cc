// The process table on Linux: /proc/<pid>/cmdline and /proc/<pid>/fd of this
// user's processes, and /proc/locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// The StoreServer that the process of `folder` is for `store`, if any.
std::optional<StoreServer> serverIn(pid_t pid, int folder,
                                    const std::string& store) {
  // A zombie's command line is empty: it serves nothing.
  const auto text = readKernelTableAt(folder, "cmdline");
  if (!text) return std::nullopt;
  return storeServerOf(pid, commandLineArguments(*text), store);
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

}  // namespace

std::optional<std::vector<StoreServer>> processesServing(
    const std::string& store) {
  std::vector<StoreServer> servers;
  const bool read = forEachOwnProcess([&](pid_t pid, int folder) {
    if (auto server = serverIn(pid, folder, store)) servers.push_back(*server);
  });
  if (!read) return std::nullopt;
  return servers;
}

std::optional<bool> processServes(pid_t pid, const std::string& store) {
  const Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return std::nullopt;
  bool serves = false;
  auto visit = [&](pid_t found, int folder) {
    serves = serverIn(found, folder, store).has_value();
  };
  visitOwnProcess(proc.get(), std::to_string(pid).c_str(), Self{}, visit);
  return serves;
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
  const auto locks = readKernelTable("/proc/locks");
  if (!locks) return std::nullopt;
  return flockHolderIn(*locks, ::major(st.st_dev), ::minor(st.st_dev),
                       st.st_ino);
}

}  // namespace kestrune::platform
