#include "platform/page_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace kestrune::platform {

namespace {

// Large pages are worth asking for only where a buffer spans several.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  // No file: an anonymous mapping takes -1 for its descriptor.
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // cppcheck-suppress invalidFunctionArg
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(pages);
  mapped_ = size;
#ifdef MADV_HUGEPAGE
  // Before the first touch, so the pages come large from the start. Only
  // advice: a system without them gives small pages, as it would anyway.
  if (size >= 4 * kLargePage) (void)::madvise(pages, size, MADV_HUGEPAGE);
#endif
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void PageBuffer::resize(std::size_t size) {
  if (size <= mapped_) {
    // Bytes between the new and the old end may have been written.
    if (size > size_) std::memset(data_ + size_, 0, size - size_);
    size_ = size;
    return;
  }
  PageBuffer larger(size);
  if (size_ > 0) std::memcpy(larger.data_, data_, size_);
  *this = std::move(larger);
}

void PageBuffer::release() noexcept {
  if (mapped_ > 0) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace kestrune::platform
