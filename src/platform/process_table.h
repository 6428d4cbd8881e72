// What the system's process table says about this user's processes: which of
// them serves a save's store, which holds a socket open, and which holds the
// lock on a file. Linux reads /proc (process_table-linux.cc), macOS the
// KERN_PROC and KERN_PROCARGS2 sysctls (process_table-apple.cc); the
// parsers of what they read are shared (process_table.cc).
#ifndef KESTRUNE_PLATFORM_PROCESS_TABLE_H_
#define KESTRUNE_PLATFORM_PROCESS_TABLE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

// A process that serves a save's store: a local profile service, however it
// answers.
struct StoreServer {
  pid_t pid = 0;
  // The "--port" its command line names, when that is a port number.
  std::optional<int> port;
  // The store path its command line names, as it was started.
  std::string store;
};

// Whether the store path a command line names is the store asked about;
// the caller decides what makes two paths one store.
using StoreTest = std::function<bool(const std::string& store)>;

// The live processes of this user, other than this one, whose command line
// holds "--store" followed by a path that `serves` takes, after the "--" that
// ends the engine's own options. std::nullopt when the process table cannot
// be read.
std::optional<std::vector<StoreServer>> processesServing(
    const StoreTest& serves);

// Whether `pid` is a live process of this user, other than this one, that
// serves a store `serves` takes, as processesServing counts it. std::nullopt
// when the process table cannot be read.
std::optional<bool> processServes(pid_t pid, const StoreTest& serves);

// Asks each of `pids` to terminate: SIGTERM to the process group it leads,
// so that whatever it started goes with it, or to it alone when it leads
// none (a process started by hand in a shell's job); then SIGCONT the same
// way, so that one stopped with Ctrl-Z acts on it. One that is in the group
// of another of `pids` (a child it forked) goes with that group and is not
// asked on its own. Returns those asked, leaving out any that could not be
// signalled.
std::vector<pid_t> askToTerminate(const std::vector<pid_t>& pids);

// Whether `pid` has ended: no such process, or a zombie not yet reaped.
bool processEnded(pid_t pid);

// The processes of this user that hold the socket of `inode` open; empty
// when none is found or the process table cannot be read.
std::vector<pid_t> socketHolders(std::uint64_t inode);

// The process that holds a lock taken with flock on the file open as `fd`,
// when the system says: one that holds it now, never one that took it and
// has exited, or has let its descriptor go, since.
std::optional<pid_t> lockHolder(int fd);

// The parsers, shared by the platforms and tested on their own.

// The arguments in a NUL-separated command line, as /proc/<pid>/cmdline
// holds it (the program first).
std::vector<std::string> commandLineArguments(std::string_view text);

// The arguments in a KERN_PROCARGS2 buffer: the argument count (an int in
// this machine's order), the executable path, NUL padding, then the
// arguments (the program first) and the environment, each NUL-terminated.
// Empty when the buffer is cut short.
std::vector<std::string> processArguments(std::string_view buffer);

// `args` (the program first) serve a store: "--store" followed by a path
// that `serves` takes, after the first "--". Then the "--port" after that
// "--" too.
std::optional<StoreServer> storeServerOf(pid_t pid,
                                         const std::vector<std::string>& args,
                                         const StoreTest& serves);

// The inode in a descriptor's link text "socket:[N]".
std::optional<std::uint64_t> socketInode(std::string_view link);

// The holder, in the text of /proc/locks, of a granted flock on the file of
// device `major`:`minor` and inode `inode`. Requests still waiting ("->")
// hold nothing; a pid the kernel cannot show (0 or below) is not known.
std::optional<pid_t> flockHolderIn(std::string_view locks, unsigned major,
                                   unsigned minor, std::uint64_t inode);

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_PROCESS_TABLE_H_
