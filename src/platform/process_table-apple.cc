// The process table on macOS: the KERN_PROC sysctl lists this user's
// processes and KERN_PROCARGS2 gives each one's arguments. This file is built
// only on Apple systems.
#include <signal.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_table.h"

namespace kestrune::platform {

namespace {

// The processes of this user, or std::nullopt when the system will not say.
std::optional<std::vector<kinfo_proc>> ownProcesses() {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_UID,
                static_cast<int>(::geteuid())};
  // The table may grow between asking its size and reading it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return std::nullopt;
    std::vector<kinfo_proc> processes(size / sizeof(kinfo_proc) + 16);
    size = processes.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 4, processes.data(), &size, nullptr, 0) == 0) {
      processes.resize(size / sizeof(kinfo_proc));
      return processes;
    }
    if (errno != ENOMEM) return std::nullopt;
  }
  return std::nullopt;
}

// The arguments of `pid` (the program first), read into `buffer`, a buffer
// of KERN_ARGMAX bytes; empty when the process has gone.
std::vector<std::string> argumentsOf(pid_t pid, std::vector<char>& buffer) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = buffer.size();
  if (::sysctl(mib, 3, buffer.data(), &size, nullptr, 0) != 0) return {};
  return processArguments(std::string_view(buffer.data(), size));
}

// A buffer of KERN_ARGMAX bytes, or std::nullopt when the system will not
// say how large.
std::optional<std::vector<char>> argumentBuffer() {
  int mib[2] = {CTL_KERN, KERN_ARGMAX};
  int argmax = 0;
  size_t size = sizeof argmax;
  if (::sysctl(mib, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) {
    return std::nullopt;
  }
  return std::vector<char>(static_cast<size_t>(argmax));
}

}  // namespace

std::optional<bool> processServes(pid_t pid, const StoreTest& serves) {
  auto buffer = argumentBuffer();
  if (!buffer) return std::nullopt;
  if (pid <= 0 || pid == ::getpid()) return false;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc process{};
  size_t size = sizeof process;
  if (::sysctl(mib, 4, &process, &size, nullptr, 0) != 0) return std::nullopt;
  // No entry: the process has gone.
  if (size == 0 || process.kp_proc.p_stat == SZOMB ||
      process.kp_eproc.e_ucred.cr_uid != ::geteuid()) {
    return false;
  }
  return storeServerOf(pid, argumentsOf(pid, *buffer), serves).has_value();
}

std::optional<std::vector<StoreServer>> processesServing(
    const StoreTest& serves) {
  const auto processes = ownProcesses();
  auto buffer = argumentBuffer();
  if (!processes || !buffer) return std::nullopt;
  std::vector<StoreServer> servers;
  const pid_t own = ::getpid();
  for (const kinfo_proc& process : *processes) {
    const pid_t pid = process.kp_proc.p_pid;
    if (pid <= 0 || pid == own || process.kp_proc.p_stat == SZOMB) continue;
    // A process gone since the listing has no arguments: it serves nothing.
    if (auto server = storeServerOf(pid, argumentsOf(pid, *buffer), serves)) {
      servers.push_back(*server);
    }
  }
  return servers;
}

bool processEnded(pid_t pid) {
  if (pid <= 0) return true;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc process{};
  size_t size = sizeof process;
  if (::sysctl(mib, 4, &process, &size, nullptr, 0) != 0) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }
  return size == 0 || process.kp_proc.p_stat == SZOMB;
}

// The loopback listener check reports no socket inode here.
std::vector<pid_t> socketHolders(std::uint64_t /*inode*/) { return {}; }

// flock's holders are not listed by the system.
std::optional<pid_t> lockHolder(int /*fd*/) { return std::nullopt; }

}  // namespace kestrune::platform
