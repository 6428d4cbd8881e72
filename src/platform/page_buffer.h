// Memory for one large buffer that is filled once from its start, such as a
// file read whole.
#ifndef KESTRUNE_PLATFORM_PAGE_BUFFER_H_
#define KESTRUNE_PLATFORM_PAGE_BUFFER_H_

#include <cstddef>

namespace kestrune::platform {

// Zero-filled pages mapped from the system rather than taken from the heap,
// in large pages where the system offers them for the asking (Linux's
// transparent huge pages): filling a buffer of 200 MB then takes a few
// thousand page faults fewer than tens of thousands, a quarter of the time
// of the whole read.
class PageBuffer {
 public:
  PageBuffer() = default;
  // `size` bytes; throws std::bad_alloc when they cannot be had.
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Makes the buffer `size` bytes long, keeping what it holds up to there;
  // bytes it gains are zero. Throws std::bad_alloc as the constructor does.
  void resize(std::size_t size);

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // the length of the mapping, 0 for none
};

}  // namespace kestrune::platform

#endif  // KESTRUNE_PLATFORM_PAGE_BUFFER_H_
