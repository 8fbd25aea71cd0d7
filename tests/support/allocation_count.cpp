// Global operator new and delete that count every allocation of the executable they are
// linked into (see allocation_count.h).

#include <atomic>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif
#include <new>

#include "tests/support/allocation_count.h"

namespace {

// Constant-initialised, so it is ready even for allocations made by other files' static
// initialisers.
std::atomic<long> gAllocations{0};

// A size of 0 asks malloc for 1 byte, since malloc(0) may return null, which would look like a
// failure here. The count goes up before the attempt, so failed allocations count too.
void* countedAlloc(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
#ifdef _WIN32
  if (void* p = _aligned_malloc(size == 0 ? 1 : size, a)) return p;
#else
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // 64 become (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
#endif
  throw std::bad_alloc();
}

// Memory from _aligned_malloc must go back through _aligned_free; plain free would corrupt the
// heap.
void alignedFree(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
// Reports failure as null, so it cannot share countedAlloc, which throws.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return countedAlignedAlloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return countedAlignedAlloc(size, align);
}
// Deletes leave the count alone: it is a running total, not the number of live blocks.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }

long brellow::test::allocationCount() { return gAllocations.load(); }
