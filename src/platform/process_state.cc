#include "platform/process_state.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/error.h"

namespace kestrune::platform {

namespace {

// Written by the handler, which may run on any thread: lock-free atomics are
// safe to touch there.
std::atomic<int> g_signal{0};
std::atomic<int> g_wake_write{-1};
int g_wake_read = -1;
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

void noteInterruption(int signal) {
  const int saved = errno;
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  // Wakes a pause in progress; the pipe stays readable, so a pause that
  // starts later wakes at once too. A full pipe has done its job already.
  if (const int fd = g_wake_write.load(); fd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

#if !defined(__linux__)
void closeOnExecNonBlocking(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    failWithErrno("Could not prepare the signal pipe");
  }
}
#endif

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

void openStandardDescriptors() {
  // In order: while 0..fd-1 are open, the lowest free number is fd itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: these are the standard descriptors children get.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) failWithErrno("Could not open /dev/null");
    if (null != fd) {
      const int moved = ::dup2(null, fd);
      ::close(null);
      if (moved < 0) failWithErrno("Could not open /dev/null");
    }
  }
}

// signal() fails only for a signal number that does not exist.
void ignoreBrokenPipes() { (void)::signal(SIGPIPE, SIG_IGN); }

void ignoreFileSizeLimit() { (void)::signal(SIGXFSZ, SIG_IGN); }

void catchInterruptions() {
  int fds[2];
#if defined(__linux__)
  // Both flags in the one call that makes the pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    failWithErrno("Could not create the signal pipe");
  }
#else
  // No pipe2 on macOS.
  if (::pipe(fds) != 0) failWithErrno("Could not create the signal pipe");
  closeOnExecNonBlocking(fds[0]);
  closeOnExecNonBlocking(fds[1]);
#endif
  g_wake_read = fds[0];
  g_wake_write.store(fds[1]);

  struct sigaction action {};
  action.sa_handler = noteInterruption;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kInterruptions) sigaddset(&action.sa_mask, signal);
  for (const int signal : kInterruptions) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      failWithErrno("Could not set up the signal handling");
    }
  }
}

int interruption() { return g_signal.load(); }

void stopIfInterrupted() {
  if (const int signal = interruption(); signal != 0) {
    failInterrupted(signalName(signal));
  }
}

bool pauseUnlessInterrupted(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + duration;
  for (;;) {
    if (interruption() != 0) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    if (g_wake_read < 0) {
      std::this_thread::sleep_for(left);
      continue;
    }
    pollfd wake{g_wake_read, POLLIN, 0};
    // An interrupted or early return goes round again and looks.
    ::poll(&wake, 1, static_cast<int>(left.count()));
  }
}

}  // namespace kestrune::platform
