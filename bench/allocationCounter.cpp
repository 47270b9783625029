// Replaces malloc and operator new for the whole process: a definition in the executable takes
// precedence over glibc's and libstdc++'s for every shared library too. Each one counts and then
// hands the request to glibc's own entry points, so memory from either side may be freed by the
// other.
#include "bench/allocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// These are glibc's own allocator functions under their internal exported names. The replacements
// below must go through them: a plain malloc call here would resolve to this program's own malloc
// and recurse without end.
void* __libc_malloc(std::size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Both counters are constant-initialized, so they are ready for allocations made before any
// constructor has run. Relaxed order is enough because no other data is published through them.
std::atomic<uint64_t> gMallocs{0};
std::atomic<uint64_t> gNews{0};

// Calls __libc_malloc rather than malloc, so one new adds to gNews alone and total() doesn't count
// it twice.
void* allocateForNew(std::size_t size) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  // operator new must return a non-null pointer even for size 0, while malloc(0) may return null,
  // which the next line would take for exhaustion.
  void* p = __libc_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateAlignedForNew(std::size_t size, std::align_val_t alignment) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace kestrelBench {

// The two loads are separate, so while other threads allocate, the pair may mix two moments.
// Nothing resets the counters: a caller measures a stretch of code by subtracting an earlier
// result from a later one.
AllocationCount allocationCount() {
  AllocationCount count;
  count.mallocs = gMallocs.load(std::memory_order_relaxed);
  count.news = gNews.load(std::memory_order_relaxed);
  return count;
}

}  // namespace kestrelBench

extern "C" {

void* malloc(std::size_t size) noexcept {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

void free(void* pointer) noexcept { __libc_free(pointer); }

// Passes count and size on unmultiplied, which leaves the check for an overflowing product to
// glibc.
void* calloc(std::size_t count, std::size_t size) noexcept {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

// Counts one per call whatever happens to the block: grown in place, moved, or given up.
void* realloc(void* pointer, std::size_t size) noexcept {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  // Refuses an alignment before it is counted or allocated. With 8-byte pointers, 0 and 4 fail the
  // first test; 24 fails the second, as 24 & 23 is 16; 32 passes, as 32 & 31 is 0.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(alignment, size);
  // Failure is reported by the return value, and *result keeps what the caller had in it.
  if (p == nullptr) return ENOMEM;
  *result = p;
  return 0;
}

}  // extern "C"

void* operator new(std::size_t size) { return allocateForNew(size); }
void* operator new[](std::size_t size) { return allocateForNew(size); }
// The throw has to be caught here, since leaving a noexcept function by exception ends the
// process. The request was counted before it failed, so failures show in gNews too.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateForNew(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateForNew(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAlignedForNew(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAlignedForNew(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAlignedForNew(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAlignedForNew(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Every form of delete can end in __libc_free because it accepts blocks from both __libc_malloc
// and __libc_memalign. The size and alignment arguments are therefore ignored, and null does
// nothing.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
