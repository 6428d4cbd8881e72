// The one owner of an open descriptor, for every layer of the launcher.
#ifndef KESTRUNE_PLATFORM_DESCRIPTOR_H_
#define KESTRUNE_PLATFORM_DESCRIPTOR_H_

#include <unistd.h>

#include <cerrno>

namespace kestrune::platform {

// The system's close, the default way a Descriptor closes.
inline int closeDescriptor(int fd) { return ::close(fd); }

// An open descriptor, closed when this goes away, by `close`: the system's
// own unless the descriptor came from another layer's file system. Closing
// here leaves errno as it was, so that a caller can read the error of the
// call that failed after the descriptor is gone. A caller that must know
// whether the close itself failed (a written file) closes what release()
// hands over itself.
class Descriptor {
 public:
  using Close = int (*)(int fd);

  explicit Descriptor(int fd = -1, Close close = &closeDescriptor) noexcept
      : fd_(fd), close_(close) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept
      : fd_(other.release()), close_(other.close_) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      close_ = other.close_;
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this no longer closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept {
    if (fd_ < 0) return;
    const int saved = errno;
    (void)close_(fd_);
    errno = saved;
    fd_ = -1;
  }

 private:
  int fd_;
  Close close_;
};

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_DESCRIPTOR_H_
