/*
 * Signals processes and takes apart the text and byte forms in which the system describes them.
 * Two parsers split a raw command line into the kind of argument list that storeServerOf judges,
 * and two more pick one number out of a descriptor's link or the lock table. The parsers keep no
 * state and report input they cannot use through an empty result. Only askToTerminate acts on
 * other processes.
 */
#include "platform/process_table.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/table_text.h"

namespace kestrune::platform {

std::vector<pid_t> askToTerminate(const std::vector<pid_t>& pids) {
  std::vector<pid_t> groups;
  groups.reserve(pids.size());
  // Every group is looked up before the first signal goes out, so a process that ends during the
  // loop below cannot change how a later one is judged. A pid of 0 must not reach getpgid, which
  // would answer for the caller.
  for (const pid_t pid : pids) groups.push_back(pid > 0 ? ::getpgid(pid) : -1);
  const auto leads = [&](pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  };
  std::vector<pid_t> asked;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const pid_t pid = pids[i];
    if (pid <= 0 || groups[i] < 0) continue;  // gone already
    // A group leader's group number is its pid.
    if (groups[i] != pid && leads(groups[i])) continue;
    // With pids {100, 101} both in group 100, 100 is signalled as -100 and 101 was skipped above.
    // With 101 alone the target is 101, and the rest of group 100 is left untouched.
    const pid_t target = groups[i] == pid ? -pid : pid;
    if (::kill(target, SIGTERM) != 0) continue;
    ::kill(target, SIGCONT);
    asked.push_back(pid);
  }
  return asked;
}

std::vector<std::string> commandLineArguments(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    // The clamp turns npos into the text's length, so a last argument without its NUL is still
    // kept.
    const std::size_t end = std::min(text.find('\0'), text.size());
    args.emplace_back(text.substr(0, end));
    // Without this clamp an unterminated last argument would remove one character more than is
    // left, which is undefined.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return args;
}

std::vector<std::string> processArguments(std::string_view buffer) {
  int count = 0;
  if (buffer.size() < sizeof count) return {};
  std::memcpy(&count, buffer.data(), sizeof count);
  buffer.remove_prefix(sizeof count);
  // The executable path, then the padding after it.
  const std::size_t path_end = buffer.find('\0');
  if (path_end == std::string_view::npos) return {};
  // The path's own NUL stays at the front, so the search below skips it together with the padding.
  buffer.remove_prefix(path_end);
  const std::size_t first = buffer.find_first_not_of('\0');
  if (first == std::string_view::npos) return {};
  buffer.remove_prefix(first);

  std::vector<std::string> args;
  // The count alone marks where the arguments end and the environment begins. A count of 0 or less
  // gives an empty list.
  for (int i = 0; i < count; ++i) {
    const std::size_t end = buffer.find('\0');
    if (end == std::string_view::npos) return {};
    args.emplace_back(buffer.substr(0, end));
    buffer.remove_prefix(end + 1);
  }
  return args;
}

std::optional<StoreServer> storeServerOf(pid_t pid,
                                         const std::vector<std::string>& args,
                                         const StoreTest& serves) {
  // The program itself is never the separator.
  if (args.size() < 2) return std::nullopt;
  const auto separator = std::find(args.begin() + 1, args.end(), "--");
  if (separator == args.end()) return std::nullopt;
  // The script reads the value after the first of each of its options.
  const auto valueOf = [&](const char* name) -> const std::string* {
    // The value is whatever follows the first match, even another option. The pointer returned
    // points into `args`.
    const auto option = std::find(separator + 1, args.end(), name);
    if (option == args.end() || option + 1 == args.end()) return nullptr;
    return &*(option + 1);
  };
  const std::string* served = valueOf("--store");
  if (served == nullptr || !serves(*served)) return std::nullopt;
  StoreServer server;
  server.pid = pid;
  server.store = *served;
  if (const std::string* port = valueOf("--port")) {
    const auto number = parseNumber<int>(*port);
    if (number && *number >= 1 && *number <= 65535) server.port = *number;
  }
  return server;
}

std::optional<std::uint64_t> socketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  // The prefix does not itself end in "]", so passing both tests means at least nine characters,
  // and the two removals below cannot overlap.
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  return parseNumber<std::uint64_t>(link);
}

std::optional<pid_t> flockHolderIn(std::string_view locks, unsigned major,
                                   unsigned minor, std::uint64_t inode) {
  while (!locks.empty()) {
    const std::size_t newline = std::min(locks.find('\n'), locks.size());
    const std::vector<std::string_view> f =
        tableFields(locks.substr(0, newline));
    locks.remove_prefix(std::min(newline + 1, locks.size()));

    // "N: FLOCK ADVISORY WRITE pid major:minor:inode start end"
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    const std::string_view file = f[5];
    const std::size_t first = file.find(':');
    const std::size_t second = file.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
      continue;
    }
    // Device numbers are hexadecimal and the inode is decimal: "fd:01:4242" is major 253, minor 1,
    // inode 4242.
    const auto file_major = parseNumber<unsigned>(file.substr(0, first), 16);
    const auto file_minor =
        parseNumber<unsigned>(file.substr(first + 1, second - first - 1), 16);
    const auto file_inode = parseNumber<std::uint64_t>(file.substr(second + 1));
    // A field that did not parse is an empty optional, which equals no number, so its line is
    // passed over too.
    if (file_major != major || file_minor != minor || file_inode != inode) {
      continue;
    }
    const auto pid = parseNumber<pid_t>(f[4]);
    if (pid && *pid > 0) return pid;
  }
  return std::nullopt;
}

}  // namespace kestrune::platform
