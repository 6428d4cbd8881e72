// The process table on macOS: the KERN_PROC sysctl lists this user's
// processes and KERN_PROCARGS2 gives each one's arguments. This file is built
// only on Apple systems.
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

}  // namespace

std::optional<std::vector<StoreServer>> processesServing(
    const std::string& store) {
  const auto processes = ownProcesses();
  if (!processes) return std::nullopt;
  int argmax_mib[2] = {CTL_KERN, KERN_ARGMAX};
  int argmax = 0;
  size_t argmax_size = sizeof argmax;
  if (::sysctl(argmax_mib, 2, &argmax, &argmax_size, nullptr, 0) != 0 ||
      argmax <= 0) {
    return std::nullopt;
  }
  std::vector<char> buffer(static_cast<size_t>(argmax));
  std::vector<StoreServer> servers;
  const pid_t own = ::getpid();
  for (const kinfo_proc& process : *processes) {
    const pid_t pid = process.kp_proc.p_pid;
    if (pid <= 0 || pid == own || process.kp_proc.p_stat == SZOMB) continue;
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    size_t size = buffer.size();
    // Gone since the listing: it serves nothing.
    if (::sysctl(mib, 3, buffer.data(), &size, nullptr, 0) != 0) continue;
    const auto args = processArguments(std::string_view(buffer.data(), size));
    if (auto server = storeServerOf(pid, args, store)) {
      servers.push_back(*server);
    }
  }
  return servers;
}

// The loopback listener check reports no socket inode here.
std::vector<pid_t> socketHolders(std::uint64_t /*inode*/) { return {}; }

// flock's holders are not listed by the system.
std::optional<pid_t> lockHolder(int /*fd*/) { return std::nullopt; }

}  // namespace kestrune::platform
