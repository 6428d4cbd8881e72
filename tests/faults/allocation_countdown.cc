/*
 * Replaces the global operator new and delete with forms built on malloc, posix_memalign and free,
 * so that a chosen allocation can be made to fail. Each form of new goes through allocate or
 * allocateAligned, which ask shouldFail before taking any memory; a null from there becomes
 * std::bad_alloc, or is handed back by the nothrow forms. The controls and the allocation
 * functions meet only in five atomics shared by all threads. With a sanitizer the replacements
 * drop out, while the controls still compile.
 */
#include "faults/allocation_countdown.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// The sanitizers bring allocation functions of their own, which keep track
// of every block; replacing them would blind the sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUNE_COUNTDOWN 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KESTRUNE_COUNTDOWN 0
#endif
#endif
#ifndef KESTRUNE_COUNTDOWN
#define KESTRUNE_COUNTDOWN 1
#endif

namespace kestrune::faults {

namespace {

// Plain atomics: the allocation functions may run before any constructor
// and on any thread.
std::atomic<bool> armed{false};
std::atomic<bool> stay_out{false};
std::atomic<bool> failed{false};
std::atomic<std::uint64_t> counted{0};
std::atomic<std::uint64_t> failing{0};

}  // namespace

bool allocationCountdownAvailable() { return KESTRUNE_COUNTDOWN != 0; }

void failAllocation(std::uint64_t n, AfterFailure after) {
  // Disarmed first and armed last, so an allocation that arrives between these stores finds the
  // countdown off and is not measured against a half-changed target.
  armed.store(false);
  counted.store(0);
  failed.store(false);
  failing.store(n);
  stay_out.store(after == AfterFailure::kStayOut);
  armed.store(true);
}

// The count and the failed flag stay as they are, so both can still be read after disarming.
void stopFailingAllocations() { armed.store(false); }

std::uint64_t allocationsCounted() { return counted.load(); }

bool allocationFailed() { return failed.load(); }

#if KESTRUNE_COUNTDOWN
namespace {

// Whether this allocation is the one to fail (or one after it, when memory
// stays out).
bool shouldFail() noexcept {
  if (!armed.load(std::memory_order_relaxed)) return false;
  // The first armed allocation gets number 1. With n = 3, numbers 1 and 2 succeed and 3 fails; 4
  // fails too only if memory stays out. fetch_add gives each thread a number of its own, so two
  // threads cannot both match the target.
  const std::uint64_t number = counted.fetch_add(1) + 1;
  const std::uint64_t target = failing.load();
  if (number == target || (number > target && stay_out.load())) {
    failed.store(true);
    return true;
  }
  return false;
}

}  // namespace
#endif  // KESTRUNE_COUNTDOWN

}  // namespace kestrune::faults

#if KESTRUNE_COUNTDOWN

namespace {

void* allocate(std::size_t size) noexcept {
  if (kestrune::faults::shouldFail()) return nullptr;
  // new must give a non-null pointer even for zero bytes, while malloc(0) may return null, which
  // would pass for a failure here.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t align) noexcept {
  if (kestrune::faults::shouldFail()) return nullptr;
  void* block = nullptr;
  // posix_memalign takes no alignment below the size of a pointer: with 8-byte pointers, a request
  // for 4 is raised to 8.
  const std::size_t alignment = static_cast<std::size_t>(align) < sizeof(void*)
                                    ? sizeof(void*)
                                    : static_cast<std::size_t>(align);
  if (::posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0)
    return nullptr;
  return block;
}

}  // namespace

// No new-handler is called: a test's failure stands for memory that is gone.
void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* block = allocateAligned(size, align)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* block = allocateAligned(size, align)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align,
                   const std::nothrow_t&) noexcept {
  return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align,
                     const std::nothrow_t&) noexcept {
  return allocateAligned(size, align);
}

// Blocks from malloc and posix_memalign are both released by free, so every form of delete can
// ignore size and alignment; a null pointer does nothing.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  std::free(block);
}

#endif  // KESTRUNE_COUNTDOWN
