#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestrune::testing {
namespace {

constexpr int kLowest = 1024;
constexpr int kHighest = 65535;
// Enough for every test of a run at once, few enough to stay clear of the
// low ports other software is set up on.
constexpr int kMostPorts = 12000;
constexpr char kLockFolder[] = "/tmp/kestrune-test-ports";

int size(PortRange range) { return range.last - range.first + 1; }

// Shared by every user of the machine, like /tmp itself.
void makeLockFolder() {
  if (::mkdir(kLockFolder, 0777) == 0) {
    ::chmod(kLockFolder, 01777);
  } else if (errno != EEXIST) {
    throw std::runtime_error(std::string("cannot create ") + kLockFolder +
                             ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(kLockFolder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error(std::string(kLockFolder) + " is not a folder");
  }
}

// The lock file's descriptor holding an exclusive flock, or -1 when another
// holder has it.
int lockPort(int port) {
  const std::string path =
      std::string(kLockFolder) + "/" + std::to_string(port) + ".lock";
  int fd =
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Another user's file in a sticky folder refuses O_CREAT on some systems.
  if (fd < 0 && errno == EACCES) {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    throw std::runtime_error("cannot open " + path + ": " +
                             std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK || error == EINTR) return -1;
    throw std::runtime_error("cannot lock " + path + ": " +
                             std::strerror(error));
  }
  return fd;
}

// Nothing is bound to the port on the loopback address (a listener, or a
// closed connection still waiting out its time).
bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                         sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PortRange testPortRange(int ephemeral_first, int ephemeral_last) {
  const PortRange below{kLowest, std::max(kLowest - 1, ephemeral_first - 1)};
  const PortRange above{std::min(kHighest + 1, ephemeral_last + 1), kHighest};
  if (size(below) >= kMostPorts / 4 || size(below) >= size(above)) {
    return {std::max(below.first, below.last - kMostPorts + 1), below.last};
  }
  return {above.first, std::min(above.last, above.first + kMostPorts - 1)};
}

PortRange testPortRange() {
  // Linux's own default when the file cannot be read.
  int first = 32768;
  int last = 60999;
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  if (int a = 0, b = 0; file >> a >> b && a <= b) {
    first = a;
    last = b;
  }
  return testPortRange(first, last);
}

ReservedPort::ReservedPort() : ReservedPort(testPortRange()) {}

ReservedPort::ReservedPort(PortRange range) {
  if (size(range) <= 0) throw std::runtime_error("an empty port range");
  makeLockFolder();
  // Processes started together begin far apart and rarely meet.
  const int start =
      static_cast<int>((static_cast<long>(::getpid()) * 7919) % size(range));
  for (int i = 0; i < size(range); ++i) {
    const int port = range.first + (start + i) % size(range);
    const int fd = lockPort(port);
    if (fd < 0) continue;
    if (!bindable(port)) {
      ::close(fd);
      continue;
    }
    number_ = port;
    lock_ = fd;
    return;
  }
  throw std::runtime_error("no free port from " + std::to_string(range.first) +
                           " to " + std::to_string(range.last));
}

ReservedPort::~ReservedPort() {
  if (lock_ >= 0) ::close(lock_);
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : number_(std::exchange(other.number_, 0)),
      lock_(std::exchange(other.lock_, -1)) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
  if (this != &other) {
    if (lock_ >= 0) ::close(lock_);
    number_ = std::exchange(other.number_, 0);
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

}  // namespace kestrune::testing
